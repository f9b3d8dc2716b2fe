# shellcheck shell=bash
# The durable stack of scripts/run-server.sh for probe scripts: started in the
# background on free loopback ports, in a run directory of the caller's, from
# an existing build (no set-up, no build). Source it, then:
#
#   probe_stack_start DIR [VAR=value ...]   start it; the extra variables go to
#                                           run-server.sh (QN_STORE, QN_DB_FS,
#                                           QN_CONF_SET, QN_GC_ARGS, ...)
#   probe_stack_restart                     stop it and start it again, same
#                                           directory, ports and variables
#   probe_stack_stop                        stop it (Ctrl-C's path: server first)
#
# After a start these are set: PROBE_RUN (the run directory), PROBE_BUILD (the
# build directory), PROBE_CNTL and PROBE_DATA (host:port of the RPC and data
# doors), PROBE_MASTER, PROBE_STORE, PROBE_GC, PROBE_FS (the stand-ins' host:port)
# and PROBE_PID (run-server.sh's process). The build directory is BUILD_DIR
# (default build) below the tree; PROBE_PORT_BASE fixes the first port.
_probe_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$_probe_top/scripts/lib/children.sh"
source "$_probe_top/src/kv/quarnode/server_main/testing/free_ports.sh"

probe_stack_start() {
  local dir=$1
  shift
  mkdir -p "$dir"
  PROBE_RUN=$(cd "$dir" && pwd)
  PROBE_BUILD=${BUILD_DIR:-build}
  case "$PROBE_BUILD" in /*) ;; *) PROBE_BUILD="$_probe_top/$PROBE_BUILD" ;; esac
  # PROBE_PORT_BASE: six ports of the caller's own from there on.
  if [ -n "${PROBE_PORT_BASE:-}" ]; then
    port=$PROBE_PORT_BASE
  else
    pick_ports 6 || { echo "probe: no six free loopback ports" >&2; return 1; }
  fi
  # shellcheck disable=SC2154 # pick_ports sets port
  _probe_base=$port
  _probe_vars=("$@")
  PROBE_CNTL=127.0.0.1:$_probe_base PROBE_DATA=127.0.0.1:$((_probe_base + 1))
  PROBE_MASTER=127.0.0.1:$((_probe_base + 2)) PROBE_STORE=127.0.0.1:$((_probe_base + 3))
  PROBE_GC=127.0.0.1:$((_probe_base + 4)) PROBE_FS=127.0.0.1:$((_probe_base + 5))
  _probe_launch
}

# probe_stack_restart: stop, then start again in the same directory on the
# same ports with the same variables (a kept configuration names them).
probe_stack_restart() {
  probe_stack_stop
  _probe_launch
}

_probe_launch() {
  local base=$_probe_base log="$PROBE_RUN/standin.log" from=0
  # Ready when the master has seen slot 1 READY since this start: a kept
  # log is read past what it held before.
  [ ! -f "$log" ] || from=$(stat -c %s "$log")
  env SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR="$PROBE_BUILD" RUN_DIR="$PROBE_RUN" QN_CNTL_PORT="$base" \
    QN_DATA_PORT=$((base + 1)) QN_MASTER_PORT=$((base + 2)) QN_CHUNKSTORE_PORT=$((base + 3)) \
    QN_GC_PORT=$((base + 4)) QN_VANTREL_PORT=$((base + 5)) "${_probe_vars[@]}" \
    bash "$_probe_top/scripts/run-server.sh" >>"$PROBE_RUN/run-server.out" 2>&1 &
  PROBE_PID=$!
  local _
  for _ in $(seq 600); do
    if [ -f "$log" ]; then
      # A log started afresh is read from its beginning.
      (($(stat -c %s "$log") >= from)) || from=0
      grep -qsE " slot=1 state=READY\(3\)( @|$)" < <(tail -c +$((from + 1)) "$log") && return 0
    fi
    if ! child_running "$PROBE_PID"; then
      echo "probe: the stack did not start:" >&2
      cat "$PROBE_RUN/run-server.out" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "probe: slot 1 not ready after 60 s (see $PROBE_RUN)" >&2
  return 1
}

probe_stack_stop() {
  [ -n "${PROBE_PID:-}" ] || return 0
  signal_child TERM "$PROBE_PID"
  wait "$PROBE_PID" 2>/dev/null || true
  PROBE_PID=
}

# quarload_field FILE KEY: one value of a quarload summary (0 without one).
quarload_field() {
  python3 - "$@" <<'PY'
import json, sys
try:
    s = json.loads(next(l for l in open(sys.argv[1]) if l.startswith('{"rw":')))
except (OSError, StopIteration, ValueError):
    s = {}
v = s.get(sys.argv[2], 0)
print(v if not isinstance(v, (list, dict)) else json.dumps(v))
PY
}
