#!/usr/bin/env bash
# scaling_e2e.sh linux PROGRAM FILE_TOOL ARTIFACT_DIR [PART]
# scaling_e2e.sh windows PROGRAM.exe FILE_TOOL.exe ARTIFACT_DIR WINE_RUN [PART]
# The real program at each display scale (run it through with-x.sh --wm):
# Linux at the desktop scales 1 and 2, announced as XSETTINGS
# Gdk/WindowScalingFactor by xsettingsd (as GNOME's settings daemon does on
# X11); Windows under Wine at 96, 120, 144 and 192 DPI (LogPixels in the
# registry of a prefix of the test's own). At every scale the window's client
# area must be 420 x 170 logical units (the scale times that in pixels), and
# each screen, scaled back to 100 %, must match the 100 % render: both blurred
# by one pixel (sigma), so that the antialiasing of text drawn at another size
# does not count, the normalised RMSE (ImageMagick's compare, 0 = the same,
# 1 = black against white) at most $tolerance. Measured here: 0.02 for the
# same layout at 200 %, 0.16 for another screen at 100 %; texts moved by a
# line, clipped or ending in an ellipsis lie well above the limit.
# The screens, as far as they are reached without the controller's network:
# the language, the update-file error (no update files), not recognized (no
# controller), ready and updating (the emulated controller, tavmol-emu beside
# PROGRAM, on the emulated bus; without the device network the attempt waits
# for the PC's address there with both bars at 0 % for longer than the test
# looks, so the updating screen is the same at every scale; the failed screen
# comes only after that wait).
# Windows also moves the window from the 100 % monitor to one of the other
# scale, as the system tells a per-monitor aware window (WM_DPICHANGED with
# the suggested rectangle, sent by tav_window_messages beside PROGRAM), and
# back: the client area must become the logical size at the new scale. Wine 8
# leaves no X window to take a screenshot of after such a move.
# PART (K/N, tests/support/parts.sh) takes some of the scales above 100 %;
# every part renders 100 % for its own comparisons.
# Screenshots go to ARTIFACT_DIR/<scale>/.
set -u
# The program's one instance per user is a name in the network namespace:
# in one of its own, another test's program (run_sh_e2e's start outside any)
# cannot take this one's starts. Wine keeps its instances in its server.
[ "${1:-}" = linux ] && . "$(dirname "$0")/../support/own-netns.sh" "$@"
mode=$1 program=$2 tool=$3 artifacts=$4
case "$mode" in
  linux) wine_run="" tav_part=${5:-} ;;
  *) wine_run=$5 tav_part=${6:-} ;;
esac
. "$(cd "$(dirname "$0")/../support" && pwd)/parts.sh" || exit 1
tolerance=0.05
mkdir -p "$artifacts"

. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"
. "$(cd "$(dirname "$0")/../support" && pwd)/window-steps.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ "$mode" = windows ] && "$wine_run" --stop "$work" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
unset LC_ALL LC_MESSAGES
export LANG=C

case "$mode" in
  linux)
    command -v xsettingsd >/dev/null || { echo "SKIP: xsettingsd is not installed (scripts/setup.sh)"; exit 77; }
    scales="100 200"
    emu=("$(dirname "$program")/tavmol-emu")
    export XDG_RUNTIME_DIR=$work/run TAV_LOCK_DIR=$work
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    cp "$program" "$(dirname "$program")/libhidport.so" "$(dirname "$program")/libtavmsg.so" "$work/"
    app=$work/$(basename "$program")
    launch=("$app")
    "$tool" make "$work" >/dev/null
    ;;
  windows)
    scales="100 125 150 200"
    emu=("$wine_run" "$(dirname "$program")/tavmol-emu.exe")
    messages=$(dirname "$program")/tav_window_messages.exe
    export TAV_WINEPREFIX=$work/prefix
    "$wine_run" --start "$work"
    cp "$program" "$(dirname "$program")/hidport.dll" "$(dirname "$program")/tavmsg.dll" "$work/"
    app=$work/$(basename "$program")
    launch=("$wine_run" "$app")
    "$wine_run" "$tool" make 'Z:'"$work" >/dev/null 2>&1
    ;;
