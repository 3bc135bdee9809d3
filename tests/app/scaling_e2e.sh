#!/usr/bin/env bash
# scaling_e2e.sh linux PROGRAM FILE_TOOL ARTIFACT_DIR
# scaling_e2e.sh windows PROGRAM.exe FILE_TOOL.exe ARTIFACT_DIR WINE_RUN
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
# Screenshots go to ARTIFACT_DIR/<scale>/.
set -u
# The program's one instance per user is a name in the network namespace:
# in one of its own, another test's program (run_sh_e2e's start outside any)
# cannot take this one's starts. Wine keeps its instances in its server.
[ "${1:-}" = linux ] && . "$(dirname "$0")/../support/own-netns.sh" "$@"
mode=$1 program=$2 tool=$3 artifacts=$4 wine_run=${5:-}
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
    export XDG_RUNTIME_DIR=$work/run TAV_LOCK_DIR=$work
    mkdir -m 0700 "$XDG_RUNTIME_DIR"
    cp "$program" "$(dirname "$program")/libhidport.so" "$(dirname "$program")/libtavmsg.so" "$work/"
    app=$work/$(basename "$program")
    launch=("$app")
    "$tool" make "$work" >/dev/null
    ;;
  windows)
    scales="100 125 150 200"
    export TAV_WINEPREFIX=$work/prefix
    "$wine_run" --start "$work"
    cp "$program" "$(dirname "$program")/hidport.dll" "$(dirname "$program")/tavmsg.dll" "$work/"
    app=$work/$(basename "$program")
    launch=("$wine_run" "$app")
    "$wine_run" "$tool" make 'Z:'"$work" >/dev/null 2>&1
    ;;
esac
check "update files made" test -e "$work/TAVMOL.UPD" -a -e "$work/TAV-MOL_UP.upd"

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
  cp "$work/shot.png" "$out"
}

# Normalised RMSE of SHOT scaled to 420 x 170 against REFERENCE.
difference() { # difference SHOT REFERENCE
  convert "$1" -filter Box -resize '420x170!' -blur 0x1 "$work/scaled.png"
  convert "$2" -blur 0x1 "$work/reference.png"
  compare -metric RMSE "$work/scaled.png" "$work/reference.png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p'
}

for scale in $scales; do
  set_scale "$scale"
  "${launch[@]}" >"$work/app.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  win=$(updater_window 90)
  check "$scale %: window appears" test -n "$win"
  if [ -z "$win" ]; then
    sed 's/^/  app: /' "$work/app.out"
    continue
  fi
  # Rounded to the nearest pixel, as the program sizes it.
  width=$(((420 * scale + 50) / 100)) height=$(((170 * scale + 50) / 100))
  sleep 1
  geometry=$(xwininfo -id "$win" | awk '/^  Width:/{w=$2} /^  Height:/{h=$2} END{print w "x" h}')
  check "$scale %: client area is ${width}x${height} ($geometry)" test "$geometry" = "${width}x${height}"
  if [ "$mode" = linux ]; then
    hints=$(xprop -id "$win" WM_NORMAL_HINTS)
    check "$scale %: held at ${width} by ${height}" grep -q "minimum size: $width by $height" <<<"$hints"
  fi
  capture "$scale" 0-language
  # OK: the controller is not there, so the recovery steps follow.
  click_at $((350 * scale / 100)) $((140 * scale / 100))
  sleep 1
  capture "$scale" 1-not-recognized
  for screen in 0-language 1-not-recognized; do
    if [ "$scale" = 100 ]; then
      check "$screen at 100 % is 420x170" test "$(identify -format %wx%h "$artifacts/100/$screen.png")" = 420x170
    else
      d=$(difference "$artifacts/$scale/$screen.png" "$artifacts/100/$screen.png")
      echo "   $scale % $screen: normalised RMSE $d against 100 %"
      check "$scale %: $screen matches the 100 % render (RMSE $d <= $tolerance)" \
        awk -v d="${d:-1}" -v t="$tolerance" 'BEGIN { exit !(d <= t) }'
    fi
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$mode" = windows ] && sleep 1
done
checks_done
