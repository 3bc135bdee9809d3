# Sourced by shell tests that ctest runs as several entries side by side,
# each a part of the cases:
#   tav_part=K/N   (from the script's arguments; empty: every case)
#   . "$(dirname "$0")/../support/parts.sh" || exit 1
# in_part I   whether the I-th case (counted from 1) is this part's: of N
#             parts, part K runs the cases K, K+N, K+2N... A case added to
#             the script later always lands in some part.
# Sourcing fails, saying why, when tav_part is no part.
in_part() {
  [ -z "${tav_part:-}" ] && return 0
  [ $((($1 - 1) % ${tav_part#*/})) -eq $((${tav_part%/*} - 1)) ]
}

case "${tav_part:-}" in
  "") true ;;
  [1-9]/[1-9] | [1-9]/[1-9][0-9] | [1-9][0-9]/[1-9][0-9])
    [ "${tav_part%/*}" -le "${tav_part#*/}" ] ||
      { echo "FAILED - part $tav_part: there is no such part"; false; } ;;
  *) echo "FAILED - part $tav_part is not K/N"; false ;;
esac
