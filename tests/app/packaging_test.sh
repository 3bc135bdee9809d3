#!/usr/bin/env bash
# packaging_test.sh SOURCE_DIR PROGRAM
# The Linux counterparts of the version resource and the manifest: a valid
# desktop entry and AppStream metadata naming TAV-MOLUpdate 0.7.1.0, the
# version strings inside the program file, and no privilege elevation.
set -u
src=$1 program=$2
failures=0 passes=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok - $what"; passes=$((passes + 1))
  else echo "FAILED - $what"; failures=$((failures + 1)); fi
}
desktop=$src/packaging/tav-mol-update.desktop
metainfo=$src/packaging/tav-mol-update.metainfo.xml

check "desktop entry is valid" desktop-file-validate "$desktop"
check "desktop entry names the product" grep -qx "Name=TAV-MOLUpdate" "$desktop"
check "desktop entry carries the version" grep -qx "X-TAV-ProductVersion=0.7.1.0" "$desktop"
check "desktop entry starts the program itself, without elevation" \
  bash -c "grep -qx 'Exec=TAV-MOLUpdate' '$desktop' && ! grep -qiE 'pkexec|sudo|gksu|X-KDE-SubstituteUID' '$desktop'"
check "AppStream metadata is valid" appstreamcli validate --no-net "$metainfo"
check "AppStream metadata names the product" grep -q "<name>TAV-MOLUpdate</name>" "$metainfo"
check "AppStream metadata carries the release 0.7.1.0" grep -q 'release version="0.7.1.0"' "$metainfo"

section=$(readelf -p .tav_version "$program" 2>/dev/null)
for key in FileVersion=0.7.1.0 ProductVersion=0.7.1.0 ProductName=TAV-MOLUpdate \
           InternalName=TAV-MOLUpdate FileDescription=TAV-MOLUpdate ExecutionLevel=asInvoker; do
  check "program file carries $key" grep -q "$key" <<<"$section"
done
check "program is not setuid or setgid" test ! -u "$program" -a ! -g "$program"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
