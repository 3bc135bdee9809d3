#!/usr/bin/env bash
# Runs bench-hidupdate against a private Xvfb server (tests/support/with-x.sh),
# with the controller emulator from the same bin directory. Builds nothing.
# Prints figures.
#
# The emulator's network side takes the controller's fixed ports (10000-10002)
# and the PC's report port 10012, which another program on this machine may
# hold on the shared loopback: the bench runs on a loopback of its own, in a
# network namespace that the kernel removes when it ends (as root, or in a
# user namespace of the caller's own). Where none can be made it says so and
# runs on the shared loopback.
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

# The display server starts outside the namespace and is reached through its
# socket file: one started inside would find display :0's abstract socket free
# there and take the number from a server in use outside.
x=("$root/tests/support/with-x.sh" --)
bench=("$bin/bench-hidupdate" --emulator "$bin/tavmol-emu" "$@")
if command -v ip >/dev/null 2>&1; then
    for how in "unshare --net" "unshare --user --map-root-user --net"; do
        if $how true 2>/dev/null; then
            echo "network: a loopback of its own"
            exec "${x[@]}" $how sh -c 'ip link set lo up && exec "$@"' run.sh "${bench[@]}"
        fi
    done
fi
echo "network: the shared loopback (no network namespace could be made here; ports 10000-10002 and 10012 must be free)"
exec "${x[@]}" "${bench[@]}"
