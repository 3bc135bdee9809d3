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
#
# The network side, on the same devices plus the controller's network
# interface (cdc_ether, still under udev's enx<MAC> name) and a USB Ethernet
# adapter: nmcli and firewall-cmd are recorders too that answer as their
# manuals say (nmcli(1): "-t -f RUNNING general" prints "running", and exits
# with 8 when NetworkManager is not running; firewall-cmd(1): --state prints
# "running", or "not running" with exit code 252; --get-zones lists the
# zones it knows on one line), and udevadm control fails as it does when no
# udev runs. Under strace (when installed) the writes to the USB devices'
# "authorized" attributes show the controller, and only it, deauthorized and
# authorized again: the replug after which udev applies the package's .link.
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
if [ "$1" = control ] && [ "${FAKE_UDEV:-running}" != running ]; then
  echo "Failed to send reload request: No such file or directory" >&2
  exit 1
fi
SH
cat >"$work/bin/nmcli" <<'SH'
#!/bin/sh
echo "nmcli $*" >>"$NET_RECORD"
if [ "${FAKE_NM:-running}" != running ]; then
  echo "Error: NetworkManager is not running." >&2
  exit 8
fi
[ "$*" != "-t -f RUNNING general" ] || echo running
SH
cat >"$work/bin/firewall-cmd" <<'SH'
#!/bin/sh
echo "firewall-cmd $*" >>"$NET_RECORD"
if [ "${FAKE_FIREWALLD:-running}" != running ]; then
  echo "not running"
  exit 252
fi
case "$1" in
--state) echo running ;;
--get-zones) echo "${FAKE_ZONES:-block dmz drop external home internal public trusted work}" ;;
esac
SH
chmod +x "$work/bin/udevadm" "$work/bin/nmcli" "$work/bin/firewall-cmd"
export NET_RECORD=$work/net.txt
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

# run_net DEVICES VAR=VALUE...: postinst configure on DEVICES with the fakes
# set up so; its output in $work/out.txt, its "authorized" writes in
# $work/authorized.txt (empty without strace).
tracer=()
command -v strace >/dev/null && tracer=(strace -f -y -qq -e trace=write -e signal=none -o "$work/strace.txt")
run_net() {
  local devices=$1
  shift
  : >"$UDEVADM_RECORD"
  : >"$NET_RECORD"
  : >"$work/strace.txt"
  # FAKE_HOLD=yes: the controller's hidraw node is open, in postinst's own
  # process as in any other, while it runs. Only postinst-open.umockdev has
  # device nodes (umockdev-run holds every node it makes open itself).
  env "$@" PATH="$work/bin:$PATH" umockdev-run -d "$here/data/$devices" -- \
    sh -c '[ "$FAKE_HOLD" != yes ] || exec 3</dev/hidraw0; exec "$@"' hold \
    "${tracer[@]}" sh "$postinst" configure >"$work/out.txt" 2>&1
  rc=$?
  sed -n 's|.*/sys/devices/pci0000:00/usb1/\([^/]*\)/authorized>, "\([01]\)\\n".*|\1=\2|p' \
    "$work/strace.txt" | tr '\n' ' ' >"$work/authorized.txt"
}
replugged() { [ -z "${tracer[*]}" ] || [ "$(cat "$work/authorized.txt")" = "1-1=0 1-1=1 " ]; }
not_replugged() { [ ! -s "$work/authorized.txt" ]; }
recorded() { grep -qx -- "$1" "$NET_RECORD"; }
not_recorded() { ! grep -qx -- "$1" "$NET_RECORD"; }
[ -n "${tracer[*]}" ] || echo "note - strace is not installed: the replug is seen in the output only"
name=$(sed -n 's/^netname=//p' "$postinst")

# devices, the fakes' states (udev, NetworkManager, firewalld, the zones it
# knows, whether the controller is open), then what is expected of postinst
# (NetworkManager reloaded, firewalld reloaded, the controller replugged)
while read -r devices udev nm fw zones hold reload_nm reload_fw replug; do
  [ -n "$devices" ] || continue
  what="$devices, udev $udev, NetworkManager $nm, firewalld $fw (zones: $zones), controller open: $hold"
  case "$zones" in
  default) zones="block dmz drop external home internal public trusted work" ;;
  with-ours) zones="block drop public tav-mol trusted" ;;
  esac
  run_net "$devices" FAKE_UDEV="$udev" FAKE_NM="$nm" FAKE_FIREWALLD="$fw" FAKE_ZONES="$zones" FAKE_HOLD="$hold"
  check "$what: postinst ends with 0 ($rc)" test "$rc" -eq 0
  if [ "$reload_nm" = yes ]; then
    check "$what: NetworkManager reloads its profiles" recorded "nmcli connection reload"
  else
    check "$what: NetworkManager is not asked to reload" not_recorded "nmcli connection reload"
  fi
  if [ "$reload_fw" = yes ]; then
    check "$what: firewalld reloads, so that it knows the zone" recorded "firewall-cmd --reload"
  else
    check "$what: firewalld is not reloaded (its runtime changes stay)" not_recorded "firewall-cmd --reload"
  fi
  if [ "$replug" = in-use ]; then
    check "$what: nothing is replugged ($(cat "$work/authorized.txt"))" not_replugged
    check "$what: one line says to replug it by hand ($(tr '\n' '|' <"$work/out.txt"))" \
      test "$(cat "$work/out.txt")" = "tav-mol-update: the TAV-MOL controller is in use; unplug it and plug it in again once it is free, so that its network interface enx020000000001 becomes $name"
  elif [ "$replug" = yes ]; then
    check "$what: the controller alone is replugged ($(cat "$work/authorized.txt"))" replugged
    check "$what: one line says so ($(tr '\n' '|' <"$work/out.txt"))" \
      test "$(cat "$work/out.txt")" = "tav-mol-update: replugged the TAV-MOL controller (USB 1-1) so that its network interface enx020000000001 becomes $name"
  else
    check "$what: nothing is replugged ($(cat "$work/authorized.txt"))" not_replugged
    check "$what: and it says nothing ($(tr '\n' '|' <"$work/out.txt"))" test ! -s "$work/out.txt"
  fi
done <<'TABLE'
postinst-devices.umockdev running running running default   no  yes yes yes
postinst-devices.umockdev running running running with-ours no  yes no  yes
postinst-devices.umockdev running stopped stopped default   no  no  no  yes
postinst-open.umockdev    running running running with-ours yes yes no  in-use
postinst-devices.umockdev stopped running stopped default   no  yes no  no
postinst-named.umockdev   running running running with-ours no  yes no  no
TABLE
checks_done
