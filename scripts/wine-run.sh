#!/usr/bin/env bash
# wine-run.sh PROGRAM.exe [ARGS...]: runs a Windows program of the build
# under wine64 and exits with its exit code. ctest and gtest discovery call
# it as the cross-compiling emulator.
# wine-run.sh --start BUILD-DIR: makes BUILD-DIR's Wine prefix (slow, once)
#   and starts its Wine server and services for the next 15 idle minutes.
# wine-run.sh --stop BUILD-DIR: ends that server and its services.
#
# The prefix is private to the build (BUILD-DIR/wineprefix, or TAV_WINEPREFIX)
# so that tests never touch the user's own ~/.wine. Start the server before a
# test run: Wine's services, started by the first program of a server, keep
# that program's output open for as long as they live, and a test whose
# output stays open does not end for ctest until they do.
# Wine's own diagnostics are off unless WINEDEBUG is set.
set -euo pipefail
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
if [ ! -x "$wine" ]; then
  echo "wine-run.sh: wine64 is not installed (scripts/setup.sh installs it)" >&2
  exit 127
fi

mode=run
case "${1:-}" in
  --start | --stop)
    mode=${1#--}
    TAV_WINEPREFIX=${TAV_WINEPREFIX:-$(cd "$2" && pwd)/wineprefix}
    ;;
  *)
    program=$1
    shift
    TAV_WINEPREFIX=${TAV_WINEPREFIX:-$(cd "$(dirname "$program")/.." && pwd)/wineprefix}
    ;;
esac
export WINEPREFIX=$TAV_WINEPREFIX WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko download prompts, no desktop integration in the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"

if [ "$mode" = stop ]; then
  [ -d "$WINEPREFIX" ] && "$wineserver" -k >/dev/null 2>&1 || true
  exit 0
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Two tests starting at once must not both build the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] ||
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  exec 9>&-
fi

if [ "$mode" = start ]; then
  # Refuses quietly when this prefix's server already runs.
  "$wineserver" -p900 </dev/null >/dev/null 2>&1 || true
  # The first program of the server starts the services: give them no
  # output of anyone's to hold.
  "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  # A Windows installation has the fonts the language packs name; Wine has
  # none of them and, outside an East Asian locale, no stand-in for the East
  # Asian ones. Debian's Noto CJK faces stand in (Wine takes them from
  # fontconfig), Liberation Sans stands in for Arial.
  while IFS='=' read -r name face; do
    "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$name" /d "$face" /f \
      </dev/null >/dev/null 2>&1 || true
  done <<'FONTS'
Arial=Liberation Sans
Microsoft YaHei=Noto Sans CJK SC
Microsoft JhengHei=Noto Sans CJK TC
Malgun Gothic=Noto Sans CJK KR
MS UI Gothic=Noto Sans CJK JP
FONTS
  exit 0
fi
exec "$wine" "$program" "$@"
