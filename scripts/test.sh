#!/usr/bin/env bash
# Sets up a fresh machine, builds the five configurations and runs the whole
# test suite: everything in the normal build; the sanitizer build (code
# without a display, fuzz replays); the ThreadSanitizer build (code without a
# display, the update's worker threads among it); one whole update of the
# window built with ThreadSanitizer; the Windows build under Wine. Each
# phase's output lands in artifacts/suite/PHASE.log and is printed whole
# when all have ended, the normal build's ctest summary last, then the wall
# time of every build and phase. Screenshots and other artifacts land in
# artifacts/.
#
# Most tests wait (for a display, a controller, a time limit) far more than
# they compute, and compiling is the opposite; so the phases do not wait for
# each other's builds. The normal build comes first, at full speed; its
# tests start as soon as it is done, while the other builds go on behind
# them at the lowest CPU priority (nice 19: a test that needs the CPU gets
# it at once) and each starts its own phase when it is done. The phases of
# the Linux builds take turns (a lock), as they always did, since tests of
# different builds may share what a RESOURCE_LOCK keeps apart only within
# one ctest run; the Windows phase runs beside them: its programs run under
# the build's own Wine server and displays of their own.
#   TAV_SUITE_JOBS=N  tests at a time in each Linux phase (default: two per
#                     core, at least 4, at most 8)
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${TAV_SUITE_JOBS:-$(($(nproc) * 2))}
[ -n "${TAV_SUITE_JOBS:-}" ] || { [ "$jobs" -ge 4 ] || jobs=4; [ "$jobs" -le 8 ] || jobs=8; }
logs=$PWD/artifacts/suite
rm -rf "$logs"
mkdir -p "$logs"
: >"$logs/linux.lock"
suite_start=$SECONDS

# timed NAME COMMAND...: runs COMMAND, keeps its wall time in NAME.time and
# its exit status in NAME.rc.
timed() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  echo $((SECONDS - start)) >"$logs/$name.time"
  echo "$rc" >"$logs/$name.rc"
  return "$rc"
}

# phase NAME LOCK COMMAND...: in the background, COMMAND's output in
# NAME.log; with LOCK "linux" it waits for the other Linux phases first.
pids=()
phase() {
  local name=$1 lock=$2
  shift 2
  (
    if [ "$lock" = linux ]; then
      exec 9<"$logs/linux.lock"
      flock 9
    fi
    echo "-- $name: starts ($((SECONDS - suite_start)) s)"
    timed "$name" "$@" >"$logs/$name.log" 2>&1
    echo "-- $name: ends ($((SECONDS - suite_start)) s)"
  ) &
  pids+=($!)
}

windows_phase() {
  scripts/wine-run.sh --start build-win
  # Two at a time only: with more, tests under the one Wine server of the
  # build get in each other's way (a controller that does not open, a read
  # that fails at once), at any core count.
  ctest --test-dir build-win --output-on-failure -j 2
  local rc=$?
  scripts/wine-run.sh --stop build-win
  return $rc
}

# The builds after the first, below the tests' priority.
build_behind() { TAV_BUILD_NICE=19 timed "build-$1" scripts/build.sh "$1"; }

rc=0
timed build-normal scripts/build.sh normal || exit 1
phase full linux ctest --test-dir build --output-on-failure -j "$jobs"
# The Windows build and its phase, the longest after the normal one, next.
if build_behind windows; then
  phase windows none windows_phase
else
  rc=1
fi
if build_behind sanitize; then
  phase sanitize linux ctest --test-dir build-asan --output-on-failure -j "$jobs"
else
  rc=1
fi
if build_behind tsan; then
  phase tsan linux ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads
else
  rc=1
fi
if build_behind tsan-gui; then
  phase tsan-gui linux tests/e2e/tsan_gui_attempt.sh build-tsan-gui/bin
else
  rc=1
fi
for pid in "${pids[@]}"; do wait "$pid"; done

show() { # show NAME TITLE
  echo "== $2 =="
  if [ -f "$logs/$1.log" ]; then
    cat "$logs/$1.log"
    [ "$(cat "$logs/$1.rc" 2>/dev/null)" = 0 ] || rc=1
  else
    echo "not run: its build failed"
  fi
}
show sanitize "sanitizer build (ASan + UBSan, fuzz replays)"
show tsan "ThreadSanitizer build (the update procedure, its transfer and listener threads)"
show tsan-gui "ThreadSanitizer window (one whole update)"
show windows "Windows build under Wine"
echo "== wall times (s; builds after the first at nice 19, beside the tests) =="
for name in build-normal build-windows build-sanitize build-tsan build-tsan-gui full windows sanitize \
  tsan tsan-gui; do
  printf '  %-15s %5s\n' "$name" "$(cat "$logs/$name.time" 2>/dev/null || echo -)"
done
printf '  %-15s %5s\n' total $((SECONDS - suite_start))
show full "full suite"
exit $rc
