#!/usr/bin/env bash
# devnet.sh: the network the controller presents on its USB cable, made
# without root. It stands for the PC and the controller's network side with
# two network namespaces inside a user namespace of the caller's own, joined
# by a veth pair; nothing of it shows in the caller's network, and the
# kernel removes all of it when its last process ends.
#
#   devnet.sh check           exit 0 when such a network can be made here;
#                             otherwise print one line why and exit 1
#   devnet.sh run CMD...      run CMD in the PC namespace, which has
#                             veth0 with the PC's address on the device
#                             network (the device's /24, host .2) and lo
#   devnet.sh device CMD...   only under `run`: run CMD in the device
#                             namespace, which answers from the device's
#                             address (veth0) and has lo
#   devnet.sh alone CMD...    run CMD in a network namespace that has only
#                             lo, for where no veth pair can be made; lo
#                             carries the PC's address alone (/32), so the
#                             program finds itself on the device network
#                             and starts, while the device's address has no
#                             route: nothing sent to it leaves the namespace
#
# The device's address is the product's (product/facts.env, or the facts of
# the build that TAV_FACTS names; scripts/facts.sh).
# Inside, the caller is root of its user namespace: it may configure the
# namespaces, and files it makes belong to the caller as before. The X
# display stays reachable through its socket file in /tmp/.X11-unix (the
# abstract socket beside it is tied to the caller's network namespace).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/devnet.sh

tav_root=$root
. "$root/scripts/facts.sh"
device_address=$TAV_NET_DEVICE_ADDRESS pc_address=$TAV_PC_ADDRESS

# The first form works for any user where the kernel allows unprivileged user
# namespaces; the second only for root, where it does not.
enter() {
    if unshare --user --map-root-user --net true 2>/dev/null; then
        exec unshare --user --map-root-user --net "$@"
    fi
    if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
        exec unshare --net "$@"
    fi
    echo "devnet: cannot make a network namespace: $(unshare --user --map-root-user --net true 2>&1 | head -n1)" >&2
    exit 1
}

# Inside the PC namespace: makes the device namespace and the pair, runs CMD.
inside() {
    ip link set lo up || exit 1
    # The device namespace lives as long as this process; it is ours alone.
    unshare --net sleep infinity &
    holder=$!
    trap 'kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null' EXIT
    # unshare switches namespaces in the process $! names before it runs
    # sleep: until then a veth end moved to it would stay here.
    own=$(readlink /proc/self/ns/net)
    for _ in $(seq 1 100); do
        ns=$(readlink "/proc/$holder/ns/net" 2>/dev/null) || exit 1
        [ "$ns" != "$own" ] && break
        sleep 0.02
    done
    [ "$ns" != "$own" ] || { echo "devnet: the device namespace did not appear" >&2; exit 1; }
    export TAV_DEVNET_DEVICE_NS=/proc/$holder/ns/net
    ip link add veth0 type veth peer name veth0 netns "$holder" || exit 1
    ip addr add "$pc_address/24" dev veth0 && ip link set veth0 up || exit 1
    nsenter --net="$TAV_DEVNET_DEVICE_NS" sh -c \
        "ip link set lo up && ip addr add $device_address/24 dev veth0 && ip link set veth0 up" || exit 1
    export TAV_DEVNET_PC_ADDRESS=$pc_address TAV_DEVNET_DEVICE_ADDRESS=$device_address
    "$@"
    exit $?
}

case "${1:-}" in
check)
    for tool in unshare nsenter ip; do
        command -v "$tool" >/dev/null 2>&1 || { echo "no $tool command"; exit 1; }
    done
    if ! err=$("$self" run true 2>&1); then
        echo "${err:-cannot make the device network}" | tail -n1
        exit 1
    fi
    ;;
run)
    shift
    [ $# -gt 0 ] || { echo "usage: devnet.sh run CMD..." >&2; exit 2; }
    if [ -z "${TAV_DEVNET_INSIDE:-}" ]; then
        TAV_DEVNET_INSIDE=1 enter "$self" run "$@"
    fi
    unset TAV_DEVNET_INSIDE
    inside "$@"
    ;;
device)
    shift
    [ -n "${TAV_DEVNET_DEVICE_NS:-}" ] || { echo "devnet.sh device: only under devnet.sh run" >&2; exit 2; }
    exec nsenter --net="$TAV_DEVNET_DEVICE_NS" "$@"
    ;;
alone)
    shift
    if [ -z "${TAV_DEVNET_INSIDE:-}" ]; then
        TAV_DEVNET_INSIDE=1 enter "$self" alone "$@"
    fi
    unset TAV_DEVNET_INSIDE
    ip link set lo up && ip addr add "$pc_address/32" dev lo || exit 1
    export TAV_DEVNET_PC_ADDRESS=$pc_address
    exec "$@"
    ;;
*)
    echo "usage: devnet.sh check | run CMD... | device CMD... | alone CMD..." >&2
    exit 2
    ;;
esac
