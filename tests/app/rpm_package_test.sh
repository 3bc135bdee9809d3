#!/usr/bin/env bash
# rpm_package_test.sh BUILD_DIR SOURCE_DIR
# The RPM made from BUILD_DIR holds exactly what the install rules lay out
# (cmake --install into a folder of our own), with the same modes, owned by
# root; rpmlint finds nothing with the project's settings
# (packaging/rpm/rpmlint.toml); its requirements are sonames of system
# libraries, never one of the package's two private libraries, which it does
# not offer either; its %post and %postun are the Debian package's scripts;
# and it installs into a scratch root (rpm --root, without the system's
# libraries: --nodeps) and erases from it without leaving a file. Skips
# without rpmbuild.
set -u
build=$1 src=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
command -v rpmbuild >/dev/null || { echo "skip - rpmbuild is not installed (scripts/setup.sh installs rpm)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
rpmfile=$build/package/tav-mol-update-$version-1.$(uname -m).rpm
rm -f "$rpmfile"
(cd "$build" && cpack -G RPM >"$work/cpack.out" 2>&1)
check "CPack makes $(basename "$rpmfile")" test -f "$rpmfile"
[ -f "$rpmfile" ] || { cat "$work/cpack.out"; checks_done; exit; }

DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
# Files and links with their modes; the folders are checked apart.
(cd "$work/stage" && find . ! -type d -printf '/%P %m\n' | sort) >"$work/rules"
rpm -qp --qf '[%{FILENAMES} %{FILEMODES:octal} %{FILEUSERNAME}:%{FILEGROUPNAME}\n]' "$rpmfile" >"$work/all"
awk '$2 !~ /^40/ { m = substr($2, length($2) - 3); sub(/^0/, "", m); print $1, m }' "$work/all" | sort >"$work/rpm"
# A link's mode is 777 in both.
check "the RPM's files and modes are what the install rules lay out" diff "$work/rules" "$work/rpm"
check "every file is owned by root:root" sh -c "! awk '\$3 != \"root:root\"' '$work/all' | grep -q ."
dirs=$(awk '$2 ~ /^40/ { print $1 }' "$work/all")
check "the RPM owns only folders of its own" bash -c "! grep -v tav-mol-update <<<'$dirs' | grep -q ."
check "the RPM owns its private folder" grep -qx /usr/lib/tav-mol-update <<<"$dirs"
nm=$(awk '$1 ~ "^/usr/lib/NetworkManager/system-connections/" { print $1, $2, $3 }' "$work/all")
if [ -n "$nm" ]; then
  check "a NetworkManager profile is 0600 root" bash -c "! awk '\$2 !~ /600\$/ || \$3 != \"root:root\"' <<<'$nm' | grep -q ."
fi

rpmlint -c "$src/packaging/rpm/rpmlint.toml" "$rpmfile" >"$work/lint" 2>&1
rc=$?
grep -E '^[^ ]+: [EW]:' "$work/lint" | sed 's/^/   rpmlint: /'
check "rpmlint finds nothing ($rc)" sh -c "test $rc -eq 0 && ! grep -qE ': [EW]: ' '$work/lint'"

rpm -qp --requires "$rpmfile" | sort -u >"$work/requires"
rpm -qp --provides "$rpmfile" >"$work/provides"
check "no requirement names a private library" sh -c "! grep -qE 'lib(hidport|tavmsg)' '$work/requires'"
check "no private library is offered to the system" sh -c "! grep -qE 'lib(hidport|tavmsg)' '$work/provides'"
# What every Linux system's packages provide: the C and C++ runtimes, X11,
# FreeType, libpng, zlib, systemd's libraries; shell interpreters; fontconfig.
unknown=$(grep -vE '^(rpmlib\(|rtld\(GNU_HASH\)$|/bin/(ba)?sh$|fontconfig$|(ld-linux-x86-64|libc|libm|libgcc_s|libstdc\+\+|libX11|libfreetype|libpng16|libz|libsystemd|libudev)\.so\.[0-9]+(\(|$))' "$work/requires")
check "every requirement is a system soname, a shell or fontconfig" test -z "$unknown"
[ -z "$unknown" ] || echo "$unknown" | sed 's/^/   unexpected: /'
check "no requirement is libjpeg" sh -c "! grep -q libjpeg '$work/requires'"
rpm -qp --scripts "$rpmfile" >"$work/scripts"
check "%post is the Debian package's postinst" grep -qF "$(sed -n 's/^vendor=//p' "$build/generated/packaging/debian/postinst")" "$work/scripts"
check "%postun reloads udev's rules" sh -c "grep -q 'postuninstall scriptlet' '$work/scripts' && grep -q 'udevadm control --reload-rules' '$work/scripts'"
check "the RPM has a changelog" sh -c "rpm -qp --changelog '$rpmfile' | grep -q '$version-1'"
check "the licence is GPL-3.0-or-later AND ISC" test "$(rpm -qp --qf '%{LICENSE}' "$rpmfile")" = "GPL-3.0-or-later AND ISC"

root=$work/root
mkdir "$root"
rpm --root "$root" --dbpath /var/lib/rpm --initdb
rpm --root "$root" --dbpath /var/lib/rpm --nodeps --noscripts -i "$rpmfile" >"$work/install.out" 2>&1
check "rpm installs it into a scratch root" sh -c "rpm --root '$root' --dbpath /var/lib/rpm -q tav-mol-update >/dev/null"
check "the installed files are the RPM's" sh -c "rpm --root '$root' --dbpath /var/lib/rpm -V --nodeps tav-mol-update >'$work/verify' 2>&1"
sed 's/^/   verify: /' "$work/verify"
rpm --root "$root" --dbpath /var/lib/rpm -e --nodeps --noscripts tav-mol-update >"$work/erase.out" 2>&1
check "rpm erases it" sh -c "! rpm --root '$root' --dbpath /var/lib/rpm -q tav-mol-update >/dev/null"
left=$(cd "$root" && find . ! -type d ! -path './var/lib/rpm*' ! -path './usr/lib/sysimage/rpm*' -printf '/%P\n')
check "erasing leaves none of its files" test -z "$left"
[ -z "$left" ] || echo "$left" | sed 's/^/   left: /'
check "erasing removes its private folder" test ! -e "$root/usr/lib/tav-mol-update"
checks_done
