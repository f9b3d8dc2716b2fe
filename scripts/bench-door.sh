#!/usr/bin/env bash
# The door benchmark: quarload's 4 KiB random writes, then random reads of
# the same range (iodepth 16), against quarnode -m beside the stand-in master
# (scripts/run-server.sh on free loopback ports), and in the same run the
# same jobs against plain_block_store, a plain gRPC service that keeps the
# blocks in a map (tools/plain_block_store). Prints IOPS and p99 latency of
# both and the door/plain IOPS ratio (the goal is at least 0.8x; the figure
# is printed, never checked). Everything runs under a temporary directory
# and is stopped on exit. Exit status 1 when a call fails or a block read
# back does not match what was written.
#
# Environment:
#   BENCH_SECONDS  length of the read runs (10)
#   BENCH_SIZE     the range written once, then read (64MiB)
#   BENCH_JOBS     quarload jobs (1); BENCH_IODEPTH calls in flight per job (16)
#   SKIP_BUILD=1   do not build; BUILD_DIR build directory (default build)
#   KEEP_RUN=1     keep the temporary directory (logs, JSON summaries)
#   QN_TEST_WAIT_SCALE  multiplies the waits for the servers to start (1)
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
jobs=${BENCH_JOBS:-1}
iodepth=${BENCH_IODEPTH:-16}
# The process tests' free ports and waits (QN_TEST_WAIT_SCALE times longer);
# `fail` below is this script's own.
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-door.XXXXXX")
server_pid=
plain_pid=
cleanup() {
  local status=$?
  trap '' INT TERM
  # run-server.sh stops the server, then the master.
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$plain_pid" ]; then
    kill -TERM "$plain_pid" 2>/dev/null || true
    wait "$plain_pid" 2>/dev/null || true
  fi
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

fail() {
  echo "bench-door: $*" >&2
  for f in "$work/server.log" "$work/run/standin.log" "$work/plain.log"; do
    [ -s "$f" ] && { echo "---- $f ----" >&2; tail -20 "$f" >&2; }
  done
  # Why the server stopped, when it did: the last fatal line of its log.
  local fatal
  fatal=$(grep -rah '\[fatal\]' "$work/run/log" 2>/dev/null | sort | tail -1 || true)
  [ -z "$fatal" ] || echo "bench-door: the server's last fatal line: $fatal" >&2
  exit 1
}

# Control, data and master ports nobody listens on.
pick_ports 3 || fail "no three free loopback ports"
cntl_port=$port
master_port=$((port + 2))

# A node name of its own: a server's local console queue is named after it,
# and a second server of the same name (another quarnode on the host) stops.
# "quarnode.<x>" still reads the [quarnode] section of the configuration.
node="quarnode.benchdoor$cntl_port"
RUN_DIR="$work/run" QN_CNTL_PORT=$cntl_port QN_DATA_PORT=$((port + 1)) QN_MASTER_PORT=$master_port \
  QN_NODE="$node" QN_SLOTS=1 SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR="$build_dir" \
  bash "$top/scripts/run-server.sh" >"$work/server.log" 2>&1 &
server_pid=$!
"$plain" --listen=127.0.0.1:0 >"$work/plain.log" 2>&1 &
plain_pid=$!

# Ready: the door's slot 1 READY at the master, the plain store listening.
await 600 "$server_pid" "slot 1 never ready" grep -qs " slot=1 state=READY(3)$" "$work/run/standin.log"
await 100 "$plain_pid" "plain_block_store never listened" grep -q "^plain_block_store: listen " "$work/plain.log"
plain_addr=$(sed -n 's/^plain_block_store: listen //p' "$work/plain.log" | head -1)
[ -n "$plain_addr" ] || fail "plain_block_store never listened"
echo "bench-door: door 127.0.0.1:$cntl_port (master 127.0.0.1:$master_port), plain $plain_addr" >&2

# name, address: a write pass over the range (creating the region), then
# verified reads of it for BENCH_SECONDS.
run_pair() {
  local name=$1 addr=$2
  local common=(--server="$addr" --slot=1 --region=1 --bs=4k --iodepth="$iodepth" --jobs="$jobs" --size="$size"
    --json)
  local rw
  for rw in randwrite randread; do
    local args=("${common[@]}" --rw=$rw --verify)
    if [ $rw = randwrite ]; then args+=(--create); else args+=(--runtime="$seconds"); fi
    "$quarload" "${args[@]}" >"$work/$name-$rw.json" 2>"$work/$name-$rw.err" ||
      fail "$name: $rw failed: $(cat "$work/$name-$rw.json" "$work/$name-$rw.err")"
  done
}
run_pair door "127.0.0.1:$cntl_port"
run_pair plain "$plain_addr"

python3 - "$work" "$size" "$iodepth" "$jobs" "$seconds" <<'EOF'
import json, sys
work, size, iodepth, jobs, seconds = sys.argv[1:]
def load(name, rw):
    with open(f"{work}/{name}-{rw}.json") as f:
        return json.load(f)
print(f"door benchmark: 4 KiB blocks, iodepth {iodepth}, jobs {jobs}, range {size} written once, "
      f"then read for {seconds} s")
print(f"{'':<10} {'door IOPS':>11} {'door p99 us':>12} {'plain IOPS':>11} {'plain p99 us':>13} {'door/plain':>11}")
lines = []
for rw in ("randwrite", "randread"):
    d, p = load("door", rw), load("plain", rw)
    ratio = d["iops"] / p["iops"] if p["iops"] > 0 else 0.0
    print(f"{rw:<10} {d['iops']:>11.0f} {d['lat_us']['p99']:>12} {p['iops']:>11.0f} {p['lat_us']['p99']:>13} "
          f"{ratio:>10.2f}x")
    lines.append(f"ratio {rw}: {ratio:.2f}x (goal >= 0.8x)")
print("\n".join(lines))
EOF
