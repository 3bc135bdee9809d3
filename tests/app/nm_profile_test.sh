#!/usr/bin/env bash
# nm_profile_test.sh GENERATED CASE
# The package's network files (GENERATED/packaging/network/, as the build
# made them of the product's facts) with Debian's NetworkManager running for
# real: NetworkManager --no-daemon on a private D-Bus system bus, in a
# network namespace of the test's own ("PC"), reading the package's profile
# from /usr/lib/NetworkManager/system-connections/ as installed (a tmpfs over
# that folder in the test's own mount namespace; /etc/NetworkManager,
# /var/lib/NetworkManager and /run/NetworkManager are private too, and
# NetworkManager writes no resolv.conf). The controller's USB network
# interface is a veth pair: its PC end carries the name the package's .link
# gives, its other end sits in a second namespace ("controller") with the
# device address. A dummy interface with a default route of metric 600 plays
# the user's Wi-Fi.
#   CASE nodhcp    no DHCP server on the controller: the PC end has the fixed
#                  address at once and the connection is "activated", not
#                  left "activating"
#   CASE dhcp      dnsmasq on the controller offers a lease with a router, a
#                  DNS server and a classless route: the PC takes the lease
#                  and nothing else; the default route stays on "Wi-Fi"
#   CASE firewall  firewalld (run for real on the same bus, nftables in the
#                  PC namespace) with the package's zone, its default zone
#                  dropping what it does not allow as ufw would: the
#                  controller reaches the PC's report port, and no other
#                  port; moved to the default zone, the report port is
#                  closed to it; where firewalld cannot run, firewalld's
#                  own firewall-offline-cmd checks the zone file
# TAV_NM_PROFILE_DIR=DIR takes the profiles from DIR instead (an empty one
# shows a machine without the package). Skips (77) without root, network
# namespaces or NetworkManager.
set -u
gen=$1
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
. "$gen/product/facts.env"
net=$gen/packaging/network
ifname=$TAV_NET_INTERFACE_NAME
dev_addr=$TAV_NET_DEVICE_ADDRESS
net24=${dev_addr%.*}
pc_addr=$(sed -n 's|^address1=\(.*\)/24$|\1|p' "$net/tav-mol.nmconnection")
skip() {
  echo "skip: $*"
  exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, a NetworkManager of its own)"
for tool in ip NetworkManager nmcli dbus-daemon unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
[ "$case_name" != dhcp ] || command -v dnsmasq >/dev/null || skip "dnsmasq is not installed"

work=$(mktemp -d)
pc=nmprof$$-pc
dev=nmprof$$-dev
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}" 10; done
  ip netns delete "$pc" 2>/dev/null
  ip netns delete "$dev" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
if ! err=$(ip netns add "$pc" 2>&1 && ip netns add "$dev" 2>&1); then
  skip "network namespaces unavailable: $(echo "$err" | head -n 1)"
fi
ip link add "$ifname" netns "$pc" type veth peer name veth0 netns "$dev" || skip "no veth pair"
ip -n "$pc" link set lo up
ip -n "$dev" link set lo up
ip -n "$dev" addr add "$dev_addr/24" dev veth0
ip -n "$dev" link set veth0 up
# The user's Wi-Fi, a veth pair of its own whose far end goes nowhere: its
# default route has the metric NetworkManager gives Wi-Fi (600);
# NetworkManager is told to leave it alone.
ip -n "$pc" link add wifi0 type veth peer name wifi0far
ip -n "$pc" link set wifi0far up
ip -n "$pc" addr add 10.199.0.2/24 dev wifi0
ip -n "$pc" link set wifi0 up
ip -n "$pc" route add default via 10.199.0.1 dev wifi0 metric 600

