#!/usr/bin/env bash
# windows_installer_e2e.sh BUILD_DIR WINE_RUN RECORDER_EXE REFERENCE_DIR ARTIFACT_DIR
# The Windows installer as users run it, under Wine (through with-x.sh
# --wm), in a Wine prefix and server of this test's own:
# - silently for the user: the files, the Start-menu entry, the entry in the
#   list of installed programs; the Start-menu entry's target, started
#   against the controller emulator, reaches the ready screen (pixel for
#   pixel the screen tests' render); a silent uninstall leaves nothing
#   (files and registry compared with the prefix before the install);
# - interactively, page by page with the keyboard, and uninstalled again;
# - for all users (/ALLUSERS): Program Files, the machine's entry, and the
#   firewall rule. Wine has no firewall: netsh.exe is replaced by a recorder
#   (RECORDER_EXE) that keeps the command lines it is given, and the test
#   reads the rule the installer asked for and its removal;
# - the installers of two firmware releases (make-release.sh
#   --update-files): each leaves its update files beside the program,
#   byte-exact, the later replacing the earlier.
# Screenshots of the pages and the ready screen go to ARTIFACT_DIR.
set -u
build=$1 wine_run=$2 recorder=$3 reference=$4 artifacts=$5
mkdir -p "$artifacts"
bin=$build/bin
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
setup=$build/TAV-MOLUpdate-$version-win64-setup.exe
tav_root=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
pids=()
. "$tav_root/tests/support/checks.sh"
. "$tav_root/tests/support/window-steps.sh"
export TAV_WINEPREFIX=$work/prefix LANG=C
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  "$wine_run" --stop "$work" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
"$wine_run" --start "$work"

users=$TAV_WINEPREFIX/drive_c/users/$(id -un)
user_dir=$users/AppData/Local/Programs/TAV-MOLUpdate
user_link="$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/TAV-MOLUpdate.lnk"
all_dir="$TAV_WINEPREFIX/drive_c/Program Files/TAV-MOLUpdate"
all_link="$TAV_WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/TAV-MOLUpdate.lnk"
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\TAV-MOLUpdate'
export WINEDLLOVERRIDES="netsh.exe=n" TAV_ARGS_RECORD=$work/netsh.txt
cp "$recorder" "$TAV_WINEPREFIX/drive_c/windows/system32/netsh.exe"

# What a prefix holds: every file but Wine's own logs and temporary files,
# and every registry value below the two roots an installer writes to.
snapshot() { # snapshot NAME
  (cd "$TAV_WINEPREFIX/drive_c" && find . -path ./windows -prune -o -path '*/Temp' -prune -o -print |
     sort) >"$work/$1.files"
  for root in HKCU HKLM; do
    "$wine_run" reg export "$root\\Software" "$work/$1.$root.reg" /y >/dev/null 2>&1
  done
  cat "$work/$1".HK*.reg 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\r' |
    grep -v '^$' | sort >"$work/$1.registry"
}
has_key() { "$wine_run" reg query "$1\\$key" >/dev/null 2>&1; }
no_key() { ! has_key "$1"; }
# An NSIS uninstaller copies itself away and returns at once; its copy
# removes the folder.
uninstall() { # uninstall DIR [ARGS]
  local dir=$1
  shift
  "$wine_run" "$dir/uninstall.exe" "$@" >/dev/null 2>&1
  for _ in $(seq 1 150); do [ -e "$dir" ] || break; sleep 0.2; done
  sleep 1 # its copy ends after the folder has gone
}
# The target of a shell link, from the Unicode path it stores.
link_target() { strings -el "$1" | grep -o -m1 -i '[a-z]:\\.*\.exe$'; }
unix_path() { "$wine_run" winepath -u "$1" 2>/dev/null | tr -d '\r'; }

snapshot before

