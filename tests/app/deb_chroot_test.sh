#!/usr/bin/env bash
# deb_chroot_test.sh SUITE BUILD_DIR SOURCE_DIR
# The Debian package made from BUILD_DIR on another release than the one it
# was built on: a minimal root of SUITE (trixie: Debian 13, noble: Ubuntu
# 24.04), made by debootstrap from the release's mirror and cached as a
# tarball (tests/support/distro-root.sh), where apt-get installs the package
# and resolves its dependencies from that mirror. There its programs find
# every library they load, tavmol-upd makes and checks a pair of update
# files, the program without a display says so and ends (rather than failing
# to load), the fonts it draws with are installed, and purging the package
# leaves none of its files. apt's index and downloaded packages are kept in
# ~/.cache/tav-mol/apt/SUITE/ between runs. Needs root (chroot, mounts in a
# mount namespace of its own); skips without it or without the mirror.
set -u
suite=$1 build=$2 src=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "skip - a chroot needs root"
  exit 77
fi
if ! unshare --mount true 2>/dev/null; then
  echo "skip - no mount namespace of our own"
  exit 77
fi
if ! tarball=$("$here/../support/distro-root.sh" "$suite"); then
  echo "${tarball:-FAILED - no $suite root}"
  case "$tarball" in skip*) exit 77 ;; *) exit 1 ;; esac
fi
read -r mirror components <<<"$("$here/../support/distro-root.sh" --mirror "$suite")"
cache=${TAV_CACHE_DIR:-$HOME/.cache/tav-mol}/apt/$suite
mkdir -p "$cache/lists/partial" "$cache/archives/partial"

work=$(mktemp -d /var/tmp/tav-deb-$suite.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
tar -C "$root" -xzf "$tarball"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/package/tav-mol-update_${version}_$(dpkg --print-architecture).deb
(cd "$build" && cpack -G DEB >"$work/cpack.out" 2>&1)
check "CPack makes $(basename "$deb")" test -f "$deb"
[ -f "$deb" ] || { cat "$work/cpack.out"; checks_done; exit; }
cp "$deb" "$root/tmp/tav-mol-update.deb"
echo "deb $mirror $suite $components" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The font files the program looks for, as ui/FontSubstitution.h names them.
grep -oE '"/usr/share/fonts/[^"]+"' "$src/ui/FontSubstitution.h" | tr -d '"' | sort -u >"$root/tmp/fonts"

cat >"$root/tmp/inside.sh" <<'SH'
#!/bin/sh
# Runs in the chroot; every result goes to /tmp/out/NAME.
export DEBIAN_FRONTEND=noninteractive LANG=C PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset DISPLAY WAYLAND_DISPLAY
o=/tmp/out
mkdir -p $o
apt-get -q update >$o/update.log 2>&1
apt-get -q -y install /tmp/tav-mol-update.deb >$o/install.log 2>&1; echo $? >$o/install.rc
dpkg-query -W -f='${Status}' tav-mol-update >$o/status 2>&1
dpkg -L tav-mol-update >$o/files 2>&1
for f in /usr/lib/tav-mol-update/TAV-MOLUpdate /usr/lib/tav-mol-update/libhidport.so \
         /usr/lib/tav-mol-update/libtavmsg.so /usr/bin/tavmol-upd /usr/bin/tavmol-emu; do
  ldd "$f"
done >$o/ldd 2>&1
tavmol-upd --help >$o/help 2>&1; echo $? >$o/help.rc
mkdir /tmp/files && tavmol-upd make /tmp/files >$o/make 2>&1 && tavmol-upd check /tmp/files >$o/check 2>&1
timeout 20 TAV-MOLUpdate >$o/nodisplay 2>&1; echo $? >$o/nodisplay.rc
# JUCE finds a .ttf by its family anywhere below /usr/share/fonts (Debian 13
# and Ubuntu 24.04 keep Liberation in liberation/, fonts-liberation2 being a
# transitional package there); a .ttc collection it skips is read from its path.
while read -r f; do
  case "$f" in
    *.ttc) [ -e "$f" ] || echo "$f" ;;
    *) [ -n "$(find /usr/share/fonts -name "${f##*/}" -print -quit)" ] || echo "$f" ;;
  esac
done </tmp/fonts >$o/fonts-missing
find /usr/share/fonts -name 'LiberationSans-Regular.ttf' >$o/liberation
apt-get -q -y purge tav-mol-update >$o/purge.log 2>&1; echo $? >$o/purge.rc
dpkg-query -W tav-mol-update >$o/after 2>&1; echo $? >$o/after.rc
while read -r f; do
  if [ ! -d "$f" ] && { [ -e "$f" ] || [ -L "$f" ]; }; then echo "$f"; fi
done <$o/files >$o/left
for d in /usr/lib/tav-mol-update /usr/share/doc/tav-mol-update; do [ -e "$d" ] && echo "$d"; done >>$o/left
SH
chmod +x "$root/tmp/inside.sh"
unshare --mount --propagation private sh -c '
  root=$1 cache=$2
  mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
  mount --bind "$cache/lists" "$root/var/lib/apt/lists" &&
  mount --bind "$cache/archives" "$root/var/cache/apt/archives" &&
  chroot "$root" /tmp/inside.sh' _ "$root" "$cache"
o=$root/tmp/out

check "apt-get installs the package in $suite, with its dependencies from the mirror" \
  sh -c "test \"\$(cat '$o/install.rc')\" = 0 && grep -q 'install ok installed' '$o/status'"
grep -q 'install ok installed' "$o/status" 2>/dev/null || { tail -n 20 "$o/install.log"; checks_done; exit; }
check "every library the programs load is found" sh -c "! grep -q 'not found' '$o/ldd'"
grep 'not found' "$o/ldd" | sed 's/^/   /'
check "tavmol-upd --help runs and names its commands" \
  sh -c "test \"\$(cat '$o/help.rc')\" = 0 && grep -q make '$o/help' && grep -q check '$o/help'"
check "tavmol-upd makes a pair of update files that it finds valid" sh -c "head -n1 '$o/check' | grep -qx valid"
check "TAV-MOLUpdate without a display says so and ends with a failure" \
  sh -c "test \"\$(cat '$o/nodisplay.rc')\" -ne 0 && grep -qi display '$o/nodisplay' && ! grep -q 'error while loading' '$o/nodisplay'"
sed 's/^/   TAV-MOLUpdate: /' "$o/nodisplay"
check "the fonts the program draws with are installed" test ! -s "$o/fonts-missing"
sed 's/^/   missing: /' "$o/fonts-missing"
sed 's/^/   Liberation Sans: /' "$o/liberation"
check "apt-get purges the package" sh -c "test \"\$(cat '$o/purge.rc')\" = 0 && test \"\$(cat '$o/after.rc')\" != 0"
check "none of the package's files or folders is left" test ! -s "$o/left"
sed 's/^/   left: /' "$o/left"
checks_done
