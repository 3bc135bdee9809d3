# Sourced by a test script as the first thing it does:
#   . "$(dirname "$0")/../support/own-netns.sh" "$@"
# The program keeps one instance per user on a name in the network
# namespace, so a test that starts it runs in a namespace of its own: its
# instances then stay apart from those of other tests of the same user and
# from a developer's running program. The X server stays reachable through
# its socket file. Without namespaces the script goes on where it is.
if [ -z "${TAV_OWN_NETNS:-}" ]; then
  for how in "unshare --net" "unshare --map-root-user --net"; do
    if $how true 2>/dev/null; then
      TAV_OWN_NETNS=1 exec $how "$0" "$@"
    fi
  done
  echo "note - no network namespace of our own: an instance of this user elsewhere would take our starts"
fi
