#!/usr/bin/env bash
# build.sh [normal|sanitize]: configures (once) and builds one configuration.
#   normal:   build/       gcc, the program, tools and every test; the Debian
#                          package is made from it (scripts/package.sh)
#   sanitize: build-asan/  clang with ASan + UBSan, the code that needs no
#                          display, and the fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
jobs=$(nproc)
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
  *) echo "usage: $0 [normal|sanitize]" >&2; exit 2 ;;
esac
