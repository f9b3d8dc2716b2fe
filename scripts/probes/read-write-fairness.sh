#!/usr/bin/env bash
# A 4 KiB writer beside 64 KiB reads of blocks written 4 KiB at a time (16
# chunk reads each), through the data door of run-server.sh's durable stack
# with one I/O worker, both 16 deep on slot 1. For each bound of
# qn_read_chunk_inflight in BOUNDS (default "0 16": 0 is the baseline, no
# bound), set with config set on the same server in turn, REPS times: the
# writer alone, the reader alone, then both together, each as IOPS.
#
#   bash scripts/probes/read-write-fairness.sh [RUN_DIR]
#
# SECS (8) is each load's length. From the existing build (BUILD_DIR,
# default build); the stack runs on free loopback ports in RUN_DIR (default
# a new directory under /tmp), stopped at the end.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

run=${1:-$(mktemp -d /tmp/read-write-fairness.XXXXXX)}
secs=${SECS:-8}
reps=${REPS:-2}
read -r -a bounds <<< "${BOUNDS:-0 16}"
probe_stack_start "$run" QN_NODE="rwfair$$" QN_IO_THREADS=1 || exit 1
trap probe_stack_stop EXIT
quarload=$PROBE_BUILD/tools/quarload/quarload
quarcli=$PROBE_BUILD/tools/quarcli/quarcli
door=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data --data_server="$PROBE_DATA"
  --slot=1 --size=64MiB --iodepth=16 --json)
reader=(--region=2 --rw=randread --bs=64k)
writer=(--region=3 --rw=randwrite --bs=4k)

iops() {
  python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["iops"]))' "$1" 2> /dev/null ||
    echo failed
}

# Random 4 KiB writes leave no two neighbours side by side in the chunk.
for region in 2 3; do
  "$quarload" "${door[@]}" --region=$region --create --rw=randwrite --bs=4k > /dev/null 2>&1 ||
    { echo "probe: filling region $region failed" >&2; exit 1; }
done
out=$run/loads
mkdir -p "$out"
printf '%-6s %-4s %14s %14s %14s %14s\n' bound rep writer-alone reader-alone writer-beside reader-beside
for rep in $(seq 1 "$reps"); do
  for bound in "${bounds[@]}"; do
    "$quarcli" --server="$PROBE_CNTL" config set --qn_read_chunk_inflight="$bound" > /dev/null ||
      { echo "probe: config set failed" >&2; exit 1; }
    "$quarload" "${door[@]}" "${writer[@]}" --runtime="$secs" > "$out/w0.json" 2> /dev/null
    "$quarload" "${door[@]}" "${reader[@]}" --runtime="$secs" > "$out/r0.json" 2> /dev/null
    # The reader starts first and ends last: the writer runs beside it all along.
    "$quarload" "${door[@]}" "${reader[@]}" --runtime=$((secs + 2)) > "$out/r1.json" 2> /dev/null &
    reader_pid=$!
    sleep 1
    "$quarload" "${door[@]}" "${writer[@]}" --runtime="$secs" > "$out/w1.json" 2> /dev/null
    wait "$reader_pid"
    printf '%-6s %-4s %14s %14s %14s %14s\n' "$bound" "$rep" "$(iops "$out/w0.json")" "$(iops "$out/r0.json")" \
      "$(iops "$out/w1.json")" "$(iops "$out/r1.json")"
  done
done
