#!/usr/bin/env bash
# scripts/bench-door.sh's settings in its dry run (BENCH_DRY_RUN=1: nothing
# built or started): each case's settings, the exit status they give and a
# line the script must print. The base build's data targets over every
# transport asked for, the memory store's prefault sized for the writes of
# the run, and settings it must refuse with 22.
# Usage: bench_door_settings_test.sh
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
# A base build directory as the script checks for it: its quarnode.
mkdir -p "$base/src/kv/quarnode"
printf '#!/bin/sh\nexit 0\n' >"$base/src/kv/quarnode/quarnode"
chmod +x "$base/src/kv/quarnode/quarnode"
none=$base/none
d='bench-door: dry run: '
# settings | status | a line of the output (an extended regex, whole line)
cases=(
  "BENCH_TARGETS='mem-data base-data plain' BENCH_TRANSPORTS='kernel-tcp rdma'|0|${d}base-data-rdma runs the quarnode of $base, data door over rdma"
  "BENCH_TARGETS='mem-data base-data plain' BENCH_TRANSPORTS='kernel-tcp rdma'|0|${d}mem-data-rdma runs the quarnode of .*/build, data door over rdma"
  "BENCH_TARGETS='base-rpc base-dur-data plain' BENCH_TRANSPORTS='kovu-dpdk'|0|${d}base-dur-data-kovu runs the quarnode of $base, data door over kovu-dpdk"
  "BENCH_TARGETS='base-rpc base-dur-data plain' BENCH_TRANSPORTS='kovu-dpdk'|0|${d}base-rpc runs the quarnode of $base, RPC door"
  # The range and 1.5 GiB a second of writes: 64 MiB + 10 x 1.5 GiB, held
  # to half the memory available where that is less; 64 TiB always is.
  "BENCH_SECONDS=10 BENCH_SIZE=64MiB|0|${d}shapes .*, 3 repetition\(s\) of 10 s, range 67108864 bytes, memory store prefault [0-9]+ bytes a server \(the runs' writes ask 16173236224 bytes(, held to half the [0-9]+ bytes available)?\)"
  "BENCH_SECONDS=1 BENCH_SIZE=2MiB|0|${d}.* memory store prefault [0-9]+ bytes a server \(the runs' writes ask 1612709888 bytes(, held to half the [0-9]+ bytes available)?\)"
  "BENCH_SECONDS=1 BENCH_SIZE=64TiB|0|${d}.* memory store prefault [0-9]+ bytes a server \(the runs' writes ask 70370354790400 bytes, held to half the [0-9]+ bytes available\)"
  "BENCH_SECONDS=1 BENCH_SIZE=64TiB QUARNODE_MEMSTORE_PREFAULT_BYTES=3G|0|${d}.* memory store prefault 3G bytes a server \(QUARNODE_MEMSTORE_PREFAULT_BYTES\)"
  "BENCH_TARGETS='base-data plain' BENCH_BASE_BUILD=$none|22|bench-door: BENCH_TARGETS: base-data needs BENCH_BASE_BUILD, .*"
  "BENCH_TARGETS='mem-data-rdma base-data-kovu plain'|0|${d}base-data-kovu runs the quarnode of $base, data door over kovu-dpdk"
  "BENCH_TARGETS='mem-rpc-rdma plain'|22|bench-door: BENCH_TARGETS: mem-rpc-rdma is none of .*"
  "BENCH_TRANSPORTS='kernel-tcp udp'|22|bench-door: BENCH_TRANSPORTS: udp is none of kernel-tcp, rdma, kovu-dpdk"
  "BENCH_TARGETS='mem-rpc mem-data'|22|bench-door: BENCH_TARGETS: plain \(the baseline\) is missing"
  "BENCH_SECONDS=0|22|bench-door: BENCH_SECONDS: 0 is not a number of seconds"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r settings want line <<<"$c"
  status=0
  out=$(cd "$top" && eval "env BENCH_DRY_RUN=1 SKIP_BUILD=1 BENCH_BASE_BUILD=$base BUILD_DIR=build $settings timeout 60 bash scripts/bench-door.sh" 2>&1) ||
    status=$?
  if [[ $status != "$want" ]] || ! grep -Eqx -- "$line" <<<"$out"; then
    echo "FAIL: $settings: status $status (want $want), no line '$line' in:"
    echo "$out"
    failed=1
  fi
done
[[ $failed == 0 ]] || exit 1
echo PASS
