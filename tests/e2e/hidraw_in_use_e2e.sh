#!/usr/bin/env bash
# hidraw_in_use_e2e.sh BIN_DIR REFERENCE_DIR ARTIFACT_DIR NODE PTY
# Started by HidrawAccessTest.cpp inside its umockdev test bed, as root, under
# with-x.sh --wm: the controller's node NODE (/dev/hidrawN as the programs
# see it) is the pty PTY. Two real users on one computer: root's
# TAV-MOLUpdate holds the controller (its device library claims the node as
# soon as the window opens), and nobody, granted the node with setfacl as
# udev's uaccess would grant it, starts the same program and tavmol-upd. The
# second user's window shows the not-recognized screen and never Start, and
# says on stderr and in the attempt log that another updater has the
# controller; tavmol-upd flash sends nothing and exits 4. Once root's window
# is closed, the second user's window reaches the ready screen by itself.
# Screens must match the in-process screen tests' references pixel for pixel
# (REFERENCE_DIR); captures go to ARTIFACT_DIR.
# The program keeps one instance per user and network namespace: nobody's
# windows of the other hidraw tests must not take this one's starts.
. "$(dirname "$0")/../support/own-netns.sh" "$@"
set -u
bin=$1 reference=$2 base=$3 node=$4 pty=$5

skip() { echo "SKIP: $*"; exit 77; }
uid=$(id -u nobody 2>/dev/null) || skip "no user nobody to run the program as"
gid=$(id -g nobody)
[ "$uid" != "$(id -u)" ] || skip "the second user must not be this one"
command -v setpriv >/dev/null || skip "setpriv (util-linux) is missing"
for f in 0-language 1-not-recognized 2-ready; do
  [ -f "$reference/$f.png" ] || { echo "FAILED - reference screen $reference/$f.png missing (the screen tests write it)"; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
app=$work/app home=$work/home root_home=$work/root-home
mkdir "$app" "$home" "$root_home" "$work/run" "$work/root-run"
cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$app/"
"$bin/tavmol-upd" make "$app" >/dev/null
chmod -R a+rX "$app"
chown "$uid:$gid" "$home" "$work/run"
chmod 0700 "$work/run" "$work/root-run"
log=$home/state/tav-mol-update/attempts.log

pids=()
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  setfacl -x "u:$uid" "$pty" 2>/dev/null
  chown 0 "$pty" 2>/dev/null
  chmod 0620 "$pty" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Each user's own session: no emulated bus, the C locale (English screens),
# a private runtime directory (the device library's per-user lock) and a
# home of its own (the attempt log).
session=(env -u TAV_HID_BUS -u LC_ALL -u LC_MESSAGES LANG=C)
as_root=("${session[@]}" HOME="$root_home" XDG_RUNTIME_DIR="$work/root-run"
  XDG_STATE_HOME="$root_home/state")
# A command, not a function, so that `"${as_user[@]}" PROGRAM &` leaves the
# program's own PID in $! (setpriv and env exec into it).
as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "${session[@]}"
  HOME="$home" XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$home/state")
can_open() { "${as_user[@]}" sh -c "exec 9<>$node" 2>/dev/null; }
in_use_line='TAV-MOLUpdate: your TAV-MOL is in use by another updater (another user'"'"'s, or one of yours in another session)'

. "$(dirname "$0")/../support/window-steps.sh"

# devpts keeps no ACLs: where setfacl cannot grant the pty, the node goes to
# the user instead, which is the same grant for the kernel's open.
grant() { setfacl -m "u:$uid:rw" "$pty" 2>/dev/null || chown "$uid" "$pty"; }
check "setfacl (or chown on devpts) grants nobody the node" grant
check "the fixture: nobody can open $node" can_open

# --- the first user's updater holds the controller -------------------------------
artifacts=$base/holder
mkdir -p "$artifacts"
"${as_root[@]}" "$app/TAV-MOLUpdate" 2>"$work/holder.err" &
holder_pid=$!
pids+=($holder_pid)
win=$(window_of "$holder_pid")
holder_win=$win
check "the first user's window appears" test -n "$win"
check "its language screen" shows 0-language
click 350 140 # OK
check "the first user's window offers Start" shows 2-ready
check "it says nothing of another updater" eval '! grep -q "in use" "$work/holder.err"'

# --- the second user's window ------------------------------------------------------
artifacts=$base/second
mkdir -p "$artifacts"
"${as_user[@]}" "$app/TAV-MOLUpdate" 2>"$work/second.err" &
app_pid=$!
pids+=($app_pid)
win=$(window_of "$app_pid")
second_win=$win
check "the second user's window appears" test -n "$win"
check "its language screen" shows 0-language
check "stderr says the controller is in use by another updater, before OK" \
  grep -qF "$in_use_line" "$work/second.err"
check "and what to do" grep -qF "Let that update end, or close that updater" "$work/second.err"
click 350 140 # OK
check "OK: the not-recognized screen, no Start" shows 1-not-recognized
sleep 3 # longer than the window's re-check
check "and still no Start a re-check later" shows 1-not-recognized
check "the line is told once" test "$(grep -cF "$in_use_line" "$work/second.err")" -eq 1
check "the attempt log keeps it" grep -q '^time=[0-9T:Z-]* result=in-use$' "$log"
check "once" test "$(grep -c 'result=in-use' "$log" 2>/dev/null)" -eq 1

# --- the second user's tavmol-upd ---------------------------------------------------
status=0
"${as_user[@]}" "$bin/tavmol-upd" flash "$app" >"$work/flash.out" 2>"$work/flash.err" || status=$?
check "tavmol-upd flash refuses with exit code 4 (got $status)" test "$status" -eq 4
check "and says the controller is in use by another updater and nothing was sent" \
  grep -qF "tavmol-upd: your TAV-MOL is in use by another updater; nothing was sent." "$work/flash.err"
check "and shows no versions of a ready screen" test ! -s "$work/flash.out"
sed 's/^/   flash: /' "$work/flash.err"

# --- the first user lets go -----------------------------------------------------------
# Both windows stay on top at the same place: the first user's is raised to
# be clicked.
win=$holder_win
check "the first user's window is raised" timeout 5 xdotool windowactivate --sync "$win"
sleep 0.6
check "the first user's Close is clicked" click 240 140
exit_code=
check "Close ends the first user's program" wait_exit "$holder_pid" 10
win=$second_win
artifacts=$base/second
check "the second user's window comes to the ready screen by itself" shows 2-ready
sed 's/^/   second stderr: /' "$work/second.err"
sleep 0.6
check "its Close is clicked" click 240 140
exit_code=
check "Close ends the second user's program" wait_exit "$app_pid" 10

checks_done
