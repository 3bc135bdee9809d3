#!/usr/bin/env bash
# emulated-update.sh drive|follow BIN_DIR ARTIFACT_DIR NETWORK
# One update attempt of the real program against the controller emulator, as
# scripts/run.sh shows it; run.sh chooses the X display and the network and
# starts this script inside them.
#
#   drive    presses the buttons itself (xdotool; meant for run.sh's private
#            Xvfb) and writes a screenshot of every screen it passes to
#            ARTIFACT_DIR: language, ready, updating (both bars part way),
#            complete (or failed)
#   follow   leaves the buttons to the user, on their display
#
#   NETWORK  device    under `devnet.sh run`: the emulator's network side
#                      answers from the device's address in the device
#                      namespace
#            hid-only  under `devnet.sh alone`: no device there, the
#                      controller is updated, the display unit is not (the
#                      attempt ends failed, error 8)
#            no-start  not in a namespace of run.sh's own: the program would
#                      try the device's address on this machine's network,
#                      so drive stops on the ready screen and never presses
#                      Start (follow is refused)
#
# It prints one line per step and ends with a summary line
#   summary: complete: 11 of 11 records sent (120000 bytes), image 300000 bytes, 5.84 s
# (records the controller received whole, the firmware bytes it answered,
# the image bytes the display unit took, Start to the final screen). Exit
# code 0 when the attempt ended complete (drive with no-start: when the ready
# screen showed), 1 otherwise.
set -u
mode=$1 bin=$2 artifacts=$3 network=$4
scripts=$(cd "$(dirname "$0")" && pwd)

case "$mode/$network" in
drive/device | drive/hid-only | drive/no-start | follow/device | follow/hid-only) ;;
*) echo "usage: emulated-update.sh drive|follow BIN_DIR ARTIFACT_DIR device|hid-only|no-start" >&2; exit 2 ;;
esac

work=$(mktemp -d)
app=$work/app
mkdir -p "$app" "$work/bus" "$work/out" "$work/state"
mkdir -m 0700 "$work/run"
# The program and its libraries side by side, as shipped, with a sample pair
# of update files beside them: records large enough that the controller's
# bar takes a few seconds, an image large enough to be worth a bar.
cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$app/"
"$bin/tavmol-upd" make "$app" --image-size 300000 \
    --sizes 16000,32000,8000,40000,12000,24000,36000,8000,20000,32000,12000 >/dev/null || exit 1
log=$work/state/tav-mol-update/attempts.log

emu_pid="" app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    if [ -n "$emu_pid" ]; then
        # Opened for reading too, so that it cannot wait for a reader that
        # has gone.
        echo quit 1<>"$work/control"
        for _ in $(seq 1 30); do kill -0 "$emu_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$emu_pid" 2>/dev/null
        wait "$emu_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "run: $*"; }

# --- the emulated controller ------------------------------------------------
mkfifo "$work/control"
# While it finishes, the controller answers with progress (0xF7) in steps of
# 5 %: the controller's bar runs a second time, while the display unit's
# waits half way for its turn, so a capture finds both part way even where
# the records go out in a blink.
emu=("$bin/tavmol-emu" --bus "$work/bus" --revision 0103 --out "$work/out" --control "$work/control"
    --finish "$(seq -s, 5 5 100)")
if [ "$network" = device ]; then
    # Four progress reports, so the display unit's bar moves in steps.
    "$scripts/devnet.sh" device "${emu[@]}" --net --lcd-progress 25,50,75,100 </dev/null >"$work/emu.out" 2>&1 &
else
    "${emu[@]}" </dev/null >"$work/emu.out" 2>&1 &
fi
emu_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready' "$work/emu.out" && break
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q '^ready' "$work/emu.out"; then
    say "the emulator did not start:"
    cat "$work/emu.out" >&2
    exit 1
fi
case $network in
device) say "emulator: a TAV-MOL at firmware 1.03 on an emulated HID bus, its display unit at ${TAV_DEVNET_DEVICE_ADDRESS:-?} (this PC: ${TAV_DEVNET_PC_ADDRESS:-?})" ;;
*) say "emulator: a TAV-MOL at firmware 1.03 on an emulated HID bus, no display unit network" ;;
esac

