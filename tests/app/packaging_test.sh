#!/usr/bin/env bash
# packaging_test.sh SOURCE_DIR PROGRAM FILE_TOOL EMULATOR GENERATED_DIR
# The Linux counterparts of the version resource and the manifest: a valid
# desktop entry and AppStream metadata naming TAV-MOLUpdate 0.7.1.0 with
# its icon, the version strings inside the program file, and no privilege
# elevation. Beside them what the package ships for users: the udev rule
# for the controller's IDs only, and man pages that name exactly the options
# the tools print in their usage. The rule and the man pages that name the
# product's facts are the build's own, made for its facts (GENERATED_DIR).
set -u
src=$1 program=$2 tool=$3 emulator=$4 gen=$5
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
desktop=$src/packaging/tav-mol-update.desktop
metainfo=$src/packaging/tav-mol-update.metainfo.xml

check "desktop entry is valid" desktop-file-validate "$desktop"
check "desktop entry names the product" grep -qx "Name=TAV-MOLUpdate" "$desktop"
check "desktop entry carries the version" grep -qx "X-TAV-ProductVersion=0.7.1.0" "$desktop"
check "desktop entry starts the program itself on one file, without elevation" \
  bash -c "grep -qx 'Exec=TAV-MOLUpdate %f' '$desktop' && ! grep -qiE 'pkexec|sudo|gksu|X-KDE-SubstituteUID' '$desktop'"
check "desktop entry opens the update files' type" grep -qx "MimeType=application/x-tav-mol-update;" "$desktop"
# The type as shared-mime-info reads it: both exact names, nothing broader.
data=$(mktemp -d)
mime=$data/mime
mkdir -p "$mime/packages"
cp "$src/packaging/tav-mol-update-mime.xml" "$mime/packages/"
# (In a data folder of the search path, or it notes that it is not.)
mime_out=$(XDG_DATA_HOME=$data update-mime-database "$mime" 2>&1)
check "the type definition reads without complaints" test -z "$mime_out"
globs=$(grep -v '^#' "$mime/globs2" 2>/dev/null | sort)
check "the type has the two file names as its only globs, case as shipped" test "$globs" = "$(printf '%s\n' \
  90:application/x-tav-mol-update:TAV-MOL_UP.upd 90:application/x-tav-mol-update:TAV-MOL_UP.upd:cs \
  90:application/x-tav-mol-update:TAVMOL.UPD 90:application/x-tav-mol-update:TAVMOL.UPD:cs | sort)"
rm -rf "$data"
icon=$(sed -n 's/^Icon=//p' "$desktop")
check "desktop entry names the shipped icon ($icon)" test -f "$src/packaging/$icon.svg"
check "the icon is a well-formed SVG image" python3 -c '
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
sys.exit(root.tag != "{http://www.w3.org/2000/svg}svg")' "$src/packaging/$icon.svg"
check "AppStream metadata is valid" appstreamcli validate --no-net "$metainfo"
check "AppStream metadata names the product" grep -q "<name>TAV-MOLUpdate</name>" "$metainfo"
check "AppStream metadata carries the release 0.7.1.0" grep -q 'release version="0.7.1.0"' "$metainfo"

section=$(readelf -p .tav_version "$program" 2>/dev/null)
for key in FileVersion=0.7.1.0 ProductVersion=0.7.1.0 ProductName=TAV-MOLUpdate \
           InternalName=TAV-MOLUpdate FileDescription=TAV-MOLUpdate ExecutionLevel=asInvoker; do
  check "program file carries $key" grep -q "$key" <<<"$section"
done
check "program is not setuid or setgid" test ! -u "$program" -a ! -g "$program"

# The rule must follow the IDs the device library matches, and grant access
# to the session's user only, never to everyone.
rules=$gen/packaging/70-tav-mol.rules
. "$gen/product/facts.env"
vid=${TAV_USB_VID#0x} pid=${TAV_USB_TARGET_PID#0x}
rule_lines=$(grep -v '^[[:space:]]*\(#\|$\)' "$rules")
check "udev rule: one rule, for hidraw nodes of $vid:$pid, tagged uaccess" \
  test "$rule_lines" = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${vid,,}\", ATTRS{idProduct}==\"${pid,,}\", TAG+=\"uaccess\""
check "udev rule: no MODE or GROUP that would open the node to others" \
  bash -c "! grep -qE 'MODE|GROUP|OWNER' <<<'$rule_lines'"

# Long options as a usage text or a man page names them; the usage text is
# what --help prints, so it leaves --help itself out.
usage_options() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
man_options() { sed 's/\\-/-/g' "$1" | grep -oE -- '--[a-z][a-z-]*' | grep -vx -- --help | sort -u; }
for pair in "tavmol-upd:$tool" "tavmol-emu:$emulator"; do
  name=${pair%%:*} binary=${pair#*:}
  page=$gen/packaging/man/$name.1
  in_usage=$("$binary" --help | usage_options)
  in_page=$(man_options "$page")
  check "$name(1) names every option of its usage, and no other" test "$in_usage" = "$in_page"
  [ "$in_usage" = "$in_page" ] || diff <(echo "$in_usage") <(echo "$in_page") | sed 's/^/   usage < > page: /'
done
shopt -s nullglob
pages=("$src"/packaging/man/*.1 "$gen"/packaging/man/*.1)
shopt -u nullglob
check "the three man pages are made ($(basename -a "${pages[@]}" | tr '\n' ' '))" test "${#pages[@]}" -eq 3
for page in "${pages[@]}"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  check "$(basename "$page") formats without warnings" test -z "$warnings"
  [ -z "$warnings" ] || echo "$warnings" | sed 's/^/   /'
done

checks_done