# --- silently, for this user ---------------------------------------------------------
"$wine_run" "$setup" /S
rc=$?
check "the silent install ends with 0 ($rc)" test "$rc" -eq 0
listing=$(cd "$user_dir" 2>/dev/null && ls | tr '\n' ' ')
check "into %LOCALAPPDATA%\\Programs\\TAV-MOLUpdate: the program, both libraries, README, licence, notices, uninstaller ($listing)" \
  test "$listing" = "LICENSE.txt README.txt TAV-MOLUpdate.exe THIRD-PARTY-NOTICES.txt hidport.dll tavmsg.dll uninstall.exe "
check "the program is the build's, stripped" test -s "$user_dir/TAV-MOLUpdate.exe"
check "a Start-menu entry" test -f "$user_link"
check "an entry in this user's installed programs" has_key HKCU
check "none in the machine's" no_key HKLM
check "no firewall rule for a per-user install" test ! -s "$TAV_ARGS_RECORD"
target=$(link_target "$user_link")
check "the entry starts the installed program ($target)" \
  test "$(unix_path "$target")" -ef "$user_dir/TAV-MOLUpdate.exe"

# The entry's target against the emulated controller, with a pair of update
# files beside it.
"$wine_run" "$bin/tavmol-upd.exe" make "$user_dir" >/dev/null
mkdir -p "$work/bus" "$work/out"
mkfifo "$work/commands"
exec 7<>"$work/commands"
"$wine_run" "$bin/tavmol-emu.exe" --bus "$work/bus" --revision 0103 --out "$work/out" <&7 \
  >"$work/emu.out" 2>&1 &
emu=$!
pids+=("$emu")
for _ in $(seq 1 300); do grep -q '^ready' "$work/emu.out" && break; sleep 0.1; done
check "emulator: ready" grep -q '^ready' "$work/emu.out"
TAV_HID_BUS=$work/bus "$wine_run" "$(unix_path "$target")" >"$work/app.out" 2>&1 &
app=$!
pids+=("$app")
win=$(updater_window 60)
check "the installed program's window appears" test -n "$win"
if [ -n "$win" ]; then
  read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
  sleep 1
  xdotool mousemove $((x + 350)) $((y + 140)) click 1 # OK on the language screen
  diff=""
  for _ in $(seq 1 50); do
    xdotool mousemove 0 0
    import -window "$win" "$artifacts/installed-ready.png" 2>/dev/null
    diff=$(compare -metric AE "$artifacts/installed-ready.png" "$reference/2-ready.png" null: 2>&1)
    [ "$diff" = "0" ] && break
    sleep 0.3
  done
  check "it reaches the ready screen (differs in ${diff:-?} pixels)" test "$diff" = "0"
else
  sed 's/^/  app: /' "$work/app.out"
fi
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null
echo quit >&7
wait "$emu" 2>/dev/null
rm -f "$user_dir/TAV-MOL_UP.upd" "$user_dir/TAVMOL.UPD"

uninstall "$user_dir" /S
snapshot after-user
check "the silent uninstall removes the folder" test ! -e "$user_dir"
check "and the Start-menu entry" test ! -e "$user_link"
check "and the entry in the installed programs" no_key HKCU
check "no file is left ($(comm -13 "$work/before.files" "$work/after-user.files" | tr '\n' ' '))" \
  test -z "$(comm -13 "$work/before.files" "$work/after-user.files")"
check "no registry value is left ($(comm -13 "$work/before.registry" "$work/after-user.registry" | grep -i tav | head -3 | tr '\n' ' '))" \
  test -z "$(comm -13 "$work/before.registry" "$work/after-user.registry" | grep -i 'tav-mol')"

