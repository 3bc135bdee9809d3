#!/usr/bin/env bash
# package_install_test.sh BUILD_DIR REFERENCE_DIR ARTIFACT_DIR
# (run it through with-x.sh --wm; needs root, exits 77 to skip without it)
# The Debian package as a user meets it: made from BUILD_DIR with CPack,
# lintian finds no error in it, apt-get installs it on this machine, the
# installed program opens its window from PATH and takes the update files
# from the folder it is started in (each screen matching, pixel for pixel,
# the in-process screen tests' English screens in REFERENCE_DIR), tavmol-upd
# runs from PATH, and removing the package leaves none of its files behind.
# The package never stays installed: it is purged on every way out, and a
# copy that a killed run left is purged at the next start.
set -u
build=$1 reference=$2 artifacts=$3
package=tav-mol-update
# Marks a copy of the package that this test installed.
marker=/var/tmp/tav-mol-update-package-test.installed

if [ "$(id -u)" -ne 0 ]; then
  echo "skip - installing a package needs root"
  exit 77
fi
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q ' installed$'; }
if installed && [ ! -f "$marker" ]; then
  echo "skip - $package is installed on this machine, and not by this test: left alone"
  exit 77
fi

. "$(dirname "$0")/../support/own-netns.sh" "$@"
mkdir -p "$artifacts"

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"
}
purge() {
  if installed || dpkg-query -W "$package" >/dev/null 2>&1; then
    apt_get purge "$package" >/dev/null 2>&1 || dpkg --purge "$package" >/dev/null 2>&1
  fi
  installed || rm -f "$marker"
}
# A run killed while the package was installed left it behind.
[ -f "$marker" ] && purge

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run TAV_HID_BUS=$work/bus TAV_LOCK_DIR=$work XDG_STATE_HOME=$work/state
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$TAV_HID_BUS"
unset LC_ALL LC_MESSAGES
export LANG=C

pids=()
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
cleanup() {
  [ -p "$work/control" ] && to_fifo "$work/control" quit 1 2>/dev/null
  for p in "${pids[@]}"; do stop_pid "$p"; done
  purge
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
finish() {
  checks_done
  exit
}

for f in 0-language 2-ready; do
  if [ ! -f "$reference/$f.png" ]; then
    echo "FAILED - reference screen $reference/$f.png missing (the screen tests write it)"
    exit 1
  fi
done

# --- the package -------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/package/${package}_${version}_$(dpkg --print-architecture).deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$work/cpack.out" 2>&1)
check "CPack makes $(basename "$deb")" test -f "$deb"
[ -f "$deb" ] || { cat "$work/cpack.out"; finish; }
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1
rc=$?
sed 's/^/   lintian: /' "$work/lintian.out"
check "lintian reports no errors ($rc)" test "$rc" -eq 0

# --- installed ------------------------------------------------------------------
touch "$marker"
apt_get install "$(realpath "$deb")" >"$work/install.out" 2>&1
check "apt-get installs the package" installed
installed || { cat "$work/install.out"; finish; }
dpkg -L "$package" | sort >"$work/files"

private=/usr/lib/tav-mol-update
for f in /usr/bin/TAV-MOLUpdate /usr/bin/tavmol-upd /usr/bin/tavmol-emu \
         $private/TAV-MOLUpdate $private/libhidport.so $private/libtavmsg.so \
         /usr/lib/udev/rules.d/70-tav-mol.rules /usr/share/applications/tav-mol-update.desktop \
         /usr/share/metainfo/tav-mol-update.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/tav-mol-update.svg \
         /usr/share/doc/tav-mol-update/copyright /usr/share/doc/tav-mol-update/changelog.gz; do
  check "installs $f" grep -qx "$f" "$work/files"
done
for page in TAV-MOLUpdate tavmol-upd tavmol-emu; do
  check "man finds the page $page(1)" sh -c "man -w 1 '$page' | grep -q '^/usr/share/man/man1/$page.1.gz$'"
done
check "the two libraries are found in the private folder" \
  sh -c "ldd $private/TAV-MOLUpdate | grep -q '$private/libhidport.so' && ldd $private/TAV-MOLUpdate | grep -q '$private/libtavmsg.so' && ! ldd $private/TAV-MOLUpdate | grep -q 'not found'"
check "nothing in the package is setuid or setgid" \
  sh -c "! dpkg -L $package | xargs -d '\n' stat -c '%A' | grep -q '[sS]'"
check "the installed program keeps its version section" \
  sh -c "readelf -p .tav_version $private/TAV-MOLUpdate | grep -q FileVersion=$version"
# A user who may not open the controller is told where the rule lies.
check "the device library names the folder the package put the rule in" \
  grep -q "/usr/lib/udev/rules.d" $private/libhidport.so

# --- from PATH ----------------------------------------------------------------
files=$work/files-folder
mkdir "$files"
check "tavmol-upd runs from PATH" test "$(command -v tavmol-upd)" = /usr/bin/tavmol-upd
tavmol-upd make "$files" >/dev/null
check "tavmol-upd check finds the pair it made valid" test "$(tavmol-upd check "$files" | head -n1)" = valid

mkfifo "$work/control"
tavmol-emu --bus "$TAV_HID_BUS" --revision 0103 --control "$work/control" >"$work/emu.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^ready' "$work/emu.out" && break; sleep 0.05; done
check "the installed emulator presents a controller" grep -q '^ready' "$work/emu.out"

(cd "$files" && exec TAV-MOLUpdate) &
app_pid=$!
pids+=($app_pid)
. "$(dirname "$0")/../support/window-steps.sh"
win=$(window_of "$app_pid")
check "the installed program opens its window" test -n "$win"

check "language screen" shows 0-language
click 350 140 # OK
# The ready screen needs both update files read and valid: they came from
# the folder the program was started in.
check "ready screen: update files from the start folder, controller at 1.03" shows 2-ready
sleep 0.6 # a screen that has just changed holds off clicks for 0.4 s
check "Close is clicked" click 240 140
check "Close ends the program within 10 s" wait_exit "$app_pid" 10

# --- removed ------------------------------------------------------------------
apt_get purge "$package" >"$work/purge.out" 2>&1
check "apt-get removes the package" sh -c "! dpkg-query -W $package >/dev/null 2>&1"
# Folders are shared with other packages; every file the package had must go,
# and so must its own folders.
left=$(while read -r f; do
  if [ ! -d "$f" ] && { [ -e "$f" ] || [ -L "$f" ]; }; then echo "$f"; fi
done <"$work/files")
check "none of the package's files is left" test -z "$left"
[ -z "$left" ] || echo "$left" | sed 's/^/   left: /'
for d in $private /usr/share/doc/tav-mol-update; do
  check "its folder $d is gone" test ! -e "$d"
done
installed || rm -f "$marker"

finish
