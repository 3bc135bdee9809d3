#!/usr/bin/env bash
# windows_signing_test.sh BUILD_DIR
# The release signed with a certificate made here and now (self-signed, for
# code signing, its key protected by a password in a file): every signed
# file (the program and both libraries inside the zip, the installer)
# verifies with osslsigncode against that certificate, and a release without
# a key says it is unsigned and carries no signature. No timestamp server is
# asked (the test talks to no one).
set -u
build=$1
tav_root=$(cd "$(dirname "$0")/../.." && pwd)
. "$tav_root/tests/support/checks.sh"
command -v osslsigncode >/dev/null && command -v openssl >/dev/null ||
  { echo "skip: osslsigncode or openssl is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=TAV-MOLUpdate-$version-win64

printf 'correct horse battery staple\n' >"$work/pass"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=TAV-MOLUpdate test signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -passout "file:$work/pass" \
  -out "$work/cert.pem" >/dev/null 2>&1
check "a test certificate is made" test -s "$work/cert.pem" -a -s "$work/key.pem"

release() { # release OUT [ENV...]
  local out=$1
  shift
  env "$@" TAV_FACTS="$build/generated/product/facts.env" \
    STRIP="$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")" \
    OBJCOPY="$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt")" \
    "$tav_root/packaging/windows/make-release.sh" --bin "$build/bin" --out "$out" \
    --version "$version" --stage-files "$build/package-win/files"
}
release "$work/signed" TAV_SIGN_CERT="$work/cert.pem" TAV_SIGN_KEY="$work/key.pem" \
  TAV_SIGN_PASSWORD_FILE="$work/pass" >"$work/signed.out" 2>&1
check "the signed release is made and says so" grep -q 'signed with cert.pem' "$work/signed.out"
check "the password appears nowhere in the output" bash -c "! grep -q 'horse' '$work/signed.out'"
(cd "$work/signed" && unzip -q "$name.zip")
verifies() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.out" 2>&1 || { sed 's/^/  /' "$work/verify.out"; return 1; }; }
for f in "$name/TAV-MOLUpdate.exe" "$name/hidport.dll" "$name/tavmsg.dll" "$name-setup.exe"; do
  check "$f verifies against the certificate" verifies "$work/signed/$f"
done

release "$work/unsigned" -u TAV_SIGN_CERT -u TAV_SIGN_KEY >"$work/unsigned.out" 2>&1
check "without a key the release says it is unsigned" grep -q 'unsigned' "$work/unsigned.out"
(cd "$work/unsigned" && unzip -q "$name.zip")
check "and the program carries no signature" \
  bash -c "! osslsigncode verify -CAfile '$work/cert.pem' -in '$work/unsigned/$name/TAV-MOLUpdate.exe' >/dev/null 2>&1"
checks_done
