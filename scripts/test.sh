#!/usr/bin/env bash
# Sets up a fresh machine, builds the five configurations and runs the whole
# test suite: first the sanitizer build (code without a display, fuzz
# replays), then the ThreadSanitizer build (code without a display, the
# update's worker threads among it), then one whole update of the window
# built with ThreadSanitizer, then the Windows build under Wine, then
# everything in the normal build, whose ctest summary ends the output. Screenshots and other artifacts land in artifacts/.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
rc=0
# Most tests wait (for a display, a controller, a time limit) far more than
# they compute: two at a time per core, at least 4, at most 8.
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -ge 4 ] || jobs=4
[ "$jobs" -le 8 ] || jobs=8
scripts/build.sh sanitize || exit 1
scripts/build.sh tsan || exit 1
scripts/build.sh tsan-gui || exit 1
scripts/build.sh normal || exit 1
scripts/build.sh windows || exit 1
echo "== sanitizer build (ASan + UBSan, fuzz replays) =="
ctest --test-dir build-asan --output-on-failure -j "$jobs" || rc=1
echo "== ThreadSanitizer build (the update procedure, its transfer and listener threads) =="
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads || rc=1
echo "== ThreadSanitizer window (one whole update) =="
tests/e2e/tsan_gui_attempt.sh build-tsan-gui/bin || rc=1
echo "== Windows build under Wine =="
scripts/wine-run.sh --start build-win
# Two at a time only: with more, tests under the one Wine server of the
# build get in each other's way (a controller that does not open, a read
# that fails at once), at any core count.
ctest --test-dir build-win --output-on-failure -j 2 || rc=1
scripts/wine-run.sh --stop build-win
echo "== full suite =="
ctest --test-dir build --output-on-failure -j "$jobs" || rc=1
exit $rc
