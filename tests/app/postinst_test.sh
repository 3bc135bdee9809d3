#!/usr/bin/env bash
# postinst_test.sh POSTINST
# The package's postinst (as the build made it for its USB IDs) on a machine
# with three HID devices on USB (data/postinst-devices.umockdev, in
# umockdev's description format, laid out as the kernel does: the USB device
# carries idVendor and idProduct, its interface and the HID device below it
# do not, the hidraw node sits below the HID device): the controller
# (1209:000e), another model of the firmware table (1209:0001) and a
# keyboard (046d:c52b). Run under umockdev-run, which fakes /sys for the
# script. It tells udev to reload its
# rules and sends a change event to the controller's hidraw node only, never
# to every hidraw device. udevadm is a recorder on PATH that keeps its
# command lines (udevadm(8): "trigger [options] [devpath...]"; a devpath
# narrows the event to that device).
set -u
postinst=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
command -v umockdev-run >/dev/null || { echo "skip: umockdev-run is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/udevadm" <<'SH'
#!/bin/sh
echo "$*" >>"$UDEVADM_RECORD"
SH
chmod +x "$work/bin/udevadm"
export UDEVADM_RECORD=$work/udevadm.txt
: >"$UDEVADM_RECORD"
PATH=$work/bin:$PATH umockdev-run -d "$here/data/postinst-devices.umockdev" -- \
  sh "$postinst" configure
rc=$?
check "postinst configure ends with 0 ($rc)" test "$rc" -eq 0
check "udev reloads its rules" grep -qx 'control --reload-rules' "$UDEVADM_RECORD"
check "a change event for the controller's node" \
  grep -qx 'trigger --action=change /sys/class/hidraw/hidraw0' "$UDEVADM_RECORD"
check "none for the other devices ($(grep trigger "$UDEVADM_RECORD" | tr '\n' ';'))" \
  test "$(grep -c trigger "$UDEVADM_RECORD")" -eq 1
check "never one for the whole subsystem" bash -c "! grep -q -- '--subsystem-match' '$UDEVADM_RECORD'"
: >"$UDEVADM_RECORD"
PATH=$work/bin:$PATH umockdev-run -d "$here/data/postinst-devices.umockdev" -- \
  sh "$postinst" abort-upgrade
check "only on configure" test ! -s "$UDEVADM_RECORD"
checks_done