# A system bus of our own: NetworkManager and firewalld own their names on
# it, nmcli and firewall-cmd find them there (dbus-daemon(1): a bus of
# <type>system</type> at a path of ours; a socket file, reachable from
# every network namespace).
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
[ -S "$work/bus" ] || { cat "$work/dbus.log"; echo "FAILED - no private system bus"; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus

# The package's profile where the package puts it, root-owned and 0600 as
# NetworkManager wants (it ignores a keyfile others can read).
mkdir -p "$work/usr-lib-nm/system-connections" "$work/etc-nm/system-connections" "$work/var-lib-nm" "$work/run-nm"
if [ -n "${TAV_NM_PROFILE_DIR:-}" ]; then
  cp -a "$TAV_NM_PROFILE_DIR/." "$work/usr-lib-nm/system-connections/"
else
  install -m 0600 "$net/tav-mol.nmconnection" "$work/usr-lib-nm/system-connections/"
fi
cat >"$work/etc-nm/NetworkManager.conf" <<EOF
[main]
plugins=keyfile
dns=none
rc-manager=unmanaged
auth-polkit=false
[keyfile]
unmanaged-devices=interface-name:wifi0;interface-name:wifi0far
[logging]
level=INFO
EOF

firewalld_up=no
if [ "$case_name" = firewall ]; then
  command -v firewalld >/dev/null && command -v firewall-cmd >/dev/null || firewalld_up=absent
fi

# NetworkManager, and for the firewall case firewalld first, in the PC
# namespace with private copies of their folders (ip netns exec gives a mount
# namespace of its own with the namespace's /sys; unshare --mount one more
# where the bind mounts stay). /sys is mounted read-only there: that is how
# NetworkManager tells that no udev runs for it, and then it takes the
# namespace's interfaces as they are instead of waiting for udev to announce
# them (its platform code checks whether /sys is writable).
in_pc() { ip netns exec "$pc" "$@"; }
start_private() { # start_private LOG COMMAND...: in the PC namespace, private folders
  local log=$1
  shift
  # ip netns exec, unshare and sh each exec the next: the PID is the daemon's.
  ip netns exec "$pc" unshare --mount --propagation private sh -c '
    w=$1; shift
    mount -o remount,bind,ro /sys &&
    mount --bind "$w/usr-lib-nm/system-connections" /usr/lib/NetworkManager/system-connections &&
    mount --bind "$w/etc-nm" /etc/NetworkManager &&
    mount --bind "$w/var-lib-nm" /var/lib/NetworkManager &&
    mkdir -p /run/NetworkManager && mount --bind "$w/run-nm" /run/NetworkManager &&
    { [ ! -d "$w/fw-etc" ] || mount --bind "$w/fw-etc" /etc/firewalld; } &&
    { [ ! -d "$w/fw-zones" ] || mount --bind "$w/fw-zones" /usr/lib/firewalld/zones; } &&
    exec "$@"' private "$work" "$@" >"$log" 2>&1 &
  pids+=($!)
}

if [ "$case_name" = firewall ] && [ -d /usr/lib/firewalld/zones ]; then
  # firewalld's shipped zones plus the package's.
  mkdir -p "$work/fw-zones"
  cp -a /usr/lib/firewalld/zones/. "$work/fw-zones/"
  [ -n "${TAV_NM_PROFILE_DIR:-}" ] || install -m 0644 "$net/tav-mol.xml" "$work/fw-zones/"
fi
if [ "$case_name" = firewall ] && [ "$firewalld_up" = no ]; then
  # Its own /etc/firewalld with a default zone that drops what it does not
  # allow (firewalld.conf(5) DefaultZone=drop), as ufw's default does.
  mkdir -p "$work/fw-etc"
  if [ -f /etc/firewalld/firewalld.conf ]; then
    sed 's/^DefaultZone=.*/DefaultZone=drop/' /etc/firewalld/firewalld.conf >"$work/fw-etc/firewalld.conf"
  else
    echo DefaultZone=drop >"$work/fw-etc/firewalld.conf"
  fi
  start_private "$work/firewalld.log" firewalld --nofork --nopid --log-target=console
  fwpid=${pids[-1]}
  state=
  for _ in $(seq 150); do
    state=$(firewall-cmd --state 2>/dev/null) && [ "$state" = running ] && break
    bounded_running "$fwpid" || break
    sleep 0.2
  done
  if [ "$state" != running ]; then
    echo "note - firewalld does not run here ($(tail -n 2 "$work/firewalld.log" | tr '\n' ' '))"
    stop_pid "$fwpid" 10
    firewalld_up=absent
  fi
fi

start_private "$work/nm.log" NetworkManager --debug --log-level=INFO --config="/etc/NetworkManager/NetworkManager.conf" \
  --config-dir=/etc/NetworkManager/conf.d --system-config-dir=/etc/NetworkManager/none \
  --state-file=/var/lib/NetworkManager/NetworkManager.state \
  --intern-config=/var/lib/NetworkManager/NetworkManager-intern.conf \
  --pid-file=/run/NetworkManager/NetworkManager.pid
nmpid=${pids[-1]}
up=no
for _ in $(seq 100); do
  nmcli -t -f RUNNING general 2>/dev/null | grep -qx running && { up=yes; break; }
  bounded_running "$nmpid" || break
  sleep 0.1
done
if [ "$up" != yes ]; then
  tail -n 5 "$work/nm.log"
  skip "NetworkManager does not run here"
fi

if [ "$case_name" = dhcp ]; then
  # The controller's DHCP server as embedded ones are set up: a router
  # (option 3) and a DNS server (6) by default, and classless routes (121),
  # a default one among them (a client that gets 121 may ignore option 3,
  # RFC 3442).
  ip netns exec "$dev" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --group=root \
    --interface=veth0 --bind-interfaces --pid-file= --dhcp-leasefile="$work/leases" \
    --dhcp-range="$net24.100,$net24.150,255.255.255.0,1h" \
    --dhcp-option=option:router,"$dev_addr" --dhcp-option=option:dns-server,"$dev_addr" \
    --dhcp-option=option:classless-static-route,0.0.0.0/0,"$dev_addr",10.200.0.0/16,"$dev_addr" \
    --log-dhcp >"$work/dnsmasq.log" 2>&1 &
  pids+=($!)
fi

# The connection NetworkManager runs on the controller's interface, and its
# state, as nmcli shows them (nmcli(1): GENERAL.CONNECTION, GENERAL.STATE).
dev_field() { nmcli -g "$1" device show "$ifname" 2>/dev/null; }
addresses() { in_pc ip -4 -o addr show dev "$ifname" | awk '{ print $4 }' | sort | tr '\n' ' '; }
wait_for() { # wait_for SECONDS COMMAND...: until COMMAND succeeds
  local ticks=$(($1 * 10))
  shift
  while ! "$@"; do
    ticks=$((ticks - 1))
    [ "$ticks" -gt 0 ] || return 1
    sleep 0.1
  done
}
activated() { [ "$(dev_field GENERAL.STATE)" = "100 (connected)" ]; }
has_fixed() { addresses | grep -qw "$pc_addr/24"; }
has_lease() { addresses | grep -qE "(^| )$net24\.1[0-5][0-9]/24"; }

nmcli device set "$ifname" managed yes >/dev/null 2>&1
ip -n "$pc" link set "$ifname" up
case "$case_name" in
nodhcp)
  # The fixed address is there within seconds, not after a DHCP timeout
  # (45 s by default) that ends in a retry.
  wait_for 10 has_fixed
  check "the PC end has the fixed address $pc_addr/24 within 10 s ($(addresses))" has_fixed
  wait_for 10 activated
  check "its connection is \"activated\" (state $(dev_field GENERAL.STATE), connection \"$(dev_field GENERAL.CONNECTION)\")" activated
  check "it is the package's profile, not the automatic wired connection" \
    test "$(dev_field GENERAL.CONNECTION)" = "TAV-MOL controller"
  sleep 3
  check "it stays activated (no DHCP failure takes it down): $(dev_field GENERAL.STATE)" activated
  ;;
