#!/usr/bin/env bash
# rest_click_e2e.sh BIN_DIR REFERENCE_DIR ARTIFACT_DIR [PART]
# A window that sleeps while nothing happens must still take the first input
# that comes after a rest. The real TAV-MOLUpdate process under Xvfb and
# openbox (run it through with-x.sh --wm), against the emulated controller:
# for each rest of 0.5, 2, 5 and 10 s, a fresh program, and after that rest
# before every single step, without any other input in between:
#   a click on the language box opens the list;
#   a click on the list's second item (German) closes it and changes the
#   language;
#   Up changes it back (the English screen again);
#   OK (by mouse, or by Return) shows the ready screen;
#   Close (by Escape, or by mouse) ends the program.
# The screens are compared pixel for pixel with those the screen tests render
# in-process (REFERENCE_DIR, English). The list is open while the program
# shows a second window (the framework's popup menu is a window of its own).
# PART (K/N, tests/support/parts.sh) runs only some of the rests: ctest runs
# them side by side, each with a display and an ARTIFACT_DIR of its own.
set -u
. "$(dirname "$0")/../support/own-netns.sh" "$@"
bin=$1 reference=$2 artifacts=$3 tav_part=${4:-}
. "$(dirname "$0")/../support/parts.sh" || exit 1
mkdir -p "$artifacts"

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run TAV_HID_BUS=$work/bus TAV_LOCK_DIR=$work XDG_STATE_HOME=$work/state
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$TAV_HID_BUS"
app=$work/app
mkdir "$app"
cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$app/"
"$bin/tavmol-upd" make "$app" >/dev/null
unset LC_ALL LC_MESSAGES
export LANG=C
# Two languages in the box: the program offers those whose locale the system
# has compiled, which glibc looks up in the directories LOCPATH names, one
# folder per locale with its LC_CTYPE (locale(7)); a folder stands in for
# the German one.
mkdir -p "$work/locales/de_DE.UTF-8"
echo stand-in >"$work/locales/de_DE.UTF-8/LC_CTYPE"
export LOCPATH=$work/locales

pids=()
app_pid=""
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
cleanup() {
  [ -p "$work/control" ] && (echo quit >"$work/control") 2>/dev/null &
  sleep 0.3
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

for f in 0-language 2-ready; do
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

. "$(dirname "$0")/../support/window-steps.sh"

# The program's visible windows: its main window, and the list while it is
# open.
windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l; }
# list_is open|closed: waits up to 3 s for it, and it stays so for 0.5 s (a
# list that the framework closes again does so at once)
list_is() {
  local want=1
  [ "$1" = open ] && want=2
  for _ in $(seq 1 30); do
    if [ "$(windows)" -eq "$want" ]; then
      sleep 0.5
      [ "$(windows)" -eq "$want" ]
      return
    fi
    sleep 0.1
  done
  return 1
}
# differs NAME: the window does not show $reference/NAME.png (within 3 s)
differs() {
  for _ in $(seq 1 15); do
    import -window "$win" "$artifacts/$1-not.png" 2>/dev/null
    [ "$(compare -metric AE "$artifacts/$1-not.png" "$reference/$1.png" null: 2>&1)" != 0 ] && return 0
    sleep 0.2
  done
  return 1
}
ended() {
  for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
# A rest: no input at all, the pointer where the last step left it.
rest() { sleep "$1"; }

# The list drops down below the language box, at its left edge, one row per
# language of the box's height (20 px) inside the menu's border; its second
# row is German.
second_item() {
  local popup x y
  popup=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | grep -v "^$win\$" | tail -n1)
  eval "$(xdotool getwindowgeometry --shell "$popup")"
  x=$((X + 40)) y=$((Y + 32))
  xdotool mousemove "$x" "$y" click 1
}

n=0
for r in 0.5 2 5 10; do
  n=$((n + 1))
  in_part "$n" || continue
  "$app/TAV-MOLUpdate" &
  app_pid=$!
  win=$(window_of "$app_pid")
  check "rest $r: window appears" test -n "$win"
  # The keys below go to the focused window, as a user's do.
  xdotool windowactivate --sync "$win" 2>/dev/null
  [ -n "$win" ] || break
  check "rest $r: language screen" shows 0-language

  rest "$r"
  click 210 85
  check "rest $r: one click on the language box opens the list" list_is open
  import -window root "$artifacts/rest-$r-list.png" 2>/dev/null

  rest "$r"
  second_item
  check "rest $r: one click on its second item closes the list" list_is closed
  check "rest $r: and changes the language" differs 0-language

  rest "$r"
  xdotool key Up
  check "rest $r: Up changes it back" shows 0-language

  rest "$r"
  # OK by mouse on every other program, by Return on the others.
  if [ $((n % 2)) = 1 ]; then
    click 350 140
    check "rest $r: one click on OK shows the ready screen" shows 2-ready
  else
    xdotool key Return
    check "rest $r: Return presses OK: the ready screen" shows 2-ready
  fi

  rest "$r"
  if [ $((n % 2)) = 1 ]; then
    xdotool key Escape
    check "rest $r: Escape presses Close: the program ends" ended
  else
    click 240 140
    check "rest $r: one click on Close ends the program" ended
  fi
  if kill -0 "$app_pid" 2>/dev/null; then
    kill "$app_pid"
  fi
  wait "$app_pid" 2>/dev/null
  app_pid=""
done

checks_done
