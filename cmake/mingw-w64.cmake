# What the cross builds for Windows share, for each architecture's toolchain file
# (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake), which names its compiler prefix in QOR_MINGW
# and its processor first: Debian's mingw-w64 in its POSIX thread flavour (the standard
# library's threads and mutexes work), linked statically, so that the program needs no DLL
# beyond those Windows itself has.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QOR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QOR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QOR_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QOR_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and the POSIX threads library go into the program itself (what keeps
# the programs the same bytes from build to build is in CMakeLists.txt, for every build folder
# whenever it was made).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs of the build (the tests, and the listing of their cases) run under Wine, in a Wine
# prefix of the build's own, each with the loader of its own architecture.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
