# shellcheck shell=bash
# A storm of connections for probe scripts: a Python holder of sockets,
# given the code that opens them, told when to look by lines on its standard
# input and answering on its standard output. Source it (after
# scripts/lib/children.sh), then:
#
#   storm_start CODE ARG...   run CODE (Python, after the holder's helpers:
#                             it opens its sockets into a list and ends with
#                             serve(socks, started)) with ARG... as sys.argv
#   storm_opened              "N in T s": what it opened and how long it took
#   storm_look                how many of them the server has not closed
#   storm_stop                end the holder
# The holder's helpers: held() counts the sockets the server has not closed
# (reading what it wrote to them),
# serve() reports what was opened and answers each "look" with "held N".
storm_holder() {
  cat <<'EOF2'
import select, socket, struct, sys, time
def open_still(s):
    # What the server wrote is read (a refusal, a notice): closed is EOF.
    try:
        while True:
            if s.recv(65536) == b"":
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False
def held(socks):
    return sum(1 for s in socks if open_still(s))
def serve(socks, started):
    print("opened %d in %.1f s" % (len(socks), time.monotonic() - started), flush=True)
    for line in sys.stdin:
        print("held %d" % held(socks), flush=True)
EOF2
}

storm_start() {
  local code=$1
  shift
  storm_dir=$(mktemp -d "${PROBE_RUN:-/tmp}/storm.XXXXXX")
  { storm_holder; echo "$code"; } >"$storm_dir/holder.py"
  mkfifo "$storm_dir/in"
  python3 "$storm_dir/holder.py" "$@" <"$storm_dir/in" >"$storm_dir/out" 2>&1 &
  storm_pid=$!
  exec 7>"$storm_dir/in"
  local _
  for _ in $(seq 1200); do
    grep -q '^opened ' "$storm_dir/out" && return 0
    child_running "$storm_pid" || break
    sleep 0.1
  done
  echo "storm: the holder did not open its connections:" >&2
  cat "$storm_dir/out" >&2
  return 1
}
storm_look() {
  local n before
  before=$(grep -c '^held ' "$storm_dir/out" || true)
  echo look >&7
  for _ in $(seq 300); do
    n=$(grep -c '^held ' "$storm_dir/out" || true)
    [ "$n" -gt "$before" ] && break
    sleep 0.1
  done
  sed -n 's/^held //p' "$storm_dir/out" | tail -1
}
storm_opened() { sed -n 's/^opened //p' "$storm_dir/out"; }
storm_stop() {
  exec 7>&-
  [ -n "${storm_pid:-}" ] && { signal_child TERM "$storm_pid"; wait "$storm_pid" 2>/dev/null || true; }
  storm_pid=
}
