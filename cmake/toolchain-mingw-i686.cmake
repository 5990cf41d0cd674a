# Cross-compile for Windows (i686), the shipped 32-bit program, with MinGW-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUILLOP_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# 32-bit programs are built but not run: no emulator.
