# Sourced by end-to-end scripts that drive the real program's window (under
# with-x.sh):
#   . "$(dirname "$0")/../support/window-steps.sh"
# window_of PID   prints the last visible window of process PID, waiting up to
#                 10 s for one; prints nothing if none came
# updater_window SECONDS
#                 prints the last visible window named "Updater Program",
#                 waiting up to SECONDS for one; fails, printing nothing, if
#                 none came (a program under Wine is no process of ours)
# shows NAME      waits up to 10 s until window $win shows $reference/NAME.png
#                 pixel for pixel; keeps the last capture in $artifacts/NAME.png
# click X Y       clicks at X,Y inside window $win; fails, saying so, where
#                 the window has gone
# Every X client here runs under a bound (timeout): a server that stops
# answering fails the step instead of holding the test.

window_of() {
  local pid=$1 w=""
  for _ in $(seq 1 100); do
    w=$(timeout 5 xdotool search --onlyvisible --pid "$pid" 2>/dev/null | tail -n1)
    [ -n "$w" ] && break
    sleep 0.1
  done
  echo "$w"
}

updater_window() {
  local w="" tries=$(($1 * 10))
  for _ in $(seq 1 "$tries"); do
    w=$(timeout 5 xdotool search --onlyvisible --name '^Updater Program$' 2>/dev/null | tail -n1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}

shows() {
  local name=$1 diff="" end=$((SECONDS + 10))
  while :; do
    # The pointer parked in a corner, where it hovers over no button.
    timeout 5 xdotool mousemove --window "$win" 5 5 2>/dev/null
    timeout 10 import -window "$win" "$artifacts/$name.png" 2>/dev/null
    diff=$(timeout 10 compare -metric AE "$artifacts/$name.png" "$reference/$name.png" null: 2>&1)
    [ "$diff" = "0" ] && return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.2
  done
  if ! window_exists; then
    echo "   $name: window $win has gone (last capture: $artifacts/$name.png)" >&2
  else
    echo "   $name differs from the reference in ${diff:-?} pixels (last capture: $artifacts/$name.png)" >&2
  fi
  return 1
}

window_exists() { timeout 5 xwininfo -id "$win" >/dev/null 2>&1; }

click() {
  if ! timeout 5 xdotool mousemove --window "$win" "$1" "$2" click 1; then
    window_exists && echo "   the click at $1,$2 failed" >&2 || echo "   no window $win to click at $1,$2" >&2
    return 1
  fi
}
