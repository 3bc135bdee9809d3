#!/usr/bin/env bash
# run-all.sh BIN_DIR
# Every figure of the project in one run, each against its baseline, with the
# machine it ran on. Builds nothing: BIN_DIR (e.g. build/bin) must hold the
# program, its libraries, tavmol-emu, tavmol-upd, bench-hidbus, bench-net,
# bench-hidupdate, bench-hidraw and bench-window (`ninja -C build TAV-MOLUpdate
# tavmol-emu tavmol-upd bench-hidbus bench-net bench-hidupdate bench-hidraw
# bench-window`).
#
#   figure                                   baseline
#   bus round trip of a 1025-byte report     the same on a bare socketpair
#   record phase of a 4 MiB package          a bare client on the same bus
#   per data report on hidraw (umockdev),    a bare client on the same node;
#     alone and beside 4 other HID devices     the alone figure
#   image send (256 MiB) across a veth pair  socat, same pair (needs namespaces)
#   time from start to a visible window      a bare JUCE window
#   resident memory on the ready screen      a bare JUCE window
#   idle wake-ups per second, each screen    a bare JUCE window
#   wake-ups per second in the 5 s pause     a bare JUCE window, idle
#     after the records of an update
#   CPU of a 4 MiB update, whole and its     -
#     record phase (update-figures.sh)
#
# Ratios are figure / baseline, except for the image send, where it is the
# throughput ratio (above 1: faster than socat). The machine is shared and
# its load changes: ratios from one run are what compare; the load average is
# printed before and after. Figures only: the exit code says whether every
# benchmark ran, not whether a figure is good.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BIN_DIR" >&2; exit 2; }
bin=$(cd "$1" 2>/dev/null && pwd) || { echo "run-all: no directory $1" >&2; exit 1; }
for program in TAV-MOLUpdate tavmol-emu tavmol-upd bench-hidbus bench-net bench-hidupdate bench-hidraw bench-window; do
    [ -x "$bin/$program" ] || { echo "run-all: no $program in $bin" >&2; exit 1; }
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "run-all: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(nproc) cores, Linux $(uname -r)"
echo "load average before: $(loadavg)"

# --- run every benchmark, keeping its output -----------------------------------
echo "running bench-hidbus ..."
"$bin/bench-hidbus" >"$out/hidbus" 2>&1 || status=1
echo "running bench-hidupdate (app loop) ..."
"$root/tools/bench-hidupdate/run.sh" "$bin" --pump app >"$out/hidupdate" 2>&1 || status=1
echo "running bench-hidraw (umockdev) ..."
"$root/tools/bench-hidraw/run.sh" "$bin" >"$out/hidraw" 2>&1
hidraw_status=$?
[ "$hidraw_status" = 0 ] || [ "$hidraw_status" = 77 ] || status=1
echo "running bench-net ..."
"$root/tools/bench-net/run.sh" "$bin/bench-net" >"$out/net" 2>&1
net_status=$?
[ "$net_status" = 0 ] || [ "$net_status" = 77 ] || status=1
echo "running the program's window figures ..."
if "$root/scripts/devnet.sh" check >/dev/null 2>&1; then
    network=device inside=("$root/scripts/devnet.sh" run)
elif "$root/scripts/devnet.sh" alone true 2>/dev/null; then
    network=hid-only inside=("$root/scripts/devnet.sh" alone)
else
    network=no-start inside=()
fi
"$root/tests/support/with-x.sh" --wm -- "${inside[@]}" "$here/app-figures.sh" "$bin" "$network" \
    >"$out/app" 2>&1 || status=1
echo "running the program's figures during an update ..."
"$here/update-figures.sh" "$bin" 3 >"$out/update" 2>&1
update_status=$?
[ "$update_status" = 0 ] || [ "$update_status" = 77 ] || status=1
echo "load average after: $(loadavg)"
echo

