# Cross-compile for Windows (i686), the shipped 32-bit program, with MinGW-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUILLOP_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Test programs run under 32-bit Wine in a 64-bit (WoW64) prefix: Wine's own services run
# natively there, only the program itself needs 32-bit code (under qemu-user on machines that
# cannot run it). The prefix the x86_64 build's tests use will do, and saves making a second
# one: -DQUILLOP_WINE_PREFIX=<x86_64 build>/wineprefix.
set(QUILLOP_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH
    "The Wine prefix (64-bit, made on first use) the 32-bit test programs run in")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${QUILLOP_WINE_PREFIX})
