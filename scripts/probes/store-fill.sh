#!/usr/bin/env bash
# Writes four times the chunk store's raw space as overwrites of one region
# into run-server.sh's durable stack (chunk store sized by QN_STORE_BYTES,
# the run script's 8G unless given; GC by the server's own triggers only: no
# job is asked for by hand) and prints, beside the first pass as the
# baseline, each
# pass's write rate and errors, the chunk store's disk use and fill as the
# server's console shows them, the GC jobs the stand-in GC server finished
# and refused, and whether writes still succeed at the end.
#
#   scripts/probes/store-fill.sh [RUN_DIR]     (default: a fresh temporary one)
#
# Environment: BUILD_DIR (build), QN_STORE_BYTES (8G), REGION_MIB (the
# region, default an eighth of the store: quarload's 1 GiB default in the
# default store), WAL_TIMEOUT_MS (below). The server logs at info, with the
# run script's free-space tiers. The stand-in chunk store's memory grows
# with the bytes written (four times the store here): mind the host's.
# Exit status 0 when the last pass wrote without an error.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"
dir=${1:-$(mktemp -d /tmp/probe-store-fill.XXXXXX)}
store_text=${QN_STORE_BYTES:-8G}
case "$store_text" in
  *G) store_mib=$((${store_text%G} << 10)) ;;
  *M) store_mib=${store_text%M} ;;
  *) echo "store-fill: QN_STORE_BYTES as <n>G or <n>M here, not $store_text" >&2; exit 2 ;;
esac
region_mib=${REGION_MIB:-$((store_mib / 8))}
passes=$((4 * store_mib / region_mib))
trap probe_stack_stop EXIT
# WAL_TIMEOUT_MS: how long a write that finds the store full waits for GC
# (qn_wal_io_timeout_ms; the server's 3607 unless given).
conf_set=
[[ -z ${WAL_TIMEOUT_MS:-} ]] || conf_set="qn_wal_io_timeout_ms=$WAL_TIMEOUT_MS"
probe_stack_start "$dir" QN_NODE="storefill$$" QN_STORE_BYTES="$store_text" QN_SLOTS=1 QN_CONF_SET="$conf_set"
quarload=$PROBE_BUILD/tools/quarload/quarload
quarcli=$PROBE_BUILD/tools/quarcli/quarcli
echo "store-fill: store ${store_mib} MiB raw, region ${region_mib} MiB, $passes passes of it (4x the store)," \
  "qn_wal_io_timeout_ms ${WAL_TIMEOUT_MS:-3607}, log level info, run $PROBE_RUN"

# One sequential overwrite of the whole region: "MiB/s errors codes".
pass() {
  local extra=${1:-} out rate errors codes
  out=$("$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=1 --region_size="${region_mib}m" \
    --rw=write --bs=1m --iodepth=8 --timeout_ms=$((${WAL_TIMEOUT_MS:-3607} + 20000)) $extra 2>&1) || true
  rate=$(echo "$out" | grep -Eo '[0-9.]+ MiB/s' | tail -1 | grep -Eo '^[0-9.]+' || echo 0)
  errors=$(echo "$out" | grep -Eo 'errors=[0-9]+' | tail -1 | cut -d= -f2 || echo "?")
  codes=$( (echo "$out" | grep -Eo '\-1[0-9]{4}' || true) | sort -u | tr '\n' ',' | sed 's/,$//')
  echo "$rate ${errors:-?} ${codes:-none}"
}
fill() { "$quarcli" --server="$PROBE_CNTL" perf --store 2>&1 | grep -o 'store: .*' || echo "store: ?"; }
disk() { du -sm "$PROBE_RUN/chunkstore" | cut -f1; }
gc_jobs() { grep -c "^gcserver: finish region=1" "$PROBE_RUN/gcserver.log" || true; }
refused() { grep -c "^gcserver: refuse job" "$PROBE_RUN/gcserver.log" || true; }

read -r base_rate base_errors base_codes < <(pass --create)
printf 'pass %3d: %8s MiB/s errors=%s codes=%s disk=%s MiB (baseline)\n' 1 "$base_rate" "$base_errors" \
  "$base_codes" "$(disk)"
failed_passes=0
last_errors=0
for i in $(seq 2 "$passes"); do
  read -r rate errors codes < <(pass)
  [[ $errors == 0 ]] || failed_passes=$((failed_passes + 1))
  last_errors=$errors
  if ((i % 4 == 0 || i == passes)) || [[ $errors != 0 ]]; then
    printf 'pass %3d: %8s MiB/s errors=%s codes=%s disk=%s MiB gc_jobs=%s\n' "$i" "$rate" "$errors" "$codes" \
      "$(disk)" "$(gc_jobs)"
  fi
done
echo "store-fill: written $((passes * region_mib)) MiB ($((passes * region_mib / store_mib))x the store) in $passes passes"
echo "store-fill: baseline (first pass) ${base_rate} MiB/s errors=${base_errors}; passes with errors: $failed_passes;" \
  "last pass errors=$last_errors"
echo "store-fill: chunk store disk $(disk) MiB (journals), GC jobs finished $(gc_jobs), refused $(refused)"
echo "store-fill: $(fill)"
echo "store-fill: writes still succeed: $([[ $last_errors == 0 ]] && echo yes || echo no)"
[[ $last_errors == 0 ]]
