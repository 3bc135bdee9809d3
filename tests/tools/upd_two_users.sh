#!/usr/bin/env bash
# upd_two_users.sh FILE_TOOL: `tavmol-upd check` and `flash` as two users.
# The second user is an unused uid, taken with setpriv (no account is made);
# each side makes the pair it hands over with `make` as itself. A pair that
# another user could have chosen is refused, naming the file and why; a pair
# of the user's own or root's passes. Needs root (exit 77, skipped, without).
set -u
tool=$1
if [ "$(id -u)" != 0 ] || ! setpriv --reuid=0 --regid=0 --clear-groups true 2>/dev/null; then
  echo "skip - needs root and setpriv to act as a second user"
  exit 77
fi
other=""
for uid in $(seq 64123 64200); do
  getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || { other=$uid; break; }
done
[ -n "$other" ] || { echo "skip - no unused uid in 64123..64200"; exit 77; }

work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
# No controller anywhere: a pair that passes ends flash with exit 3.
export TAV_HID_BUS=$work/bus XDG_STATE_HOME=$work/state
mkdir -m 0777 "$TAV_HID_BUS"
. "$(cd "$(dirname "$0")/../support" && pwd)/checks.sh"

as() {
  local who=$1
  shift
  if [ "$who" = root ]; then "$@"; else setpriv --reuid="$other" --regid="$other" --clear-groups "$@"; fi
}

# name|folder owner:group|folder mode|who makes the pair|who runs|command|exit|stderr has
cases=(
  "another user's own folder|other|0755|other|root|check|1|TAV-MOL_UP.upd in DIR: its folder DIR belongs to another user (uid $other)"
  "another user's pair in a shared sticky folder|root|1777|other|root|check|1|TAVMOL.UPD in DIR: its folder DIR may be written by other users (mode 1777)"
  "a folder another user's group may write|root:other|2775|other|root|check|1|TAV-MOL_UP.upd in DIR: its folder DIR may be written by other users (mode 2775)"
  "flash refuses another user's pair before looking for a controller|other|0755|other|root|flash|1|TAV-MOL_UP.upd in DIR: its folder DIR belongs to another user (uid $other)"
  "root's pair in root's folder, for the other user|root|0755|root|other|check|0|"
  "the user's own pair in a shared sticky folder|root|1777|other|other|check|0|"
  "the user's own pair in the user's folder|other|0755|other|other|check|0|"
  "flash takes the user's own pair and looks for a controller|other|0755|other|other|flash|3|"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name owner mode maker runner command code has <<<"$c"
  n=$((n + 1))
  dir=$work/case-$n
  mkdir "$dir"
  chown "${owner//other/$other}" "$dir"
  chmod "$mode" "$dir"
  as "$maker" "$tool" make "$dir" >/dev/null
  made=$(stat -c %u "$dir/TAV-MOL_UP.upd" 2>/dev/null)
  check "$name: the pair was made by $maker" test "$made" = "$([ "$maker" = root ] && echo 0 || echo "$other")"
  as "$runner" timeout 60 "$tool" "$command" "$dir" >"$dir.out" 2>"$dir.err"
  rc=$?
  check "$name: $command exits $code ($rc)" test "$rc" -eq "$code"
  if [ -n "$has" ]; then
    check "$name: says which file and why" grep -qF "tavmol-upd: ${has//DIR/$dir}" "$dir.err"
  else
    check "$name: refuses no file" bash -c "! grep -q ' in $dir: ' '$dir.err'"
  fi
  [ "$command" = check ] && [ "$code" = 0 ] && check "$name: the pair is valid" grep -qx valid "$dir.out"
done
checks_done
