#!/usr/bin/env bash
# Live settings on run-server.sh's durable stack: for one key of each group
# `config set` changes at run time, what the server does with the value it
# had (the baseline) and with the new one, then with the old one again:
#
#   throttle   qn_fc_thread_inflight_io 256 -> 1: 4 KiB reads at iodepth 32
#              through the data door, IOPS
#   timeout    qn_data_handshake_timeout_ms 5000 -> 500: how long the door
#              keeps a connection that never shakes hands
#   door       qn_data_max_connections 2048 -> 1: a second client beside a
#              first, its reads, their p50 and its errors, and health's
#              first words
#   limits     ss_region_number_limit 8000 -> 1: a region create's answer
#   cache      db_blockcache_size 256 MiB -> 64 MiB: the block cache of slot
#              4's database once closed and opened again
#   gc         gc_space_avail_rate_shift1 40 -> 99: what perf --store says of
#              the pressure
#   log        log --set_level=debug: debug records written in 3 s
#   wal        qn_wal_io_timeout_ms 3607 -> 1000, the chunk store killed:
#              writes one at a time for 8 s, each failing after the time-out
#
#   bash scripts/probes/live-settings.sh [RUN_DIR]
#
# From the existing build (BUILD_DIR, default build); the stack runs on free
# loopback ports (PROBE_PORT_BASE fixes them) in RUN_DIR (default a new
# directory under /tmp), stopped at the end. The workers take a change
# within their 5 s refresh: each change waits that long before it is used.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

run=${1:-$(mktemp -d /tmp/live-settings.XXXXXX)}
node=livesettings$$
probe_stack_start "$run" QN_NODE="$node" || exit 1
trap probe_stack_stop EXIT
quarload=$PROBE_BUILD/tools/quarload/quarload
quarcli=$PROBE_BUILD/tools/quarcli/quarcli
cli() { "$quarcli" "$node" "$@"; }
set_key() { cli config set "--$1=$2" > /dev/null || echo "  config set $1=$2 refused"; }
refresh() { sleep 6; }
load=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=1)
door=("${load[@]}" --door=data --data_server="$PROBE_DATA")
"$quarload" "${load[@]}" --create --region_size=64m --rw=write --bs=1m --iodepth=4 > /dev/null 2>&1 ||
  { echo "probe: the region's first write failed" >&2; exit 1; }

iops() {
  local out=$run/load.json
  timeout 60 "$quarload" "${door[@]}" --rw=randread --bs=4k --iodepth=32 --runtime=5 --json > "$out" 2>/dev/null
  quarload_field "$out" iops
}
echo "throttle: qn_fc_thread_inflight_io"
echo "  256: $(iops) IOPS"
set_key qn_fc_thread_inflight_io 1 && refresh
echo "  1:   $(iops) IOPS"
set_key qn_fc_thread_inflight_io 256 && refresh
echo "  256: $(iops) IOPS"

# Seconds until the door closes a connection that sends nothing.
held() {
  python3 - "${PROBE_DATA%:*}" "${PROBE_DATA#*:}" <<'PY'
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.settimeout(30)
t = time.monotonic()
try:
    while s.recv(4096):
        pass
except OSError:
    pass
print(f"{time.monotonic() - t:.1f}")
PY
}
echo "timeout: qn_data_handshake_timeout_ms"
echo "  5000: closed after $(held) s"
set_key qn_data_handshake_timeout_ms 500 && refresh
echo "  500:  closed after $(held) s"
set_key qn_data_handshake_timeout_ms 5000 && refresh
echo "  5000: closed after $(held) s"

