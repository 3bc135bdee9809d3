#!/usr/bin/env bash
# windows_shell_e2e.sh ZIP WINE_RUN FILE_TOOL_EXE MUTEX_PROBE_EXE ARTIFACT_DIR
# The Windows package as a user gets it: unpacked, its program started under
# Wine (run through with-x.sh --wm) from the unpacked folder, with a Wine
# prefix and server of its own: Wine's desktop process belongs to the X
# display of the program that started it, so a prefix whose desktop another
# test's X server started (and took away again) shows this test no window.
# Checks the package's contents, the window (size, always on top, fixed size, title),
# the single-instance hand-over of the framework's own mechanism (one instance
# per user session: its lock in the session's namespace), the screens
# without update files and without a controller, and the way out through the
# screen's Close. Screenshots go to ARTIFACT_DIR.
set -u
zip=$1 wine_run=$2 tool=$3 probe=$4 artifacts=$5
mkdir -p "$artifacts"

work=$(mktemp -d)
pids=()
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
. "$(cd "$(dirname "$0")/../support" && pwd)/window-steps.sh"
export TAV_WINEPREFIX=$work/prefix
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  "$wine_run" --stop "$work" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
"$wine_run" --start "$work"

# --- the package ---------------------------------------------------------------
name=$(basename "$zip" .zip)
(cd "$work" && unzip -q "$zip")
dir=$work/$name
listing=$(cd "$work" && find "$name" -type f | sort | tr '\n' ' ')
check "the zip holds one folder with the program, its two libraries, a README, the licence and the notices ($listing)" \
  test "$listing" = "$name/LICENSE.txt $name/README.txt $name/TAV-MOLUpdate.exe $name/THIRD-PARTY-NOTICES.txt $name/hidport.dll $name/tavmsg.dll "
check "the README has Windows line ends throughout" \
  test "$(grep -c $'\r$' "$dir/README.txt")" -eq "$(wc -l <"$dir/README.txt")"
check "no update files are shipped" test ! -e "$dir/TAVMOL.UPD" -a ! -e "$dir/TAV-MOL_UP.upd"

# --- the window ------------------------------------------------------------------
# Starts the program in the background as a child of this shell (so that
# its exit code can be waited for) and sets `first` to its PID.
start_app() {
  "$wine_run" "$dir/TAV-MOLUpdate.exe" "$@" >"$work/app.out" 2>&1 &
  first=$!
  pids+=("$first")
}
# Clicks at client coordinates of the window. Wine's X window sits inside a
# wrapper of its own, and xdotool's window-relative moves count the wrapper's
# offset twice; the absolute corner xwininfo reports is the client's.
click_at() { # click_at X Y
  local x y
  read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
  xdotool mousemove $((x + $1)) $((y + $2)) click 1
}
updater_windows() { xdotool search --onlyvisible --name '^Updater Program$' 2>/dev/null | wc -l; }
# Saves the window and waits (up to 10 s) until it matches REFERENCE, when given.
shot() { # shot NAME
  sleep 1
  xdotool mousemove 0 0
  import -window "$win" "$artifacts/$1.png" 2>/dev/null
}

start_app
win=$(updater_window 60) # Wine's first start in a fresh prefix takes its time
check "window appears" test -n "$win"
if [ -z "$win" ]; then
  sed 's/^/  app: /' "$work/app.out"
  exit 1
fi
sleep 0.5
check "client area is 420 x 170" grep -q "Geometry: 420x170" <<<"$(xdotool getwindowgeometry "$win")"
check "always on top" grep -q "_NET_WM_STATE_ABOVE" <<<"$(xprop -id "$win" _NET_WM_STATE)"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
check "fixed size: minimum 420 by 170" grep -q "minimum size: 420 by 170" <<<"$hints"
check "fixed size: maximum 420 by 170" grep -q "maximum size: 420 by 170" <<<"$hints"
# Motif hints as Wine derives them from the window's style: a title and a
# border, no minimise, maximise or menu decorations (no system menu, hence
# no close box), and no resizing.
read -r _ _ _ mwm_functions mwm_decorations _ < <(xprop -id "$win" _MOTIF_WM_HINTS | tr -d ',')
check "no button decorations ($mwm_decorations)" test $((mwm_decorations & 0x70)) -eq 0
check "no resizing or maximising ($mwm_functions)" test $((mwm_functions & 0x13)) -eq 0
shot language
import -window root "$artifacts/desktop.png" 2>/dev/null

xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4 2>/dev/null
sleep 1
check "a close request leaves the program running" kill -0 "$first"
check "a close request leaves the window open" test "$(updater_windows)" -eq 1

# --- one instance per user session ---------------------------------------------------
# The framework's name for the lock is "juceAppLock_" and the application's
# name. In the session's namespace, a later start of this session finds it;
# in the machine's, an updater of another session would keep this one out.
lock=juceAppLock_TAVUpdateProgram
check "the instance lock is in the session's namespace" "$wine_run" "$probe" exists "Local\\$lock"
check "not in the machine's, where every session would see it" \
  test "$("$wine_run" "$probe" exists "Global\\$lock" >/dev/null 2>&1; echo $?)" -eq 1

# --- a second start ----------------------------------------------------------------
timeout 60 "$wine_run" "$dir/TAV-MOLUpdate.exe" --any "command line" >"$work/second.out" 2>&1
rc=$?
check "second start exits with code 0 ($rc)" test "$rc" -eq 0
sleep 0.5
check "still exactly one updater window" test "$(updater_windows)" -eq 1
check "the first instance still runs" kill -0 "$first"

# --- screens without update files and without a controller ------------------------
# OK on the language screen (the right-hand button).
click_at 350 140
shot update-file-error
check "without update files the program goes on running on its error screen" kill -0 "$first"

stop_pid "$first"
"$wine_run" "$tool" make "$dir" >/dev/null 2>&1
check "a matching pair of update files lies beside the program" test -s "$dir/TAVMOL.UPD" -a -s "$dir/TAV-MOL_UP.upd"
start_app
win=$(updater_window 60) # Wine's first start in a fresh prefix takes its time
check "window appears again" test -n "$win"
click_at 350 140
shot not-recognized
# Close (the right-hand button) on the screen without a controller.
click_at 350 140
exit_code=
check "Close ends the program within 10 s" wait_exit "$first" 10
check "with exit code 0 (${exit_code:-still running})" test "${exit_code:-1}" -eq 0

# --- an updater of another session -------------------------------------------------------
# The lock as an updater of another session held it in the machine's
# namespace: this session's start still gets its window (it used to end
# with code 0 and show nothing).
"$wine_run" "$probe" hold "Global\\$lock" 120 >"$work/holder.out" 2>&1 &
holder=$!
pids+=("$holder")
for _ in $(seq 100); do grep -q held "$work/holder.out" && break; sleep 0.2; done
check "another session's lock is held" grep -q held "$work/holder.out"
start_app
win=$(updater_window 60)
check "a start in this session opens its window beside another session's updater" test -n "$win"
shot other-session
stop_pid "$first"

checks_done
