#!/usr/bin/env bash
# networkd_test.sh GENERATED
# The package's .network file (GENERATED/packaging/network/
# 70-tav-mol.network) with Debian's systemd-networkd running for real in a
# network namespace of the test's own ("PC"), with private /run and
# /etc/systemd/network (holding only the package's file) in a mount
# namespace of its own, and /sys read-only (networkd then takes the links as
# they are, without udev). The controller's USB network interface is a veth
# pair as in nm_profile_test.sh, a second one with a default route of metric
# 600 plays the user's Wi-Fi. First without a DHCP server: the fixed address
# at once. Then dnsmasq on the controller offers a lease with a router, a DNS
# server and a classless route: the PC takes the lease and nothing else.
# Skips (77) without root, network namespaces or networkd.
set -u
gen=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
. "$gen/product/facts.env"
networkd=/lib/systemd/systemd-networkd
ifname=$TAV_NET_INTERFACE_NAME
dev_addr=$TAV_NET_DEVICE_ADDRESS
net24=${dev_addr%.*}
pc_addr=$(sed -n 's|^Address=\(.*\)/24$|\1|p' "$gen/packaging/network/70-tav-mol.network")
skip() {
  echo "skip: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, a networkd of its own)"
[ -x "$networkd" ] || skip "systemd-networkd is not installed"
command -v dnsmasq >/dev/null || skip "dnsmasq is not installed (scripts/setup.sh installs it)"
id systemd-network >/dev/null 2>&1 || skip "no systemd-network user for networkd to run as"

work=$(mktemp -d)
pc=netd$$-pc
dev=netd$$-dev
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
ip -n "$pc" link add wifi0 type veth peer name wifi0far
ip -n "$pc" link set wifi0far up
ip -n "$pc" addr add 10.199.0.2/24 dev wifi0
ip -n "$pc" link set wifi0 up
ip -n "$pc" route add default via 10.199.0.1 dev wifi0 metric 600

mkdir -p "$work/network" "$work/run"
cp "$gen/packaging/network/70-tav-mol.network" "$work/network/"
# ip netns exec, unshare and sh each exec the next: the PID is networkd's.
ip netns exec "$pc" unshare --mount --propagation private sh -c '
  w=$1
  mount --bind "$w/run" /run && mkdir -p /run/systemd/netif && chown -R systemd-network: /run/systemd/netif &&
  mount --bind "$w/network" /etc/systemd/network && mount -o remount,bind,ro /sys &&
  exec env SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console /lib/systemd/systemd-networkd' sh "$work" \
  >"$work/networkd.log" 2>&1 &
pids+=($!)

addresses() { ip -n "$pc" -4 -o addr show dev "$ifname" | awk '{ print $4 }' | sort | tr '\n' ' '; }
wait_for() { # wait_for SECONDS COMMAND...
  local ticks=$(($1 * 10))
  shift
  while ! "$@"; do
    ticks=$((ticks - 1))
    [ "$ticks" -gt 0 ] || return 1
    sleep 0.1
  done
}
has_fixed() { addresses | grep -qw "$pc_addr/24"; }
has_lease() { addresses | grep -qE "(^| )$net24\.1[0-5][0-9]/24"; }
# networkd's state file of the link (what networkctl shows).
link_state() { cat "$work/run/systemd/netif/links/$(ip -n "$pc" -o link show "$ifname" | cut -d: -f1)" 2>/dev/null; }

wait_for 10 has_fixed
check "the PC end has the fixed address $pc_addr/24 within 10 s ($(addresses))" has_fixed
check "networkd manages it with the package's file" \
  bash -c "grep -qx 'NETWORK_FILE=/etc/systemd/network/70-tav-mol.network' <<<'$(link_state)'"
check "boot does not wait for it" bash -c "grep -qx 'REQUIRED_FOR_ONLINE=no' <<<'$(link_state)'"

# The controller's DHCP server as embedded ones are set up: a router and a
# DNS server by default, and classless routes, a default one among them (a
# client that gets option 121 ignores the router option, RFC 3442, as
# networkd does). networkd's client asks for
# unicast replies (RFC 2131 4.1); dnsmasq answers such a client by writing
# the ARP entry itself, which a namespace's veth refuses: broadcast replies
# reach it all the same.
ip netns exec "$dev" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root --group=root \
  --interface=veth0 --bind-interfaces --pid-file= --dhcp-leasefile="$work/leases" --dhcp-broadcast \
  --dhcp-range="$net24.100,$net24.150,255.255.255.0,1h" \
  --dhcp-option=option:router,"$dev_addr" --dhcp-option=option:dns-server,"$dev_addr" \
  --dhcp-option=option:classless-static-route,0.0.0.0/0,"$dev_addr",10.200.0.0/16,"$dev_addr" \
  >"$work/dnsmasq.log" 2>&1 &
pids+=($!)
# networkd's client retries with a growing interval (RFC 2131 4.1: 4, 8,
# 16 s ...), so a server that comes late may wait its turn.
wait_for 60 has_lease
check "the PC end takes the controller's lease as well ($(addresses))" has_lease
check "and keeps the fixed address" has_fixed
defaults=$(ip -n "$pc" -4 route show default | sed 's/ *$//')
check "the only default route is the Wi-Fi's ($(echo "$defaults" | tr '\n' ';'))" \
  test "$defaults" = "default via 10.199.0.1 dev wifi0 metric 600"
routes=$(ip -n "$pc" -4 route show)
check "no route of the controller's ($(echo "$routes" | grep "$ifname" | tr '\n' ';'))" \
  bash -c "! grep -q '^10\.200\.' <<<'$routes'"
check "no DNS server from the controller" bash -c "grep -qx 'DNS=' <<<'$(link_state)'"
if [ "$failures" -ne 0 ]; then
  echo "--- networkd's log"
  tail -n 30 "$work/networkd.log"
  sed 's/^/   dnsmasq: /' "$work/dnsmasq.log"
fi
checks_done
