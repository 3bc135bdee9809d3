#!/bin/sh
# Runs a command on a loopback of its own: in a fresh, unnamed network
# namespace with only lo, which the kernel removes when the command ends.
# The controller's ports 10000-10002 are fixed, and any other program on
# this machine (another build's tests, a demo) may hold them on the shared
# loopback; in here nobody else does. Where no namespace can be made (not
# root, no unshare), the command runs on the shared loopback, and ctest's
# RESOURCE_LOCK tav_ports keeps this build's own tests apart.
#
#   own-loopback.sh COMMAND [ARGS...]
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
fi
exec "$@"