dhcp)
  wait_for 30 has_lease
  check "the PC end takes the controller's lease ($(addresses))" has_lease
  wait_for 10 activated
  check "its connection is \"activated\" ($(dev_field GENERAL.STATE))" activated
  routes=$(in_pc ip -4 route show)
  defaults=$(in_pc ip -4 route show default | sed "s/ *$//")
  check "the only default route is the Wi-Fi's ($(echo "$defaults" | tr '\n' ';'))" \
    test "$defaults" = "default via 10.199.0.1 dev wifi0 metric 600"
  check "no route of the controller's ($(echo "$routes" | grep "$ifname" | tr '\n' ';'))" \
    bash -c "! grep -q '^10\.200\.' <<<'$routes'"
  check "the device network is reached over the interface" \
    bash -c "ip netns exec '$pc' ip -4 route get '$dev_addr' | grep -q 'dev $ifname'"
  dns=$(nmcli -g IP4.DNS device show "$ifname" 2>/dev/null)
  check "no DNS server from the controller (IP4.DNS \"$dns\")" test -z "$dns"
  check "dnsmasq offered both (its log)" grep -q "router" "$work/dnsmasq.log"
  ;;
firewall)
  wait_for 10 activated
  check "the connection is \"activated\" ($(dev_field GENERAL.STATE))" activated
  if [ "$firewalld_up" = no ]; then
    zone_of() { firewall-cmd --get-zone-of-interface="$ifname" 2>/dev/null; }
    wait_for 10 sh -c "[ \"\$(firewall-cmd --get-zone-of-interface=$ifname 2>/dev/null)\" = tav-mol ]"
    check "NetworkManager put $ifname in the zone tav-mol (\"$(zone_of)\")" test "$(zone_of)" = tav-mol
    # A listener on the report port and one on a port nobody allowed; the
    # controller's side connects to both. Bash's /dev/tcp needs no tool.
    for port in "$TAV_NET_POLL_PORT" 10099; do
      ip netns exec "$pc" python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1]))); s.listen(4)
