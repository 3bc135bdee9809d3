#!/usr/bin/env bash
# upd_check_parity.sh LINUX_TOOL WINDOWS_TOOL: `check` of the Windows
# tavmol-upd.exe (run under Wine by scripts/wine-run.sh) prints byte for byte
# what the Linux tool prints, and exits with the same code, for a valid pair,
# damaged pairs and a folder without files. The pairs come from the Linux
# tool's `make`; the last ones lie in folders named in accented Latin,
# Cyrillic and Japanese, as a user's profile may be (Wine reads file names
# and the command line in the locale's charset: a UTF-8 one). Exit 77 (skipped) without a Linux build beside this one.
set -u
linux=$1 windows=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x "$linux" ]; then
  echo "no Linux tavmol-upd at $linux (scripts/build.sh normal makes it): skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
cases=(
  "valid"
  "record crc|--damage record-crc=3"
  "image crc|--damage image-crc"
  "model|--damage model=0"
  "truncated package|--truncate-package 100"
  "no files|"
  "José Müller|"
  "Мария Иванова|"
  "山田太郎|"
)
export LC_ALL=C.UTF-8
for c in "${cases[@]}"; do
  name=${c%%|*}
  dir=$work/${name// /-}
  if [ "$name" = "no files" ]; then
    mkdir -p "$dir"
  else
    options=${c#*|}
    [ "$options" = "$c" ] && options=""
    # shellcheck disable=SC2086 # the options are words
    "$linux" make "$dir" $options >/dev/null || { echo "make $name failed"; fail=1; continue; }
  fi
  "$linux" check "$dir" >"$dir.linux" 2>&1
  echo "exit $?" >>"$dir.linux"
  "$root/scripts/wine-run.sh" "$windows" check "$dir" >"$dir.windows" 2>&1
  echo "exit $?" >>"$dir.windows"
  if cmp -s "$dir.linux" "$dir.windows"; then
    echo "ok - $name"
  else
    echo "FAILED - $name"
    diff "$dir.linux" "$dir.windows" | head -20
    fail=1
  fi
done
exit $fail
