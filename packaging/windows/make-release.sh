#!/usr/bin/env bash
# make-release.sh --bin DIR --out DIR --version V --stage-files DIR
#                 [--update-files DIR] [--unsigned]
# Makes the Windows release of the program in OUT from the build's binaries
# in BIN and the user-facing files in STAGE-FILES (README.txt, LICENSE.txt,
# THIRD-PARTY-NOTICES.txt, tav-mol-update.ico):
#   TAV-MOLUpdate-V-win64.zip           the folder to unpack and run
#   TAV-MOLUpdate-V-win64-setup.exe     the per-user installer (/ALLUSERS for all)
#   TAV-MOLUpdate-V-win64-symbols.zip   the debug information, for crash reports
# With --update-files, the zip and the installer carry that folder's two
# update files beside the program, and their names end in the folder's name.
#
# Signing: when TAV_SIGN_CERT (the certificate chain, PEM or DER) and
# TAV_SIGN_KEY (its private key) name files, the program, both libraries and
# the installer (and its uninstaller, which is inside) are signed with
# osslsigncode; TAV_SIGN_PASSWORD_FILE names a file holding the key's
# password, TAV_SIGN_TIMESTAMP_URL a timestamp server (none by default). The
# key never enters the repository or the build tree. Without them, or with
# --unsigned, the release is unsigned and this says so.
#
# The tools: STRIP and OBJCOPY (the cross toolchain's), makensis, zip via
# cmake -E tar.
set -euo pipefail
bin= out= version= stage_files= update_files= unsigned=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --stage-files) stage_files=$2; shift 2 ;;
    --update-files) update_files=$2; shift 2 ;;
    --unsigned) unsigned=1; shift ;;
    *) echo "make-release.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$bin" ] && [ -n "$out" ] && [ -n "$version" ] && [ -n "$stage_files" ] ||
  { echo "usage: make-release.sh --bin DIR --out DIR --version V --stage-files DIR [--update-files DIR] [--unsigned]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
strip_tool=${STRIP:-x86_64-w64-mingw32-strip}
objcopy_tool=${OBJCOPY:-x86_64-w64-mingw32-objcopy}
tav_root=$root
. "$root/scripts/facts.sh" # the device network and the report port (TAV_FACTS: a build's)

name=TAV-MOLUpdate-$version-win64
if [ -n "$update_files" ]; then
  update_files=$(cd "$update_files" && pwd)
  for f in TAV-MOL_UP.upd TAVMOL.UPD; do
    [ -f "$update_files/$f" ] && [ ! -L "$update_files/$f" ] ||
      { echo "make-release.sh: $update_files/$f is not a regular file" >&2; exit 1; }
  done
  name=$name-$(basename "$update_files")
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name symbols=$work/$name-symbols
mkdir -p "$stage" "$symbols"

# Fully stripped binaries, and their debug information apart, linked by name
# so that a debugger finds it beside them.
for f in TAV-MOLUpdate.exe hidport.dll tavmsg.dll; do
  "$objcopy_tool" --only-keep-debug "$bin/$f" "$symbols/$f.debug"
  "$strip_tool" --strip-all -o "$stage/$f" "$bin/$f"
  (cd "$symbols" && "$objcopy_tool" --add-gnu-debuglink="$f.debug" "$stage/$f")
done
for f in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  cp "$stage_files/$f" "$stage/$f"
done
if [ -n "$update_files" ]; then
  cp "$update_files/TAV-MOL_UP.upd" "$update_files/TAVMOL.UPD" "$stage/"
fi

sign=0
if [ "$unsigned" = 0 ] && [ -n "${TAV_SIGN_CERT:-}" ] && [ -n "${TAV_SIGN_KEY:-}" ]; then
  sign=1
fi
sign_file() { # sign_file FILE DESCRIPTION
  local args=(sign -certs "$TAV_SIGN_CERT" -key "$TAV_SIGN_KEY" -h sha256
              -n "$2" -i "https://example.invalid/tav-mol-update")
  [ -n "${TAV_SIGN_PASSWORD_FILE:-}" ] && args+=(-readpass "$TAV_SIGN_PASSWORD_FILE")
  [ -n "${TAV_SIGN_TIMESTAMP_URL:-}" ] && args+=(-ts "$TAV_SIGN_TIMESTAMP_URL")
  osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >/dev/null
  mv "$1.signed" "$1"
}
if [ "$sign" = 1 ]; then
  for f in TAV-MOLUpdate.exe hidport.dll tavmsg.dll; do sign_file "$stage/$f" "TAV-MOLUpdate"; done
fi

# The installer. The uninstaller is written by the installer at install time
# from its own stub, so signing the installer's outer file covers what the
# user downloads; the uninstaller it writes is unsigned (NSIS cannot sign it
# from here without running the installer once).
if [ -n "$update_files" ]; then
  welcome="It also installs this firmware release's update files beside the program: then start TAV-MOLUpdate from the Start menu.\$\\r\$\\n"
  nsis_update=(-DUPDATE_FILES_DIR="$stage")
else
  welcome="After the install, put a firmware package's two update files beside TAV-MOLUpdate.exe in the installation folder, then start it from the Start menu.\$\\r\$\\n"
  nsis_update=()
fi
device_network=${TAV_NET_DEVICE_ADDRESS%.*}.0/24
makensis -V2 -NOCD \
  -DVERSION="$version" -DOUTFILE="$out/$name-setup.exe" -DSTAGE="$stage" \
  -DICON="$stage_files/tav-mol-update.ico" -DLICENSE_FILE="$stage_files/LICENSE.txt" \
  -DCOMPANY="The TAV-MOLUpdate developers" -DCOPYRIGHT="Copyright 2026 The TAV-MOLUpdate developers" \
  -DREPORT_PORT="$TAV_NET_POLL_PORT" -DDEVICE_NETWORK="$device_network" \
  -DWELCOME_FILES="$welcome" "${nsis_update[@]}" \
  "$here/installer.nsi" >"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log" >&2; exit 1; }
[ "$sign" = 1 ] && sign_file "$out/$name-setup.exe" "TAV-MOLUpdate installer"

rm -f "$out/$name.zip" "$out/$name-symbols.zip"
(cd "$work" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")
(cd "$work" && cmake -E tar cf "$out/$name-symbols.zip" --format=zip "$name-symbols")
if [ "$sign" = 1 ]; then
  echo "make-release.sh: signed with $(basename "$TAV_SIGN_CERT")"
else
  echo "make-release.sh: unsigned (no TAV_SIGN_CERT and TAV_SIGN_KEY given)"
fi
ls "$out/$name.zip" "$out/$name-setup.exe" "$out/$name-symbols.zip"
