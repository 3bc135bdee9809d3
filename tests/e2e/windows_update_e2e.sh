#!/usr/bin/env bash
# windows_update_e2e.sh BIN_DIR WINE_RUN NETNS_SCRIPT REFERENCE_DIR ARTIFACT_DIR
# A whole update of the Windows program under Wine (run through with-x.sh
# --wm), driven with xdotool: TAV-MOLUpdate.exe in a PC network namespace
# with tavmol-emu.exe presenting the controller on the emulated bus's Windows
# form (named pipes, through the Wine server both share), and a second
# tavmol-emu.exe serving the display unit's network side in a device
# namespace joined to it by a veth pair. The final screen must match, pixel
# for pixel, the same screen rendered in-process under Wine by the screen
# tests (REFERENCE_DIR). Skips (77) where namespaces cannot be made.
#
# Two Wine servers, one per namespace, each with a prefix of this test's own:
# Wine makes a program's sockets in its server, so they live in the
# namespace the server was started in, and its services answer address
# lookups from there too. The display unit's side is therefore a program of
# the device namespace's server; the bus needs the program and the
# controller on one server.
set -u
bin=$1 wine_run=$2 netns=$3 reference=$4 artifacts=$5
sh "$netns" check || exit 77
mkdir -p "$artifacts"

work=$(mktemp -d)
name=tavw$$
export LANG=C
pc_prefix=$work/pc-prefix dev_prefix=$work/dev-prefix
unset LC_ALL LC_MESSAGES
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
tav_root=$(cd "$(dirname "$0")/../.." && pwd)
. "$tav_root/scripts/facts.sh" # the PC's address netns.sh gives it
. "$(cd "$(dirname "$0")/../support" && pwd)/window-steps.sh"
pids=()
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  TAV_WINEPREFIX=$pc_prefix "$wine_run" --stop "$work" >/dev/null 2>&1
  TAV_WINEPREFIX=$dev_prefix "$wine_run" --stop "$work" >/dev/null 2>&1
  sh "$netns" down "$name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
sh "$netns" up "$name" >/dev/null || { echo "FAILED - cannot make the namespaces"; exit 1; }
TAV_WINEPREFIX=$pc_prefix ip netns exec "$name-pc" "$wine_run" --start "$work"
TAV_WINEPREFIX=$dev_prefix ip netns exec "$name-dev" "$wine_run" --start "$work"
export TAV_WINEPREFIX=$pc_prefix

run=$work/run
mkdir -p "$run/app" "$run/bus" "$run/out" "$run/unit-bus" "$run/unit-out"
cp "$bin/TAV-MOLUpdate.exe" "$bin/hidport.dll" "$bin/tavmsg.dll" "$run/app/"
# Every program of the PC's server runs in the PC namespace: one started
# outside once made the server's services answer from there.
ip netns exec "$name-pc" "$wine_run" "$bin/tavmol-upd.exe" make "$run/app" --image-size 300000 \
  >/dev/null

# The emulators read their commands from standard input: FIFOs this shell
# holds open both ways, so that they never see the input end.
mkfifo "$run/commands" "$run/unit-commands"
exec 7<>"$run/commands" 8<>"$run/unit-commands"
ip netns exec "$name-pc" "$wine_run" "$bin/tavmol-emu.exe" --bus "$run/bus" --revision 0103 \
  --out "$run/out" <&7 >"$run/emu.out" 2>"$run/emu.err" &
emu=$!
pids+=($emu)
# The display unit's side; the controller it also presents sits on a bus of
# its own that nobody reads.
TAV_WINEPREFIX=$dev_prefix ip netns exec "$name-dev" "$wine_run" "$bin/tavmol-emu.exe" \
  --bus "$run/unit-bus" --out "$run/unit-out" --net <&8 >"$run/unit.out" 2>"$run/unit.err" &
unit=$!
pids+=($unit)
for f in emu unit; do
  for _ in $(seq 1 300); do grep -q '^ready' "$run/$f.out" && break; sleep 0.1; done
  if ! check "$f: ready" grep -q '^ready' "$run/$f.out"; then
    sed "s/^/  $f: /" "$run/$f.out" "$run/$f.err"
  fi
done

ip netns exec "$name-pc" env TAV_HID_BUS="$run/bus" "$wine_run" "$run/app/TAV-MOLUpdate.exe" \
  >"$run/app.out" 2>&1 &
app=$!
pids+=($app)
win=$(updater_window 60)
check "window appears" test -n "$win"
if [ -z "$win" ]; then
  sed 's/^/  app: /' "$run/app.out"
  exit 1
fi
# Client coordinates: Wine's X window sits in a wrapper of its own, whose
# offset xdotool's window-relative moves count twice.
click_at() {
  local x y
  read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
  xdotool mousemove $((x + $1)) $((y + $2)) click 1
}
sleep 1
click_at 350 140 # OK: the ready screen
sleep 2
import -window "$win" "$artifacts/ready.png" 2>/dev/null
click_at 350 140 # Start
sleep 2
xdotool mousemove 0 0
import -window "$win" "$artifacts/updating.png" 2>/dev/null
diff=""
for _ in $(seq 1 300); do
  import -window "$win" "$artifacts/final.png" 2>/dev/null
  diff=$(compare -metric AE "$artifacts/final.png" "$reference/4-complete.png" null: 2>&1)
  [ "$diff" = "0" ] && break
  sleep 0.3
done
check "ends on the complete screen (differs in ${diff:-?} pixels)" test "$diff" = "0"
check "the display unit's image arrived byte-exact" cmp -s "$run/unit-out/lcd-image.bin" "$run/app/TAVMOL.UPD"
check "the package arrived whole and checked" grep -qx 'verdict=ok' "$run/out/dev1/session-1/summary.txt"
check "the PC handed over its address on the device network" grep -qx "address=$TAV_PC_ADDRESS" "$run/unit-out/lcd.txt"
cp "$run/unit-out/lcd.txt" "$artifacts/lcd.txt" 2>/dev/null
cp "$run/out/dev1/session-1/summary.txt" "$artifacts/hid.txt" 2>/dev/null

echo quit >&7
echo quit >&8
for p in $emu $unit; do
  for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
done
check "both emulators end on quit" bash -c "! kill -0 $emu 2>/dev/null && ! kill -0 $unit 2>/dev/null"

checks_done