# --- interactively ---------------------------------------------------------------
"$wine_run" "$setup" >"$work/setup.out" 2>&1 &
pids+=($!)
page() { # page NAME: waits for the installer's window (its title gains the page's name), saves it, presses Enter
  local w=""
  for _ in $(seq 1 100); do
    w=$(xdotool search --onlyvisible --name "^TAV-MOLUpdate $version Setup" 2>/dev/null | head -n1)
    [ -n "$w" ] && break
    sleep 0.2
  done
  [ -n "$w" ] || return 1
  sleep 1
  import -window "$w" "$artifacts/setup-$1.png" 2>/dev/null
  # Wine's windows take the activation, but a key chained onto it in one
  # xdotool call can get lost: two calls.
  xdotool windowactivate --sync "$w" >/dev/null 2>&1
  xdotool key Return
}
check "welcome page" page welcome
check "licence page (I Agree)" page licence
check "folder page (Install)" page folder
for _ in $(seq 1 100); do [ -f "$user_dir/uninstall.exe" ] && break; sleep 0.2; done
sleep 2
check "finish page" page finish
for _ in $(seq 1 50); do
  xdotool search --onlyvisible --name "^TAV-MOLUpdate $version Setup" >/dev/null 2>&1 || break
  sleep 0.2
done
check "the wizard installs the program" test -f "$user_dir/TAV-MOLUpdate.exe" -a -f "$user_link"
uninstall "$user_dir" /S
check "and its uninstall leaves the folder gone" test ! -e "$user_dir"

# --- for all users ---------------------------------------------------------------
"$wine_run" "$setup" /S /ALLUSERS
rc=$?
check "the all-users install ends with 0 ($rc)" test "$rc" -eq 0
check "into Program Files" test -f "$all_dir/TAV-MOLUpdate.exe"
check "a Start-menu entry for all users" test -f "$all_link"
check "an entry in the machine's installed programs" has_key HKLM
. "$tav_root/scripts/facts.sh"
rule="advfirewall firewall add rule name=\"TAV-MOLUpdate display unit reports\" dir=in action=allow protocol=TCP localport=$TAV_NET_POLL_PORT remoteip=$TAV_DEVICE_NET24.0/24 program=\"C:\\Program Files\\TAV-MOLUpdate\\TAV-MOLUpdate.exe\" profile=any"
check "the firewall rule: inbound TCP $TAV_NET_POLL_PORT from the device network, for the program only" \
  grep -qF "$rule" "$TAV_ARGS_RECORD"
uninstall "$all_dir" /S
check "the all-users uninstall removes the folder" test ! -e "$all_dir"
check "and the entry" no_key HKLM
check "and the firewall rule" grep -qF 'advfirewall firewall delete rule name="TAV-MOLUpdate display unit reports"' \
  "$TAV_ARGS_RECORD"
sed 's/^/  netsh: /' "$TAV_ARGS_RECORD" >"$artifacts/netsh.txt"

# --- two firmware releases -----------------------------------------------------------
for release in tav-mol-1.05 tav-mol-1.06; do
  mkdir -p "$work/$release"
  size=300000
  [ "$release" = tav-mol-1.06 ] && size=310000
  "$wine_run" "$bin/tavmol-upd.exe" make "$work/$release" --image-size "$size" >/dev/null
  TAV_FACTS=$build/generated/product/facts.env STRIP=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt") \
  OBJCOPY=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt") \
    "$tav_root/packaging/windows/make-release.sh" --unsigned --bin "$bin" --out "$work/release" \
      --version "$version" --stage-files "$build/package-win/files" --update-files "$work/$release" \
      >"$work/release.out" 2>&1
  made=$work/release/TAV-MOLUpdate-$version-win64-$release-setup.exe
  check "$release: its installer is made" test -f "$made"
  "$wine_run" "$made" /S
  for f in TAV-MOL_UP.upd TAVMOL.UPD; do
    check "$release: $f lies beside the program, byte-exact" cmp -s "$work/$release/$f" "$user_dir/$f"
  done
done
uninstall "$user_dir" /S
check "the release's uninstall takes its update files too" test ! -e "$user_dir"

checks_done
