#!/usr/bin/env bash
# Sets up this machine, builds the program and its tools (build/, as
# scripts/build.sh normal) and makes the Linux packages of them: the Debian
# package build/package/tav-mol-update_<version>_<arch>.deb (Debian 12 and
# 13, Ubuntu 22.04 and 24.04) and the RPM
# build/package/tav-mol-update-<version>-1.<arch>.rpm, whose paths are the
# last lines of the output. `package.sh deb` or `package.sh rpm` makes one.
# Install them with
#   sudo apt-get install ./build/package/tav-mol-update_<version>_<arch>.deb
#   sudo dnf install ./tav-mol-update-<version>-1.x86_64.rpm
#
# package.sh windows [--update-files DIR]: builds the Windows version
# (build-win/, as scripts/build.sh windows) and makes its release in
# build-win/release/: the per-user installer TAV-MOLUpdate-<version>-win64-setup.exe
# (/ALLUSERS, started as administrator, installs for all users with the
# firewall rule), the zip and the symbols. With --update-files DIR, the
# release of one firmware package: DIR's TAV-MOL_UP.upd and TAVMOL.UPD,
# checked first, go beside the program in both, and the names end in DIR's
# name. Signed when TAV_SIGN_CERT and TAV_SIGN_KEY name a certificate and its
# key (TAV_SIGN_PASSWORD_FILE, TAV_SIGN_TIMESTAMP_URL optional); otherwise
# unsigned, and it says so. The paths made are the last lines of the output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ "${1:-}" = windows ]; then
  shift
  update_files=
  while [ $# -gt 0 ]; do
    case "$1" in
      --update-files) update_files=${2:?--update-files needs a folder}; shift 2 ;;
      *) echo "usage: $0 [deb | rpm | windows [--update-files DIR]]" >&2; exit 2 ;;
    esac
  done
  scripts/build.sh windows
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
  args=()
  if [ -n "$update_files" ]; then
    # Only a pair that passes the program's own checks goes into a release.
    scripts/wine-run.sh build-win/bin/tavmol-upd.exe check "$update_files" ||
      { echo "package: the update files in $update_files fail their checks" >&2; exit 1; }
    args=(--update-files "$update_files")
  fi
  STRIP=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' build-win/CMakeCache.txt) \
  OBJCOPY=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' build-win/CMakeCache.txt) \
  TAV_FACTS=$PWD/build-win/generated/product/facts.env \
    packaging/windows/make-release.sh --bin build-win/bin --out build-win/release \
      --version "$version" --stage-files build-win/package-win/files "${args[@]}"
  exit 0
fi
# The package installs below /usr, and the program names the udev rule's
# folder below its install prefix, so a tree configured by hand for another
# prefix is moved to /usr first.
if [ -f build/CMakeCache.txt ] && ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' build/CMakeCache.txt; then
  cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
fi
case "${1:-}" in
  "") kinds="DEB RPM" ;;
  deb) kinds=DEB ;;
  rpm) kinds=RPM ;;
  *) echo "usage: $0 [deb | rpm | windows [--update-files DIR]]" >&2; exit 2 ;;
esac
scripts/build.sh normal
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
made=()
for kind in $kinds; do
  (cd build && cpack -G "$kind" >/dev/null)
  case $kind in
    DEB) file=build/package/tav-mol-update_${version}_$(dpkg --print-architecture).deb ;;
    RPM) file=build/package/tav-mol-update-${version}-1.$(uname -m).rpm ;;
  esac
  [ -f "$file" ] || { echo "package: $file was not made" >&2; exit 1; }
  made+=("$file")
done
printf '%s\n' "${made[@]}"
