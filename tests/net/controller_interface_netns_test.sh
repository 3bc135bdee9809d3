#!/usr/bin/env bash
# controller_interface_netns_test.sh BIN_DIR
# The controller's own USB network interface, against the real kernel network
# stack in network namespaces of the test's own: tavmol-upd flash in a PC
# namespace with two interfaces on the device network, both veth pairs:
#   lan0     a home LAN that happens to use the device network's /24, whose
#            host at the device address (namespace NAME-lan) counts every byte
#            that reaches its image, address and report ports;
#   tavmol0  the controller's interface, whose peer (NAME-dev) runs the
#            controller emulator's network side.
# lan0 is made first, so the address table lists it first and the kernel's
# route to the device address goes through it. The HID side is on the
# emulated bus; sysfs is a umockdev test bed laid out as the kernel lays out
# a USB device with a HID interface and a CDC network interface
# (Documentation/ABI/stable/sysfs-class-net, sysfs-rules(7): the net class
# device below its USB interface, below the USB device with idVendor and
# idProduct), plus a USB network adapter of another vendor that carries lan0.
# Cases: the image goes to the controller and nothing to the LAN; no address
# on tavmol0 names it and the way out; nftables dropping incoming TCP to the
# report port gives the firewall message; check-controller's lines.
# Skips (77) where namespaces cannot be made or a tool is missing.
set -u
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
tav_root=$(cd "$here/../.." && pwd)
. "$tav_root/scripts/facts.sh"
. "$tav_root/tests/support/checks.sh"

