# Sourced by the shell tests (bash). check DESCRIPTION COMMAND... runs
# COMMAND and prints "ok - DESCRIPTION" or "FAILED - DESCRIPTION", counting
# both; checks_done prints the tally and succeeds only when nothing failed.
# The bounded waits (bounded.sh) come with it.
. "$(dirname "${BASH_SOURCE[0]}")/bounded.sh"
failures=0 passes=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok - $what"
    passes=$((passes + 1))
  else
    echo "FAILED - $what"
    failures=$((failures + 1))
  fi
}
checks_done() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
