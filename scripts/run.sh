#!/usr/bin/env bash
# Sets up a fresh machine, builds the updater and starts it with a sample
# pair of update files beside it. When no TAV-MOL is attached, the controller
# emulator plays one (firmware 1.03) on an emulated HID bus. With a usable
# display the window opens there; with none the updater runs under a private
# Xvfb, screenshots of its first two screens are written to artifacts/run/
# and it stops again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh normal
bin=build/bin
"$bin/tavmol-upd" make "$bin" >/dev/null
echo "sample update files: $("$bin/tavmol-upd" check "$bin" | head -n1)"

vid=$(sed -n 's/.*TAV_USB_VID 0x\([0-9A-Fa-f]*\).*/\1/p' platform/UsbIds.h | head -n1)
pid=$(sed -n 's/.*TAV_USB_TARGET_PID 0x\([0-9A-Fa-f]*\).*/\1/p' platform/UsbIds.h | head -n1)
attached=0
unopenable=()
for d in /sys/bus/usb/devices/*; do
  [ -f "$d/idVendor" ] || continue
  if [ "$(cat "$d/idVendor")" = "${vid,,}" ] && [ "$(cat "$d/idProduct")" = "${pid,,}" ]; then
    attached=1
    # USB device -> interface -> hid device -> hidraw node
    for h in "$d"/*:*/*/hidraw/hidraw*; do
      [ -e "$h" ] || continue
      node=/dev/${h##*/}
      [ -e "$node" ] || continue # udev has not made it yet
      { [ -r "$node" ] && [ -w "$node" ]; } || unopenable+=("$node")
    done
  fi
done
# The same advice the device library gives when it meets such a node.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt)
for node in "${unopenable[@]}"; do
  cat >&2 <<EOF
cannot open $node (TAV-MOL controller): Permission denied
  This user may not use the controller: its udev rule is not installed, or
  this user is not the one of the active local session, whom the rule admits.
  To install the rule, as root:
    install -m 644 packaging/70-tav-mol.rules ${prefix:-/usr/local}/lib/udev/rules.d/
      (packaging/ of the source tree; 'cmake --install' puts it there too)
    udevadm control --reload
  then unplug the controller and plug it in again.
EOF
done

run_dir=$(mktemp -d)
emu_pid=""
cleanup() {
  [ -n "$emu_pid" ] && { echo quit >"$run_dir/control" 2>/dev/null || true; kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; }
  rm -rf "$run_dir"
}
trap cleanup EXIT
if [ "$attached" = 0 ]; then
  export TAV_HID_BUS=$run_dir/bus
  mkdir "$TAV_HID_BUS"
  mkfifo "$run_dir/control"
  "$bin/tavmol-emu" --bus "$TAV_HID_BUS" --revision 0103 --control "$run_dir/control" >"$run_dir/emu.out" 2>&1 &
  emu_pid=$!
  for _ in $(seq 1 100); do grep -q '^ready' "$run_dir/emu.out" && break; sleep 0.05; done
  echo "no TAV-MOL attached: the emulator plays one (firmware 1.03)"
  echo "  plug/unplug it with: echo 'unplug 1' > $run_dir/control"
fi

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  "$bin/TAV-MOLUpdate"
  exit $?
fi

echo "no display: running under Xvfb and taking screenshots"
mkdir -p artifacts/run
tests/support/with-x.sh --wm -- sh -c '
  "$1" & app=$!
  win=""
  for i in $(seq 1 100); do
    win=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | tail -n1)
    [ -n "$win" ] && break
    sleep 0.1
  done
  sleep 1
  import -window root "$2/language.png"
  xdotool mousemove --window "$win" 350 140 click 1
  sleep 1
  import -window root "$2/after-ok.png"
  kill "$app"; wait "$app" 2>/dev/null; true
' sh "$bin/TAV-MOLUpdate" artifacts/run
echo "screenshots: artifacts/run/language.png artifacts/run/after-ok.png"
