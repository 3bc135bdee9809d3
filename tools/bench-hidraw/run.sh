#!/bin/sh
# Runs bench-hidraw under the umockdev preload. Builds nothing. Prints figures.
#
#   tools/bench-hidraw/run.sh BIN_DIR [--rounds N] [--record-size BYTES] [--others N]
#
# BIN_DIR holds bench-hidraw and the device library, e.g. build/bin after
# building the bench-hidraw target.
set -u
[ $# -ge 1 ] || { echo "usage: $0 BIN_DIR [bench-hidraw options]" >&2; exit 2; }
bin=$(cd "$1" 2>/dev/null && pwd) || { echo "bench-hidraw: no directory $1" >&2; exit 1; }
shift
[ -x "$bin/bench-hidraw" ] || { echo "bench-hidraw: no bench-hidraw in $bin (build the bench-hidraw target)" >&2; exit 1; }
command -v umockdev-wrapper >/dev/null 2>&1 || { echo "bench-hidraw: skipped: no umockdev-wrapper (scripts/setup.sh installs umockdev)" >&2; exit 77; }
exec umockdev-wrapper "$bin/bench-hidraw" "$@"
