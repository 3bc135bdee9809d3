#!/usr/bin/env bash
# Sets up this machine, builds the program and its tools (build/, as
# scripts/build.sh normal) and makes the Debian package of them:
# build/package/tav-mol-update_<version>_<arch>.deb, whose path is the last
# line of the output. Install it with
#   sudo apt-get install ./build/package/tav-mol-update_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The package installs below /usr, and the program names the udev rule's
# folder below its install prefix, so a tree configured by hand for another
# prefix is moved to /usr first.
if [ -f build/CMakeCache.txt ] && ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' build/CMakeCache.txt; then
  cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
fi
scripts/build.sh normal
(cd build && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
deb=build/package/tav-mol-update_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "package: $deb was not made" >&2; exit 1; }
echo "$deb"