# --- what the emulator received, one line per step ---------------------------
# The emulator keeps key=value summaries of what arrived (tavmol-emu --help):
# one per plug-in of the controller, one for the network side.
# Read often while the program works, so in bash alone.
declare -A lcd=() session=()
load() { # load ARRAY FILE: FILE's key=value lines into ARRAY
    local -n into=$1
    local k v
    into=()
    [ -f "$2" ] || return 1
    while IFS='=' read -r k v; do
        # shellcheck disable=SC2034 # a name reference to the caller's array
        [ -n "$k" ] && into["$k"]=$v
    done <"$2"
}
session_file() { # the summary of the latest plug-in
    local f n latest=0
    for f in "$work"/out/dev1/session-*/summary.txt; do
        n=${f%/summary.txt} n=${n##*-}
        [ -f "$f" ] && [ "$n" -gt "$latest" ] && latest=$n
    done
    echo "$work/out/dev1/session-$latest/summary.txt"
}
seen_begin=0 seen_records=0 seen_finished=0 seen_image=0 seen_address=0 seen_reports=0
follow_emulator() {
    if load lcd "$work/out/lcd.txt"; then
        if [ "$seen_image" = 0 ] && [ "${lcd[images]:-0}" -ge 1 ]; then
            seen_image=1
            say "display unit: took the image (${lcd[image_size]} bytes)"
        fi
        if [ "$seen_address" = 0 ] && [ "${lcd[address_ok]:-0}" = 1 ]; then
            seen_address=1
            say "display unit: took this PC's address ${lcd[address]}"
        fi
        if [ "${lcd[reports]:-0}" -gt "$seen_reports" ]; then
            seen_reports=${lcd[reports]}
            say "display unit: reported \"${lcd[last_report]}\""
        fi
    fi
    if load session "$(session_file)"; then
        if [ "$seen_begin" = 0 ] && [ "${session[begins]:-0}" -ge 1 ]; then
            seen_begin=1
            say "controller: took the begin report: ${session[records_expected]} records, ${session[total_size]} bytes to come"
        fi
        while [ "${session[records_ok]:-0}" -gt "$seen_records" ]; do
            seen_records=$((seen_records + 1))
            say "controller: record $seen_records of ${session[records_expected]} arrived whole"
        done
        if [ "$seen_finished" = 0 ] && [ "${session[finished]:-0}" = 1 ]; then
            seen_finished=1
            say "controller: finished (${session[errors]} errors)"
        fi
    fi
}

attempt_ended() { [ -s "$log" ]; }

summary() {
    local line result ms
    line=$(tail -n1 "$log" 2>/dev/null)
    if [ -z "$line" ]; then
        echo "summary: no update attempt"
        return 1
    fi
    load session "$(session_file)"
    result=$(echo "$line" | sed -n 's/.* result=\([a-z]*\).*/\1/p')
    ms=$(echo "$line" | sed -n 's/.* duration_ms=\([0-9]*\).*/\1/p')
    [ "$result" = failed ] && result="failed (error $(echo "$line" | sed -n 's/.* error=\([0-9-]*\).*/\1/p'))"
    printf 'summary: %s: %s of %s records sent (%s bytes), image %s bytes, %d.%02d s\n' "$result" \
        "${session[records_ok]:--}" "${session[records_expected]:--}" \
        "$(echo "$line" | sed -n 's/.* record_bytes=\([0-9-]*\).*/\1/p')" \
        "$(echo "$line" | sed -n 's/.* image_bytes=\([0-9-]*\).*/\1/p')" \
        $((${ms:-0} / 1000)) $((${ms:-0} % 1000 / 10))
    case $result in complete) return 0 ;; *) return 1 ;; esac
}

# --- the program ---------------------------------------------------------------
# Its state, lock and instance channel in the scratch folder: this run never
# meets another instance of the user's, and its attempt log is its own.
export TAV_HID_BUS=$work/bus XDG_RUNTIME_DIR=$work/run XDG_STATE_HOME=$work/state TAV_LOCK_DIR=$work
"$app/TAV-MOLUpdate" >"$work/app.out" 2>&1 &
app_pid=$!

if [ "$mode" = follow ]; then
    say "the updater's window is open: press OK on the language screen, then Start"
    say "  (plug/unplug the emulated controller with: echo 'unplug 1' > $work/control)"
    [ "$network" = hid-only ] && say "  (no display unit: the attempt will end failed, error 8)"
    ended=0
    while kill -0 "$app_pid" 2>/dev/null; do
        follow_emulator
        if [ "$ended" = 0 ] && attempt_ended; then
            ended=1
            say "final screen: $(sed -n 's/.* result=\([a-z]*\).*/\1/p' "$log" | tail -n1): press OK to close the updater"
        fi
        sleep 0.2
    done
    wait "$app_pid"
    rc=$?
    app_pid=""
    follow_emulator
    say "the updater ended (exit code $rc)"
    summary
    exit
fi

# drive: the window and its screens, read from captures of the window alone.
win=""
# Up to 30 s: a first start on a loaded machine (fonts, the framework's
# first frame) can take more than a few seconds.
for _ in $(seq 1 300); do
    win=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | tail -n1)
    [ -n "$win" ] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$win" ]; then
    say "the updater's window did not appear:"
    cat "$work/app.out" >&2
    exit 1
fi
mkdir -p "$artifacts"

