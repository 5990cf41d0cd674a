# A 32-bit (i386) Linux build on an x86_64 Linux host with g++-multilib, given as
# CMAKE_TOOLCHAIN_FILE. It names no other system, so CMake does not treat it as a
# cross build: it gets every native test, whose 32-bit programs run on the host
# (natively, or through whatever binfmt_misc hands i386 programs to).
#
# There is no 32-bit ISA-L nor GoogleTest here: the CRC takes the built-in kernels
# and GoogleTest is built from /usr/src/googletest. zlib comes from lib32z1-dev.
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_C_FLAGS_INIT -m32)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()

# Debian keeps 32-bit libraries of a 64-bit system in /usr/lib32, which CMake does not
# search there; the host's 64-bit libraries must never be taken for 32-bit ones.
set(CMAKE_LIBRARY_PATH /usr/lib32)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

set(QUILLOP_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
set(QUILLOP_ISAL OFF CACHE BOOL "" FORCE)
