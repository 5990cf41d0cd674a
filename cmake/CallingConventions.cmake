# 32-bit Windows calls every callback (window and dialog procedures, timers, threads,
# enumerations) with the calling convention its pointer type names, mostly stdcall. A
# function of another convention cast to such a type compiles, works in the x86_64 build,
# which has one convention only, and corrupts the stack of the x86 program. GCC does not see
# it: -Wcast-function-type compares parameters, not conventions. Clang does
# (-Wcast-calling-convention), so the 32-bit build has clang read each Windows source with
# the same headers and definitions, and fails on such a cast.
#
# quillop_check_calling_conventions(<target>...): adds that check for the targets' sources
# to the build (target calling_conventions, part of all), and a test that the check itself
# catches a wrong callback.

find_program(QUILLOP_CLANGXX NAMES clang++)

function(quillop_check_calling_conventions)
  if(NOT QUILLOP_CLANGXX)
    message(WARNING "clang++ not found: calling conventions of callbacks are not checked")
    return()
  endif()
  # GCC's C++ library headers; clang finds MinGW's C headers and brings its own intrinsics.
  set(cxx_includes)
  foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
    if(dir MATCHES "/include/c\\+\\+")
      list(APPEND cxx_includes -isystem ${dir})
    endif()
  endforeach()
  set(check ${QUILLOP_CLANGXX} --target=${QUILLOP_MINGW_TRIPLE} -std=c++20 -fsyntax-only
            -Werror=cast-calling-convention -nostdinc++ ${cxx_includes}
            -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR})

  set(stamps)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.cpp$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE name)
      set(stamp ${CMAKE_BINARY_DIR}/calling-conventions/${name}.ok)
      if(stamp IN_LIST stamps)
        continue()
      endif()
      add_custom_command(
        OUTPUT ${stamp}
        COMMAND ${check}
                "-D$<JOIN:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,;-D>"
                "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,;-I>"
                -MD -MF ${stamp}.d -MT ${stamp} ${source}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${source}
        DEPFILE ${stamp}.d
        COMMENT "Checking the calling conventions in ${name}"
        COMMAND_EXPAND_LISTS VERBATIM)
      list(APPEND stamps ${stamp})
    endforeach()
  endforeach()
  add_custom_target(calling_conventions ALL DEPENDS ${stamps})

  if(QUILLOP_BUILD_TESTS)
    add_test(NAME calling_convention_check_catches_a_wrong_callback
             COMMAND ${check} ${PROJECT_SOURCE_DIR}/tests/conventions/WrongCallback.cpp)
    set_tests_properties(calling_convention_check_catches_a_wrong_callback PROPERTIES
      PASS_REGULAR_EXPRESSION "4 errors generated")
  endif()
endfunction()
