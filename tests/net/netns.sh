#!/bin/sh
# A private network for tests: two network namespaces joined by a veth pair,
# standing for the PC and the controller's network side of the USB cable.
#
#   netns.sh up NAME     make NAME-pc (the PC's address of scripts/facts.sh,
#                        /24) and NAME-dev (the device address of the
#                        product's facts, /24), each with lo up and one end of
#                        the pair, called veth0 in both
#   netns.sh down NAME   remove both (and with them the pair); harmless when
#                        they are gone already
#   netns.sh check       exit 0 when namespaces and veth pairs can be made
#                        here; otherwise print one line why and exit 77, the
#                        code ctest is told to read as "skipped"
#
# Callers put their own PID in NAME (for example "tavemu$$"), so parallel
# runs never meet. Both ends of the pair are created inside the namespaces,
# so no interface ever appears in the caller's namespace, and nothing is
# routed anywhere else: the namespaces have no other link.
set -u

tav_root=$(cd "$(dirname "$0")/../.." && pwd)
. "$tav_root/scripts/facts.sh"
DEV_ADDRESS=$TAV_NET_DEVICE_ADDRESS
PC_ADDRESS=$TAV_PC_ADDRESS
PREFIX=24
SKIP=77

die() {
    echo "netns.sh: $*" >&2
    exit 1
}

valid_name() {
    # ip netns names become file names under /run/netns.
    case "$1" in
    '' | *[!A-Za-z0-9_.-]* | .*) return 1 ;;
    esac
    [ ${#1} -le 40 ]
}

exists() {
    ip netns list 2>/dev/null | awk '{ print $1 }' | grep -qxF "$1"
}

down() {
    for side in pc dev; do
        if exists "$1-$side"; then
            ip netns delete "$1-$side" 2>/dev/null || echo "netns.sh: could not delete $1-$side" >&2
        fi
    done
}

up() {
    pc="$1-pc"
    dev="$1-dev"
    ip netns add "$pc" || return 1
    ip netns add "$dev" || return 1
    ip link add veth0 netns "$pc" type veth peer name veth0 netns "$dev" || return 1
    ip -n "$pc" link set lo up &&
        ip -n "$dev" link set lo up &&
        ip -n "$pc" addr add "$PC_ADDRESS/$PREFIX" dev veth0 &&
        ip -n "$dev" addr add "$DEV_ADDRESS/$PREFIX" dev veth0 &&
        ip -n "$pc" link set veth0 up &&
        ip -n "$dev" link set veth0 up
}

check() {
    if ! command -v ip >/dev/null 2>&1; then
        echo "network namespaces unavailable: no ip command (iproute2)"
        exit $SKIP
    fi
    if [ "$(id -u)" != 0 ]; then
        echo "network namespaces unavailable: not root"
        exit $SKIP
    fi
    probe="tavprobe$$"
    if ! err=$(up "$probe" 2>&1); then
        down "$probe"
        echo "network namespaces unavailable: $(echo "$err" | head -n 1)"
        exit $SKIP
    fi
    down "$probe"
    exit 0
}

case "${1:-}" in
up)
    [ $# -eq 2 ] || die "usage: netns.sh up NAME"
    valid_name "$2" || die "bad name: $2"
    # Someone else's: never touched, not even to clean up.
    if exists "$2-pc" || exists "$2-dev"; then
        die "$2-pc or $2-dev exists already"
    fi
    if ! up "$2"; then
        down "$2"
        die "could not make $2-pc and $2-dev"
    fi
    ;;
down)
    [ $# -eq 2 ] || die "usage: netns.sh down NAME"
    valid_name "$2" || die "bad name: $2"
    down "$2"
    ;;
check)
    check
    ;;
*)
    die "usage: netns.sh up NAME | down NAME | check"
    ;;
esac
