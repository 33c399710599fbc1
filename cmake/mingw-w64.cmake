# Cross-builds the Windows DLL with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The -posix compilers use winpthreads, which the library's threads and the
# public header's pthread_t / pthread_mutex_t come from.  Everything built
# here links the MinGW runtime (libgcc, libstdc++, winpthreads) statically,
# so libvexa_can_sdk.dll and the test programs need no runtime DLL beside
# them: only the system's KERNEL32, msvcrt and WS2_32.
set(CMAKE_SYSTEM_NAME Windows)

# x86_64-w64-mingw32 (64-bit DLL, the default) or i686-w64-mingw32.
set(VEXA_MINGW_TRIPLE x86_64-w64-mingw32 CACHE STRING "mingw-w64 target triple")
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${VEXA_MINGW_TRIPLE}")
set(CMAKE_C_COMPILER ${VEXA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEXA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
