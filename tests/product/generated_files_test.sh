#!/usr/bin/env bash
# generated_files_test.sh SOURCE_DIR GENERATED_DIR CMAKE_CACHE FACTS_DUMP TEMPLATE...
# Every file the build made of the product's facts names the facts this
# build has: its facts file the values of its cache (a -D override
# included), the constants the code compiles, the udev rule, the man pages;
# and no template is left with a placeholder.
set -u
src=$1 gen=$2 cache=$3 dump=$4
shift 4
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"

names() { sed -n 's/^\([A-Z][A-Z0-9_]*\)=.*/\1/p' "$1"; }
check "the build's facts file names the facts of product/facts.env, in its order" \
  test "$(names "$src/product/facts.env")" = "$(names "$gen/product/facts.env")"

# shellcheck source=/dev/null
. "$gen/product/facts.env"
for name in $(names "$src/product/facts.env"); do
  cached=$(sed -n "s/^$name:[A-Z]*=//p" "$cache")
  check "$name is the build's cache value ($cached)" test "${!name}" = "$cached"
done

# The header's constants, in the dump's canonical form, against the facts.
upper_id() { printf '0x%04X' "$(($1))"; }
models=""
for model in $TAV_USB_MODEL_PIDS; do
  models+="${models:+ }${model%%:*}:$(upper_id "${model#*:}")"
done
vid=${TAV_USB_VID#0x} pid=${TAV_USB_TARGET_PID#0x}
expected="TAV_USB_VID=$(upper_id "$TAV_USB_VID")
TAV_USB_TARGET_PID=$(upper_id "$TAV_USB_TARGET_PID")
TAV_USB_MODEL_PIDS=\"$models\"
TAV_NET_DEVICE_ADDRESS=$TAV_NET_DEVICE_ADDRESS
TAV_NET_LINK_LOCAL_REFERENCE=$TAV_NET_LINK_LOCAL_REFERENCE
TAV_NET_IMAGE_PORT=$TAV_NET_IMAGE_PORT
TAV_NET_ADDRESS_PORT=$TAV_NET_ADDRESS_PORT
TAV_NET_POLL_PORT=$TAV_NET_POLL_PORT
TAV_NET_INTERFACE_NAME=$TAV_NET_INTERFACE_NAME
TAV_NET_PROFILE_NAME=\"$TAV_NET_PROFILE_NAME\"
match=vid_${vid,,}&pid_${pid,,}"
compiled=$("$dump")
check "the code compiles the facts (product/UsbIds.h, product/NetSettings.h)" \
  test "$compiled" = "$expected"
[ "$compiled" = "$expected" ] || diff <(echo "$expected") <(echo "$compiled") | sed 's/^/   facts < > code: /'

rule_lines=$(grep -v '^[[:space:]]*\(#\|$\)' "$gen/packaging/70-tav-mol.rules")
check "the udev rule matches the hidraw nodes of ${vid,,}:${pid,,} and nothing else" \
  test "$rule_lines" = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${vid,,}\", ATTRS{idProduct}==\"${pid,,}\", TAG+=\"uaccess\""

# The man pages' text as one line: roff fills it anyway.
page_text() { tr '\n' ' ' <"$gen/packaging/man/$1.1"; }
for page in tavmol-emu tavmol-upd; do
  check "$page(1) names the device address as the default" \
    grep -qF "(default $TAV_NET_DEVICE_ADDRESS" <(page_text "$page")
  check "$page(1) names the report port as the default" \
    grep -qE "default $TAV_NET_POLL_PORT([^0-9]|\$)" <(page_text "$page")
done
check "tavmol-emu(1) names the three ports" \
  grep -qF "Ports $TAV_NET_IMAGE_PORT (image), $TAV_NET_ADDRESS_PORT (address) and $TAV_NET_POLL_PORT" \
  "$gen/packaging/man/tavmol-emu.1"

for template in "$@"; do
  made=$gen/${template%.in}
  check "$template was made into generated/${template%.in}" test -f "$made"
  check "generated/${template%.in} has no placeholder left" bash -c "! grep -nE '@[A-Za-z_]+@' '$made'"
done

checks_done
