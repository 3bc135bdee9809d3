# Cross-compiles the Windows version with Debian's mingw-w64 (the POSIX
# threads flavour, for std::thread and std::mutex) and runs what it builds
# under wine64: try_run, gtest discovery and ctest all go through the
# emulator below. scripts/build.sh windows passes this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Cross-built dependencies (googletest, and later JUCE's image libraries)
# live in a cache outside the repository; scripts/windeps.sh fills it.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${TAV_WINDEPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable and DLL carries its own C and C++ runtime and its own
# threads library, so a build folder (or the zip made from it) runs without
# mingw's runtime DLLs on the PATH.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# try_compile re-reads this file without the cache: pass the cache folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAV_WINDEPS_DIR)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh)
