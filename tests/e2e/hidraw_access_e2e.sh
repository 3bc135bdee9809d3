#!/usr/bin/env bash
# hidraw_access_e2e.sh BIN_DIR REFERENCE_DIR ARTIFACT_DIR NODE PTY
# Started by HidrawAccessTest.cpp inside its umockdev test bed, as root, under
# with-x.sh --wm: the controller's node NODE (/dev/hidrawN as the program
# sees it) is the pty PTY. The real TAV-MOLUpdate and tavmol-upd run as
# nobody, who may not open the node (the pty is root's, as a hidraw node
# without udev's uaccess ACL is): the window goes from the language screen to
# the not-recognized screen and never offers Start, stderr and the attempt
# log name the node and what to do, and tavmol-upd flash sends nothing and
# says the same. Granted with setfacl, as uaccess grants it, the ready screen
# comes as before. Screens must match the in-process screen tests'
# references pixel for pixel (REFERENCE_DIR); captures go to ARTIFACT_DIR.
# The program keeps one instance per user and network namespace: nobody's
# windows of the other hidraw tests must not take this one's starts.
. "$(dirname "$0")/../support/own-netns.sh" "$@"
set -u
bin=$1 reference=$2 base=$3 node=$4 pty=$5

skip() { echo "SKIP: $*"; exit 77; }
uid=$(id -u nobody 2>/dev/null) || skip "no user nobody to run the program as"
gid=$(id -g nobody)
command -v setpriv >/dev/null || skip "setpriv (util-linux) is missing"
command -v setfacl >/dev/null || skip "setfacl (acl) is missing: scripts/setup.sh installs it"
for f in 0-language 1-not-recognized 2-ready; do
  [ -f "$reference/$f.png" ] || { echo "FAILED - reference screen $reference/$f.png missing (the screen tests write it)"; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
app=$work/app home=$work/home
mkdir "$app" "$home" "$work/run"
cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$app/"
"$bin/tavmol-upd" make "$app" >/dev/null
chmod -R a+rX "$app"
chown "$uid:$gid" "$home" "$work/run"
chmod 0700 "$work/run"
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

# The other user's session: no emulated bus, the C locale (English screens).
# A command, not a function, so that `"${as_user[@]}" PROGRAM &` leaves the
# program's own PID in $! (setpriv and env exec into it).
as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --
  env -u TAV_HID_BUS -u LC_ALL -u LC_MESSAGES LANG=C HOME="$home"
  XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$home/state")
can_open() { "${as_user[@]}" sh -c "exec 9<>$node" 2>/dev/null; }
# The line the user reads on stderr: the node, this user, the command.
says_no_access() {
  grep -F "may not open the TAV-MOL controller at $node for reading and writing" "$1" |
    grep -qF "setfacl -m u:nobody:rw $node"
}

. "$(dirname "$0")/../support/window-steps.sh"

# --- without access -----------------------------------------------------------
artifacts=$base/denied
mkdir -p "$artifacts"
check "the fixture: nobody cannot open $node" eval '! can_open'

"${as_user[@]}" "$app/TAV-MOLUpdate" 2>"$work/denied.err" &
app_pid=$!
pids+=($app_pid)
win=$(window_of "$app_pid")
check "window appears" test -n "$win"
check "language screen" shows 0-language
check "stderr names the node, the user and the command before OK" says_no_access "$work/denied.err"
click 350 140 # OK
check "OK: the not-recognized screen, no Start" shows 1-not-recognized
sleep 1
check "and still no Start a second later" shows 1-not-recognized
check "the advice is told once" test "$(grep -c 'may not open the TAV-MOL controller' "$work/denied.err")" -eq 1
check "the attempt log keeps it" grep -q "^time=[0-9T:Z-]* result=no-access node=$node\$" "$log"
sleep 0.6
check "Close is clicked" click 350 140
exit_code=
check "Close ends the program" wait_exit "$app_pid" 10
sed 's/^/   stderr: /' "$work/denied.err"

status=0
"${as_user[@]}" "$bin/tavmol-upd" flash "$app" >"$work/flash.out" 2>"$work/flash.err" || status=$?
check "tavmol-upd flash refuses with exit code 5 (got $status)" test "$status" -eq 5
check "and says the same" says_no_access "$work/flash.err"
check "and that nothing was sent" grep -qF "tavmol-upd: nothing was sent." "$work/flash.err"
check "and shows no versions of a ready screen" test ! -s "$work/flash.out"

status=0
"${as_user[@]}" "$bin/tavmol-upd" check-controller >"$work/check.out" 2>&1 || status=$?
sed 's/^/   check-controller: /' "$work/check.out"
check "tavmol-upd check-controller finds what blocks an update (exit 1, got $status)" test "$status" -eq 1
check "its hid-node line gives the same advice" says_no_access <(grep hid-node "$work/check.out")

# --- writing but not reading (a udev rule's MODE="0622", an ACL entry of -w-):
# the device library could send reports but never hear a reply, so an
# attempt would end in error 5 after its wait.
artifacts=$base/write-only
mkdir -p "$artifacts"
check "the fixture: the node writable only" chmod 0622 "$pty"
"${as_user[@]}" "$app/TAV-MOLUpdate" 2>"$work/write-only.err" &
app_pid=$!
pids+=($app_pid)
win=$(window_of "$app_pid")
check "window appears" test -n "$win"
check "language screen" shows 0-language
click 350 140 # OK
check "OK: the not-recognized screen, no Start" shows 1-not-recognized
check "stderr says so" says_no_access "$work/write-only.err"
sleep 0.6
check "Close is clicked" click 350 140
exit_code=
check "Close ends the program" wait_exit "$app_pid" 10
chmod 0620 "$pty"

# --- with access, as uaccess gives it -------------------------------------------
artifacts=$base/granted
mkdir -p "$artifacts"
# devpts keeps no ACLs: where setfacl cannot grant the pty, the node goes to
# the user instead, which is the same grant for the kernel's open.
grant() { setfacl -m "u:$uid:rw" "$pty" 2>/dev/null || chown "$uid" "$pty"; }
check "setfacl (or chown on devpts) grants nobody the node" grant
check "the fixture: nobody can open $node now" can_open

"${as_user[@]}" "$app/TAV-MOLUpdate" 2>"$work/granted.err" &
app_pid=$!
pids+=($app_pid)
win=$(window_of "$app_pid")
check "window appears" test -n "$win"
check "language screen" shows 0-language
click 350 140 # OK
check "OK: the ready screen with the controller at 1.03" shows 2-ready
check "no access line on stderr" eval '! grep -q "may not open" "$work/granted.err"'
sleep 0.6
check "Close is clicked" click 240 140
exit_code=
check "Close ends the program" wait_exit "$app_pid" 10

checks_done