# A second client while a first reads: its errors and health's verdict.
beside() {
  timeout 60 "$quarload" "${door[@]}" --rw=randread --bs=4k --iodepth=4 --runtime=8 > /dev/null 2>&1 &
  local first=$!
  sleep 2
  local out
  out=$(timeout 60 "$quarload" "${door[@]}" --rw=randread --bs=4k --iodepth=4 --runtime=2 --keep_going 2>&1)
  echo "second client: $(grep -m1 -o 'reads=[0-9]*' <<<"$out"), $(grep -m1 -o 'p50=[0-9]*' <<<"$out") us," \
    "$(grep -E '^  errors=' <<<"$out" | grep -o 'errors=[0-9]*'); health: $(cli health | cut -d';' -f1)"
  wait "$first"
}
echo "door: qn_data_max_connections (qn_data_full_evict_idle_ms 0)"
set_key qn_data_full_evict_idle_ms 0
echo "  2048: $(beside)"
set_key qn_data_max_connections 1 && refresh
echo "  1:    $(beside)"
set_key qn_data_max_connections 2048 && set_key qn_data_full_evict_idle_ms 1000 && refresh
echo "  2048: $(beside)"

create() {
  cli region --create="$1" --slot=1 --pool=1 --size=4194304 2>&1 | grep -o 'OK\.\|err={code: -[0-9]*, message: "[^"]*"'
  cli region --delete="$1" --slot=1 > /dev/null 2>&1
}
echo "limits: ss_region_number_limit"
echo "  8000: $(create 31)"
set_key ss_region_number_limit 1
echo "  1:    $(create 32)"
set_key ss_region_number_limit 8000
echo "  8000: $(create 33)"

# The block cache of slot 4's database after it is closed and opened again.
reopened_cache() {
  local log from
  log=$(ls -t "$run"/log/*.log | sed -n 1p)
  from=$(wc -l < "$log")
  cli slot --close=4 > /dev/null
  for _ in $(seq 300); do
    sleep 0.1
    grep -q "slot=4 open db=.*successfully" <(tail -n +"$from" "$log") && break
  done
  grep -m1 -o "capacity : [0-9]*" <(tail -n +"$from" "$log")
}
echo "cache: db_blockcache_size"
echo "  256 MiB: $(reopened_cache)"
set_key db_blockcache_size 67108864
echo "  64 MiB:  $(reopened_cache)"
set_key db_blockcache_size 268435456
echo "  256 MiB: $(reopened_cache)"

pressure() { cli perf --store | grep -o "gc under pressure at [0-9]*% free or less: [a-z]*"; }
echo "gc: gc_space_avail_rate_shift1"
echo "  40: $(pressure)"
set_key gc_space_avail_rate_shift1 99 && sleep 2
echo "  99: $(pressure)"
set_key gc_space_avail_rate_shift1 40 && sleep 2
echo "  40: $(pressure)"

debug_records() {
  local log before
  log=$(ls -t "$run"/log/*.log | sed -n 1p)
  before=$(grep -c "\[debug\]" "$log")
  cli health > /dev/null
  sleep 3
  echo $(($(grep -c "\[debug\]" "$log") - before))
}
echo "log: log --set_level"
echo "  info:  $(debug_records) debug records in 3 s"
cli log --set_level=debug > /dev/null
echo "  debug: $(debug_records) debug records in 3 s"
cli log --set_level=info > /dev/null
echo "  info:  $(debug_records) debug records in 3 s"

# Last, as it kills the chunk store (the stack stops next): each write
# retries its appends until the log's time-out, then fails.
failed_writes() {
  timeout 60 "$quarload" "${load[@]}" --region_size=64m --rw=randwrite --bs=4k --iodepth=1 --runtime=8 \
    --keep_going 2>&1 | grep -E "^  errors=" | grep -o "errors=[0-9]*"
}
echo "wal: qn_wal_io_timeout_ms, the chunk store killed"
kill -9 "$(cut -d: -f1 "$run/chunkstore.pid")"
echo "  3607: $(failed_writes) in 8 s"
set_key qn_wal_io_timeout_ms 1000
echo "  1000: $(failed_writes) in 8 s"
set_key qn_wal_io_timeout_ms 3607
echo "  3607: $(failed_writes) in 8 s"
