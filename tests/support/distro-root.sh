#!/usr/bin/env bash
# distro-root.sh SUITE
# Prints the path of a tarball of a minimal root file system of SUITE
# (bookworm, trixie: Debian; jammy, noble: Ubuntu), made once with debootstrap
# from the distribution's own mirror and kept under ~/.cache/tav-mol/roots/,
# so that later runs only unpack it. Exits 77 with a "skip - REASON" line when
# it cannot be made here (not root, no debootstrap, mirror unreachable), 1
# when debootstrap fails. Two runs for the same suite wait for each other.
#
# distro-root.sh --mirror SUITE prints the suite's mirror and components
# ("URL COMPONENT..."), for the apt sources inside the root.
set -euo pipefail

mirror_of() {
  case "$1" in
    bookworm | trixie) echo "http://deb.debian.org/debian main" ;;
    jammy | noble) echo "http://archive.ubuntu.com/ubuntu main universe" ;;
    *) return 1 ;;
  esac
}

if [ "${1:-}" = --mirror ]; then
  mirror_of "${2:?--mirror needs a suite}" || { echo "distro-root: unknown suite $2" >&2; exit 2; }
  exit 0
fi
suite=${1:?usage: distro-root.sh SUITE}
read -r mirror components <<<"$(mirror_of "$suite")" || { echo "distro-root: unknown suite $suite" >&2; exit 2; }

cache=${TAV_CACHE_DIR:-$HOME/.cache/tav-mol}
tarball=$cache/roots/$suite-amd64.tar.gz
if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skip - making a $suite root with debootstrap needs root"
  exit 77
fi
if ! command -v debootstrap >/dev/null; then
  echo "skip - debootstrap is not installed (scripts/setup.sh installs it)"
  exit 77
fi
if ! curl -fsS --max-time 20 -o /dev/null "$mirror/dists/$suite/Release"; then
  echo "skip - the $suite mirror $mirror cannot be reached from here"
  exit 77
fi

mkdir -p "$cache/roots" "$cache/keys"
exec 9>"$tarball.lock"
flock 9
# Another run may have made it while this one waited.
if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi

# Debian's keyring (debian-archive-keyring) has the keys of bookworm and
# trixie. Ubuntu's is not packaged for Debian 12: it is taken from the
# suite's own ubuntu-keyring package, and only its archive key (2018) is
# used, and only if its fingerprint is the one Ubuntu publishes for the
# archive (https://wiki.ubuntu.com/SecurityTeam/FAQ): the fingerprint, not
# the unsigned download, is what it is trusted for.
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
script=$suite
case "$suite" in
  jammy | noble)
    fingerprint=F6ECB3762474EDA9D21B7022871920D1991BC93C
    keyring=$cache/keys/ubuntu-archive-2018.gpg
    if [ ! -s "$keyring" ]; then
      index=$("$(dirname "$0")/distro-index.sh" "$suite" | sed -n 1p) || { echo "$index"; exit 77; }
      pool=$(awk '/^Package: ubuntu-keyring$/ { p = 1 } p && /^Filename: / { print $2; exit }' "$index")
      home=$(mktemp -d)
      if ! curl -fsS --max-time 60 -o "$home/keyring.deb" "$mirror/$pool"; then
        rm -rf "$home"
        echo "skip - Ubuntu's keyring package cannot be fetched from $mirror"
        exit 77
      fi
      dpkg-deb -x "$home/keyring.deb" "$home/tree"
      gpg --homedir "$home" --quiet --batch --import "$home/tree/usr/share/keyrings/ubuntu-archive-keyring.gpg" 2>/dev/null || true
      if ! gpg --homedir "$home" --batch --export "$fingerprint" >"$keyring.new" 2>/dev/null || [ ! -s "$keyring.new" ]; then
        rm -rf "$home" "$keyring.new"
        echo "distro-root: $pool has no key $fingerprint: not Ubuntu's archive keyring" >&2
        exit 1
      fi
      rm -rf "$home"
      mv "$keyring.new" "$keyring"
    fi
    # Debian 12's debootstrap has no script for noble; Ubuntu's releases all
    # use the one of its first, gutsy (which jammy's is a link to).
    [ -e "/usr/share/debootstrap/scripts/$suite" ] || script=/usr/share/debootstrap/scripts/gutsy
    ;;
esac

root=$(mktemp -d "$cache/roots/$suite.XXXXXX")
cleanup() { rm -rf "$root" "$tarball.new"; }
trap cleanup EXIT
echo "distro-root: making a $suite root from $mirror (once; later runs unpack $tarball)" >&2
if ! debootstrap --variant=minbase --components="${components// /,}" --keyring="$keyring" \
  "$suite" "$root" "$mirror" "$script" >"$root.log" 2>&1; then
  tail -n 20 "$root.log" >&2
  rm -f "$root.log"
  echo "distro-root: debootstrap of $suite failed" >&2
  exit 1
fi
rm -f "$root.log"
chroot "$root" apt-get clean
rm -rf "$root"/var/lib/apt/lists/*
tar -C "$root" --numeric-owner -czf "$tarball.new" .
mv "$tarball.new" "$tarball"
echo "$tarball"
