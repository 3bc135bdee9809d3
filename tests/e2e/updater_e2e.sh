#!/usr/bin/env bash
# updater_e2e.sh BIN_DIR REFERENCE_DIR ARTIFACT_DIR
# The real TAV-MOLUpdate process, as a user drives it, against the emulated
# controller (run it through with-x.sh --wm): language screen, OK, the ready
# screen of a controller at revision 0103, unplug, replug, Close.
# Each screen must match, pixel for pixel, the same screen rendered
# in-process by the screen tests (REFERENCE_DIR, English), which proves the
# texts, the versions shown and the widgets without reading pixels as text.
set -u
. "$(dirname "$0")/../support/own-netns.sh" "$@"
bin=$1 reference=$2 artifacts=$3
mkdir -p "$artifacts"

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run TAV_HID_BUS=$work/bus TAV_LOCK_DIR=$work XDG_STATE_HOME=$work/state
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$TAV_HID_BUS"
# The program and its libraries as shipped: side by side, with the update
# files beside them.
app=$work/app
mkdir "$app"
cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$app/"
"$bin/tavmol-upd" make "$app" >/dev/null
unset LC_ALL LC_MESSAGES
export LANG=C

pids=()
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
cleanup() {
  [ -p "$work/control" ] && to_fifo "$work/control" quit 1 2>/dev/null
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT

for f in 0-language 1-not-recognized 2-ready; do
  if [ ! -f "$reference/$f.png" ]; then
    echo "FAILED - reference screen $reference/$f.png missing (the screen tests write it)"
    exit 1
  fi
done

mkfifo "$work/control"
"$bin/tavmol-emu" --bus "$TAV_HID_BUS" --revision 0103 --control "$work/control" >"$work/emu.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^ready' "$work/emu.out" && break; sleep 0.05; done
check "emulated controller is presented" grep -q '^ready' "$work/emu.out"

"$app/TAV-MOLUpdate" &
app_pid=$!
pids+=($app_pid)
. "$(dirname "$0")/../support/window-steps.sh"
win=$(window_of "$app_pid")
check "window appears" test -n "$win"

check "language screen" shows 0-language
click 350 140 # OK
check "ready screen with the controller at 1.03" shows 2-ready
check "the emulator takes: unplug 1" to_fifo "$work/control" "unplug 1"
check "unplugged: not-recognized screen" shows 1-not-recognized
check "the emulator takes: plug 1" to_fifo "$work/control" "plug 1"
check "replugged: ready screen again" shows 2-ready
# A screen that has just changed holds off clicks for the double-click
# interval (0.4 s), so a click meant for the old screen cannot land on it.
sleep 0.6
check "Close is clicked" click 240 140
exit_code=
check "Close ends the program within 10 s" wait_exit "$app_pid" 10
check "with exit code 0 (${exit_code:-still running})" test "${exit_code:-1}" -eq 0

checks_done
