#!/usr/bin/env bash
# run_sh_e2e.sh SOURCE_DIR BIN_DIR
# The README's first command, scripts/run.sh, on a machine without a display
# and without a controller, with the build it would make already done
# (TAV_RUN_BIN): it must run one whole update against the emulator under a
# private Xvfb, print a line per step and a summary that agrees with what
# the emulator received, and leave a screenshot of every screen in
# artifacts/run/. Where namespaces cannot be made it must say so and keep
# the program off this machine's network: two cases stand in for such
# kernels with a stand-in command in PATH. Skips (77) when this machine
# itself cannot make the device network.
set -u
src=$1 bin=$2
shots=$src/artifacts/run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"

# Stand-ins for kernels that refuse what run.sh asks for. Their messages are
# the ones the real commands print there: iproute2's when the veth driver is
# missing (the kernel answers EOPNOTSUPP), util-linux unshare's when user
# namespaces are not allowed (EPERM).
mkdir "$work/no-veth" "$work/no-userns"
cat >"$work/no-veth/ip" <<'EOF'
#!/bin/sh
case "$*" in *"link add"*) echo "Error: Unknown device type." >&2; exit 2 ;; esac
exec /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin ip "$@"
EOF
cat >"$work/no-userns/unshare" <<'EOF'
#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
EOF
chmod +x "$work/no-veth/ip" "$work/no-userns/unshare"

# run_case NAME [PATH_PREFIX]: runs run.sh; its output in $work/NAME.out.
run_case() {
  local name=$1 prefix=${2:-}
  env -u DISPLAY PATH="$prefix${prefix:+:}$PATH" TAV_RUN_BIN="$bin" timeout 240 \
    "$src/scripts/run.sh" >"$work/$name.out" 2>&1
  rc=$?
  out=$work/$name.out
  sed 's/^/   | /' "$out"
}
has() { grep -qE "$1" "$out"; }
lacks() { ! grep -qE "$1" "$out"; }
png_of_window() { [ "$(identify -format '%m %wx%h' "$1" 2>/dev/null)" = "PNG 420x170" ]; }
differ() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" != 0 ]; }

"$src/scripts/devnet.sh" check >/dev/null || { echo "skip - $("$src/scripts/devnet.sh" check)"; exit 77; }
# Each case's screenshots are its own; the failed screen of the second must
# not outlive the third.
rm -f "$shots"/*.png

# --- no namespace at all: language and ready screens, never Start ------------
run_case no-userns "$work/no-userns"
check "no namespace: exit code 0 ($rc)" test "$rc" -eq 0
check "no namespace: says why" has '^no network namespace can be made here \(.*Operation not permitted\)'
check "no namespace: stops on the ready screen" has '^run: Start not pressed'
check "no namespace: the program made no attempt" lacks '^summary:|Start pressed|controller: took'
for s in language ready; do check "no namespace: $s screenshot" png_of_window "$shots/$s.png"; done

# --- no veth pair: the controller alone --------------------------------------
run_case no-veth "$work/no-veth"
check "no device network: says why" has '^no device network \(Error: Unknown device type\.\): updating the controller only'
check "no device network: the display unit is never reached" lacks '^run: display unit:'
check "no device network: the controller got every record, the display unit nothing (error 8)" \
  has '^summary: failed \(error 8\): ([1-9][0-9]*) of \1 records sent \([1-9][0-9]* bytes\), image 0 bytes, '
check "no device network: failed screenshot" png_of_window "$shots/failed.png"

# --- the whole update --------------------------------------------------------
run_case whole
check "exit code 0 ($rc)" test "$rc" -eq 0
check "in namespaces of its own" has '^device network: in network namespaces of our own'
# One line per step, in this order.
steps=$(grep -oE '^run: (language screen|OK pressed, ready screen|Start pressed, updating|updating screen|complete screen|OK pressed, the updater ended \(exit code 0\))' "$out" |
  sed 's/^run: //' | paste -sd '|')
check "one line per screen, in order ($steps)" test "$steps" = \
  "language screen|OK pressed, ready screen|Start pressed, updating|updating screen|complete screen|OK pressed, the updater ended (exit code 0)"
summary=$(grep '^summary:' "$out")
check "one summary line, last" test "$(grep -c '^summary:' "$out"):$(tail -n1 "$out")" = "1:$summary"
pattern='^summary: complete: ([0-9]+) of ([0-9]+) records sent \(([0-9]+) bytes\), image ([0-9]+) bytes, ([0-9]+)\.[0-9]{2} s$'
if [[ $summary =~ $pattern ]]; then
  records=${BASH_REMATCH[1]} expected=${BASH_REMATCH[2]} bytes=${BASH_REMATCH[3]} image=${BASH_REMATCH[4]}
  announced=$(sed -n 's/^run: controller: took the begin report: \([0-9]*\) records, \([0-9]*\) bytes.*/\1 \2/p' "$out")
  received=$(sed -n 's/^run: display unit: took the image (\([0-9]*\) bytes)$/\1/p' "$out")
  check "summary: every record sent ($records of $expected, announced: $announced)" \
    test "$records $bytes" = "$expected ${announced#* }" -a "$records" = "${announced% *}" -a "$records" -gt 0
  check "summary: the image bytes the display unit took ($image, emulator: $received)" \
    test -n "$received" -a "$image" = "$received" -a "$image" -gt 0
else
  check "summary line reads as a complete update: $summary" false
fi
check "the display unit reported to this PC's address" has '^run: display unit: took this PC.s address 192\.168\.77\.2$'
check "the display unit reported its end" has '^run: display unit: reported "progress 100"$'
bars=$(sed -n 's/^run: updating screen, bars at display unit \([0-9]*\) %, controller \([0-9]*\) %.*/\1 \2/p' "$out")
check "updating screenshot with both bars part way ($bars)" \
  test -n "$bars" -a "${bars% *}" -gt 0 -a "${bars% *}" -lt 100 -a "${bars#* }" -gt 0 -a "${bars#* }" -lt 100
for s in language ready updating complete; do check "$s screenshot" png_of_window "$shots/$s.png"; done
in_turn_differ() { # each screenshot differs from the one before
  while [ $# -gt 1 ]; do differ "$shots/$1.png" "$shots/$2.png" || return 1; shift; done
}
check "four different screens" in_turn_differ language ready updating complete
check "the failed screenshot of the run before is gone" test ! -e "$shots/failed.png"

checks_done
