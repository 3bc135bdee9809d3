#!/usr/bin/env bash
# distro-index.sh SUITE
# Prints the paths of SUITE's binary package indices for amd64 (one
# decompressed Packages file per component of the suite's mirror, as
# distro-root.sh --mirror names them), kept under
# ~/.cache/tav-mol/indices/SUITE/. A copy younger than a day is used as it
# is; an older one is fetched again only when the mirror has a newer one
# (If-Modified-Since), and kept when the mirror cannot be reached. Exits 77
# with a "skip - REASON" line when there is no copy and no mirror.
set -euo pipefail
suite=${1:?usage: distro-index.sh SUITE}
read -r mirror components <<<"$("$(dirname "$0")/distro-root.sh" --mirror "$suite")"
cache=${TAV_CACHE_DIR:-$HOME/.cache/tav-mol}/indices/$suite
mkdir -p "$cache"

for component in $components; do
  # The decompressed index carries the mirror's time of it, for the next
  # If-Modified-Since; the stamp says when the mirror was last asked.
  plain=$cache/$component-Packages
  stamp=$plain.checked
  if [ ! -s "$plain" ] || [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
    args=(-fsS --max-time 120 -R -o "$plain.xz")
    [ -s "$plain" ] && args+=(-z "$plain")
    if curl "${args[@]}" "$mirror/dists/$suite/$component/binary-amd64/Packages.xz" 2>"$cache/curl.err"; then
      if [ -s "$plain.xz" ]; then
        xz -dc "$plain.xz" >"$plain.new"
        touch -r "$plain.xz" "$plain.new"
        mv "$plain.new" "$plain"
      fi
      rm -f "$plain.xz"
      touch "$stamp"
    elif [ -s "$plain" ]; then
      rm -f "$plain.xz"
      echo "distro-index: $mirror cannot be reached; using the copy of $(date -r "$plain" +%F)" >&2
    else
      rm -f "$plain.xz"
      echo "skip - the $suite index cannot be fetched from $mirror ($(head -n1 "$cache/curl.err"))"
      exit 77
    fi
  fi
  echo "$plain"
done
