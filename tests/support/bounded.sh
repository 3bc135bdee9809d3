# Sourced by the shell tests (sh or bash): waits that end, each saying what
# it saw when its bound passes.
#   . "$(dirname "$0")/../support/bounded.sh"
# wait_exit PID SECONDS      waits up to SECONDS for our child PID to end and
#                            puts its exit status in $exit_code; past the
#                            bound prints what the process is doing and
#                            fails, leaving it to the caller's cleanup
# to_fifo FIFO LINE [SECS]   writes LINE to FIFO, waiting up to SECS (5) for
#                            a reader: opening a FIFO for writing blocks until
#                            one opens it for reading (fifo(7)), so a reader
#                            that has gone would hold the test for ever
# stop_pid PID [SECS]        ends our child PID: SIGTERM, up to SECS (5) to
#                            go, then SIGKILL; reaps it either way

# Whether PID is still running: a child that has ended stays a zombie until
# it is reaped (some shells reap only in `wait`), and kill -0 still reaches
# a zombie (proc(5): state Z in /proc/PID/stat).
bounded_running() {
  [ -r "/proc/$1/stat" ] || return 1
  [ "$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]
}

wait_exit() {
  bounded_ticks=0
  while bounded_running "$1"; do
    if [ "$bounded_ticks" -ge $(($2 * 10)) ]; then
      echo "   still running after $2 s: $(ps -o pid=,stat=,etime=,args= -p "$1" 2>/dev/null)" >&2
      return 1
    fi
    sleep 0.1
    bounded_ticks=$((bounded_ticks + 1))
  done
  wait "$1"
  exit_code=$?
  return 0
}

to_fifo() {
  if ! timeout "${3:-5}" sh -c 'printf "%s\n" "$2" >"$1"' to_fifo "$1" "$2"; then
    echo "   nobody read $1 within ${3:-5} s: \"$2\" not sent" >&2
    return 1
  fi
}

stop_pid() {
  kill "$1" 2>/dev/null || { wait "$1" 2>/dev/null; return 0; }
  if ! wait_exit "$1" "${2:-5}" 2>/dev/null; then
    echo "   $1 did not end on SIGTERM within ${2:-5} s: SIGKILL" >&2
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
  fi
  return 0
}
