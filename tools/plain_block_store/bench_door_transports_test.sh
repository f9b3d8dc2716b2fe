#!/usr/bin/env bash
# scripts/bench-door.sh with the data door over each transport, in a short
# run: the memory-store server through its RPC door, its data door over
# kernel TCP, RDMA (the software verbs device) and the user-space stack
# (a memif pair), and the plain server, in one run; every call succeeds
# and reads back what was written, one row per transport is printed beside
# the RPC door's and the plain server's, and the ratio lines name them.
# Usage: bench_door_transports_test.sh <build dir>
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Idle I/O workers sleep, as under scripts/test.sh (see bench_door_test.sh).
export QUARNODE_IO_IDLE_SLEEP_US=${QUARNODE_IO_IDLE_SLEEP_US:-200}
status=0
TMPDIR=$(dirname "$out") SKIP_BUILD=1 BUILD_DIR="$1" BENCH_SECONDS=1 BENCH_SIZE=2MiB BENCH_REPEAT=1 BENCH_SHAPES=1x16 \
  BENCH_TARGETS="mem-rpc mem-data plain" BENCH_TRANSPORTS="kernel-tcp rdma kovu-dpdk" \
  bash "$top/scripts/bench-door.sh" >"$out" 2>&1 || status=$?
cat "$out"
[[ $status -eq 0 ]] || { echo "FAIL: exit status $status"; exit 1; }
for rw in randwrite randread; do
  for name in mem-rpc mem-data mem-data-rdma mem-data-kovu plain; do
    grep -Eq "^1x16 +$rw +$name +[0-9]+ +[0-9]+ +[0-9]+ " "$out" || { echo "FAIL: no $rw row of $name"; exit 1; }
  done
  grep -Eq "^ratio 1x16 $rw: mem-rpc/plain [0-9.]+x, mem-data/plain [0-9.]+x, mem-data-rdma/plain [0-9.]+x, mem-data-kovu/plain [0-9.]+x \(median IOPS\)$" "$out" || {
    echo "FAIL: no $rw ratio line naming every transport"
    exit 1
  }
done
echo PASS
