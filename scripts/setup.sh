#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program
# need. Safe to run again: it asks apt only for what is missing, and runs
# `apt-get update` at most once per call.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build clang libclang-rt-14-dev clang-format
  pkg-config googletest libgtest-dev libbenchmark-dev
  # JUCE 7 and what its Linux backend links against
  juce-modules-source libfreetype-dev libpng-dev libjpeg-dev zlib1g-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  fontconfig-config fonts-dejavu-core
  # HID transports and their tests
  libudev-dev umockdev libumockdev-dev
  # logind's inhibitor locks (sd-bus), and a private bus for their tests
  libsystemd-dev dbus-daemon
  # GUI tests and the demo without a display
  xvfb xauth openbox xdotool x11-utils imagemagick
  # the desktop scale (XSETTINGS) for the scaled-display tests
  xsettingsd
  # network tests (nftables: a firewall that drops the report port)
  iproute2 socat nftables
  # desktop metadata checks
  desktop-file-utils appstream
  # the Debian package: CPack's library dependencies, and its checks
  dpkg-dev lintian
  # the Windows version: cross-compiler (POSIX threads flavour), zlib for it,
  # and Wine to run its tests (scripts/windeps.sh cross-builds the rest from
  # Debian's sources)
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  # the Windows release: its installer, the program's icon drawn from the
  # SVG, signing and its test certificate, and the release-file check
  nsis librsvg2-bin osslsigncode openssl python3
  # fonts for the twelve languages: the stand-ins for the packs' Windows font
  # names (ui/FontSubstitution.h)
  fonts-liberation2 fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
