#!/usr/bin/env bash
# net_link_test.sh GENERATED
# The package's .link file (GENERATED/packaging/network/70-tav-mol.link, as
# the build made it of the product's facts) judged by udev itself: udevadm
# test-builtin net_setup_link on a veth in a network namespace of the test's
# own, with the machine's own .link files beside the package's (so Debian's
# 73-usb-net-by-mac.link and 99-default.link compete as they do on a
# desktop), in a mount namespace where /run/udev holds the properties udev's
# usb_id builtin gives a USB network interface (75-net-description.rules:
# ID_BUS, ID_VENDOR_ID, ID_MODEL_ID; the database entry is written as udevd
# writes /run/udev/data/n<ifindex>: "E:NAME=value" lines, "I:" the time it
# was initialised). A table of USB devices: the controller gets the
# package's name, another model of the firmware table and a USB Ethernet
# adapter keep udev's own. Skips (77) without root, namespaces or udevadm.
set -u
gen=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
. "$gen/product/facts.env"
link=$gen/packaging/network/70-tav-mol.link
vid=$(printf '%04x' "$TAV_USB_VID")
pid=$(printf '%04x' "$TAV_USB_TARGET_PID")
[ "$(id -u)" = 0 ] || { echo "skip: needs root (a network and a mount namespace)"; exit 77; }
command -v udevadm >/dev/null || { echo "skip: udevadm is not installed (package udev)"; exit 77; }
[ -d /usr/lib/systemd/network ] || { echo "skip: no /usr/lib/systemd/network"; exit 77; }

work=$(mktemp -d)
ns=nmlink$$
cleanup() {
  ip netns delete "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns" 2>/dev/null || { echo "skip: network namespaces unavailable"; exit 77; }
mkdir -p "$work/network" "$work/run"
cp /usr/lib/systemd/network/*.link "$work/network/"
cp "$link" "$work/network/"

name_of() { # name_of VENDOR MODEL: the name udev gives a USB NIC of these IDs
  local ifname=enx020000aa0001 idx
  ip -n "$ns" link del "$ifname" 2>/dev/null
  ip -n "$ns" link add "$ifname" address 02:00:00:aa:00:01 type veth peer name far0
  idx=$(ip -n "$ns" -o link show "$ifname" | cut -d: -f1)
  ip netns exec "$ns" unshare --mount sh -c '
    w=$1 idx=$2 v=$3 m=$4 ifname=$5
    mount --bind "$w/run" /run && mkdir -p /run/udev/data &&
    printf "E:ID_BUS=usb\nE:ID_VENDOR_ID=%s\nE:ID_MODEL_ID=%s\nE:ID_PATH=pci-0000:00:14.0-usb-0:1:1.1\nI:1\n" "$v" "$m" >"/run/udev/data/n$idx" &&
    mount --bind "$w/network" /usr/lib/systemd/network &&
    timeout 20 udevadm test-builtin net_setup_link "/sys/class/net/$ifname"' sh "$work" "$idx" "$1" "$2" "$ifname" \
    2>"$work/udevadm.log" | sed -n 's/^ID_NET_NAME=//p'
}

# vendor model expected-name what
while read -r v m expected what; do
  [ -n "$v" ] || continue
  got=$(name_of "$v" "$m")
  check "$what ($v:$m) is named $expected (udev: \"$got\")" test "$got" = "$expected"
  [ "$got" = "$expected" ] || sed 's/^/   udevadm: /' "$work/udevadm.log"
done <<EOF
$vid $pid $TAV_NET_INTERFACE_NAME the controller
$vid 0001 enx020000aa0001 another model of the firmware table
0bda 8153 enx020000aa0001 a USB Ethernet adapter
EOF
check "the name fits IFNAMSIZ (at most 15 characters)" test "${#TAV_NET_INTERFACE_NAME}" -le 15
checks_done