while True:
    c, _ = s.accept(); c.sendall(b"ok\n"); c.close()' "$port" &
      pids+=($!)
    done
    sleep 0.5
    reach() { ip netns exec "$dev" timeout 3 bash -c "exec 3<>/dev/tcp/$pc_addr/$1 && head -n 1 <&3" 2>/dev/null | grep -qx ok; }
    check "the controller reaches the report port $TAV_NET_POLL_PORT" reach "$TAV_NET_POLL_PORT"
    unreachable() { ! reach "$1"; }
    check "and no other port (10099, listened on as well)" unreachable 10099
    check "the PC itself reaches both (the listeners are there)" \
      bash -c "ip netns exec '$pc' timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/10099 && head -n 1 <&3' | grep -qx ok"
    # The same interface in the default zone, as on a machine without the
    # package's zone: the reports no longer get in. (nmcli modify writes the
    # profile's copy to /etc, the test's own; the zone can be reapplied.)
    nmcli connection modify "TAV-MOL controller" connection.zone drop >/dev/null 2>&1 &&
      nmcli device reapply "$ifname" >/dev/null 2>&1
    wait_for 10 sh -c "[ \"\$(firewall-cmd --get-zone-of-interface=$ifname 2>/dev/null)\" = drop ]"
    check "in firewalld's default zone instead (\"$(zone_of)\"), the report port is closed" unreachable "$TAV_NET_POLL_PORT"
  else
    command -v firewall-offline-cmd >/dev/null || skip "neither firewalld nor firewall-offline-cmd is installed"
    echo "note - firewalld does not run here: its offline tool checks the zone file instead"
    check "firewall-offline-cmd --check-config accepts the zone" \
      unshare --mount sh -c "mount --bind '$work/fw-zones' /usr/lib/firewalld/zones && firewall-offline-cmd --check-config"
  fi
  ;;
*)
  echo "FAILED - unknown case $case_name"
  exit 1
  ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "--- NetworkManager's log"
  tail -n 40 "$work/nm.log"
fi
checks_done
