#!/usr/bin/env bash
# One data-door client with far more 1 MiB writes in flight than the
# server's flow control takes, on run-server.sh's durable stack: quarload
# --rw=randwrite --bs=1m --iodepth=32 with 12 jobs (384 MiB in flight) and
# 32 jobs (1 GiB), each on a fresh stack, beside a baseline of 16 MiB in
# flight (1 job, iodepth 16) on the same stack first. Printed per run: the
# writes done, MiB/s and p99, the calls that failed by code, whether the
# server is still up, and what its log says of memory (buffers it could not
# get, blocks not allocated, aborts) and of flow control holding the
# client back (the client's frames then wait in its socket: pushed back).
#
#   bash scripts/probes/door-pushback.sh [RUN_DIR]
#
# Environment: PUSHBACK_SECONDS (15) per flood; PUSHBACK_JOBS ("12 32");
# PUSHBACK_TIMEOUT_MS, quarload's per-call time-out (60000: a flood of 1 GiB
# waits seconds in the client's own queues). From the existing build
# (BUILD_DIR, default build); the stacks run on free loopback ports below
# RUN_DIR (default a new directory under /tmp), stopped at the end. Exit
# status 1 when a server went down.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

root=${1:-$(mktemp -d /tmp/door-pushback.XXXXXX)}
seconds=${PUSHBACK_SECONDS:-15}
timeout_ms=${PUSHBACK_TIMEOUT_MS:-60000}
read -ra job_counts <<<"${PUSHBACK_JOBS:-12 32}"
trap probe_stack_stop EXIT
down=0

server_up() {
  pgrep -P "$PROBE_PID" -x quarnode >/dev/null && echo up || echo DOWN
}

# One quarload run against the stack (its summary in FILE); prints one line
# of it: load NAME FILE ARGS...
load() {
  local name=$1 out=$2
  shift 2
  timeout $((seconds + 120)) "$PROBE_BUILD/tools/quarload/quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" \
    --door=data --data_server="$PROBE_DATA" --slot=1 --timeout_ms="$timeout_ms" --json "$@" >"$out" 2>"$out.err"
  python3 - "$name" "$(server_up)" "$out" <<'PY'
import json, sys
name, up, path = sys.argv[1:]
try:
    s = json.loads(next(l for l in open(path) if l.startswith('{"rw":')))
except (OSError, StopIteration, ValueError):
    print(f"{name:<28} no summary; server {up}")
    sys.exit()
kinds = ", ".join(f"{k['code']} {k['text']} x{k['calls']}" for k in s["error_kinds"]) or "none"
print(f"{name:<28} writes {s['writes']:>6}  {s['mib_per_s']:>7.1f} MiB/s  p99 {s['lat_us']['p99'] / 1000:>8.1f} ms  "
      f"failed: {kinds}; server {up}")
PY
}

# What the server's log says of memory and of holding clients back.
log_counts() {
  local logs=("$PROBE_RUN"/log/quarnode_*.log)
  printf '%-28s buffers not had %s, blocks refused %s, aborts %s, held back (flow control lines) %s\n' "  server log:" \
    "$(cat "${logs[@]}" | grep -c 'allocate buf failed')" "$(cat "${logs[@]}" | grep -c 'not allocated: the caller fails')" \
    "$(cat "${logs[@]}" | grep -cE 'tolm (abort|fatal)')" "$(cat "${logs[@]}" | grep -c 'flow control: ')"
}

echo "door-pushback: 1 MiB writes for ${seconds} s on the durable stack, log level info; per-call time-out ${timeout_ms} ms"
region=50
for jobs in "${job_counts[@]}"; do
  run="$root/jobs-$jobs"
  # A node name of its own: the local console queue is named after it.
  probe_stack_start "$run" QN_SLOTS=1 QN_NODE="pushback$$j$jobs" || exit 1
  region=$((region + 2))
  load "baseline 16 MiB in flight" "$run/baseline.json" --region=$region --create --region_size=2GiB --rw=randwrite \
    --bs=1m --iodepth=16 --runtime=5
  load "$((jobs * 32)) MiB in flight" "$run/flood.json" --region=$((region + 1)) --create --region_size=2GiB \
    --rw=randwrite --bs=1m --iodepth=32 --jobs="$jobs" --runtime="$seconds"
  log_counts
  [ "$(server_up)" = up ] || down=1
  probe_stack_stop
  # The store's data is most of the run's disk.
  [ "${KEEP_RUN:-0}" = 1 ] || rm -rf "$run/chunkstore" "$run/tolm_db_local_fs"
done
exit "$down"
