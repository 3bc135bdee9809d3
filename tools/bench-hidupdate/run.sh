#!/bin/sh
# Runs bench-hidupdate against a private Xvfb server (tests/support/with-x.sh),
# with the controller emulator from the same bin directory. Builds nothing.
# Prints figures.
#
#   tools/bench-hidupdate/run.sh BIN_DIR [--record-size BYTES] [--pump app|tests|both]
#
# BIN_DIR holds bench-hidupdate, tavmol-emu and the device library, e.g.
# build/bin after building the bench-hidupdate target.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BIN_DIR [bench-hidupdate options]" >&2; exit 2; }
bin=$(cd "$1" 2>/dev/null && pwd) || { echo "bench-hidupdate: no directory $1" >&2; exit 1; }
shift

for program in bench-hidupdate tavmol-emu; do
    [ -x "$bin/$program" ] || { echo "bench-hidupdate: no $program in $bin (build the bench-hidupdate target)" >&2; exit 1; }
done

exec "$root/tests/support/with-x.sh" -- "$bin/bench-hidupdate" --emulator "$bin/tavmol-emu" "$@"
