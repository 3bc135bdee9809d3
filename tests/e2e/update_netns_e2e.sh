#!/usr/bin/env bash
# update_netns_e2e.sh BIN_DIR NETNS_SCRIPT REFERENCE_DIR ARTIFACT_DIR
# Whole update attempts of the real TAV-MOLUpdate process, driven with
# xdotool (run through with-x.sh --wm): the program in a PC network
# namespace, the controller emulator's network side in a device namespace
# joined to it by a veth pair, its HID side on the emulated bus. Each final
# screen must match, pixel for pixel, the same screen rendered in-process by
# the screen tests (REFERENCE_DIR). Skips (77) where namespaces cannot be made.
set -u
bin=$1 netns=$2 reference=$3 artifacts=$4
sh "$netns" check || exit 77
mkdir -p "$artifacts"

work=$(mktemp -d)
name=tave2e$$
export TAV_LOCK_DIR=$work LANG=C
unset LC_ALL LC_MESSAGES
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
tav_root=$(cd "$(dirname "$0")/../.." && pwd)
. "$tav_root/scripts/facts.sh" # the PC's address netns.sh gives it
. "$(cd "$(dirname "$0")/../support" && pwd)/window-steps.sh"
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  sh "$netns" down "$name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
sh "$netns" up "$name" >/dev/null || { echo "FAILED - cannot make the namespaces"; exit 1; }

# Ends one attempt's program and emulator. Writing to a FIFO blocks until it
# has a reader (fifo(7)), so an emulator that has gone must not hold the
# test: the quit gets a few seconds, then the emulator is ended by its PID.
end_attempt() {
  local app=$1 emu=$2 run=$3
  to_fifo "$run/control" quit 5
  stop_pid "$app"
  stop_pid "$emu"
}

# One attempt: SCENARIO_NAME EXPECTED_REFERENCE [emulator options...]
attempt() {
  local label=$1 expected=$2; shift 2
  local run=$work/$label
  mkdir -p "$run/app" "$run/bus" "$run/out" "$run/xdg"
  chmod 0700 "$run/xdg"
  cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$run/app/"
  "$bin/tavmol-upd" make "$run/app" --image-size 300000 >/dev/null
  mkfifo "$run/control"
  ip netns exec "$name-dev" "$bin/tavmol-emu" --bus "$run/bus" --revision 0103 --out "$run/out" \
    --control "$run/control" --net "$@" >"$run/emu.out" 2>&1 &
  local emu=$!
  pids+=($emu)
  for _ in $(seq 1 100); do grep -q '^ready' "$run/emu.out" && break; sleep 0.05; done

  ip netns exec "$name-pc" env TAV_HID_BUS="$run/bus" XDG_RUNTIME_DIR="$run/xdg" XDG_STATE_HOME="$run/state" DISPLAY="$DISPLAY" \
    "$run/app/TAV-MOLUpdate" >"$run/app.out" 2>&1 &
  local app=$!
  pids+=($app)
  # A generous guard: on a loaded machine the first frame can take seconds.
  local win
  win=$(updater_window 30)
  check "$label: window appears" test -n "$win"
  if [ -z "$win" ]; then
    sed 's/^/  app: /' "$run/app.out"
    end_attempt "$app" "$emu" "$run"
    return
  fi
  xdotool mousemove --window "$win" 350 140 click 1 # OK: ready screen
  sleep 1
  # A file replaced after its check: what goes out is what was checked.
  if [ "$label" = image-swapped ]; then
    cp "$run/app/TAVMOL.UPD" "$run/checked.UPD"
    printf 'garbage' >"$run/app/TAVMOL.UPD"
  fi
  xdotool mousemove --window "$win" 350 140 click 1 # Start
  sleep 2
  xdotool mousemove --window "$win" 5 5
  import -window "$win" "$artifacts/$label-updating.png" 2>/dev/null
  local diff=""
  for _ in $(seq 1 300); do
    import -window "$win" "$artifacts/$label-final.png" 2>/dev/null
    diff=$(compare -metric AE "$artifacts/$label-final.png" "$reference/$expected.png" null: 2>&1)
    [ "$diff" = "0" ] && break
    sleep 0.2
  done
  check "$label: ends on the $expected screen (differs in ${diff:-?} pixels)" test "$diff" = "0"
  cp "$run/out/lcd.txt" "$artifacts/$label-lcd.txt" 2>/dev/null
  cp "$run/out/dev1/session-1/summary.txt" "$artifacts/$label-hid.txt" 2>/dev/null
  LAST_RUN=$run
  end_attempt "$app" "$emu" "$run"
}

attempt complete 4-complete
check "complete: the display unit's image arrived byte-exact" \
  cmp -s "$LAST_RUN/out/lcd-image.bin" "$LAST_RUN/app/TAVMOL.UPD"
check "complete: the package arrived whole and checked" grep -qx 'verdict=ok' "$LAST_RUN/out/dev1/session-1/summary.txt"
check "complete: the PC handed over its address on the device network" \
  grep -qx "address=$TAV_PC_ADDRESS" "$LAST_RUN/out/lcd.txt"

attempt error-report 5-failed-0 --lcd-error
attempt image-swapped 4-complete
check "image-swapped: the image that was checked arrived, not the file's new bytes" \
  cmp -s "$LAST_RUN/out/lcd-image.bin" "$LAST_RUN/checked.UPD"
attempt display-unit-absent 5-failed-8 --net-absent
attempt refused-begin 5-failed-4 --refuse-begin

checks_done
