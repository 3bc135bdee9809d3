#!/usr/bin/env bash
# shell_e2e.sh PROGRAM FILE_TOOL ARTIFACT_DIR
# (the device library and the messaging library are taken from beside PROGRAM)
# Drives the real program under an X server with a window manager (run it
# through with-x.sh --wm): window geometry and state, no title-bar buttons,
# ignored close requests, the single-instance hand-over (in any
# environment, to a stopped instance, past another user's squatter, two
# starts at once), a killed instance, and the start without a display.
set -u
program=$1 tool=$2 artifacts=$3
mkdir -p "$artifacts"

. "$(dirname "$0")/../support/own-netns.sh" "$@"

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run TAV_LOCK_DIR=$work
mkdir -m 0700 "$XDG_RUNTIME_DIR"
cp "$program" "$(dirname "$program")/libhidport.so" "$(dirname "$program")/libtavmsg.so" "$work/"
unset LC_ALL LC_MESSAGES
export LANG=C
app="$work/$(basename "$program")"
"$tool" make "$work" >/dev/null

pids=()
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT


# Prints the visible windows of a process, waiting up to 10 s for one.
windows_of() {
  local pid=$1 w=""
  for _ in $(seq 1 100); do
    w=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

start_app() {
  "$app" "$@" >"$work/app.out" 2>&1 &
  pids+=($!)
  echo $!
}

# --- no display ----------------------------------------------------------
env -u DISPLAY "$app" >"$work/nodisplay.out" 2>"$work/nodisplay.err"
rc=$?
check "no display: non-zero exit code, not a crash ($rc)" test "$rc" -eq 1
check "no display: one line on stderr" test "$(wc -l <"$work/nodisplay.err")" -eq 1
check "no display: the line says why" grep -q "cannot start: no X display" "$work/nodisplay.err"
DISPLAY=:4711 "$app" 2>"$work/baddisplay.err"
rc=$?
check "unreachable display: exit 1 with a message" sh -c "test $rc -eq 1 && grep -q 'cannot open the X display' '$work/baddisplay.err'"

# --- the window ------------------------------------------------------------
first=$(start_app)
win=$(windows_of "$first" | tail -n1)
check "window appears" test -n "$win"
sleep 0.5
geometry=$(xdotool getwindowgeometry "$win")
check "client area is 420 x 170 ($geometry)" grep -q "Geometry: 420x170" <<<"$geometry"
read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
read -r sw sh < <(xwininfo -root | awk '/Width:/{w=$NF} /Height:/{h=$NF} END{print w, h}')
cx=$((x + 210)) cy=$((y + 85))
check "window is centred (client centre $cx,$cy on ${sw}x${sh})" \
  test $((cx - sw / 2)) -le 40 -a $((sw / 2 - cx)) -le 40 -a $((cy - sh / 2)) -le 40 -a $((sh / 2 - cy)) -le 40
# The window is created as "TAVUpdateProgram"; the screen then names it in
# the user's language.
check "title is the screen's title" test "$(xdotool getwindowname "$win")" = "Updater Program"
state=$(xprop -id "$win" _NET_WM_STATE)
check "always on top ($state)" grep -q "_NET_WM_STATE_ABOVE" <<<"$state"
# The program asks for a title bar that may only be moved: no close,
# minimise or maximise function and no button decorations (Motif hints
# flags, functions, decorations), and a fixed size.
read -r _ _ mwm_flags mwm_functions mwm_decorations _ < <(xprop -id "$win" _MOTIF_WM_HINTS | tr -d ',')
check "asks for move as the only title-bar function ($mwm_functions)" test $((mwm_functions)) -eq 4
check "asks for title and border but no button decorations ($mwm_decorations)" \
  test $((mwm_decorations & 0x61)) -eq 0 -a $((mwm_decorations & 0x0a)) -eq 10
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
check "fixed size: minimum 420 by 170" grep -q "minimum size: 420 by 170" <<<"$hints"
check "fixed size: maximum 420 by 170" grep -q "maximum size: 420 by 170" <<<"$hints"
actions=$(xprop -id "$win" _NET_WM_ALLOWED_ACTIONS)
check "window manager allows no resizing ($actions)" bash -c "! grep -q _NET_WM_ACTION_RESIZE <<<'$actions'"
check "window manager allows no maximising" bash -c "! grep -q _NET_WM_ACTION_MAXIMIZE <<<'$actions'"
import -window root "$artifacts/window.png" 2>/dev/null

xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4 2>/dev/null
sleep 1
check "a close request leaves the program running" kill -0 "$first"
check "a close request leaves the window open" test -n "$(xdotool search --onlyvisible --pid "$first" 2>/dev/null)"

# --- a second start ----------------------------------------------------------
xmessage -name other "another window" 2>/dev/null &
other_pid=$!
pids+=($other_pid)
other=""
for _ in $(seq 1 100); do
  # xmessage does not name its process on its window; find it by its class.
  other=$(xdotool search --onlyvisible --classname '^other$' 2>/dev/null | tail -n1)
  [ -n "$other" ] && break
  sleep 0.1
done
xdotool windowactivate --sync "$other" 2>/dev/null
check "another window has the focus before the second start" \
  test "$(xdotool getactivewindow)" = "$other"
timeout 10 "$app" --any "command line" >"$work/second.out" 2>&1
rc=$?
check "second start exits with code 0 ($rc)" test "$rc" -eq 0
sleep 0.5
check "still exactly one updater window" test "$(xdotool search --onlyvisible --name '^Updater Program$' | wc -l)" -eq 1
check "the running window came to the front with focus" test "$(xdotool getactivewindow)" = "$win"
import -window root "$artifacts/after-second-start.png" 2>/dev/null

# Gives the other window the focus, so a hand-over shows by taking it back.
focus_other() {
  xdotool windowactivate --sync "$other" 2>/dev/null
  test "$(xdotool getactivewindow)" = "$other"
}
# Waits up to 10 s for window $1 to become the active one.
becomes_active() {
  for _ in $(seq 1 100); do
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
updater_windows() { xdotool search --onlyvisible --name '^Updater Program$' 2>/dev/null | wc -l; }
# Abstract socket names of the rule, as the kernel lists them (unix(7)).
instance_names() { grep -c "@TAVUpdateProgram/uid-$(id -u)/" /proc/net/unix; }

# --- no environment variable splits the rule --------------------------------
for variant in "-u XDG_RUNTIME_DIR" "XDG_RUNTIME_DIR=$work" "TMPDIR=$work HOME=$work USER=someone"; do
  check "env $variant: another window has the focus" focus_other
  # shellcheck disable=SC2086 # the variant is a list of env arguments
  timeout 10 env $variant "$app" >"$work/env.out" 2>&1
  rc=$?
  check "env $variant: second start exits with code 0 ($rc)" test "$rc" -eq 0
  check "env $variant: the running window came to the front" becomes_active "$win"
  check "env $variant: still exactly one updater window" test "$(updater_windows)" -eq 1
done

# --- a second start while the first runs no loop at all ---------------------
# A stopped process stands for one that is still starting: it accepts
# nothing, so the hand-over must wait in the kernel, not in the second start.
check "stopped first: another window has the focus" focus_other
kill -STOP "$first"
timeout 10 "$app" --while-stopped >"$work/stopped.out" 2>&1
rc=$?
check "stopped first: second start exits with code 0 ($rc)" test "$rc" -eq 0
kill -CONT "$first"
check "stopped first: once it runs, its window comes to the front" becomes_active "$win"
check "stopped first: still exactly one updater window" test "$(updater_windows)" -eq 1

# --- a killed instance leaves nothing that blocks the next start ------------
kill -9 "$first"
wait "$first" 2>/dev/null
check "the killed instance's name vanished with it" test "$(instance_names)" -eq 0
next=$(start_app --ignored-argument)
check "a new start after a killed one opens its window" test -n "$(windows_of "$next")"
kill -9 "$next"
wait "$next" 2>/dev/null

# --- another user holding the first name blocks nothing ---------------------
if [ "$(id -u)" = 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  # It accepts and swallows whatever comes, as a hostile listener would.
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    socat "ABSTRACT-LISTEN:TAVUpdateProgram/uid-0/0,fork" /dev/null 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ "$(instance_names)" -ge 1 ] && break; sleep 0.05; done
  check "another user listens on the first name" test "$(instance_names)" -eq 1
  third=$(start_app)
  third_win=$(windows_of "$third" | tail -n1)
  check "squatted name: the program starts anyway" test -n "$third_win"
  check "squatted name: another window has the focus" focus_other
  timeout 10 "$app" >"$work/squatted.out" 2>&1
  rc=$?
  check "squatted name: second start exits with code 0 ($rc)" test "$rc" -eq 0
  check "squatted name: the hand-over reached our window, not the other user" becomes_active "$third_win"
  check "squatted name: still exactly one updater window" test "$(updater_windows)" -eq 1
  kill -9 "$third"
  wait "$third" 2>/dev/null
else
  echo "skip - another user holding the first name: needs root outside a user namespace"
fi

# --- two starts at the same moment ------------------------------------------
"$app" >"$work/a.out" 2>&1 &
a=$!
"$app" >"$work/b.out" 2>&1 &
b=$!
pids+=("$a" "$b")
for _ in $(seq 1 100); do [ "$(updater_windows)" -ge 1 ] && break; sleep 0.1; done
sleep 1
check "two starts at once: exactly one updater window" test "$(updater_windows)" -eq 1
ended=0
for p in "$a" "$b"; do
  if ! kill -0 "$p" 2>/dev/null; then
    wait "$p"
    rc=$?
    check "two starts at once: the one that ended exits with code 0 ($rc)" test "$rc" -eq 0
    ended=$((ended + 1))
  fi
done
check "two starts at once: exactly one of them ended" test "$ended" -eq 1

checks_done
