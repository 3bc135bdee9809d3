#!/usr/bin/env bash
# deb_depends_test.sh BUILD_DIR
# The Debian package made from BUILD_DIR depends only on packages that exist
# in Debian 12 and 13 and Ubuntu 22.04 and 24.04: every clause of its
# Depends is met (deb_depends.py) in each release's own package index
# (bookworm and trixie main, jammy and noble main and universe, fetched from
# their mirrors and kept in ~/.cache/tav-mol/indices/). And the field covers
# what its binaries load: dpkg-shlibdeps, run on the files as the package
# has them, names no package the field leaves out. Recommends and Suggests
# are met there the same way. Skips when an index can
# neither be fetched nor is cached.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=()
for suite in bookworm trixie jammy noble; do
  if ! out=$("$here/../support/distro-index.sh" "$suite"); then
    echo "${out:-skip - no index of $suite}"
    exit 77
  fi
  args+=("$suite=$(echo "$out" | paste -sd,)")
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/package/tav-mol-update_${version}_$(dpkg --print-architecture).deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$work/cpack.out" 2>&1)
check "CPack makes $(basename "$deb")" test -f "$deb"
[ -f "$deb" ] || { cat "$work/cpack.out"; checks_done; exit; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "   Depends: $depends"

"$here/deb_depends.py" "$depends" "${args[@]}" >"$work/met.out"
rc=$?
sed 's/^/   /' "$work/met.out"
check "every Depends clause is met in bookworm, trixie, jammy and noble" test "$rc" -eq 0
for field in Recommends Suggests; do
  value=$(dpkg-deb -f "$deb" "$field")
  echo "   $field: $value"
  "$here/deb_depends.py" "$value" "${args[@]}" >"$work/met.out"
  rc=$?
  sed 's/^/   /' "$work/met.out"
  check "every $field clause is met in bookworm, trixie, jammy and noble" test -n "$value" -a "$rc" -eq 0
done

dpkg-deb -x "$deb" "$work/root"
mkdir -p "$work/src/debian"
printf 'Source: x\n\nPackage: x\nArchitecture: any\n' >"$work/src/debian/control"
mapfile -t elves < <(find "$work/root" -type f -exec sh -c 'head -c4 "$1" | grep -q "^.ELF"' _ {} \; -print)
check "the package has its five binaries" test "${#elves[@]}" -ge 5
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -l"$work/root/usr/lib/tav-mol-update" "${elves[@]}" 2>/dev/null)
names_of() { tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | grep -v '^$' | sort -u; }
ours=$(names_of <<<"$depends")
for name in $(sed 's/^shlibs:Depends=//' <<<"$shlibs" | names_of); do
  check "Depends names $name, which its binaries need" grep -qxF "$name" <<<"$ours"
done
check "no binary loads libjpeg (its soname differs between Debian and Ubuntu)" \
  sh -c '! grep -q libjpeg "$1"' _ <(for f in "${elves[@]}"; do objdump -p "$f" | grep NEEDED; done)

checks_done
