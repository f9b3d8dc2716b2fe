#!/usr/bin/env bash
# 4 KiB reads at depth 1 beside the console's whole-region index walks, on
# the region's own worker: a region of REGION_SIZE (the largest, 16 TiB less
# a block) with WRITE_SIZE (192 MiB: as many entries as a console answer
# holds) written at its start at version 1; then for each walk (none first,
# the baseline; getMeta, getCachemeta, getDbmeta) RUNTIME (20) seconds of
# reads while the walk is asked again and again, printing the reads' p99,
# p99.9 and max (us) and the walks' count, codes and mean time (ms); then
# each walk's time alone over a range it finishes (WALK_SIZE, 1 TiB). Each
# server program given runs on a stack of its own, one after the other, in
# the same run (today's tree's first, say):
#
#   bash scripts/probes/index-walk-reads.sh [QUARNODE_BIN ...]
#
# From the existing build (BUILD_DIR, default build) on free loopback ports
# (PROBE_PORT: the six from that one on), one I/O worker, so that reads and
# walks share it; no program given: the build's server.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"
# shellcheck disable=SC2034 # port is what pick_ports sets
if [ -n "${PROBE_PORT:-}" ]; then pick_ports() { port=$PROBE_PORT; }; fi

region_size=${REGION_SIZE:-17592186040320}  # the largest: 16 TiB less a block
write_size=${WRITE_SIZE:-192m}
runtime=${RUNTIME:-20}
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("${BUILD_DIR:-$top/build}/src/kv/quarnode/quarnode")

probe() {
  local bin=$1 run quarload quarcli cli door walk
  run=$(mktemp -d /tmp/index-walk-reads.XXXXXX)
  # A node name of its own: the console channel of another stack on the
  # host keeps the default one.
  probe_stack_start "$run" QUARNODE_BIN="$bin" QN_NODE="walkreads$$" QN_IO_THREADS=1 || return 1
  quarload=${QUARLOAD_BIN:-$PROBE_BUILD/tools/quarload/quarload}
  quarcli=$PROBE_BUILD/tools/quarcli/quarcli
  door=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=1)
  # The whole region (the cache and database walks read length 0 as 0).
  cli=("$quarcli" --server="$PROBE_CNTL" meta --region=1 --offset=0 --version=1 --format=json)
  echo "$bin (stack $run)"
  "$quarload" "${door[@]}" --create --region_size="$region_size" --rw=write --bs=1m --size="$write_size" \
    --iodepth=8 > "$run/write.out" 2>&1 || { echo "  write failed: $(tail -n1 "$run/write.out")"; }
  for walk in none getMeta getCachemeta getDbmeta; do
    (
      n=0 sum=0
      declare -A codes
      while [ ! -f "$run/stop" ]; do
        if [ "$walk" = none ]; then sleep 0.2 && continue; fi
        start=$(date +%s%N)
        "${cli[@]}" --length="$region_size" --"$walk" > /dev/null 2>&1
        code=$?
        codes[$code]=$((${codes[$code]:-0} + 1))
        sum=$((sum + ($(date +%s%N) - start) / 1000000))
        n=$((n + 1))
      done
      summary=""
      for c in "${!codes[@]}"; do summary+=" code$c=${codes[$c]}"; done
      echo "walks=$n mean_ms=$((n > 0 ? sum / n : 0))$summary" > "$run/walks.$walk"
    ) &
    local walker=$!
    sleep 1
    out=$("$quarload" "${door[@]}" --rw=randread --bs=4k --size="$write_size" --iodepth=1 --runtime="$runtime" 2>&1)
    touch "$run/stop"
    wait "$walker"
    rm -f "$run/stop"
    printf '  %-13s reads %s | %s\n' "$walk" "$(grep -m1 -oE 'p99=[0-9]+ p99.9=[0-9]+ max=[0-9]+' <<<"$out")" \
      "$(cat "$run/walks.$walk")"
  done
  # The walks' own time, alone, over a range they finish (WALK_SIZE, 1 TiB).
  local walk_size=${WALK_SIZE:-1099511627776} code start
  for walk in getMeta getCachemeta getDbmeta; do
    start=$(date +%s%N)
    "${cli[@]}" --length="$walk_size" --"$walk" > /dev/null 2>&1
    code=$?
    printf '  %-13s alone over %s bytes: code %s in %s ms\n' "$walk" "$walk_size" "$code" \
      "$((($(date +%s%N) - start) / 1000000))"
  done
  probe_stack_stop
  rm -rf "$run"
}

for bin in "${bins[@]}"; do probe "$bin"; done
