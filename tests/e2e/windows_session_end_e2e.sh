#!/usr/bin/env bash
# windows_session_end_e2e.sh BIN_DIR WINE_RUN NETNS_SCRIPT WINDOW_MESSAGES ARTIFACT_DIR
# The end of the session during an update, under Wine (run it through
# with-x.sh --wm), set up as windows_update_e2e.sh sets up a whole update:
# the program and tavmol-emu.exe on one Wine server in a PC namespace, the
# display unit's side in a device namespace. The emulator holds back its
# answer to data report 10 (--delay-reply), so that the end comes while the
# controller is being written.
#
# Wine's own session end is `wineboot --end-session --shutdown` (programs/
# wineboot: shutdown.c): process by process (in the order of their ids) it
# sends WM_QUERYENDSESSION (lParam 0) to every top-level window, waits up to
# 5 s for the answers, then WM_ENDSESSION with wParam TRUE only when every
# window of that process said yes; such a process is ended once it has
# answered. A process that says no stops the whole end: wineboot asks no
# later process and exits 1. --force only adds SMTO_ABORTIFHUNG, which
# wineboot does not use; --kill ends every process without a message. What
# Windows does and Wine does not: it lists the programs that declined, with
# the reason given by ShutdownBlockReasonCreate (a stub in Wine 8 that
# returns FALSE, so only its call and its text can be seen, in Wine's FIXME
# channel), and lets the user end the session anyway, which sends
# WM_ENDSESSION(TRUE) to a window that declined. WINDOW_MESSAGES plays that
# part, from the Win32 documentation of the two messages.
#
#   1. during the update: wineboot's end is declined, the program goes on,
#      the update completes (every record, the image, the log line says
#      complete); the window names the reason it declines with;
#   2. after it, the same end is let through: the program ends cleanly;
#   3. a second update, ended anyway (WM_ENDSESSION TRUE, then the process
#      goes as Windows ends it): the log line says interrupted.
# Skips (77) where namespaces cannot be made.
set -u
bin=$1 wine_run=$2 netns=$3 messages=$4 artifacts=$5
sh "$netns" check || exit 77
mkdir -p "$artifacts"

work=$(mktemp -d)
name=tavs$$
export LANG=C
pc_prefix=$work/pc-prefix dev_prefix=$work/dev-prefix
unset LC_ALL LC_MESSAGES
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
tav_root=$(cd "$(dirname "$0")/../.." && pwd)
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
pc() { ip netns exec "$name-pc" "$@"; }

run=$work/run
mkdir -p "$run/app" "$run/bus" "$run/out" "$run/unit-bus" "$run/unit-out"
cp "$bin/TAV-MOLUpdate.exe" "$bin/hidport.dll" "$bin/tavmsg.dll" "$run/app/"
pc "$wine_run" "$bin/tavmol-upd.exe" make "$run/app" --image-size 300000 >/dev/null

mkfifo "$run/commands" "$run/unit-commands"
exec 7<>"$run/commands" 8<>"$run/unit-commands"
pc "$wine_run" "$bin/tavmol-emu.exe" --bus "$run/bus" --revision 0103 --out "$run/out" \
  --delay-reply data:10=6000 <&7 >"$run/emu.out" 2>"$run/emu.err" &
emu=$!
pids+=($emu)
TAV_WINEPREFIX=$dev_prefix ip netns exec "$name-dev" "$wine_run" "$bin/tavmol-emu.exe" \
  --bus "$run/unit-bus" --out "$run/unit-out" --net <&8 >"$run/unit.out" 2>"$run/unit.err" &
unit=$!
pids+=($unit)
for f in emu unit; do
  for _ in $(seq 1 300); do grep -q '^ready' "$run/$f.out" && break; sleep 0.1; done
  check "$f: ready" grep -q '^ready' "$run/$f.out" || sed "s/^/  $f: /" "$run/$f.out" "$run/$f.err"
done

