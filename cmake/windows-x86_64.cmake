# Cross-builds for 64-bit Windows with Debian's mingw-w64 toolchain (scripts/install-deps.sh).
# The -posix compilers, whose C++ library has std::thread; the default ones use win32 threads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAMRIXISP_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMRIXISP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMRIXISP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMRIXISP_MINGW_TRIPLET}-windres)

# Libraries and headers come from the toolchain's own root only: the build machine's
# /usr/include (where CLI11 sits among Linux headers) is never searched.
set(CMAKE_FIND_ROOT_PATH /usr/${TAMRIXISP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ and GCC run-times and winpthread are linked in, so that a program needs no DLL
# beyond those that come with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Test programs run under Wine, and only inside the sandbox of scripts/wine-sandbox.sh,
# which keeps Wine away from this machine's devices.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
