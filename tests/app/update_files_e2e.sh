#!/usr/bin/env bash
# update_files_e2e.sh PROGRAM FILE_TOOL REFERENCE_DIR ARTIFACT_DIR
# (the device library and the messaging library are taken from beside PROGRAM)
# The real program (run through with-x.sh --wm) started beside update files
# that are not regular files, or not the user's: each start must open its
# window and show the update-file error screen after the language screen,
# pixel for pixel as the in-process screen tests render it (REFERENCE_DIR),
# never wait on what lies there. A start from a valid pair after a FIFO case
# hands over to the error window, which gives way to it, and such a start
# alone then works too. The other user of
# the ownership cases is an unused uid, taken with setpriv (root only; those
# cases skip without it).
set -u
. "$(dirname "$0")/../support/own-netns.sh" "$@"
program=$1 tool=$2 reference=$3 artifacts=$4
mkdir -p "$artifacts"

work=$(mktemp -d)
# The other user must reach the folders below it.
chmod 0755 "$work"
export XDG_RUNTIME_DIR=$work/run TAV_LOCK_DIR=$work XDG_STATE_HOME=$work/state TAV_HID_BUS=$work/bus
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$TAV_HID_BUS"
unset LC_ALL LC_MESSAGES
export LANG=C

pids=()
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../support/window-steps.sh"

for f in 0-language 1-not-recognized 6-update-file-error; do
  if [ ! -f "$reference/$f.png" ]; then
    echo "FAILED - reference screen $reference/$f.png missing (the screen tests write it)"
    exit 1
  fi
done

other=""
if [ "$(id -u)" = 0 ] && setpriv --reuid=0 --regid=0 --clear-groups true 2>/dev/null; then
  for uid in $(seq 64123 64200); do
    getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || { other=$uid; break; }
  done
fi
as_other() { setpriv --reuid="$other" --regid="$other" --clear-groups "$@"; }

# A folder as users get the program: it and its libraries, a valid pair.
new_folder() {
  local dir=$work/$1
  mkdir -p "$dir"
  chmod 0755 "$dir"
  cp "$program" "$(dirname "$program")/libhidport.so" "$(dirname "$program")/libtavmsg.so" "$dir/"
  "$tool" make "$dir" >/dev/null
  echo "$dir"
}

updater_windows() { xdotool search --onlyvisible --name '^Updater Program$' 2>/dev/null | wc -l; }

# What lies under the update file's name in each case. $1 the folder, $2 the
# file's name; each prints nothing and leaves the entry in place.
plant_directory() { rm -f "$1/$2"; mkdir "$1/$2"; }
plant_fifo() { rm -f "$1/$2"; mkfifo "$1/$2"; }
plant_socket() {
  rm -f "$1/$2"
  socat "UNIX-LISTEN:$1/$2,fork" /dev/null 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do [ -S "$1/$2" ] && return 0; sleep 0.05; done
}
plant_device() {
  rm -f "$1/$2"
  # The null device's numbers (Documentation/admin-guide/devices.txt); a
  # link to it where no device node may be made.
  mknod "$1/$2" c 1 3 2>/dev/null || ln -s /dev/null "$1/$2"
}
plant_link_to_device() { rm -f "$1/$2"; ln -s /dev/null "$1/$2"; }
plant_link_to_directory() { rm -f "$1/$2"; mkdir "$1/elsewhere"; ln -s elsewhere "$1/$2"; }
plant_link_to_fifo() { rm -f "$1/$2"; mkfifo "$1/pipe"; ln -s pipe "$1/$2"; }
plant_dangling_link() { rm -f "$1/$2"; ln -s nothing-here "$1/$2"; }
plant_looping_link() { rm -f "$1/$2"; ln -s "$2" "$1/$2"; }
plant_others_may_write() { chmod 0666 "$1/$2"; }
plant_group_may_write_folder() { chmod 0775 "$1"; }
# The other user's own folder: they made the pair that lies in it.
plant_other_users_folder() {
  chown "$other:$other" "$1"
  rm -f "$1/TAV-MOL_UP.upd" "$1/TAVMOL.UPD"
  as_other "$tool" make "$1" >/dev/null
}
# A shared folder such as /tmp: sticky and open to all, the pair put there by
# the other user.
plant_shared_sticky_folder() {
  chmod 1777 "$1"
  rm -f "$1/TAV-MOL_UP.upd" "$1/TAVMOL.UPD"
  as_other "$tool" make "$1" >/dev/null
}

# Where the user may put the files, for the cases that must pass.
plant_own_files_in_shared_sticky_folder() { chmod 1777 "$1"; }
plant_link_to_a_regular_file() { mv "$1/$2" "$1/real"; ln -s real "$1/$2"; }