esac
check "update files made" test -e "$work/TAVMOL.UPD" -a -e "$work/TAV-MOL_UP.upd"
mkdir "$work/files" "$work/bus"
cp "$work/TAVMOL.UPD" "$work/TAV-MOL_UP.upd" "$work/files/"
# This part's scales: 100 % for the comparisons, then its share of the rest.
chosen=100 i=0
for scale in $scales; do
  [ "$scale" = 100 ] && continue
  i=$((i + 1))
  in_part "$i" && chosen="$chosen $scale"
done
scales=$chosen

settings_pid=""
set_scale() { # set_scale PERCENT
  case "$mode" in
    linux)
      [ -n "$settings_pid" ] && kill "$settings_pid" 2>/dev/null && wait "$settings_pid" 2>/dev/null
      # XSETTINGS carries integer scales only, as GTK reads them.
      echo "Gdk/WindowScalingFactor $(($1 / 100))" >"$work/xsettingsd.conf"
      xsettingsd -c "$work/xsettingsd.conf" >"$work/xsettingsd.log" 2>&1 &
      settings_pid=$!
      pids+=("$settings_pid")
      # Owned once the manager selection of screen 0 has an owner.
      for _ in $(seq 1 50); do
        xprop -root _XSETTINGS_SETTINGS >/dev/null 2>&1 && break
        sleep 0.1
      done
      sleep 0.3
      ;;
    windows)
      # Wine reads the DPI when a process starts; wineboot is not needed.
      "$wine_run" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
        /d $(($1 * 96 / 100)) /f >/dev/null 2>&1
      ;;
  esac
}

# The client corner as the X server sees it (Wine wraps its window).
click_at() { # click_at X Y (physical pixels inside the client area)
  local x y
  read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
  xdotool mousemove $((x + $1)) $((y + $2)) click 1
}

capture() { # capture SCALE NAME: waits for a steady picture of the window
  local out=$artifacts/$1/$2.png previous=""
  mkdir -p "$artifacts/$1"
  rm -f "$work/shot.png" "$out"
  xdotool mousemove 0 0
  for _ in $(seq 1 20); do
    sleep 0.5
    import -window "$win" "$work/shot.png" 2>/dev/null || continue
    if [ -n "$previous" ] && [ "$(compare -metric AE "$work/shot.png" "$previous" null: 2>&1)" = 0 ]; then
      break
    fi
    cp "$work/shot.png" "$work/previous.png"
    previous=$work/previous.png
  done
  cp "$work/shot.png" "$out" 2>/dev/null || echo "   no capture of window $win for $1/$2"
}

# Normalised RMSE of SHOT scaled to 420 x 170 against REFERENCE.
difference() { # difference SHOT REFERENCE
  convert "$1" -filter Box -resize '420x170!' -blur 0x1 "$work/scaled.png"
  convert "$2" -blur 0x1 "$work/reference.png"
  compare -metric RMSE "$work/scaled.png" "$work/reference.png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p'
}

