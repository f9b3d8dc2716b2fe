#!/usr/bin/env bash
# The door benchmark: quarload's 4 KiB random writes, then random reads of
# the same range, against quarnode -m beside the stand-in master
# (scripts/run-server.sh on free loopback ports) through its RPC door and
# through its data door (kernel TCP), and in the same run the same jobs
# against plain_block_store, a plain gRPC service that keeps the blocks in a
# map (tools/plain_block_store).
#
# Fair by construction: each server runs alone (quarnode and the stand-in
# are stopped before the plain server starts, and the plain server before
# the door starts again); both servers run on the same CPUs (taskset), the
# client on CPUs of its own; door and plain runs alternate, BENCH_REPEAT
# times each, and every figure is the median of the repetitions (with their
# minimum and maximum). Each row gives IOPS, p99 latency, IOPS per server
# core (requests per second of the server's CPU time, all threads) and the
# server's CPU time per operation: over all its threads, and over all but
# the busy-polling I/O workers ("ioworker:N"), which spin whether or not
# there is work. The data/plain and rpc/plain ratios of median IOPS are
# printed, never checked.
# Everything runs under a temporary directory and is stopped on exit. Exit
# status 1 when a call fails or a block read back does not match what was
# written.
#
# Environment:
#   BENCH_SHAPES   jobs x iodepth of each measured load ("1x16"); e.g.
#                  "1x16 1x32 4x32"
#   BENCH_REPEAT   repetitions of each server (3)
#   BENCH_SECONDS  length of the read runs (10)
#   BENCH_SIZE     the range written once per shape, then read (64MiB)
#   BENCH_SERVER_CPUS  CPUs of both servers (0-3); BENCH_CLIENT_CPUS the
#                  client's (4-7)
#   SKIP_BUILD=1   do not build; BUILD_DIR build directory (default build)
#   KEEP_RUN=1     keep the temporary directory (logs, JSON summaries)
#   QN_TEST_WAIT_SCALE  multiplies the waits for the servers to start (1)
#   QUARNODE_MEMSTORE_PREFAULT_BYTES  the door's memory-store blocks faulted
#                  in at start (268435456: what the kept blocks hold)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
[ "${SKIP_BUILD:-0}" = 1 ] || bash scripts/build.sh

