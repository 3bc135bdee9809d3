#!/usr/bin/env bash
# Sets up a fresh machine, builds the updater and starts it with a sample
# pair of update files beside it. With a usable display it opens there; with
# none it runs under a private Xvfb, writes a screenshot to
# artifacts/run/updater.png and stops again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh normal
bin=build/bin
build/bin/tavmol-upd make "$bin" >/dev/null
echo "sample update files: $(build/bin/tavmol-upd check "$bin" | head -n1)"

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$bin/TAV-MOLUpdate"
fi

echo "no display: running under Xvfb and taking a screenshot"
mkdir -p artifacts/run
tests/support/with-x.sh --wm -- sh -c '
  "$1" & app=$!
  for i in $(seq 1 100); do
    xdotool search --name "^Updater Program$|^TAVUpdateProgram$" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 1
  import -window root "$2"
  kill "$app"; wait "$app" 2>/dev/null; true
' sh "$bin/TAV-MOLUpdate" artifacts/run/updater.png
echo "screenshot: artifacts/run/updater.png"
