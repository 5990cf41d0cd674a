# cmake -DOBJDUMP=<objdump> -DPROGRAM=<exe> -P CheckImports.cmake
# Fails unless every DLL the program imports is one that Windows itself ships.
cmake_minimum_required(VERSION 3.20)
set(WINDOWS_DLLS
  advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll
  ntdll.dll ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll
  ws2_32.dll)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${PROGRAM}: no imported DLLs found in objdump's output")
endif()
set(bad "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST WINDOWS_DLLS AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND bad "${dll}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that Windows does not ship: ${bad}")
endif()
string(REPLACE "DLL Name: " "" names "${lines}")
message(STATUS "${PROGRAM} imports only Windows' own DLLs: ${names}")
