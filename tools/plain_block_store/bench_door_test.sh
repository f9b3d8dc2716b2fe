#!/usr/bin/env bash
# scripts/bench-door.sh in a short run: both servers start, every call
# succeeds and reads back what was written, the table and the two ratio lines
# are printed, and nothing it started is left running.
# Usage: bench_door_test.sh <build dir>
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
TMPDIR=$(dirname "$out") SKIP_BUILD=1 BUILD_DIR="$1" BENCH_SECONDS=1 BENCH_SIZE=2MiB \
  bash "$top/scripts/bench-door.sh" >"$out" 2>&1 || status=$?
cat "$out"
[[ $status -eq 0 ]] || { echo "FAIL: exit status $status"; exit 1; }
for rw in randwrite randread; do
  grep -Eq "^$rw +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+\.[0-9]+x$" "$out" || { echo "FAIL: no $rw row"; exit 1; }
  grep -Eq "^ratio $rw: [0-9]+\.[0-9]+x \(goal >= 0\.8x\)$" "$out" || { echo "FAIL: no $rw ratio line"; exit 1; }
done
# Stopped on exit: nobody listens on the ports it used any more.
source "$top/src/kv/quarnode/server_main/testing/free_ports.sh"
line=$(grep "^bench-door: door " "$out") || { echo "FAIL: no line naming the addresses"; exit 1; }
for p in $(grep -Eo "127\.0\.0\.1:[0-9]+" <<<"$line" | cut -d: -f2); do
  [[ -z "$(listening "$p")" ]] || { echo "FAIL: port $p still listened on"; exit 1; }
done
echo PASS