capture() { # capture FILE: the window without the pointer over a button
    xdotool mousemove --window "$win" 5 5 2>/dev/null
    import -window "$win" "$1" 2>/dev/null
}
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }
# settle NAME TEST...: waits until the window holds still on a screen that
# passes TEST (run with the capture's file name last) and keeps it as
# ARTIFACT_DIR/NAME.png.
settle() {
    local name=$1 prev=$work/prev.png cur=$work/cur.png
    shift
    rm -f "$prev"
    for _ in $(seq 1 150); do
        if capture "$cur" && "$@" "$cur"; then
            if [ -f "$prev" ] && same "$cur" "$prev"; then
                mv "$cur" "$artifacts/$name.png"
                return 0
            fi
            mv "$cur" "$prev"
        fi
        sleep 0.2
    done
    return 1
}
unlike() { ! same "$1" "$2"; }
# Where the bars are (below), the left edge of the display unit's bar is
# dark while they show and light on the screens after them.
without_bars() {
    local h
    h=$(identify -format '%h' "$1")
    [ "$(convert "$1" -format "%[fx:p{20,$(((h - 20) / 2 + 10))}.intensity < 0.5]" info:)" = 0 ]
}
# The buttons' places (MainComponent::resized): the right one, OK, Start or
# the final OK, and the left one, Cancel or Close. A screen takes no click
# for 0.4 s after it changed; the pause keeps the click from being lost.
press_right() { sleep 0.5; xdotool mousemove --window "$win" 350 140 click 1; }
# bars FRAME...: per frame "FILE LCD HID", how far each bar is filled in
# percent, the display unit's first. Each bar is 20 px high and 20 px in
# from the window's sides, the display unit's centred vertically, the
# controller's 30 px below it (MainComponent::resized). The row 2 px below a
# bar's top edge carries no percentage text, and there the filled part is
# much lighter than the rest; scaled to one column, a row is its mean.
bars() {
    local w h
    read -r w h < <(identify -format '%w %h\n' "$1" | head -n1)
    convert "$@" -crop "$((w - 44))x31+22+$(((h - 20) / 2 + 2))" +repage -colorspace Gray \
        -threshold 12% -scale '1x31!' -format '%f %[fx:round(p{0,0}*100)] %[fx:round(p{0,30}*100)]\n' info:
}

if ! settle language true; then
    say "the language screen did not settle"
    exit 1
fi
say "language screen: $artifacts/language.png"
press_right
if ! settle ready unlike "$artifacts/language.png"; then
    say "OK did not lead on from the language screen"
    exit 1
fi
say "OK pressed, ready screen: $artifacts/ready.png"
if [ "$network" = no-start ]; then
    say "Start not pressed: no network namespace of our own"
    exit 0
fi

press_right
say "Start pressed, updating"
# Captured as often as it goes until the final screen, and looked at
# afterwards: the capture kept shows both bars part way, the controller's
# nearest the middle (the display unit's waits half way while the records
# go out).
mkdir "$work/frames"
shots=0 last=""
for _ in $(seq 1 1200); do
    follow_emulator
    attempt_ended && break
    kill -0 "$app_pid" 2>/dev/null || break
    frame=$work/frames/$((shots + 1000)).png
    capture "$frame" || continue
    shots=$((shots + 1)) last=$frame
done
follow_emulator
best=-1 best_bars=""
if [ "$shots" -gt 0 ]; then
    while read -r file lcd hid; do
        # Without the display unit its bar stays empty.
        if { [ "$network" = hid-only ] || { [ "$lcd" -gt 0 ] && [ "$lcd" -lt 100 ]; }; } &&
            [ "$hid" -gt 0 ] && [ "$hid" -lt 100 ]; then
            score=$((hid < 100 - hid ? hid : 100 - hid))
            if [ "$score" -gt "$best" ]; then
                best=$score best_bars="display unit $lcd %, controller $hid %"
                cp "$work/frames/$file" "$artifacts/updating.png"
            fi
        fi
    done < <(bars "$work"/frames/*.png)
fi
if [ -n "$best_bars" ]; then
    say "updating screen, bars at $best_bars ($shots captures): $artifacts/updating.png"
else
    [ -n "$last" ] && cp "$last" "$artifacts/updating.png"
    say "updating screen, never caught with both bars part way ($shots captures): $artifacts/updating.png"
fi
if ! attempt_ended; then
    say "the update did not end"
    exit 1
fi
result=$(sed -n 's/.* result=\([a-z]*\).*/\1/p' "$log" | tail -n1)
[ "$result" = complete ] || result=failed
if ! settle "$result" without_bars; then
    say "the final screen did not settle"
    exit 1
fi
say "$result screen: $artifacts/$result.png"
press_right
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then
    say "OK did not close the updater"
    summary
    exit 1
fi
wait "$app_pid"
rc=$?
app_pid=""
say "OK pressed, the updater ended (exit code $rc)"
summary && [ "$rc" = 0 ]
