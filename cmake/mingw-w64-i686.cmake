# Cross build for 32-bit Windows with Debian's mingw-w64 (what both architectures share:
# mingw-w64.cmake). The program runs on 32-bit Windows 7 and later and, as every 32-bit
# program, on 64-bit Windows too; it is not marked large-address-aware, so it has the 2 GiB of
# address space that every Windows gives a 32-bit program, and its tests see no more.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QOR_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