# --- the table -----------------------------------------------------------------
# row NAME VALUE UNIT BASELINE-NAME BASELINE-VALUE [RATIO]
row() {
    local ratio=${6:-}
    if [ -z "$ratio" ] && [ -n "$2" ] && [ -n "$5" ]; then
        ratio=$(awk -v a="$2" -v b="$5" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    fi
    printf '%-40s %12s %-6s %-28s %12s %8s\n' "$1" "${2:--}" "$3" "$4" "${5:--}" "${ratio:--}"
}
# last number of the line matching PATTERN in FILE, or of its Nth number
number() { sed -n "/$2/p" "$1" | head -n1 | grep -oE '[0-9]+(\.[0-9]+)?' | sed -n "${3:-\$}p"; }
figure() { awk -v who="$1" -v name="$2" '$1 == "figure" && $2 == who && $3 == name { print $4 }' "$out/app"; }

printf '%-40s %12s %-6s %-28s %12s %8s\n' figure value unit baseline value ratio
row "bus round trip, 1025-byte report" "$(number "$out/hidbus" 'emulated HID bus' 1)" us \
    "bare socketpair" "$(number "$out/hidbus" 'bare socketpair' 1)"
# The record phase: begin to the finish reply; per data report: first to
# last data report, over the reports between.
whole=$(number "$out/hidupdate" '(1) update procedure' 2)
bare=$(number "$out/hidupdate" '(2) bare client' 2)
row "record phase, 4 MiB package" "$whole" s "bare client, same bus" "$bare"
per_report() { # the data span's reports per second -> us per report
    local rate
    rate=$(number "$out/hidupdate" "$1" 5)
    [ -n "$rate" ] && awk -v r="$rate" 'BEGIN { printf "%.0f", 1e6 / r }'
}
row "  per data report" "$(per_report '(1) update procedure')" us "bare client, same bus" \
    "$(per_report '(2) bare client')"
if [ "$hidraw_status" = 77 ]; then
    row "per data report, hidraw (umockdev)" "" us "bare client ($(sed -n 's/.*skipped: //p' "$out/hidraw" | head -n1))" ""
else
    row "per data report, hidraw (umockdev)" "$(number "$out/hidraw" '^  (2) update procedure' 2)" us \
        "bare client, same node" "$(number "$out/hidraw" '^  (1) bare client' 2)"
    row "  with 4 other HID devices" "$(number "$out/hidraw" '^  (3) update procedure' 3)" us \
        "the same, controller alone" "$(number "$out/hidraw" '^  (2) update procedure' 2)"
fi
if [ "$net_status" = 77 ]; then
    row "image send, veth pair" "" MiB/s "socat ($(sed -n 's/.*skipped: //p' "$out/net" | head -n1))" ""
else
    row "image send, veth pair (median)" "$(number "$out/net" '^connectAndSend' 1)" MiB/s "socat" \
        "$(number "$out/net" '^socat' 1)"
fi
row "time to a visible window" "$(figure app visible-ms)" ms "bare JUCE window" "$(figure bare visible-ms)"
row "resident memory, ready screen" "$(figure app rss-kb)" KiB "bare JUCE window" "$(figure bare rss-kb)"
for screen in language ready not-recognized complete failed; do
    value=$(figure app "wakeups-$screen")
    [ -n "$value" ] || continue
    row "idle wake-ups, $screen screen" "$value" "/s" "bare JUCE window" "$(figure bare wakeups-idle)"
done
update() { awk -v name="$1" '$1 == "figure" && $2 == name { print $3 }' "$out/update"; }
row "wake-ups, pause after the records" "$(update wakeups-pause)" "/s" "bare JUCE window, idle" \
    "$(figure bare wakeups-idle)"
row "CPU, 4 MiB update (Start to the end)" "$(update cpu-attempt)" "%" "" ""
row "CPU, its record phase" "$(update cpu-records)" "%" "" ""
echo
echo "idle wake-ups per thread (/s; the thread's name and id):"
awk '$1 == "thread" { line[$2 " " $3] = line[$2 " " $3] "  " $4 " " $5 }
     END { for (k in line) print "  " k ":" line[k] }' "$out/app" | sort

if [ "$status" != 0 ]; then
    echo
    echo "run-all: some benchmarks failed; their output:"
    for f in hidbus hidupdate hidraw net app update; do
        echo "--- $f"
        cat "$out/$f"
    done
fi
exit "$status"
