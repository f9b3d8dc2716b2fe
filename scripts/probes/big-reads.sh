#!/usr/bin/env bash
# Large reads through the data door of run-server.sh's durable stack: a
# region written through the door, then single reads of 1 MiB (the
# baseline), 4 MiB and 64 MiB and a direct read of 8 MiB of data, each shown
# as answered or refused with its code, and whether the server still runs
# after it; then quarload with 3 jobs of 64 requests of 1 MiB in flight,
# writing and then reading, with its summary line.
#
#   bash scripts/probes/big-reads.sh [RUN_DIR]
#
# From the existing build (BUILD_DIR, default build); the stack runs on free
# loopback ports in RUN_DIR (default a new directory under /tmp), stopped at
# the end. QUARLOAD_BIN picks another quarload (default the build's).
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

run=${1:-$(mktemp -d /tmp/big-reads.XXXXXX)}
# A node name of its own: the console channel of another stack on the
# host keeps the default one.
probe_stack_start "$run" QN_NODE="bigreads$$" || exit 1
trap probe_stack_stop EXIT
quarload=${QUARLOAD_BIN:-$PROBE_BUILD/tools/quarload/quarload}
door=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data --data_server="$PROBE_DATA"
  --slot=1 --region=1 --region_size=64m)

# The server runs while run-server.sh's quarnode child does.
server_up() {
  pgrep -P "$PROBE_PID" -x quarnode > /dev/null && echo up || echo DOWN
}

# One quarload run; prints its summary's first line and error lines.
load() {
  local out
  out=$(timeout 300 "$quarload" "${door[@]}" "$@" 2>&1)
  echo "  status $? | $(grep -m1 -E ' s, (reads|writes)=' <<<"$out")"
  grep -E '^  (iops|errors|error )' <<<"$out" | sed 's/^/  /'
}

# One read of `bs` bytes at offset 0 (more arguments: --direct).
one_read() {
  local bs=$1 what out code
  shift
  out=$(timeout 120 "$quarload" "${door[@]}" --rw=read --bs="$bs" --size="$bs" --iodepth=1 "$@" 2>&1)
  # A failed call's summary line: "  error CODE TEXT: N calls"; TEXT starts
  # with "data door:" when the library failed it (no answer, no connection).
  code=$(sed -nE 's/^  error (-?[0-9]+ .*): [0-9]+ calls$/\1/p' <<<"$out" | sed -n 1p)
  if grep -q 'errors=0 mismatches=0' <<<"$out"; then
    what="answered ($(grep -m1 -oE 'p50=[0-9]+' <<<"$out") us)"
  elif [ -n "$code" ] && [[ "$code" != *" data door: "* ]]; then
    what="refused: $code"
  elif [ -n "$code" ]; then
    what="not answered: $code"
  else
    what="not answered: $(tail -n1 <<<"$out")"
  fi
  printf '%-34s %-64s server %s\n' "read of $bs${*:+ ($*)}" "$what" "$(server_up)"
}

echo "stack: $PROBE_RUN (RPC $PROBE_CNTL, data $PROBE_DATA), log level info"
echo "write of 64 MiB through the data door (bs 1m):"
load --create --rw=write --bs=1m --size=64m --iodepth=8 --verify
echo "reads (baseline first):"
one_read 1m --verify
one_read 4m
one_read 64m
one_read 8m --direct
one_read 1m --verify
echo "quarload --jobs=3 --iodepth=64 --bs=1m, 5 s of writes, then 5 s of verified reads:"
load --rw=randwrite --bs=1m --size=64m --jobs=3 --iodepth=64 --runtime=5
load --rw=randread --bs=1m --size=64m --jobs=3 --iodepth=64 --runtime=5 --verify
echo "server after the probe: $(server_up)"
