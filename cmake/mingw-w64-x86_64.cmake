# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain. The
# "posix" compiler variant carries std::thread and std::call_once (through
# winpthreads, linked statically by the project's link options).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MIRTELO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MIRTELO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIRTELO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MIRTELO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MIRTELO_MINGW_TRIPLE})
# Build tools (Python for the generators, windres) run on this machine;
# libraries and headers come from the Windows target only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