build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
quarload=${QUARLOAD_BIN:-$build_dir/tools/quarload/quarload}
plain=${PLAIN_BIN:-$build_dir/tools/plain_block_store/plain_block_store}
seconds=${BENCH_SECONDS:-10}
size=${BENCH_SIZE:-64MiB}
shapes=${BENCH_SHAPES:-1x16}
repeat=${BENCH_REPEAT:-3}
server_cpus=${BENCH_SERVER_CPUS:-0-3}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}
for s in $shapes; do
  [[ $s =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || {
    echo "bench-door: BENCH_SHAPES: $s is not <jobs>x<iodepth>" >&2
    exit 22
  }
done
[[ $repeat =~ ^[1-9][0-9]*$ ]] || {
  echo "bench-door: BENCH_REPEAT: $repeat is not a count" >&2
  exit 22
}
# The process tests' free ports and waits (QN_TEST_WAIT_SCALE times longer);
# `fail` below is this script's own.
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-door.XXXXXX")
server_pid=
plain_pid=
# Stops the door (run-server.sh stops the server, then the master).
stop_door() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
stop_plain() {
  if [ -n "$plain_pid" ]; then
    kill -TERM "$plain_pid" 2>/dev/null || true
    wait "$plain_pid" 2>/dev/null || true
  fi
  plain_pid=
}
cleanup() {
  local status=$?
  trap '' INT TERM
  stop_door
  stop_plain
  if [ "${KEEP_RUN:-0}" = 1 ]; then
    echo "bench-door: logs and summaries kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

run_log=
fail() {
  echo "bench-door: $*" >&2
  for f in "$work/server.log" "$run_log/standin.log" "$work/plain.log"; do
    [ -n "$f" ] && [ -s "$f" ] && { echo "---- $f ----" >&2; tail -20 "$f" >&2; }
  done
  # Why the server stopped, when it did: the last fatal line of its log.
  local fatal
  fatal=$(grep -rah '\[fatal\]' "$run_log/log" 2>/dev/null | sort | tail -1 || true)
  [ -z "$fatal" ] || echo "bench-door: the server's last fatal line: $fatal" >&2
  exit 1
}

# CPU nanoseconds of process $1 so far: "<all threads> <the I/O workers>".
# The process's own figure (in clock ticks) counts the threads that ended
# too (a gRPC server's pool ends idle threads); the I/O workers live as long
# as it and are read in nanoseconds, right after it.
cpu_ns() {
  python3 - "$1" <<'PY'
import glob, os, sys
pid = sys.argv[1]
hz = os.sysconf("SC_CLK_TCK")
with open(f"/proc/{pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
all_ns = (int(fields[11]) + int(fields[12])) * 10**9 // hz
workers = 0
for task in glob.glob(f"/proc/{pid}/task/*"):
    try:
        with open(task + "/comm") as f:
            if not f.read().startswith("ioworker:"):
                continue
        with open(task + "/schedstat") as f:
            workers += int(f.read().split()[0])
    except OSError:
        pass
print(all_ns, workers)
PY
}

# name, RPC address, server pid, repetition[, data-door address]: for each
# shape a write pass over the range (creating the region first, unless a
# pass before made it: CREATED=1), then verified reads of it for
# BENCH_SECONDS; the server's CPU ticks around each run. With a data-door
# address the loads go through it (the region is still created over RPC).
run_shapes() {
  local name=$1 addr=$2 pid=$3 rep=$4 data_addr=${5:-} shape rw created=${CREATED:-0}
  for shape in $shapes; do
    local jobs=${shape%x*} iodepth=${shape#*x}
    for rw in randwrite randread; do
      local args=(--server="$addr" --slot=1 --region=1 --bs=4k --iodepth="$iodepth" --jobs="$jobs" --size="$size"
        --json --rw=$rw --verify)
      [ -z "$data_addr" ] || args+=(--door=data --data_server="$data_addr")
      # Writes follow the region's version at the master; the plain server has none.
      if [ "$name" = plain ]; then args+=(--version=1); else args+=(--master="127.0.0.1:$master_port"); fi
      if [ $rw = randwrite ]; then
        [ $created = 1 ] || args+=(--create)
        created=1
      else
        args+=(--runtime="$seconds")
      fi
      local out="$work/$name-$shape-$rw-$rep"
      local before after
      before=$(cpu_ns "$pid")
      taskset -c "$client_cpus" "$quarload" "${args[@]}" >"$out.json" 2>"$out.err" ||
        fail "$name: $shape $rw failed: $(cat "$out.json" "$out.err")"
      after=$(cpu_ns "$pid")
      echo "$before $after" >"$out.cpu"
    done
  done
}

# A node name of its own: a server's local console queue is named after it,
# and a second server of the same name (another quarnode on the host) stops.
# "quarnode.<x>" still reads the [quarnode] section of the configuration.
for ((rep = 1; rep <= repeat; rep++)); do
  # The door alone, on control, data and master ports nobody listens on.
  pick_ports 3 || fail "no three free loopback ports"
  cntl_port=$port
  master_port=$((port + 2))
  node="quarnode.benchdoor$cntl_port"
  run_log="$work/run$rep"
  QUARNODE_MEMSTORE_PREFAULT_BYTES=${QUARNODE_MEMSTORE_PREFAULT_BYTES:-268435456} \
    RUN_DIR="$run_log" QN_CNTL_PORT=$cntl_port QN_DATA_PORT=$((port + 1)) QN_MASTER_PORT=$master_port \
    QN_NODE="$node" QN_SLOTS=1 SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR="$build_dir" \
    taskset -c "$server_cpus" bash "$top/scripts/run-server.sh" >"$work/server.log" 2>&1 &
  server_pid=$!
  await 600 "$server_pid" "slot 1 never ready" grep -qs " slot=1 state=READY(3)$" "$run_log/standin.log"
  door_pid=$(ps -o pid= -o comm= --ppid "$server_pid" | awk '$2 == "quarnode" { print $1 }' | head -1)
  [ -n "$door_pid" ] || fail "no quarnode process under run-server.sh"
  echo "bench-door: door 127.0.0.1:$cntl_port, data 127.0.0.1:$((port + 1)) (master 127.0.0.1:$master_port)," \
    "repetition $rep" >&2
  run_shapes rpc "127.0.0.1:$cntl_port" "$door_pid" "$rep"
  CREATED=1 run_shapes data "127.0.0.1:$cntl_port" "$door_pid" "$rep" "127.0.0.1:$((port + 1))"
  stop_door

  # The plain server alone, on the same CPUs.
  taskset -c "$server_cpus" "$plain" --listen=127.0.0.1:0 >"$work/plain.log" 2>&1 &
  plain_pid=$!
  await 600 "$plain_pid" "plain_block_store never listened" grep -q "^plain_block_store: listen " "$work/plain.log"
  plain_addr=$(sed -n 's/^plain_block_store: listen //p' "$work/plain.log" | head -1)
  [ -n "$plain_addr" ] || fail "plain_block_store never listened"
  echo "bench-door: plain $plain_addr, repetition $rep" >&2
  run_shapes plain "$plain_addr" "$plain_pid" "$rep"
  stop_plain
done

python3 - "$work" "$size" "$seconds" "$repeat" "$shapes" "$server_cpus" "$client_cpus" <<'EOF'
import json, statistics, sys
work, size, seconds, repeat, shapes, server_cpus, client_cpus = sys.argv[1:]
repeat = int(repeat)
def run(name, shape, rw, rep):
    base = f"{work}/{name}-{shape}-{rw}-{rep}"
    with open(base + ".json") as f:
        s = json.load(f)
    with open(base + ".cpu") as f:
        a0, w0, a1, w1 = (int(x) for x in f.read().split())
    ops = s["reads"] + s["writes"]
    cpu_s = max(a1 - a0, 0) / 1e9
    per_op = lambda ns: max(ns, 0) / 1e3 / ops if ops else 0.0
    per_core = ops / cpu_s if cpu_s > 0 else 0.0
    return s["iops"], s["lat_us"]["p99"], per_core, per_op(a1 - a0), per_op((a1 - a0) - (w1 - w0))
print(f"door benchmark: 4 KiB blocks, range {size} written once per shape and pass, then read for {seconds} s; "
      f"servers alone on CPUs {server_cpus}, client on CPUs {client_cpus}; {repeat} repetitions, quarnode (its RPC "
      f"door, then its data door) and plain alternating; min/median/max of the repetitions")
print(f"{'shape':<6} {'rw':<10} {'server':<6} {'IOPS min':>9} {'median':>9} {'max':>9} {'p99 us':>8} "
      f"{'IOPS/core':>10} {'cpu us/op all':>14} {'non-worker':>11}")
ratios = []
for shape in shapes.split():
    for rw in ("randwrite", "randread"):
        med = {}
        for name in ("data", "rpc", "plain"):
            rows = [run(name, shape, rw, r) for r in range(1, repeat + 1)]
            iops = [r[0] for r in rows]
            m = [statistics.median(r[i] for r in rows) for i in range(5)]
            med[name] = m[0]
            print(f"{shape:<6} {rw:<10} {name:<6} {min(iops):>9.0f} {m[0]:>9.0f} {max(iops):>9.0f} {m[1]:>8.0f} "
                  f"{m[2]:>10.0f} {m[3]:>14.1f} {m[4]:>11.1f}")
        ratio = lambda n: med[n] / med["plain"] if med["plain"] > 0 else 0.0
        ratios.append(f"ratio {shape} {rw}: data/plain {ratio('data'):.2f}x, rpc/plain {ratio('rpc'):.2f}x "
                      f"(median IOPS)")
print("\n".join(ratios))
EOF
