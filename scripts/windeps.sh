#!/usr/bin/env bash
# windeps.sh: cross-builds, once, what the Windows build needs that Debian
# ships only as sources, into a cache outside the repository, and prints the
# cache's folder (an install prefix: include/, lib/):
#   googletest   from the googletest package's sources (/usr/src/googletest);
#   libpng and libjpeg-turbo, which JUCE's image code needs (Debian's JUCE
#                has no bundled copies): their Debian source packages,
#                fetched with apt, which checks them against Debian's signed
#                index, and unpacked with Debian's patches applied.
# The folder is per compiler version; each part has its own completion mark
# (carrying its version or this recipe's), so a half-built part is never
# used and a new version is built afresh.
#   TAV_WINDEPS_CACHE  where the caches live (default ~/.cache/tav-mol/windeps)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "windeps.sh: $cxx missing (scripts/setup.sh installs it)" >&2; exit 1; }

gcc_version=$("$cxx" -dumpfullversion)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
# Bump when the image libraries' recipe below changes.
images_recipe=1
cache=${TAV_WINDEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tav-mol/windeps}
prefix=$cache/mingw-$gcc_version
gtest_mark=$prefix/.complete-gtest-$gtest_version
images_mark=$prefix/.complete-images-$images_recipe
if [ -f "$gtest_mark" ] && [ -f "$images_mark" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT

cross_cmake() { # SOURCE BUILD [options...]
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev "$@" >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  cmake --install "$build" >/dev/null
}

build_gtest() {
  echo "windeps: cross-building googletest $gtest_version into $prefix" >&2
  rm -f "$prefix"/.complete-gtest-*
  cross_cmake /usr/src/googletest "$work/gtest" -Dgtest_disable_pthreads=OFF
  touch "$gtest_mark"
}

# Debian's source packages through a private apt configuration: the system's
# sources list and package lists stay as they are. The point releases carry
# the security fixes too; the security archive is left out because its index
# here has named source files its pool did not have.
fetch_sources() { # PACKAGE...
  local apt=$work/apt codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
  cat >"$apt/parts/deb-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts"
              -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache"
              -o APT::Sandbox::User="$(id -un)" -qq)
  apt-get "${opts[@]}" update >/dev/null
  (cd "$work" && apt-get "${opts[@]}" source --download-only "$@" >/dev/null)
}

build_images() {
  echo "windeps: cross-building libpng and libjpeg-turbo into $prefix" >&2
  rm -f "$prefix"/.complete-images-*
  fetch_sources libpng1.6 libjpeg-turbo
  # apt checked the files against the signed index; the maintainers' own
  # signatures need keys this machine does not have, so dpkg-source is quiet.
  (cd "$work" && dpkg-source -x libpng1.6_*.dsc png && dpkg-source -x libjpeg-turbo_*.dsc jpeg) \
      >/dev/null 2>&1
  cross_cmake "$work/png" "$work/png-build" -DPNG_SHARED=OFF -DPNG_TESTS=OFF \
      -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON
  cross_cmake "$work/jpeg" "$work/jpeg-build" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF \
      -DWITH_SIMD=OFF
  # JUCE compiles its JPEG code with JPEG_INTERNALS, so jpeglib.h wants the
  # library's internal header too.
  cp "$work/jpeg/jpegint.h" "$prefix/include/"
  # JUCE includes jpeglib.h inside a namespace of its own and names
  # `boolean` there; on Windows jconfig.h leaves it to rpcndr.h's global one
  # when windows.h came first. Always declare it (the same type, so a second
  # declaration beside rpcndr.h's is harmless).
  sed -i '/^#ifndef __RPCNDR_H__/{N;N;s/#ifndef __RPCNDR_H__[^\n]*\n\(typedef unsigned char boolean;\)\n#endif/\1/}' \
      "$prefix/include/jconfig.h"
  grep -q '^typedef unsigned char boolean;' "$prefix/include/jconfig.h"
  (cd "$work" && ls -1 ./*.dsc) >"$prefix/image-sources.txt"
  touch "$images_mark"
}

[ -f "$gtest_mark" ] || build_gtest
[ -f "$images_mark" ] || build_images
echo "$prefix"
