#!/usr/bin/env bash
# suite-times.sh [-n N] [BUILD-DIR...]: where the test suite's time goes.
# For each build (default: the four of this tree whose tests
# scripts/test.sh runs through ctest), from
# ctest's own record of its last runs (Testing/Temporary/CTestCostData.txt:
# one line "NAME RUNS AVERAGE-SECONDS" per entry, then "---" and the entries
# that failed last): the N (15) longest entries, the sum of all entries, the
# longest one (no -j can end the phase sooner) and the sum divided by 2 and
# by 4 (what the phase takes at best with 2 or 4 entries at a time).
# ctest keeps the timings of entries that have since been renamed or split;
# only the build's entries now count (tests/suite/list_entries.cmake).
# scripts/test.sh prints the wall time of every build and phase at its end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
top=15
if [ "${1:-}" = -n ]; then
  top=$2
  shift 2
fi
[ $# -gt 0 ] || set -- "$root/build-asan" "$root/build-tsan" "$root/build-win" "$root/build"
for dir in "$@"; do
  cost=$dir/Testing/Temporary/CTestCostData.txt
  if [ ! -f "$cost" ]; then
    echo "== $dir: no runs recorded ($cost)"
    continue
  fi
  echo "== $dir"
  cmake -DBUILD="$dir" -P "$root/tests/suite/list_entries.cmake" 2>"$cost.names.$$" >/dev/null
  # Entries that were never run in the record carry a cost of 0.
  awk 'FNR == NR { entry[$0] = 1; next }
       /^---$/ { exit }
       NF == 3 && $3 > 0 && ($1 in entry) { print $3, $1 }' "$cost.names.$$" "$cost" |
    sort -rn >"$cost.sorted.$$"
  rm -f "$cost.names.$$"
  head -n "$top" "$cost.sorted.$$" | awk '{ printf "  %8.1f s  %s\n", $1, $2 }'
  awk -v dir="$dir" '
    { sum += $1; n++; if ($1 > max) max = $1 }
    END {
      printf "  %d entries, sum %.0f s, longest %.0f s; at best %.0f s with 2 at a time, %.0f s with 4\n",
             n, sum, max, (sum / 2 > max ? sum / 2 : max), (sum / 4 > max ? sum / 4 : max)
    }' "$cost.sorted.$$"
  rm -f "$cost.sorted.$$"
done
