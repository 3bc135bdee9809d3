#!/usr/bin/env bash
# hardening_test.sh BUILD_DIR
# The files the package installs, read with readelf (binutils) as
# hardening-check reads them: every program and library position-independent
# (ELF type DYN), with full RELRO (a GNU_RELRO segment and BIND_NOW), a
# stack protector (__stack_chk_fail) and _FORTIFY_SOURCE's checked calls
# (__*_chk). As with hardening-check, a file may call no libc function whose
# size the compiler could not bound, and then has no checked call to show:
# that is said, and the package as a whole must have them. Installed with `cmake --install` into a scratch folder, as the
# package's own files are laid out.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/checks.sh"
command -v readelf >/dev/null || { echo "skip: readelf is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/usr" >/dev/null 2>&1
files=() fortified=()
while IFS= read -r f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && files+=("$f")
done < <(find "$work/usr" -type f | sort)
check "the package's programs and libraries are there (${#files[@]})" test "${#files[@]}" -ge 5
for f in "${files[@]}"; do
  name=${f#"$work/usr/"}
  header=$(readelf -h "$f")
  segments=$(readelf -lW "$f")
  dynamic=$(readelf -dW "$f")
  symbols=$(readelf --dyn-syms -W "$f")
  check "$name: position-independent" grep -q 'Type:.*DYN' <<<"$header"
  check "$name: RELRO" grep -q 'GNU_RELRO' <<<"$segments"
  check "$name: BIND_NOW" grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
  check "$name: stack protector" grep -q '__stack_chk_fail' <<<"$symbols"
  if grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols"; then
    fortified+=("$name")
  else
    echo "note - $name: no checked call (every libc call it makes is bounded at compile time)"
  fi
done
check "_FORTIFY_SOURCE: checked calls in the program and the device library (${fortified[*]})" \
  bash -c "grep -q 'TAV-MOLUpdate' <<<'${fortified[*]}' && grep -q 'libhidport' <<<'${fortified[*]}'"
checks_done
