# Cross-compiling for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64-posix and
# mingw-w64-tools):  cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64.cmake
#
# The -posix compilers: the win32 thread model of the C++ runtime has no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENLO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENLO_MINGW_TRIPLE}-windres)
set(QUENLO_WIDL ${QUENLO_MINGW_TRIPLE}-widl CACHE STRING "The interface description compiler")
set(QUENLO_OBJDUMP ${QUENLO_MINGW_TRIPLE}-objdump CACHE STRING "objdump for PE files")

# Look for libraries and headers in the cross environment only; programs on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENLO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
