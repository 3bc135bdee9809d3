#!/usr/bin/env bash
# build.sh [normal|sanitize|tsan|tsan-gui|windows]: configures (once) and builds one configuration.
#   normal:   build/       gcc, the program, tools and every test; the Debian
#                          package is made from it (scripts/package.sh)
#   sanitize: build-asan/  clang with ASan + UBSan, the code that needs no
#                          display, and the fuzz targets
#   tsan:     build-tsan/  clang with ThreadSanitizer: the update procedure
#                          and its threads, with their tests (ctest label
#                          "threads"). Not every test without a display can
#                          join: the device library's tests replace the
#                          global operator new, which ThreadSanitizer owns.
#   tsan-gui: build-tsan-gui/ clang with ThreadSanitizer, the window and JUCE
#                          too: the programs one whole update needs
#   windows:  build-win/   mingw-w64, the Windows version: the program, its
#                          DLLs, the tools, the tests (run under wine64,
#                          scripts/wine-run.sh) and the zip; cross-built
#                          dependencies come from scripts/windeps.sh's cache
# TAV_BUILD_NICE=N compiles at nice N (scripts/test.sh builds behind its
# tests so); what the build starts to run later, the Windows build's Wine
# server, keeps the normal priority.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
jobs=$(nproc)
cmake() {
  if [ "${1:-}" = --build ] && [ -n "${TAV_BUILD_NICE:-}" ]; then
    nice -n "$TAV_BUILD_NICE" cmake "$@"
  else
    command cmake "$@"
  fi
}
case "$kind" in
  normal)
    # Configured for the package's layout below /usr (scripts/package.sh).
    [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build build -j "$jobs"
    ;;
  sanitize)
    [ -f build-asan/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja \
        -DCMAKE_BUILD_TYPE=Debug -DTAV_GUI=OFF -DTAV_SANITIZE=ON -DTAV_FUZZ=ON >/dev/null
    cmake --build build-asan -j "$jobs"
    ;;
  tsan)
    [ -f build-tsan/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_GUI=OFF -DTAV_TSAN=ON >/dev/null
    cmake --build build-tsan -j "$jobs" --target updater_procedure_tests updater_replylink_tests \
        updater_hidreports_tests net_listen_tests tavmol-emu
    ;;
  tsan-gui)
    # The window with ThreadSanitizer, JUCE included: what one whole update
    # of tests/e2e/tsan_gui_attempt.sh runs (the program, its libraries, the
    # emulator and the file tool; no test programs).
    [ -f build-tsan-gui/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B build-tsan-gui -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_GUI=ON -DTAV_TSAN=ON -DTAV_TESTS=OFF >/dev/null
    cmake --build build-tsan-gui -j "$jobs" --target TAV-MOLUpdate hidport tavmol-emu tavmol-upd
    ;;
  windows)
    deps=$(scripts/windeps.sh)
    # Configured again when the dependency cache moved (a new compiler).
    if [ ! -f build-win/build.ninja ] ||
        ! grep -qxF "TAV_WINDEPS_DIR:UNINITIALIZED=$deps" build-win/CMakeCache.txt ||
        ! grep -qxF "TAV_GUI:BOOL=ON" build-win/CMakeCache.txt; then
      cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake" \
          -DTAV_WINDEPS_DIR="$deps" -DGTest_DIR="$deps/lib/cmake/GTest" -DTAV_GUI=ON >/dev/null
    fi
    # Made before anything runs under Wine: the first start takes seconds.
    scripts/wine-run.sh --start build-win
    cmake --build build-win -j "$jobs"
    ;;
  *) echo "usage: $0 [normal|sanitize|tsan|tsan-gui|windows]" >&2; exit 2 ;;
esac
