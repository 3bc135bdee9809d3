#!/usr/bin/env bash
# windeps.sh: cross-builds, once, what the Windows build needs that Debian
# ships only as sources (googletest from the googletest package), into a
# cache outside the repository, and prints the cache's folder. The folder's
# name carries the compiler's and the sources' versions, so an upgrade of
# either builds afresh; a half-built folder is never used.
#   TAV_WINDEPS_CACHE  where the caches live (default ~/.cache/tav-mol/windeps)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "windeps.sh: $cxx missing (scripts/setup.sh installs it)" >&2; exit 1; }

gcc_version=$("$cxx" -dumpfullversion)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
key="mingw-$gcc_version-gtest-$gtest_version"
cache=${TAV_WINDEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tav-mol/windeps}
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$prefix/.complete" ]; then
  work=$(mktemp -d "$cache/.build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  rm -rf "$prefix"
  echo "windeps: cross-building googletest $gtest_version into $prefix" >&2
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
      -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work/gtest" -j "$(nproc)" >/dev/null
  cmake --install "$work/gtest" >/dev/null
  touch "$prefix/.complete"
fi
echo "$prefix"