reason=$(sh "$here/netns.sh" check) || { echo "skip: $reason"; exit 77; }
for tool in umockdev-run socat; do
  command -v $tool >/dev/null || { echo "skip: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done

name=tavif$$
pc=$name-pc dev=$name-dev lan=$name-lan
work=$(mktemp -d)
pids=()
lan_address=$TAV_DEVICE_NET24.50
port=$TAV_NET_POLL_PORT
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  for ns in "$pc" "$dev" "$lan"; do ip netns delete "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# The namespaces and the links: the controller's gets its address only when
# asked, the LAN is left out when asked.
make_network() {
  local with_address=$1 with_lan=${2:-lan}
  for ns in "$pc" "$dev" "$lan"; do ip netns add "$ns" && ip -n "$ns" link set lo up || return 1; done
  if [ "$with_lan" = lan ]; then
    ip link add lan0 netns "$pc" type veth peer name veth0 netns "$lan" || return 1
    ip -n "$pc" addr add "$lan_address/24" dev lan0 && ip -n "$pc" link set lan0 up || return 1
    ip -n "$lan" addr add "$TAV_NET_DEVICE_ADDRESS/24" dev veth0 && ip -n "$lan" link set veth0 up || return 1
  fi
  ip link add tavmol0 netns "$pc" type veth peer name veth0 netns "$dev" || return 1
  if [ "$with_address" = yes ]; then
    ip -n "$pc" addr add "$TAV_PC_ADDRESS/24" dev tavmol0 || return 1
  fi
  ip -n "$pc" link set tavmol0 up || return 1
  ip -n "$dev" addr add "$TAV_NET_DEVICE_ADDRESS/24" dev veth0 && ip -n "$dev" link set veth0 up
}

drop_network() {
  for ns in "$pc" "$dev" "$lan"; do ip netns delete "$ns" 2>/dev/null; done
  sleep 0.2
}

# The LAN host: every byte to its three ports lands in one file each.
start_lan_host() {
  local p
  for p in "$TAV_NET_IMAGE_PORT" "$TAV_NET_ADDRESS_PORT" "$TAV_NET_POLL_PORT"; do
    : >"$work/lan-$p"
    ip netns exec "$lan" socat -u "TCP-LISTEN:$p,bind=$TAV_NET_DEVICE_ADDRESS,reuseaddr,fork" \
      "OPEN:$work/lan-$p,append" 2>/dev/null &
    pids+=($!)
  done
}

lan_bytes() { cat "$work/lan-$TAV_NET_IMAGE_PORT" "$work/lan-$TAV_NET_ADDRESS_PORT" "$work/lan-$TAV_NET_POLL_PORT" | wc -c; }

# sysfs: the controller (1-1) with hidraw0 and the net interface tavmol0,
# and another vendor's USB network adapter (1-2) with lan0.
cat >"$work/devices.umockdev" <<DESC
P: /devices/pci0000:00/usb1/1-1
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=$TAV_USB_VID_HEX
A: idProduct=$TAV_USB_TARGET_PID_HEX

P: /devices/pci0000:00/usb1/1-1/1-1:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface

P: /devices/pci0000:00/usb1/1-1/1-1:1.0/0003:1209:000E.0001
E: SUBSYSTEM=hid

P: /devices/pci0000:00/usb1/1-1/1-1:1.0/0003:1209:000E.0001/hidraw/hidraw0
N: hidraw0
E: SUBSYSTEM=hidraw
E: DEVNAME=/dev/hidraw0

P: /devices/pci0000:00/usb1/1-1/1-1:1.1
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface

P: /devices/pci0000:00/usb1/1-1/1-1:1.1/net/tavmol0
E: SUBSYSTEM=net
E: INTERFACE=tavmol0

P: /devices/pci0000:00/usb1/1-2
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=0bda
A: idProduct=8153

P: /devices/pci0000:00/usb1/1-2/1-2:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface

P: /devices/pci0000:00/usb1/1-2/1-2:1.0/net/lan0
E: SUBSYSTEM=net
E: INTERFACE=lan0
DESC

# One flash: LABEL [emulator options...]; output in $work/LABEL/.
flash() {
  local label=$1; shift
  local run=$work/$label
  mkdir -p "$run/files" "$run/bus" "$run/out" "$run/state"
  "$bin/tavmol-upd" make "$run/files" --image-size 100000 >/dev/null
  mkfifo "$run/control"
  ip netns exec "$dev" "$bin/tavmol-emu" --bus "$run/bus" --revision 0103 --out "$run/out" \
    --control "$run/control" --net "$@" >"$run/emu.out" 2>&1 &
  local emu=$!
  pids+=($emu)
  for _ in $(seq 1 100); do grep -q '^ready' "$run/emu.out" && break; sleep 0.05; done
  # What check-controller says about the same controller, before the update.
  ip netns exec "$pc" env TAV_HID_BUS="$run/bus" LANG=C \
    umockdev-run -d "$work/devices.umockdev" -- "$bin/tavmol-upd" check-controller \
    >"$run/check.out" 2>&1
  echo $? >"$run/check.rc"
  sed 's/^/   check-controller: /' "$run/check.out"
  ip netns exec "$pc" env TAV_HID_BUS="$run/bus" XDG_STATE_HOME="$run/state" LANG=C \
    umockdev-run -d "$work/devices.umockdev" -- "$bin/tavmol-upd" flash "$run/files" \
    >"$run/flash.out" 2>"$run/flash.err" &
  local upd=$!
  pids+=($upd)
  wait_exit "$upd" 150
  echo "$exit_code" >"$run/rc"
  to_fifo "$run/control" quit 5
  stop_pid "$emu"
}

attempt_log() { cat "$work/$1/state/tav-mol-update/attempts.log" 2>/dev/null; }

# --- the image goes to the controller's interface, never to the LAN ---------
make_network yes || { echo "FAILED - cannot make the namespaces"; exit 1; }
start_lan_host
flash complete
[ "$(cat "$work/complete/rc")" = 0 ] || sed 's/^/   flash: /' "$work/complete/flash.out" "$work/complete/flash.err" "$work/complete/out/lcd.txt"
check "complete: the update succeeds (exit $(cat "$work/complete/rc"))" test "$(cat "$work/complete/rc")" = 0
check "complete: the controller got the image byte-exact" \
  cmp -s "$work/complete/out/lcd-image.bin" "$work/complete/files/TAVMOL.UPD"
check "complete: the address handed over is tavmol0's" \
  grep -qx "address=$TAV_PC_ADDRESS" "$work/complete/out/lcd.txt"
check "complete: the LAN host on lan0 got nothing ($(lan_bytes) bytes)" test "$(lan_bytes)" = 0

drop_network

# --- no address on the controller's interface ----------------------------------
make_network no || { echo "FAILED - cannot make the namespaces"; exit 1; }
start_lan_host
flash no-address
sed 's/^/   flash: /' "$work/no-address/flash.err"
check "no address: the attempt fails with code 9 (exit $(cat "$work/no-address/rc"))" test "$(cat "$work/no-address/rc")" = 19
check "no address: the message names the interface" \
  grep -qF "the controller's network interface tavmol0 has no IPv4 address" "$work/no-address/flash.err"
check "no address: the message gives the way out" \
  grep -qF "nmcli connection up \"$TAV_NET_PROFILE_NAME\"" "$work/no-address/flash.err"
check "no address: the attempt log records cause, way out and interface" \
  grep -q 'network=interface-without-ipv4 way_out=connection-up interface=tavmol0$' <(attempt_log no-address)
check "no address: the LAN host on lan0 got nothing ($(lan_bytes) bytes)" test "$(lan_bytes)" = 0
drop_network

# --- a firewall drops incoming TCP to the report port ----------------------------
# Without the LAN: only the firewall stands between the reports and the PC.
if command -v nft >/dev/null; then
  make_network yes no-lan || { echo "FAILED - cannot make the namespaces"; exit 1; }
  ip netns exec "$pc" nft -f - <<NFT
table inet tavtest {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport $port drop
  }
}
NFT
  flash firewall
  sed 's/^/   flash: /' "$work/firewall/flash.err"
  check "firewall: the attempt fails (exit $(cat "$work/firewall/rc"))" test "$(cat "$work/firewall/rc")" != 0
  check "firewall: the message says a firewall drops the report port" \
    grep -qF "the controller took the requests but no report reached this computer: a firewall drops TCP port $port" \
    "$work/firewall/flash.err"
  check "firewall: the way out names ufw and firewalld" \
    grep -qE "ufw allow in on tavmol0 proto tcp to any port $port.*firewall-cmd" "$work/firewall/flash.err"
  check "firewall: the attempt log records it" \
    grep -q "network=reports-blocked way_out=allow-report-port port=$port\$" <(attempt_log firewall)
  drop_network
