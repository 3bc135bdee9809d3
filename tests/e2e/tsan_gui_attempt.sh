#!/usr/bin/env bash
# tsan_gui_attempt.sh BIN_DIR
# One whole update of the window, built with ThreadSanitizer (the program,
# its two libraries and JUCE: scripts/build.sh tsan-gui), as scripts/run.sh
# runs it against the controller emulator without a display: every screen,
# the record phase across the reader, the message thread and the worker, the
# display unit's transfer. ThreadSanitizer writes any report to a file of its
# own (log_path) and ends the program with exit code 66 at the first one; the
# update must end complete with no report.
set -u
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/../support/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$work/tsan" \
  TAV_RUN_BIN=$bin timeout 600 "$root/scripts/run.sh" >"$work/run.out" 2>&1
rc=$?
check "run.sh ends with 0 ($rc)" test "$rc" -eq 0
check "the update ends complete ($(tail -n 1 "$work/run.out"))" grep -q '^summary: complete: 11 of 11 records' "$work/run.out"
reports=$(cat "$work"/tsan.* 2>/dev/null)
check "ThreadSanitizer reports nothing" test -z "$reports"
[ -n "$reports" ] && head -n 60 <<<"$reports" | sed 's/^/  /'
[ "$rc" -ne 0 ] && tail -n 20 "$work/run.out" | sed 's/^/  run: /'
checks_done
