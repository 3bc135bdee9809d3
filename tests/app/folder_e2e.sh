#!/usr/bin/env bash
# folder_e2e.sh BUILD_DIR REFERENCE_DIR ARTIFACT_DIR NETNS_SCRIPT
# Update files in any folder, as a desktop user meets them (run it through
# with-x.sh --wm). The build is installed into a staging root (cmake --install
# with DESTDIR) that XDG_DATA_DIRS and PATH point at, so that Debian's own
# shared-mime-info (update-mime-database), desktop-file-utils
# (update-desktop-database), xdg-utils (xdg-mime) and GLib (gio) resolve it as
# they would the installed package:
# - both update files have the program's type, other *.upd files not, and the
#   desktop entry is the type's default;
# - `gio open` and `gio launch` (what a file manager does on a double click)
#   start the launcher on the file's folder, a folder argument is taken, and
#   the window reaches the ready screen against the emulated controller;
# - with no argument and no update files in the current folder, the folder
#   chooser of a stand-in for xdg-desktop-portal (portal_standin.py, written
#   from the portal's documented D-Bus interface) on a private session bus,
#   and the user's cancel there; zenity driven by xdotool where installed;
#   and with no chooser at all, the program's own error screen and a line on
#   stderr that says what was looked for;
# - a start for another folder while the window shows the final update-file
#   error: the window gives way to it; while the window can update, and
#   while it updates (across a PC and a device network namespace, the
#   emulator holding back a reply): the hand-over as before, the window stays
#   and the update completes.
# The folders have spaces, an accent and a leading dash. Each screen must
# match, pixel for pixel, the screen tests' rendering (REFERENCE_DIR).
set -u
. "$(dirname "$0")/../support/own-netns.sh" "$@"
build=$1 reference=$2 artifacts=$3 netns=$4
mkdir -p "$artifacts"
support=$(cd "$(dirname "$0")/../support" && pwd)
standin=$(cd "$(dirname "$0")" && pwd)/portal_standin.py

for f in 0-language 2-ready 4-complete 6-update-file-error; do
  if [ ! -f "$reference/$f.png" ]; then
    echo "FAILED - reference screen $reference/$f.png missing (the screen tests write it)"
    exit 1
  fi
done
for tool in update-mime-database update-desktop-database xdg-mime gio gdbus dbus-monitor dbus-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "skip - $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
root=$work/root
if ! DESTDIR=$root cmake --install "$build" >"$work/install.out" 2>&1; then
  echo "FAILED - cmake --install into the staging root"
  cat "$work/install.out"
  exit 1
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
share=$root$prefix/share
bin=$root$prefix/bin

home=$work/home
downloads="$home/Downloads/-tav mol é 1.05"
mkdir -p "$downloads" "$home/.config" "$home/.local/share"
"$build/bin/tavmol-upd" make "$downloads" >/dev/null
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
export XDG_DATA_DIRS=$share:/usr/share XDG_CONFIG_DIRS=$work/xdg
export XDG_RUNTIME_DIR=$work/run TAV_HID_BUS=$work/bus TAV_LOCK_DIR=$work XDG_STATE_HOME=$work/state
export GIO_USE_VFS=local
# Without a desktop xdg-mime asks file(1), which knows no shared-mime-info
# glob; on GNOME it asks GLib, as a file manager does.
export XDG_CURRENT_DESKTOP=GNOME
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$TAV_HID_BUS"
unset LC_ALL LC_MESSAGES DBUS_SESSION_BUS_ADDRESS
export LANG=C.UTF-8
system_path=$PATH
export PATH=$bin:$system_path