else
  echo "skip - firewall case: nft is not installed (scripts/setup.sh installs nftables)"
fi

# --- check-controller: one line per item, in a table ---------------------------
# Its lines before the updates above: RUN EXIT_WANTED, then rows
# "STATUS ITEM PATTERN". NetworkManager is not part of these namespaces (its
# rows are the unit tests'); the kernel's route goes through lan0, which the
# updates do not follow since they are tied to tavmol0.
check_table() {
  local file=$1/check.out rc wanted=$2
  rc=$(cat "$work/$1/check.rc")
  check "check-controller ($file): exit status $wanted (got $rc)" test "$rc" = "$wanted"
  while read -r status item pattern; do
    [ -n "$status" ] || continue
    check "check-controller ($file): $status $item ${pattern}" \
      grep -qE "^$status +$item +$pattern" "$work/$file"
  done
}
check_table complete 0 <<ROWS
ok hid-node /dev/hidraw0: this user can open it for reading and writing
ok firmware 1\.03
ok interface tavmol0\$
ok address $TAV_PC_ADDRESS on tavmol0
(skip|ok|problem) networkmanager
problem route the kernel routes $TAV_NET_DEVICE_ADDRESS through lan0, not tavmol0; updates tie
ROWS
check_table no-address 1 <<ROWS
ok hid-node /dev/hidraw0
problem address the controller's network interface tavmol0 has no IPv4 address; bring up .*nmcli connection up
ROWS
checks_done
