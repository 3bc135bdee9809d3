#!/bin/sh
# The display-unit exchange across two network namespaces, as on the cable:
# the emulator's network side in NAME-dev on the device address, the PC's
# steps (net_emu_client, through the socket toolkit) in NAME-pc. Exits 77
# (skipped) when namespaces cannot be made here.
#
#   emu_netns_test.sh TAVMOL_EMU NET_EMU_CLIENT NETNS_SH
set -u

emu=$1
client=$2
netns=$3
tav_root=$(cd "$(dirname "$0")/../.." && pwd)
. "$tav_root/scripts/facts.sh"
. "$tav_root/tests/support/bounded.sh"
device=$TAV_NET_DEVICE_ADDRESS
pc_address=$TAV_PC_ADDRESS

if ! reason=$(sh "$netns" check); then
    echo "SKIP: $reason"
    exit 77
fi

name="tavemu$$"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavemu-netns-XXXXXX") || exit 1
emu_pid=
listener_pid=
cleanup() {
    # Only the processes this script started, by their PIDs.
    for pid in $listener_pid $emu_pid; do
        stop_pid "$pid"
    done
    sh "$netns" down "$name"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
    echo "FAIL: $*"
    echo "--- emulator output:"
    cat "$work/emu.log" 2>/dev/null
    exit 1
}

# Polls a condition for up to 20 s: patience for a loaded machine, never a
# measure of speed.
eventually() {
    i=0
    while ! "$@"; do
        i=$((i + 1))
        [ $i -lt 200 ] || return 1
        sleep 0.1
    done
}

sh "$netns" up "$name" || exit 1

mkfifo "$work/control" || exit 1
# ip netns exec replaces itself with the emulator, so $! is the emulator.
ip netns exec "$name-dev" "$emu" --net --out "$work/out" --lcd-progress 10,40,100 \
    --control "$work/control" </dev/null >"$work/emu.log" 2>&1 &
emu_pid=$!
eventually grep -qx ready "$work/emu.log" || fail "emulator not ready"
grep -qx "net $device" "$work/emu.log" || fail "emulator not on $device"

# An image that is not a multiple of the toolkit's chunk size.
head -c 2097157 /dev/urandom >"$work/image"
ip netns exec "$name-pc" "$client" send-file "$device" "$TAV_NET_IMAGE_PORT" "$work/image" || fail "image send"
ip netns exec "$name-pc" "$client" send-text "$device" "$TAV_NET_ADDRESS_PORT" "$pc_address" || fail "address send"

listens() {
    [ -n "$(ip netns exec "$name-pc" ss -Hltn "sport = :$TAV_NET_POLL_PORT")" ]
}
for expected in "progress 10" "progress 40" "progress 100"; do
    # The PC's listener first, taking reports only from the device address.
    ip netns exec "$name-pc" "$client" listen "$TAV_NET_POLL_PORT" "$device" >"$work/report" &
    listener_pid=$!
    eventually listens || fail "PC listener did not start"
    ip netns exec "$name-pc" "$client" send-text "$device" "$TAV_NET_POLL_PORT" request || fail "request send"
    wait_exit "$listener_pid" 20 || fail "no report for \"$expected\" within 20 s"
    [ "$exit_code" = 0 ] || fail "no report for \"$expected\" (listener exit status $exit_code)"
    listener_pid=
    got=$(cat "$work/report")
    [ "$got" = "$expected" ] || fail "report \"$got\", expected \"$expected\""
done

to_fifo "$work/control" quit 5 || fail "the emulator does not read its control FIFO"
wait_exit "$emu_pid" 20 || fail "the emulator did not end within 20 s of quit"
[ "$exit_code" = 0 ] || fail "emulator exit status $exit_code"
emu_pid=

summary="$work/out/lcd.txt"
value() { sed -n "s/^$1=//p" "$summary"; }
cmp -s "$work/image" "$work/out/lcd-image.bin" || fail "stored image differs"
[ "$(value image_size)" = "$(stat -c %s "$work/image")" ] || fail "image_size $(value image_size)"
[ "$(value image_crc32)" = "$("$client" crc32 "$work/image")" ] || fail "image_crc32 $(value image_crc32)"
[ "$(value address)" = "$pc_address" ] || fail "address $(value address)"
[ "$(value requests)" = 3 ] || fail "requests $(value requests)"
[ "$(value reports)" = 3 ] || fail "reports $(value reports)"
[ "$(value verdict)" = ok ] || fail "verdict $(value verdict)"
echo "PASS: image, address and three reports across $name-pc and $name-dev"
