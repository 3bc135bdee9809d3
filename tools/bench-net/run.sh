#!/bin/sh
# Runs bench-net across a veth pair: its sink in NAME-dev on the device
# address, the senders (connectAndSend and socat) in NAME-pc. Makes the
# namespaces with tests/net/netns.sh and removes them again, also when
# interrupted. Prints figures; exits 77 with the reason where namespaces
# cannot be made.
#
#   tools/bench-net/run.sh [BENCH_NET] [--size MIB] [--runs N]
#
# BENCH_NET defaults to $BENCH_NET, then <repo>/build/bin/bench-net.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
netns="$root/tests/net/netns.sh"
bench=${BENCH_NET:-$root/build/bin/bench-net}
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    bench=$1
    shift
fi
tav_root=$root
. "$root/scripts/facts.sh"
device=$TAV_NET_DEVICE_ADDRESS
port=$TAV_NET_IMAGE_PORT

[ -x "$bench" ] || { echo "bench-net: no program at $bench (build the bench-net target)"; exit 1; }
if ! reason=$(sh "$netns" check); then
    echo "bench-net: skipped: $reason"
    exit 77
fi
socat=$(command -v socat) || { echo "bench-net: skipped: socat is not installed"; exit 77; }

name="tavbench$$"
sink_pid=
cleanup() {
    if [ -n "$sink_pid" ]; then
        kill "$sink_pid" 2>/dev/null
        wait "$sink_pid" 2>/dev/null
    fi
    sh "$netns" down "$name"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

sh "$netns" up "$name" || exit 1
# ip netns exec replaces itself with the program, so $! is the sink.
ip netns exec "$name-dev" "$bench" sink --port "$port" &
sink_pid=$!
i=0
until [ -n "$(ip netns exec "$name-dev" ss -Hltn "sport = :$port")" ]; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "bench-net: the sink did not start"; exit 1; }
    sleep 0.1
done

echo "veth pair $name-pc ($TAV_PC_ADDRESS) -> $name-dev ($device)"
ip netns exec "$name-pc" "$bench" send --host "$device" --port "$port" --socat "$socat" "$@"
