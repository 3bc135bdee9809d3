#!/usr/bin/env bash
# Sets up a fresh machine, builds the updater and shows it at work.
#
# With a TAV-MOL attached, it says which hidraw node the controller has and
# whether this user can open it, checks the controller and its network
# interface (tavmol-upd check-controller), and starts the program as it is,
# with the update files that lie beside it.
#
# Without one, the controller emulator plays one (firmware 1.03) on an
# emulated HID bus, and one whole update runs from the language screen to
# the complete screen, with sample update files beside a copy of the
# program. The display unit's network side runs in network namespaces that
# this script makes without root (scripts/devnet.sh): the program finds its
# own address on the device network there, and nothing it sends to the
# device's address ever leaves them. Where no namespace with that network
# can be made, it says so and updates the controller alone.
#   - with a usable display, the window opens there and you press the
#     buttons; each step prints a line as it happens
#   - with none, it presses them itself under a private Xvfb and writes a
#     screenshot of every screen to artifacts/run/ (language, ready,
#     updating, complete)
# Either way it ends with a summary line: records sent, bytes, image bytes,
# time.
#
# TAV_RUN_BIN=DIR skips the setup and the build and takes the programs from
# DIR (the test of this script uses it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${TAV_RUN_BIN:-}" ]; then
  bin=$TAV_RUN_BIN
  build=$(dirname "$bin")
else
  scripts/setup.sh
  scripts/build.sh normal
  bin=build/bin build=build
fi

# The facts of the build that runs (its IDs may be overridden), for devnet.sh
# too; the source tree's where that build has none.
if [ -f "$build/generated/product/facts.env" ]; then
  TAV_FACTS=$(cd "$build/generated/product" && pwd)/facts.env
  export TAV_FACTS
fi
tav_root=$PWD
. scripts/facts.sh
vid=$TAV_USB_VID_HEX pid=$TAV_USB_TARGET_PID_HEX
attached=0
nodes=()
for d in /sys/bus/usb/devices/*; do
  [ -f "$d/idVendor" ] || continue
  if [ "$(cat "$d/idVendor")" = "$vid" ] && [ "$(cat "$d/idProduct")" = "$pid" ]; then
    attached=1
    echo "TAV-MOL controller attached at USB ${d##*/}"
    # USB device -> interface -> hid device -> hidraw node
    for h in "$d"/*:*/*/hidraw/hidraw*; do
      [ -e "$h" ] && nodes+=("/dev/${h##*/}")
    done
  fi
done

if [ "$attached" = 1 ]; then
  [ ${#nodes[@]} -gt 0 ] || echo "  no hidraw node for it yet (udev has not made it, or no HID driver is bound)"
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  for node in "${nodes[@]}"; do
    # Opening a hidraw node sends nothing to the controller.
    if err=$( (exec 9<>"$node") 2>&1); then
      echo "  $node: this user can open it"
    else
      echo "  $node: cannot open it: ${err##*: }"
      # The program's and tavmol-upd's own words for it
      # (platform/linux/HidTransport.cpp, deniedNodeAdvice).
      user=$(id -un 2>/dev/null || id -u)
      rule_dir=${prefix:-/usr/local}/lib/udev/rules.d
      grant="sudo setfacl -m u:$user:rw $node"
      line="This user ($user) may not open the TAV-MOL controller at $node for reading and writing (${err##*: }), so it cannot be updated from here."
      installed=0
      for d in /etc/udev/rules.d /run/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d "$rule_dir"; do
        [ -e "$d/70-tav-mol.rules" ] && installed=1
      done
      if [ "$installed" = 1 ]; then
        line+=" Log in at this computer's own screen and keyboard and start the updater there, or have an administrator run '$grant' (it lasts until the controller is unplugged) or add a udev rule for this user."
      else
        line+=" Its udev rule 70-tav-mol.rules is not installed: have an administrator install the updater's package (or the rule, into $rule_dir) and plug the controller in again, or run '$grant' (it lasts until the controller is unplugged)."
      fi
      echo "run.sh: $line" >&2
      echo "  (the rule this build made: $build/generated/packaging/70-tav-mol.rules)" >&2
    fi
  done
  # Everything an update needs of the controller and of this computer, one
  # line each with the way out (tavmol-upd(1), check-controller); what it
  # finds is told, the window opens either way.
  echo "checking the controller:"
  "$bin/tavmol-upd" check-controller | sed 's/^/  /' || true
  # A real controller gets only files that someone put there: the sample
  # pair is not firmware for it.
  echo "update files beside $bin/TAV-MOLUpdate: $("$bin/tavmol-upd" check "$bin" | head -n1)"
  exec "$bin/TAV-MOLUpdate"
fi

echo "no TAV-MOL attached: the emulator plays one (firmware 1.03)"
if reason=$(scripts/devnet.sh check); then
  network=device
  inside=(scripts/devnet.sh run)
  echo "device network: in network namespaces of our own (PC and device, joined by a veth pair)"
elif scripts/devnet.sh alone true 2>/dev/null; then
  network=hid-only
  inside=(scripts/devnet.sh alone)
  echo "no device network ($reason): updating the controller only, in a network namespace without it"
else
  network=no-start
  inside=()
  echo "no network namespace can be made here ($reason):"
  echo "  outside one, the program would look for the display unit on this machine's network"
fi

artifacts=artifacts/run
headless() {
  mkdir -p "$artifacts"
  rm -f "$artifacts"/{language,ready,updating,complete,failed}.png
  echo "no display: pressing the buttons under a private Xvfb, screenshots in $artifacts/"
  tests/support/with-x.sh --wm -- "${inside[@]}" scripts/emulated-update.sh drive "$bin" "$artifacts" "$network"
}

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  headless
  exit
fi
if [ "$network" = no-start ]; then
  echo "  not starting the updater on your display; run as root, or allow user namespaces" >&2
  echo "  (sysctl kernel.unprivileged_userns_clone=1), then try again" >&2
  exit 1
fi
# The display is reached through its socket file; one that listens only on
# an abstract socket is out of the namespace's reach.
if ! "${inside[@]}" xdpyinfo >/dev/null 2>&1; then
  echo "your display $DISPLAY cannot be reached from inside the network namespace"
  headless
  exit
fi
"${inside[@]}" scripts/emulated-update.sh follow "$bin" "$artifacts" "$network"
