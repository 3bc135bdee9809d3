#!/usr/bin/env bash
# windows_in_use_e2e.sh BIN_DIR WINE_RUN MUTEX_PROBE_EXE REFERENCE_DIR ARTIFACT_DIR
# The Windows program under Wine (run through with-x.sh --wm) while another
# process owns the device library's machine-wide mutex, "Global\ZUVUZIRU",
# as an updater of another session or another user would: mutex_probe
# holds it. tavmol-emu.exe presents the controller on the emulated bus's
# Windows form, so the controller is plugged in all along. The window must
# keep the not-recognized screen (never Start) and say on stderr and in the
# attempt log that another updater has the controller; tavmol-upd.exe flash
# must send nothing and exit 4; once the holder ends, the window reaches the
# ready screen by itself. Screens must match, pixel for pixel, the same
# screens rendered in-process under Wine by the screen tests (REFERENCE_DIR).
#
# Wine enforces no access rights on kernel objects, so the "another user"
# half (CreateMutex answering ERROR_ACCESS_DENIED) cannot be shown here: a
# held mutex stands for both.
set -u
bin=$1 wine_run=$2 probe=$3 reference=$4 base=$5
export LANG=C
for f in 1-not-recognized 2-ready; do
  [ -f "$reference/$f.png" ] || { echo "FAILED - reference screen $reference/$f.png missing (the screen tests write it)"; exit 1; }
done
artifacts=$base
mkdir -p "$artifacts"

work=$(mktemp -d)
pids=()
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
. "$(cd "$(dirname "$0")/../support" && pwd)/window-steps.sh"
export TAV_WINEPREFIX=$work/prefix
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  exec 7>&- 2>/dev/null
  "$wine_run" --stop "$work" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
"$wine_run" --start "$work"

app=$work/app
mkdir -p "$app" "$work/bus" "$work/out"
cp "$bin/TAV-MOLUpdate.exe" "$bin/hidport.dll" "$bin/tavmsg.dll" "$app/"
"$wine_run" "$bin/tavmol-upd.exe" make "$app" >/dev/null 2>&1
check "a matching pair of update files lies beside the program" test -s "$app/TAVMOL.UPD" -a -s "$app/TAV-MOL_UP.upd"

# The emulator reads its commands from standard input: a FIFO this shell
# holds open both ways, so that it never sees the input end.
mkfifo "$work/commands"
exec 7<>"$work/commands"
"$wine_run" "$bin/tavmol-emu.exe" --bus "$work/bus" --revision 0103 --out "$work/out" <&7 \
  >"$work/emu.out" 2>"$work/emu.err" &
pids+=($!)
for _ in $(seq 1 300); do grep -q '^ready' "$work/emu.out" && break; sleep 0.1; done
check "the emulated controller is plugged in" grep -q '^ready' "$work/emu.out"

# --- another session's updater holds the device library's mutex -------------------
"$wine_run" "$probe" hold 'Global\ZUVUZIRU' 300 >"$work/holder.out" 2>&1 &
holder=$!
pids+=($holder)
for _ in $(seq 100); do grep -q held "$work/holder.out" && break; sleep 0.2; done
check "another process holds Global\\ZUVUZIRU" grep -q held "$work/holder.out"

TAV_HID_BUS=$work/bus "$wine_run" "$app/TAV-MOLUpdate.exe" >"$work/app.out" 2>&1 &
first=$!
pids+=($first)
win=$(updater_window 60)
check "window appears" test -n "$win"
if [ -z "$win" ]; then
  sed 's/^/  app: /' "$work/app.out"
  exit 1
fi
# Client coordinates: Wine's X window sits in a wrapper of its own, whose
# offset xdotool's window-relative moves count twice.
click_at() {
  local x y
  read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
  xdotool mousemove $((x + $1)) $((y + $2)) click 1
}
in_use_line='TAV-MOLUpdate: your TAV-MOL is in use by another updater'
for _ in $(seq 100); do grep -qF "$in_use_line" "$work/app.out" && break; sleep 0.1; done
check "stderr says the controller is in use by another updater" grep -qF "$in_use_line" "$work/app.out"
sleep 1
click_at 350 140 # OK
check "OK: the not-recognized screen, no Start" shows 1-not-recognized
sleep 3 # longer than the window's re-check
check "and still no Start a re-check later" shows 1-not-recognized
check "the line is told once" test "$(grep -cF "$in_use_line" "$work/app.out")" -eq 1
logs=$(find "$TAV_WINEPREFIX" -name attempts.log 2>/dev/null | head -n1)
check "the attempt log keeps it (${logs:-no log})" grep -q '^time=[0-9T:Z-]* result=in-use' "${logs:-/dev/null}"

status=0
TAV_HID_BUS=$work/bus "$wine_run" "$bin/tavmol-upd.exe" flash "$app" >"$work/flash.out" \
  2>"$work/flash.err" || status=$?
check "tavmol-upd flash refuses with exit code 4 (got $status)" test "$status" -eq 4
check "and says the controller is in use by another updater and nothing was sent" \
  grep -qF "tavmol-upd: your TAV-MOL is in use by another updater; nothing was sent." "$work/flash.err"

# --- the other updater ends ------------------------------------------------------------
stop_pid "$holder"
check "the window comes to the ready screen by itself" shows 2-ready
sleep 0.6
click_at 240 140 # Close
exit_code=
check "Close ends the program within 10 s" wait_exit "$first" 10

checks_done