# name|file|plant|needs the other user|expect (empty: the error screen)
cases=(
  "fifo|TAVMOL.UPD|plant_fifo|"
  "fifo package|TAV-MOL_UP.upd|plant_fifo|"
  "directory|TAV-MOL_UP.upd|plant_directory|"
  "socket|TAVMOL.UPD|plant_socket|"
  "device node|TAV-MOL_UP.upd|plant_device|"
  "link to a device|TAVMOL.UPD|plant_link_to_device|"
  "link to a directory|TAV-MOL_UP.upd|plant_link_to_directory|"
  "link to a fifo|TAVMOL.UPD|plant_link_to_fifo|"
  "dangling link|TAV-MOL_UP.upd|plant_dangling_link|"
  "looping link|TAVMOL.UPD|plant_looping_link|"
  "file others may write|TAVMOL.UPD|plant_others_may_write|"
  "folder its group may write|TAV-MOL_UP.upd|plant_group_may_write_folder|"
  "another user's folder and files|TAV-MOL_UP.upd|plant_other_users_folder|other"
  "another user's files in a shared sticky folder|TAVMOL.UPD|plant_shared_sticky_folder|other"
  "the user's own files in a shared sticky folder|TAVMOL.UPD|plant_own_files_in_shared_sticky_folder||pass"
  "a link to a regular file|TAV-MOL_UP.upd|plant_link_to_a_regular_file||pass"
)

n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name file plant needs expect <<<"$c"
  n=$((n + 1))
  if [ -n "$needs" ] && [ -z "$other" ]; then
    echo "skip - $name: needs root and setpriv for a second user"
    continue
  fi
  dir=$(new_folder "case-$n")
  "$plant" "$dir" "$file"
  if [ -n "$needs" ]; then
    check "$name: the other user made $file" test "$(stat -c %u "$dir/$file" 2>/dev/null)" = "$other"
  fi
  "$dir/TAV-MOLUpdate" >"$work/case-$n.out" 2>&1 &
  pid=$!
  pids+=($pid)
  win=$(window_of "$pid")
  check "$name ($file): the window opens" test -n "$win"
  [ -n "$win" ] || { kill -9 "$pid"; wait "$pid" 2>/dev/null; continue; }
  artifacts_case=$artifacts/${name// /-}
  mkdir -p "$artifacts_case"
  saved=$artifacts
  artifacts=$artifacts_case
  check "$name: language screen" shows 0-language
  click 350 140 # OK
  if [ "$expect" = pass ]; then
    check "$name: the files pass (no controller: not recognized)" shows 1-not-recognized
  else
    check "$name: the update-file error screen" shows 6-update-file-error
  fi
  artifacts=$saved

  if [ "$name" = fifo ]; then
    # The window shows the final update-file error and holds the
    # single-instance name: a start beside a valid pair hands over and ends,
    # and the window gives way to it: its process starts again as that start.
    valid=$(new_folder valid)
    timeout 10 "$valid/TAV-MOLUpdate" >"$work/second.out" 2>&1
    rc=$?
    check "after a fifo: a second start hands over and exits 0 ($rc)" test "$rc" -eq 0
    check "after a fifo: the first program still runs" kill -0 "$pid"
    started_again() { [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -n1)" = "$valid/TAV-MOLUpdate" ]; }
    again=1
    for _ in $(seq 1 100); do started_again && { again=0; break; }; sleep 0.1; done
    check "after a fifo: the error window gives way to the valid pair's start" test "$again" -eq 0
    win=$(window_of "$pid")
    mkdir -p "$artifacts/gives-way"
    saved=$artifacts
    artifacts=$artifacts/gives-way
    check "after a fifo, given way: language screen" shows 0-language
    click 350 140 # OK
    check "after a fifo, given way: the files pass (no controller: not recognized)" shows 1-not-recognized
    artifacts=$saved
    check "after a fifo: one updater window" test "$(updater_windows)" -eq 1
  fi
  kill -9 "$pid"
  wait "$pid" 2>/dev/null

  if [ "$name" = fifo ]; then
    "$valid/TAV-MOLUpdate" >"$work/valid.out" 2>&1 &
    pid=$!
    pids+=($pid)
    win=$(window_of "$pid")
    check "after a fifo: a start beside a valid pair opens its window" test -n "$win"
    mkdir -p "$artifacts/after-fifo"
    saved=$artifacts
    artifacts=$artifacts/after-fifo
    check "after a fifo: language screen" shows 0-language
    click 350 140 # OK
    check "after a fifo: the files pass (no controller: not recognized)" shows 1-not-recognized
    artifacts=$saved
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
  fi
done

checks_done