# One start of the program at SCALE: its window in $win, its client area
# checked. start_program SCALE [ENV=VALUE...]
start_program() {
  local scale=$1
  shift
  env "$@" "${launch[@]}" >"$work/app.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  win=$(updater_window 90)
  check "$scale %: window appears" test -n "$win" || { sed 's/^/  app: /' "$work/app.out"; return 1; }
  sleep 1
  check_client "$scale" "$scale %"
}
check_client() { # check_client SCALE LABEL: the client area at SCALE, rounded as the program sizes it
  local width=$(((420 * $1 + 50) / 100)) height=$(((170 * $1 + 50) / 100)) geometry
  geometry=$(xwininfo -id "$win" | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{print w "x" h}')
  check "$2: client area is ${width}x${height} ($geometry)" test "$geometry" = "${width}x${height}"
  if [ "$mode" = linux ]; then
    hints=$(xprop -id "$win" WM_NORMAL_HINTS)
    check "$2: held at ${width} by ${height}" grep -q "minimum size: $width by $height" <<<"$hints"
  fi
}
stop_program() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$mode" = windows ] && sleep 1
  return 0
}
# Whether the capture SCALE/NAME matches the 100 % one (at 100 %: its size).
compare_screen() { # compare_screen SCALE NAME [LABEL]
  local label=${3:-$1 %: $2} d
  if [ "$1" = 100 ]; then
    check "$label at 100 % is 420x170" test "$(identify -format %wx%h "$artifacts/100/$2.png")" = 420x170
  else
    d=$(difference "$artifacts/$1/$2.png" "$artifacts/100/$2.png")
    echo "   $label: normalised RMSE $d against 100 %"
    check "$label matches the 100 % render (RMSE $d <= $tolerance)" \
      awk -v d="${d:-1}" -v t="$tolerance" 'BEGIN { exit !(d <= t) }'
  fi
}
ok_button() { click_at $((350 * $1 / 100)) $((140 * $1 / 100)); } # OK, Start: one place

mkfifo "$work/commands"
exec 7<>"$work/commands"
for scale in $scales; do
  set_scale "$scale"
  # No update files: the error screen.
  rm -f "$work/TAVMOL.UPD" "$work/TAV-MOL_UP.upd"
  if start_program "$scale"; then
    ok_button "$scale"
    sleep 1
    capture "$scale" 6-update-file-error
    compare_screen "$scale" 6-update-file-error
    stop_program
  fi
  cp "$work/files/"* "$work/"

  # No controller: the language, then the recovery steps.
  if start_program "$scale"; then
    capture "$scale" 0-language
    ok_button "$scale"
    sleep 1
    capture "$scale" 1-not-recognized
    compare_screen "$scale" 0-language
    compare_screen "$scale" 1-not-recognized
    # A move to a monitor of each other scale of this part, from 100 %.
    if [ "$mode" = windows ] && [ "$scale" = 100 ]; then
      for to in $scales; do
        [ "$to" = 100 ] && continue
        suggested=$("$wine_run" "$messages" dpi-changed 'Updater Program' $((to * 96 / 100)) | tr -d '\r')
        sleep 1
        check_client "$to" "moved to $to % ($suggested)"
        # Wine 8 unmaps, or parks at X -32766, the X window of a window
        # moved this way, so that no screenshot of it can be taken there.
        # Back, so that the next move starts from 100 % too.
        "$wine_run" "$messages" dpi-changed 'Updater Program' 96 >/dev/null
        sleep 1
        check_client 100 "back at 100 % from $to %"
      done
    fi
    stop_program
  fi

  # The emulated controller: ready, then Start without the device network.
  rm -rf "$work/bus"/* "$work/emu.out"
  "${emu[@]}" --bus "$work/bus" --revision 0103 <&7 >"$work/emu.out" 2>&1 &
  emu_pid=$!
  pids+=("$emu_pid")
  for _ in $(seq 1 300); do grep -q '^ready' "$work/emu.out" && break; sleep 0.1; done
  check "$scale %: the emulator is ready" grep -q '^ready' "$work/emu.out"
  if start_program "$scale" TAV_HID_BUS="$work/bus"; then
    ok_button "$scale"
    sleep 1
    capture "$scale" 2-ready
    ok_button "$scale"
    sleep 2
    capture "$scale" 3-updating
    compare_screen "$scale" 2-ready
    compare_screen "$scale" 3-updating
    stop_program
  fi
  kill "$emu_pid" 2>/dev/null
  wait "$emu_pid" 2>/dev/null
done
checks_done
