#!/usr/bin/env bash
# generation_test.sh SOURCE_DIR CMAKE CXX
# Facts other than this build's reach every file made of them, and facts no
# file could carry are refused: product/Product.cmake run as a script, the
# header it makes compiled, and a configure of nothing but the facts, whose
# cache follows an edited facts file except where the build overrode it.
set -u
src=$1 cmake=$2 cxx=$3
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# generate OUT NAME=VALUE...: the files of the source facts with overrides.
generate() {
  local out=$1
  shift
  "$cmake" "${@/#/-D}" -DTAV_PRODUCT_OUT="$out" -P "$src/product/Product.cmake" >"$out.log" 2>&1
}
rule_ids() {
  sed -n 's/^SUBSYSTEM=="hidraw", ATTRS{idVendor}=="\([^"]*\)", ATTRS{idProduct}=="\([^"]*\)".*/\1:\2/p' \
    "$1/packaging/70-tav-mol.rules"
}
fails() { ! "$@"; }
# compiles OUT [FLAG...]: the two headers compile with OUT's facts (their
# static_asserts hold).
compiles() {
  local out=$1
  shift
  printf '#include "product/UsbIds.h"\n#include "product/NetSettings.h"\n' |
    "$cxx" -std=c++17 -fsyntax-only "$@" -I"$out" -I"$src" -x c++ - 2>"$out.cxx.log"
}

# overrides | the rule's vendor:product | a line the header has | a man page line
cases=(
  "TAV_USB_TARGET_PID=0x0005|1209:0005|#define TAV_USB_TARGET_MATCH \"vid_1209&pid_0005\"|Listen address (default 192.168.77.1; tests: 127.0.0.1)."
  "TAV_USB_VID=0xABCD TAV_USB_TARGET_PID=0x7FF7|abcd:7ff7|#define TAV_USB_TARGET_PID 0x7FF7|Listen address (default 192.168.77.1; tests: 127.0.0.1)."
  "TAV_USB_MODEL_PIDS=1:0x0101 3:0x0103|1209:000e|#define TAV_USB_MODEL_TOKEN_3 \"PID_0103\"|Listen address (default 192.168.77.1; tests: 127.0.0.1)."
  "TAV_NET_DEVICE_ADDRESS=10.20.30.1 TAV_NET_POLL_PORT=20002|1209:000e|#define TAV_NET_POLL_PORT \"20002\"|Listen address (default 10.20.30.1; tests: 127.0.0.1)."
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r overrides ids header man <<<"$c"
  n=$((n + 1)) out=$work/case$n
  # A model list holds a space: the overrides split at " TAV_" only.
  IFS=$'\n' read -r -d '' -a args < <(sed 's/ TAV_/\nTAV_/g' <<<"$overrides"; printf '\0')
  if ! generate "$out" "${args[@]}"; then
    check "$overrides: generated" false
    sed 's/^/   /' "$out.log"
    continue
  fi
  check "$overrides: the udev rule is for $ids" test "$(rule_ids "$out")" = "$ids"
  check "$overrides: the header has $header" grep -qxF "$header" "$out/product/ProductFacts.h"
  check "$overrides: tavmol-emu(1) has $man" grep -qxF "$man" "$out/packaging/man/tavmol-emu.1"
  for arg in "${args[@]}"; do
    check "$overrides: the facts file has ${arg%%=*} as given" \
      bash -c '. "$0/product/facts.env" && test "${!1}" = "$2"' "$out" "${arg%%=*}" "${arg#*=}"
  done
  check "$overrides: the headers compile" compiles "$out"
  [ -s "$out.cxx.log" ] && sed 's/^/   /' "$out.cxx.log"
done

# The network files: the PC's fixed address is host .2 of the device
# network, or .3 when the controller is .2; the interface name is the fact.
net_line() { grep -x "$2" "$1" >/dev/null; }
for c in "10.20.30.1|10.20.30.2|ctl0" "10.20.30.2|10.20.30.3|tavmol0"; do
  IFS='|' read -r device pc name <<<"$c"
  n=$((n + 1)) out=$work/case$n
  generate "$out" TAV_NET_DEVICE_ADDRESS="$device" TAV_NET_INTERFACE_NAME="$name" || {
    check "device $device, name $name: generated" false
    continue
  }
  nd=$out/packaging/network
  check "device $device: the profile's fixed address is $pc/24" net_line "$nd/tav-mol.nmconnection" "address1=$pc/24"
  check "device $device: so is the .network's" net_line "$nd/70-tav-mol.network" "Address=$pc/24"
  check "name $name: the profile is bound to it" net_line "$nd/tav-mol.nmconnection" "interface-name=$name"
  check "name $name: the .network matches it" net_line "$nd/70-tav-mol.network" "Name=$name"
  check "name $name: the .link gives it" net_line "$nd/70-tav-mol.link" "Name=$name"
done

# Facts the files cannot carry.
for bad in TAV_USB_TARGET_PID=0x5 TAV_USB_TARGET_PID=000e TAV_USB_VID=0x12345 \
           "TAV_USB_MODEL_PIDS=1:0x0001 2:2" TAV_NET_DEVICE_ADDRESS=192.168.077.1 \
           TAV_NET_DEVICE_ADDRESS=192.168.77 TAV_NET_POLL_PORT=65536 TAV_NET_IMAGE_PORT=0 \
           TAV_NET_INTERFACE_NAME=tavmol0123456789 TAV_NET_INTERFACE_NAME=tav-mol \
           TAV_NET_INTERFACE_NAME=0tav; do
  n=$((n + 1)) out=$work/case$n
  check "$bad: refused" fails generate "$out" "$bad"
done

# Facts a file carries but the firmware table cannot have: the header's
# static_asserts refuse them.
out=$work/shared-pid
generate "$out" TAV_USB_TARGET_PID=0x0003
check "a target product ID that is a model's does not compile" fails compiles "$out"
check "a compiler -D of a USB ID does not compile (the rule would not follow it)" \
  fails compiles "$work/case1" -DTAV_USB_TARGET_PID=0x0005

# A configure: -D wins over the facts file, an edited facts file reaches the
# cache where the build did not override.
mkdir -p "$work/project"
cp "$src/product/facts.env" "$work/project/facts.env"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(facts NONE)
include("$src/product/Product.cmake")
tav_product_generate(\${PROJECT_BINARY_DIR}/generated)
CMAKE
configure() { "$cmake" -S "$work/project" -B "$work/project/build" "$@" >"$work/configure.log" 2>&1; }
configure -DTAV_PRODUCT_FACTS_FILE="$work/project/facts.env" -DTAV_USB_TARGET_PID=0x0005
check "a configure with -DTAV_USB_TARGET_PID=0x0005 makes a rule for 1209:0005" \
  test "$(rule_ids "$work/project/build/generated")" = 1209:0005
sed -i 's/^TAV_USB_VID=.*/TAV_USB_VID=0x1234/; s/^TAV_USB_TARGET_PID=.*/TAV_USB_TARGET_PID=0x0042/' \
  "$work/project/facts.env"
configure
check "configured again after an edit: the edited VID, the overridden PID (1234:0005)" \
  test "$(rule_ids "$work/project/build/generated")" = 1234:0005

checks_done
