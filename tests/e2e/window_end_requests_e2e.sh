#!/usr/bin/env bash
# window_end_requests_e2e.sh BIN_DIR NETNS_SCRIPT ARTIFACT_DIR [PART]
# Requests to end the window during an update, as a user's machine sends
# them, against the controller emulator across a PC and a device network
# namespace (run it through with-x.sh --wm). The emulator holds back its
# answer to one report (--delay-reply) so that the request lands at that
# step: the begin, a data report, the finish wait. Per case the program's
# exit code, the attempt log's line and what the controller received (its
# summary) are checked:
# - a hang-up (the terminal closed) never cuts the update: it completes, and
#   the window stays;
# - the first SIGTERM or Ctrl-C only warns: the update completes, then the
#   program ends by that signal;
# - a second one gives the update up: the controller is still told that the
#   records are over (finish report), the line says failed, the program
#   ends by the signal that gave it up;
# - outside an update a SIGTERM ends the program at once.
# PART (K/N, tests/support/parts.sh) runs only some of the cases: ctest runs
# them side by side, each in namespaces and under a display of its own.
# Skips (77) where namespaces cannot be made.
set -u
bin=$1 netns=$2 artifacts=$3 tav_part=${4:-}
. "$(cd "$(dirname "$0")/../support" && pwd)/parts.sh" || exit 1
sh "$netns" check || exit 77
mkdir -p "$artifacts"

work=$(mktemp -d)
name=taves$$
export TAV_LOCK_DIR=$work LANG=C
unset LC_ALL LC_MESSAGES
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
. "$(cd "$(dirname "$0")/../support" && pwd)/window-steps.sh"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  sh "$netns" down "$name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
sh "$netns" up "$name" >/dev/null || { echo "FAILED - cannot make the namespaces"; exit 1; }

summary_value() { sed -n "s/^$2=//p" "$1/out/dev1/session-1/summary.txt" 2>/dev/null; }
log_line() { tail -n 1 "$1/state/tav-mol-update/attempts.log" 2>/dev/null; }

# One case: LABEL DELAY SIGNALS EXPECTED_EXIT EXPECTED_RESULT
#   DELAY    the emulator's reply held back 4 s (begin:1, data:10, finish:1),
#            or "-" for none and no Start (the ready screen)
#   SIGNALS  what is sent once the emulator holds the answer, e.g. "TERM TERM"
#   EXPECTED_EXIT  the program's exit code, or "running" when it stays
#   EXPECTED_RESULT  the log line's result, or "-" for no line
cases=0
one_case() {
  local label=$1 delay=$2 signals=$3 expected_exit=$4 expected_result=$5
  cases=$((cases + 1))
  in_part "$cases" || return 0
  local run=$work/$label
  mkdir -p "$run/app" "$run/bus" "$run/out" "$run/xdg" "$run/state"
  chmod 0700 "$run/xdg"
  cp "$bin/TAV-MOLUpdate" "$bin/libhidport.so" "$bin/libtavmsg.so" "$run/app/"
  "$bin/tavmol-upd" make "$run/app" --image-size 300000 >/dev/null
  local emu_args=(--bus "$run/bus" --revision 0103 --out "$run/out" --net)
  [ "$delay" != - ] && emu_args+=(--delay-reply "$delay=4000")
  # The end of its standard input ends the emulator: a FIFO held open.
  mkfifo "$run/commands"
  exec 7<>"$run/commands"
  ip netns exec "$name-dev" "$bin/tavmol-emu" "${emu_args[@]}" <&7 >"$run/emu.out" 2>&1 &
  local emu=$!
  pids+=($emu)
  for _ in $(seq 1 100); do grep -q '^ready' "$run/emu.out" && break; sleep 0.05; done
  ip netns exec "$name-pc" env TAV_HID_BUS="$run/bus" XDG_RUNTIME_DIR="$run/xdg" \
    XDG_STATE_HOME="$run/state" DISPLAY="$DISPLAY" "$run/app/TAV-MOLUpdate" >"$run/app.out" 2>&1 &
  local app=$!
  pids+=($app)
  local win
  win=$(updater_window 30)
  check "$label: window appears" test -n "$win"
  if [ -z "$win" ]; then
    sed 's/^/  app: /' "$run/app.out"
    kill -9 "$app" "$emu" 2>/dev/null
    return
  fi
  xdotool mousemove --window "$win" 350 140 click 1 # OK: the ready screen
  sleep 1
  if [ "$delay" != - ]; then
    xdotool mousemove --window "$win" 350 140 click 1 # Start
    local held=""
    for _ in $(seq 1 300); do
      grep -q '^delaying' "$run/emu.out" && { held=1; break; }
      sleep 0.05
    done
    check "$label: the emulator holds its answer back" test -n "$held"
  fi
  for s in $signals; do
    kill -s "$s" "$app"
    sleep 0.5
  done
  # The case's end: the program's own, or the final screen for one that stays.
  local code=running
  for _ in $(seq 1 300); do
    if ! kill -0 "$app" 2>/dev/null; then
      wait "$app"
      code=$?
      break
    fi
    [ "$expected_exit" = running ] && [ -n "$(log_line "$run")" ] && break
    sleep 0.1
  done
  check "$label: the program's end ($code)" test "$code" = "$expected_exit"
  local line
  line=$(log_line "$run")
  if [ "$expected_result" = - ]; then
    check "$label: no attempt, no line" test -z "$line"
  else
    check "$label: the attempt's line says $expected_result ($line)" \
      grep -q "result=$expected_result" <<<"$line"
    check "$label: the controller was told the records are over" \
      test "$(summary_value "$run" finishes)" -ge 1
  fi
  if [ "$expected_result" = complete ]; then
    check "$label: the package arrived whole and checked" test "$(summary_value "$run" verdict)" = ok
  fi
  case "$signals" in *TERM* | *INT*)
    [ "$delay" != - ] && check "$label: the first request is answered with a warning" \
      grep -q 'asked to end' "$run/app.out" ;;
  esac
  kill "$app" 2>/dev/null
  wait "$app" 2>/dev/null
  kill "$emu" 2>/dev/null
  wait "$emu" 2>/dev/null
  exec 7>&-
  cp "$run/app.out" "$artifacts/$label-app.txt" 2>/dev/null
  cp "$run/out/dev1/session-1/summary.txt" "$artifacts/$label-hid.txt" 2>/dev/null
}

one_case hangup-at-data data:10 HUP running complete
one_case sigterm-at-begin begin:1 TERM 143 complete
one_case two-sigterm-at-data data:10 "TERM TERM" 143 failed
one_case two-ctrl-c-at-finish finish:1 "INT INT" 130 failed
one_case sigterm-and-ctrl-c-at-data data:10 "TERM INT" 130 failed
one_case sigterm-on-ready - TERM 143 -

checks_done
