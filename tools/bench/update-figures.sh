#!/usr/bin/env bash
# update-figures.sh BIN_DIR [ROUNDS]
# What the real program costs while it updates: one whole attempt with a
# 4 MiB package (11 records of about 381300 bytes) and a 300000-byte image
# against the controller emulator, under a private Xvfb with openbox
# (tests/support/with-x.sh) and across the device network of
# scripts/devnet.sh, as scripts/run.sh runs it. Per round:
#   - CPU of the whole process (utime + stime of /proc/PID/stat, all its
#     threads, those that ended too) from Start to the final screen, in % of
#     one core, and over the record phase alone (Start to the controller's
#     finish, as the emulator's summary says);
#   - wake-ups per second during the 5 s pause that follows the records,
#     when neither bar moves: the context switches (voluntary and not) of all
#     the program's threads (/proc/PID/task/*/status) over SAMPLE seconds,
#     from 0.5 s after the controller took the finish report.
# Prints one line per figure (and per thread for the pause),
#   figure records-ms 390           Start to the finish
#   figure cpu-attempt 3.8          % of a core, Start to the final screen
#   figure cpu-records 57.5         % of a core, Start to the finish
#   figure wakeups-pause 12.2       per second
#   thread pause NAME-TID RATE
# and, with more than one round, each round's figures and then the medians.
# Figures only: the exit code says whether every round ran.
#
# Environment: TAV_BENCH_PAUSE_SAMPLE (default 4) seconds.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" != --inside ]; then
    [ $# -ge 1 ] || { echo "usage: $0 BIN_DIR [ROUNDS]" >&2; exit 2; }
    bin=$(cd "$1" 2>/dev/null && pwd) || { echo "update-figures: no directory $1" >&2; exit 1; }
    for program in TAV-MOLUpdate tavmol-emu tavmol-upd bench-window; do
        [ -x "$bin/$program" ] || { echo "update-figures: no $program in $bin" >&2; exit 1; }
    done
    # The pause comes only when the display unit can be followed: without
    # the device network the attempt has none to measure.
    "$root/scripts/devnet.sh" check || { echo "update-figures: skipped: no device network here" >&2; exit 77; }
    exec "$root/tests/support/with-x.sh" --wm -- "$root/scripts/devnet.sh" run "$0" --inside "$bin" "${2:-1}"
fi
bin=$2 rounds=$3
sample=${TAV_BENCH_PAUSE_SAMPLE:-4}
ticks=$(getconf CLK_TCK)

work=$(mktemp -d)
emu_pid="" app_pid=""
stop() { # stop PID: ends a process this script started
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
stop_emulator() {
    [ -n "$emu_pid" ] || return 0
    echo quit 1<>"$work/control"
    for _ in $(seq 1 30); do kill -0 "$emu_pid" 2>/dev/null || break; sleep 0.1; done
    stop "$emu_pid"
    emu_pid=""
}
cleanup() {
    stop "$app_pid"
    stop_emulator
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
    echo "update-figures: $*" >&2
    exit 1
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
switches() { # switches PID: "TID NAME COUNT" per thread
    local t n
    for t in /proc/"$1"/task/*; do
        n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { s += $2 } END { print s }' "$t/status" 2>/dev/null)
        [ -n "$n" ] && printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm" 2>/dev/null)" "$n"
    done
}
# The controller took the finish report: asked of the emulator, whose --out
# would write its summary to disk after every report and slow it down.
finished() {
    echo "status 1" 1<>"$work/control"
    sleep 0.01
    grep -q '^device 1 .* verdict=ok' "$work/emu.out"
}

# round N: one attempt; prints its figures
round() {
    local app=$work/app log start_ms start_cpu fin_ms fin_cpu end_ms end_cpu before after line win
    rm -rf "$work/app" "$work/bus" "$work/state" "$work/run" "$work/control"
    mkdir -p "$app" "$work/bus" "$work/state"
    mkdir -m 0700 "$work/run"
    cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$app/"
    "$bin/tavmol-upd" make "$app" --image-size 300000 \
        --sizes "$(seq -s, 376300 1000 386300)" >/dev/null || fail "no update files"
    log=$work/state/tav-mol-update/attempts.log

    mkfifo "$work/control"
    "$root/scripts/devnet.sh" device "$bin/tavmol-emu" --bus "$work/bus" --revision 0103 \
        --control "$work/control" --net </dev/null >"$work/emu.out" 2>&1 &
    emu_pid=$!
    for _ in $(seq 1 100); do
        grep -q '^ready' "$work/emu.out" && break
        sleep 0.05
    done
    grep -q '^ready' "$work/emu.out" || fail "the emulator did not start: $(cat "$work/emu.out")"

    TAV_HID_BUS=$work/bus XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state TAV_LOCK_DIR=$work \
        LANG=C env -u LC_ALL -u LC_MESSAGES "$app/TAV-MOLUpdate" >"$work/app.out" 2>&1 &
    app_pid=$!
    line=$("$bin/bench-window" wait-visible "$app_pid" "$(date +%s%N)") || fail "no window: $(cat "$work/app.out")"
    win=$(printf '%d' "${line##* }")
    # OK, then Start (MainComponent::resized; a screen takes no click for
    # 0.4 s after it changed)
    sleep 1
    xdotool mousemove --window "$win" 350 140 click 1
    sleep 1
    xdotool mousemove --window "$win" 350 140 click 1
    start_ms=$(now_ms) start_cpu=$(cpu_ticks "$app_pid")
    xdotool mousemove --window "$win" 5 5

    for _ in $(seq 1 6000); do
        finished && break
        kill -0 "$app_pid" 2>/dev/null || break
    done
    finished || fail "the controller never took the finish report"
    fin_ms=$(now_ms) fin_cpu=$(cpu_ticks "$app_pid")
    sleep 0.5
    before=$(switches "$app_pid")
    sleep "$sample"
    after=$(switches "$app_pid")
    [ -s "$log" ] && fail "the attempt ended during the pause it was measured in"

    for _ in $(seq 1 1200); do
        [ -s "$log" ] && break
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.05
    done
    [ -s "$log" ] || fail "the update did not end"
    end_ms=$(now_ms) end_cpu=$(cpu_ticks "$app_pid")
    grep -q 'result=complete' "$log" || fail "the update did not complete: $(cat "$log")"

    awk -v t="$ticks" -v c=$((end_cpu - start_cpu)) -v ms=$((end_ms - start_ms)) \
        'BEGIN { printf "figure cpu-attempt %.1f\n", 100 * c / t / (ms / 1000) }'
    echo "figure records-ms $((fin_ms - start_ms))"
    awk -v t="$ticks" -v c=$((fin_cpu - start_cpu)) -v ms=$((fin_ms - start_ms)) \
        'BEGIN { printf "figure cpu-records %.1f\n", 100 * c / t / (ms / 1000) }'
    awk -v secs="$sample" '
        NR == FNR { was[$1] = $3; next }
        { rate = ($3 - was[$1]) / secs; total += rate
          printf "thread pause %s-%s %.1f\n", $2, $1, rate }
        END { printf "figure wakeups-pause %.1f\n", total }' <(echo "$before") <(echo "$after")

    xdotool mousemove --window "$win" 350 140 click 1 # OK: the program ends
    for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    stop "$app_pid"
    app_pid=""
    stop_emulator
}

if [ "$rounds" -le 1 ]; then
    round
    exit 0
fi
for n in $(seq 1 "$rounds"); do
    round >"$work/round"
    sed "s/^/round $n: /" "$work/round" | tee -a "$work/rounds"
done
for name in records-ms cpu-attempt cpu-records wakeups-pause; do
    awk -v name="$name" '$3 == "figure" && $4 == name { print $5 }' "$work/rounds" | sort -g |
        awk -v name="$name" '{ v[NR] = $1 } END { printf "figure %s %s\n", name, v[int((NR + 1) / 2)] }'
done