title='Updater Program'
message() { # what the helper says; what went wrong goes to the test's output
  # A Windows program's text-mode output ends its lines in CR LF.
  pc "$wine_run" "$messages" "$1" "$title" 2> >(sed 's/^/  window_messages: /' >&2) | tr -d '\r'
}
end_session() { # Wine's session end; its exit code in $ended
  pc "$wine_run" wineboot --end-session --shutdown >"$work/wineboot.out" 2>&1
  ended=$?
}
log_lines() { cat "$pc_prefix"/drive_c/users/*/AppData/Local/tav-mol-update/attempts.log 2>/dev/null; }
summary() { sed -n "s/^$2=//p" "$run/out/dev1/session-$1/summary.txt" 2>/dev/null; }
held() { # held N: the emulator holds back its answer for the N-th time
  for _ in $(seq 1 300); do
    [ "$(grep -c '^delaying' "$run/emu.out")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
click_at() { # client coordinates (Wine's X window sits in a wrapper of its own)
  local x y
  read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
  xdotool mousemove $((x + $1)) $((y + $2)) click 1
}
start_app() { # start_app: the program up to its Start, then the hold
  # Wine's FIXME channel of user32's window functions says what the
  # ShutdownBlockReasonCreate stub was called with.
  pc env TAV_HID_BUS="$run/bus" WINEDEBUG=fixme+win "$wine_run" "$run/app/TAV-MOLUpdate.exe" \
    >"$run/app.out" 2>&1 &
  app=$!
  pids+=($app)
  win=$(updater_window 60)
  check "window appears" test -n "$win" || { sed 's/^/  app: /' "$run/app.out"; exit 1; }
  sleep 1
  click_at 350 140 # OK: the ready screen
  sleep 2
  click_at 350 140 # Start
}

# 1. Declined while the controller is being written.
start_app
check "1: the emulator holds its answer to data report 10" held 1
end_session
check "1: wineboot's end of the session is declined (wineboot exit $ended)" test "$ended" = 1
check "1: the program is still running" bounded_running "$app"
check "1: its window still shows" window_exists
check "1: asked at sign-out, the window declines" test "$(message query-end)" = declined
check "1: the window gives the reason it declines with" \
  grep -q 'ShutdownBlockReasonCreate.*L"Updating the TAV-MOL firmware. Do not unplug it."' "$run/app.out"
diff=""
for _ in $(seq 1 300); do
  rm -f "$artifacts/1-final.png"
  timeout 10 import -window "$win" "$artifacts/1-final.png" 2>/dev/null
  diff=$(timeout 10 compare -metric AE "$artifacts/1-final.png" "$tav_root/artifacts/screens/windows/00-en/4-complete.png" null: 2>&1)
  [ "$diff" = 0 ] && break
  bounded_running "$app" && window_exists || break
  sleep 0.3
done
check "1: the update completes (the complete screen, ${diff:-?} pixels off)" test "$diff" = 0
check "1: the package arrived whole and checked" test "$(summary 1 verdict)" = ok
check "1: the display unit's image arrived byte-exact" cmp -s "$run/unit-out/lcd-image.bin" "$run/app/TAVMOL.UPD"
check "1: the attempt's line says complete ($(log_lines | tail -n1))" \
  grep -q 'result=complete' <<<"$(log_lines | tail -n1)"

if ! bounded_running "$app" || ! window_exists; then
  echo "   the program or its window has gone during the update; wineboot said:"
  sed 's/^/  wineboot: /' "$work/wineboot.out"
  checks_done
  exit 1
fi

# 2. Outside an update the session may end, and the program ends with it.
check "2: asked at sign-out, the window allows it" test "$(message query-end)" = allowed
end_session
check "2: wineboot's end of the session goes through (wineboot exit $ended)" test "$ended" = 0
wait_exit "$app" 15
check "2: the program has ended" test "${exit_code:-running}" != running
check "2: and left no other line" test "$(log_lines | wc -l)" = 1
sed 's/^/  wineboot: /' "$work/wineboot.out"
cp "$run/app.out" "$artifacts/1-app.txt"

# 3. A second update, ended anyway.
to_fifo "$run/commands" "unplug 1" && to_fifo "$run/commands" "plug 1"
exit_code=running
start_app
check "3: the emulator holds its answer again" held 2
check "3: asked at sign-out, the window declines" test "$(message query-end)" = declined
check "3: ended anyway, the window's process ends as Windows ends it" test "$(message force-end)" = ended
wait_exit "$app" 15
check "3: the program has gone" test "${exit_code:-running}" != running
check "3: the attempt's line says interrupted ($(log_lines | tail -n1))" \
  grep -q 'result=interrupted' <<<"$(log_lines | tail -n1)"
check "3: one line per attempt" test "$(log_lines | wc -l)" = 2
log_lines >"$artifacts/attempts.log"
cp "$run/app.out" "$artifacts/3-app.txt"

echo quit >&7
echo quit >&8
checks_done