pids=()
. "$support/checks.sh"
. "$support/window-steps.sh"
cleanup() {
  [ -p "$work/control" ] && to_fifo "$work/control" quit 1 2>/dev/null
  for p in "${pids[@]}"; do stop_pid "$p"; done
  [ -n "${name:-}" ] && sh "$netns" down "$name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

update-mime-database "$share/mime" >"$work/mime.out" 2>&1
update-desktop-database "$share/applications" >"$work/desktop.out" 2>&1
entry=$share/applications/tav-mol-update.desktop

# --- the type and the desktop entry -------------------------------------------
check "the installed desktop entry is valid" desktop-file-validate "$entry"
check "the installed type definition is valid" \
  bash -c "! grep -qi 'warning\|error' '$work/mime.out'"
for name in TAV-MOL_UP.upd TAVMOL.UPD; do
  type=$(xdg-mime query filetype "$downloads/$name" 2>&1)
  check "xdg-mime: $name is application/x-tav-mol-update ($type)" \
    test "$type" = application/x-tav-mol-update
  type=$(gio info -a standard::content-type "$downloads/$name" | sed -n 's/^ *standard::content-type: //p')
  check "gio: $name is application/x-tav-mol-update ($type)" test "$type" = application/x-tav-mol-update
done
# Names that only look alike: another case, another file of the same kind.
printf 'x' >"$work/other.upd"
printf 'x' >"$work/tavmol.upd"
for name in other.upd tavmol.upd; do
  type=$(xdg-mime query filetype "$work/$name" 2>&1)
  check "xdg-mime: $name is not ours ($type)" test "$type" != application/x-tav-mol-update
done
default=$(xdg-mime query default application/x-tav-mol-update 2>&1)
check "xdg-mime: the updater opens the type ($default)" test "$default" = tav-mol-update.desktop

mkfifo "$work/control"
"$build/bin/tavmol-emu" --bus "$TAV_HID_BUS" --revision 0103 --control "$work/control" >"$work/emu.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^ready' "$work/emu.out" && break; sleep 0.05; done
check "emulated controller is presented" grep -q '^ready' "$work/emu.out"

# The updater's window and process, whoever started it.
find_updater() {
  win=$(updater_window 30) || { win=; pid=; return 1; }
  pid=$(timeout 5 xdotool getwindowpid "$win" 2>/dev/null)
  [ -n "$pid" ] && pids+=("$pid")
}
# Language screen, OK, the ready screen of the emulated controller; $1 names
# the case's artifacts.
reaches_ready() {
  local saved=$artifacts
  artifacts=$saved/$1
  mkdir -p "$artifacts"
  local ok=0
  shows 0-language && click 350 140 && shows 2-ready || ok=1
  timeout 5 import -window root "$artifacts/desktop.png" 2>/dev/null
  artifacts=$saved
  return $ok
}
# Close on the ready screen; the program must end.
closes() {
  sleep 0.6 # a screen that has just changed holds off clicks
  click 240 140 || return 1
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "   $pid still runs after Close" >&2
  return 1
}
# Whether the process $1 runs the installed program under a name in folder $2.
runs_in() {
  local name
  [ -n "$1" ] || { echo "   no process" >&2; return 1; }
  name=$(tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n1)
  [ "$name" = "$2/TAV-MOLUpdate" ] || { echo "   started as: $name" >&2; return 1; }
}

cd "$home" || exit 1

# --- a double click: gio open, gio launch --------------------------------------
gio open "$downloads/TAV-MOL_UP.upd" >"$work/gio-open.out" 2>&1
check "gio open TAV-MOL_UP.upd: the updater's window appears" find_updater
check "gio open: started on the file's folder" runs_in "$pid" "$downloads"
check "gio open: the ready screen" reaches_ready gio-open
check "gio open: Close ends the program" closes

gio launch "$entry" "$downloads/TAVMOL.UPD" >"$work/gio-launch.out" 2>&1
check "gio launch with TAVMOL.UPD: the window appears" find_updater
check "gio launch: started on the file's folder" runs_in "$pid" "$downloads"
check "gio launch: the ready screen" reaches_ready gio-launch
check "gio launch: Close ends the program" closes

# --- a folder argument, from a terminal elsewhere -------------------------------
TAV-MOLUpdate -- "$downloads" >"$work/folder.out" 2>&1 &
pids+=($!)
check "a folder argument: the window appears" find_updater
check "a folder argument: started on it" runs_in "$pid" "$downloads"
check "a folder argument: the ready screen" reaches_ready folder-argument
check "a folder argument: Close ends the program" closes

TAV-MOLUpdate "$home/no such folder" >"$work/missing.out" 2>&1
rc=$?
check "a missing path: exit 2 ($rc)" test "$rc" -eq 2
check "a missing path: says so" grep -q "no such file or folder: $home/no such folder" "$work/missing.out"

# --- the folder chooser of the portal ------------------------------------------
# A private session bus of our own, with the stand-in and nothing else on it.
start_bus() {
  dbus-daemon --session --nofork --print-address=3 --address="unix:path=$work/bus-$1" \
    3>"$work/bus-$1.address" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/bus-$1.address" ] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus-$1
}
start_portal() {
  /usr/bin/python3 "$standin" "$work/portal-$1.record" "${@:2}" >"$work/portal-$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q '^ready' "$work/portal-$1.out" && break; sleep 0.05; done
  grep -q '^ready' "$work/portal-$1.out"
}

if ! /usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null; then
  echo "skip - the portal's stand-in needs python3-gi (scripts/setup.sh installs it)"
else
  start_bus portal
  check "the portal's stand-in is on the private bus" start_portal folder --folder "$downloads"
  TAV-MOLUpdate >"$work/portal.out" 2>&1 &
  pids+=($!)
  check "portal: the window appears" find_updater
  check "portal: started on the chosen folder" runs_in "$pid" "$downloads"
  check "portal: asked for one folder" /usr/bin/python3 -c '
import json, sys
calls = [json.loads(line) for line in open(sys.argv[1])]
sys.exit(not (len(calls) == 1 and calls[0]["method"] == "OpenFile"
              and calls[0]["options"].get("directory") is True
              and "TAV-MOL_UP.upd" in calls[0]["title"]))' "$work/portal-folder.record"
  check "portal: the ready screen" reaches_ready portal
  check "portal: Close ends the program" closes

  start_bus cancel
  start_portal cancel --cancel
  timeout 20 TAV-MOLUpdate >"$work/cancel.out" 2>&1
  rc=$?
  check "portal, cancelled: exit 1 without a window ($rc)" test "$rc" -eq 1
  check "portal, cancelled: says so" grep -q "no folder was chosen" "$work/cancel.out"
fi

# --- zenity, where no portal answers ------------------------------------------
start_bus empty
if ! command -v zenity >/dev/null; then
  echo "skip - zenity is not installed: its chooser is not tried"
else
  TAV-MOLUpdate >"$work/zenity.out" 2>&1 &
  launcher=$!
  pids+=("$launcher")
  chooser=
  for _ in $(seq 1 150); do
    chooser=$(timeout 5 xdotool search --onlyvisible --name '^Choose the folder' 2>/dev/null | tail -n1)
    [ -n "$chooser" ] && break
    sleep 0.1
  done
  check "zenity: its chooser appears" test -n "$chooser"
  if [ -n "$chooser" ]; then
    sleep 1
    timeout 10 import -window root "$artifacts/zenity-chooser.png" 2>/dev/null
    # GTK's chooser opens on its recent files, where a typed path selects
    # nothing: Home first (the side bar's second row), then the location
    # field, the path, and Return, which chooses the folder typed.
    timeout 5 xdotool windowactivate --sync "$chooser" 2>/dev/null
    timeout 5 xdotool mousemove --window "$chooser" 60 80 click 1 2>/dev/null
    sleep 0.5
    timeout 5 xdotool key --clearmodifiers ctrl+l 2>/dev/null
    sleep 0.3
    timeout 10 xdotool type --delay 20 "$downloads" 2>/dev/null
    sleep 0.5
    timeout 10 import -window root "$artifacts/zenity-typed.png" 2>/dev/null
    timeout 5 xdotool key --clearmodifiers Return 2>/dev/null
    check "zenity: the window appears" find_updater
    check "zenity: started on the chosen folder" runs_in "$pid" "$downloads"
    check "zenity: the ready screen" reaches_ready zenity
    check "zenity: Close ends the program" closes
  fi
fi

# --- no chooser at all: the program's own error screen ------------------------
# Only what the launcher needs besides a chooser, so that zenity and kdialog
# are not found.
mkdir "$work/tools"
for tool in dirname readlink gdbus dbus-monitor; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
PATH=$bin:$work/tools TAV-MOLUpdate >"$work/none.out" 2>"$work/none.err" &
first=$!
pids+=("$first")
check "no chooser: the window appears" find_updater
check "no chooser: started in the current folder" runs_in "$pid" "$home"
check "no chooser: stderr says what was looked for" \
  grep -q "looked for xdg-desktop-portal's FileChooser (.*), zenity, kdialog" "$work/none.err"
sed 's/^/   stderr: /' "$work/none.err"
saved=$artifacts
artifacts=$saved/no-chooser
mkdir -p "$artifacts"
check "no chooser: language screen" shows 0-language
click 350 140
check "no chooser: the update-file error screen" shows 6-update-file-error
artifacts=$saved

# --- a start for another folder while the error screen shows -------------------
timeout 10 TAV-MOLUpdate -- "$downloads/TAV-MOL_UP.upd" >"$work/second.out" 2>&1
rc=$?
check "a start for the files' folder while the error shows: exits 0 ($rc)" test "$rc" -eq 0
# The process starts again under the new start's name (an X server may give
# the new window the old one's id, so the id says nothing).
restarted=1
for _ in $(seq 1 100); do
  runs_in "$first" "$downloads" 2>/dev/null && { restarted=0; break; }
  sleep 0.1
done
check "the error window gives way: its process starts again on the new folder" test "$restarted" -eq 0
check "the window of the new start appears" find_updater
check "it is the same process, started again" test "$pid" = "$first"
check "after the error: the ready screen" reaches_ready error-gives-way
check "exactly one updater window" test "$(timeout 5 xdotool search --onlyvisible --name '^Updater Program$' | wc -l)" -eq 1

# --- a start for another folder while the window can update --------------------
ready_win=$win
xmessage -name other "another window" 2>/dev/null &
pids+=($!)
other=
for _ in $(seq 1 100); do
  other=$(timeout 5 xdotool search --onlyvisible --classname '^other$' 2>/dev/null | tail -n1)
  [ -n "$other" ] && break
  sleep 0.1
done
timeout 5 xdotool windowactivate --sync "$other" 2>/dev/null
timeout 10 TAV-MOLUpdate -- "$home" >"$work/third.out" 2>&1
rc=$?
check "a start for another folder while ready: exits 0 ($rc)" test "$rc" -eq 0
sleep 1
check "the ready window stays" bash -c "timeout 5 xwininfo -id '$ready_win' >/dev/null"
check "in the same process" kill -0 "$first"
check "still on the first folder" runs_in "$first" "$downloads"
saved=$artifacts
artifacts=$saved/ready-stays
mkdir -p "$artifacts"
check "it still shows the ready screen" shows 2-ready
artifacts=$saved
active=$(timeout 5 xdotool getactivewindow 2>/dev/null)
check "and came to the front ($active)" test "$active" = "$ready_win"
check "Close ends the program" closes

# --- a start for another folder in the middle of an update ---------------------
if ! sh "$netns" check; then
  echo "skip - the start during an update needs network namespaces"
  checks_done
  exit
fi
name=tavfolder$$
sh "$netns" up "$name" >/dev/null || { echo "FAILED - cannot make the namespaces"; exit 1; }
updating="$home/update é"
mkdir -p "$updating" "$work/bus-update" "$work/out"
"$build/bin/tavmol-upd" make "$updating" --image-size 300000 >/dev/null
export TAV_HID_BUS=$work/bus-update
# The end of its standard input ends the emulator: a FIFO held open.
mkfifo "$work/emu-commands"
exec 7<>"$work/emu-commands"
ip netns exec "$name-dev" "$build/bin/tavmol-emu" --bus "$TAV_HID_BUS" --revision 0103 \
  --out "$work/out" --net --delay-reply data:10=4000 <&7 >"$work/emu-update.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^ready' "$work/emu-update.out" && break; sleep 0.05; done
ip netns exec "$name-pc" TAV-MOLUpdate -- "$updating/TAVMOL.UPD" >"$work/updating.out" 2>&1 &
pids+=($!)
check "update: the window appears" find_updater
updater=$pid
click 350 140 # OK
sleep 1
click 350 140 # Start
held=
for _ in $(seq 1 300); do
  grep -q '^delaying' "$work/emu-update.out" && { held=1; break; }
  sleep 0.05
done
check "update: the emulator holds its answer to a data report back" test -n "$held"
for folder in "$home" "$downloads"; do
  timeout 10 ip netns exec "$name-pc" TAV-MOLUpdate -- "$folder" >"$work/during.out" 2>&1
  rc=$?
  check "a start for ${folder##*/} during the update: exits 0 ($rc)" test "$rc" -eq 0
done
check "during the update: the program stays on its folder" runs_in "$updater" "$updating"
saved=$artifacts
artifacts=$saved/update-undisturbed
mkdir -p "$artifacts"
end=$((SECONDS + 30))
until grep -q 'verdict=ok' "$work/out/dev1/session-1/summary.txt" 2>/dev/null || [ $SECONDS -ge $end ]; do
  sleep 0.2
done
check "the update completes" shows 4-complete
artifacts=$saved
check "the controller got the whole package, checked" \
  grep -q '^verdict=ok' "$work/out/dev1/session-1/summary.txt"
check "the attempt's line says complete" grep -q 'result=complete' "$XDG_STATE_HOME/tav-mol-update/attempts.log"
exec 7>&-

checks_done
