#!/usr/bin/env bash
# app-figures.sh BIN_DIR device|hid-only|no-start
# The real program's own figures, against the controller emulator, under the
# X display given (tools/bench/run-all.sh starts it through
# tests/support/with-x.sh --wm, inside scripts/devnet.sh as
# scripts/emulated-update.sh is; NETWORK means what it means there):
#   - time from start to a visible window;
#   - idle wake-ups per second on each screen that is not updating: the
#     context switches (voluntary and not) of all its threads from
#     /proc/PID/task/*/status, over SAMPLE seconds after SETTLE seconds of
#     rest on the screen (the framework drops its back buffer 3 s after the
#     last paint);
#   - resident memory (VmRSS) on the ready screen;
# and the same for the baseline, a bare JUCE window (bench-window bare).
# The screens: language, ready, not-recognized (the emulated controller
# unplugged), ready again, then Start and the final screen (complete with the
# device network, failed without it; none with no-start).
#
# Prints one line per figure for run-all.sh:
#   figure WHO NAME VALUE          WHO bare or app, e.g. "figure app wakeups-ready 1.3"
#   thread WHO SCREEN NAME RATE    the wake-ups of each thread (all of them)
# Exit code 0 when every figure was taken.
#
# Environment: TAV_BENCH_SETTLE (default 4) and TAV_BENCH_SAMPLE (default 10)
# seconds.
set -u
bin=$1 network=$2
settle=${TAV_BENCH_SETTLE:-4} sample=${TAV_BENCH_SAMPLE:-10}
case $network in device | hid-only | no-start) ;; *)
    echo "usage: app-figures.sh BIN_DIR device|hid-only|no-start" >&2
    exit 2
    ;;
esac
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)

work=$(mktemp -d)
app=$work/app
mkdir -p "$app" "$work/bus" "$work/state"
mkdir -m 0700 "$work/run"
cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$app/"
"$bin/tavmol-upd" make "$app" >/dev/null || exit 1
log=$work/state/tav-mol-update/attempts.log

emu_pid="" app_pid="" bare_pid=""
stop() { # stop PID: ends a process this script started
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
cleanup() {
    stop "$app_pid"
    stop "$bare_pid"
    if [ -n "$emu_pid" ]; then
        echo quit 1<>"$work/control"
        for _ in $(seq 1 30); do kill -0 "$emu_pid" 2>/dev/null || break; sleep 0.1; done
        stop "$emu_pid"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
    echo "app-figures: $*" >&2
    exit 1
}

# switches PID: "TID NAME COUNT" per thread.
switches() {
    local t n
    for t in /proc/"$1"/task/*; do
        n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s }' "$t/status" 2>/dev/null)
        [ -n "$n" ] && printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm" 2>/dev/null)" "$n"
    done
}
# wakeups WHO SCREEN PID: rests, samples, prints the figure and the threads.
# A thread that began during the sample counts from zero.
wakeups() {
    local who=$1 screen=$2 pid=$3 before after
    sleep "$settle"
    before=$(switches "$pid")
    sleep "$sample"
    after=$(switches "$pid")
    kill -0 "$pid" 2>/dev/null || fail "$who ended on the $screen screen"
    awk -v who="$who" -v screen="$screen" -v secs="$sample" '
        NR == FNR { was[$1] = $3; next }
        { rate = ($3 - was[$1]) / secs; total += rate
          printf "thread %s %s %s-%s %.1f\n", who, screen, $2, $1, rate }
        END { printf "figure %s wakeups-%s %.1f\n", who, screen, total }' \
        <(echo "$before") <(echo "$after")
}
rss() { # rss WHO PID
    echo "figure $1 rss-kb $(awk '/^VmRSS:/ { print $2 }' "/proc/$2/status")"
}
# launch WHO VAR COMMAND...: starts COMMAND, waits for its window; sets
# VAR to its PID and $win to its window.
launch() {
    local who=$1 var=$2 start line
    shift 2
    start=$(date +%s%N)
    "$@" >"$work/$who.out" 2>&1 &
    printf -v "$var" '%s' "$!"
    line=$("$bin/bench-window" wait-visible "${!var}" "$start") || {
        cat "$work/$who.out" >&2
        fail "no window of $who"
    }
    echo "figure $who visible-ms ${line#visible }" | sed 's/ window .*//'
    win=$(printf '%d' "${line##* }")
}
# The buttons' places (MainComponent::resized); a screen takes no click for
# 0.4 s after it changed.
press_right() { sleep 0.5; xdotool mousemove --window "$win" 350 140 click 1; }
park_pointer() { xdotool mousemove --window "$win" 5 5; }

# --- the baseline: a bare JUCE window ------------------------------------------
launch bare bare_pid "$bin/bench-window" bare
wakeups bare idle "$bare_pid"
rss bare "$bare_pid"
stop "$bare_pid"
bare_pid=""

# --- the program -----------------------------------------------------------------
mkfifo "$work/control"
emu=("$bin/tavmol-emu" --bus "$work/bus" --revision 0103 --control "$work/control")
if [ "$network" = device ]; then
    "$scripts/devnet.sh" device "${emu[@]}" --net </dev/null >"$work/emu.out" 2>&1 &
else
    "${emu[@]}" </dev/null >"$work/emu.out" 2>&1 &
fi
emu_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready' "$work/emu.out" && break
    sleep 0.05
done
grep -q '^ready' "$work/emu.out" || fail "the emulator did not start: $(cat "$work/emu.out")"

export TAV_HID_BUS=$work/bus XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state TAV_LOCK_DIR=$work
unset LC_ALL LC_MESSAGES
export LANG=C
launch app app_pid "$app/TAV-MOLUpdate"
park_pointer
wakeups app language "$app_pid"
press_right # OK
park_pointer
wakeups app ready "$app_pid"
rss app "$app_pid"
echo "unplug 1" 1<>"$work/control"
wakeups app not-recognized "$app_pid"
echo "plug 1" 1<>"$work/control"
sleep 1
[ "$network" = no-start ] && exit 0

press_right # Start
for _ in $(seq 1 1200); do
    [ -s "$log" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$log" ] || fail "the update did not end"
final=$(sed -n 's/.* result=\([a-z]*\).*/\1/p' "$log" | tail -n1)
park_pointer
wakeups app "$final" "$app_pid"
press_right # OK: the program ends
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "OK on the $final screen did not end the program"
wait "$app_pid"
app_pid=""
