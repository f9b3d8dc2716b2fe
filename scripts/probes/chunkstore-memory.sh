#!/usr/bin/env bash
# The stand-in chunk store's memory under an overwrite load with GC: the
# durable stack of scripts/run-server.sh (scripts/lib/probe_stack.sh, from
# the existing build), a region of REGION (1g) written PASSES (8) times over
# with quarload, a GC job of the region started after each pass and running
# while the next one writes; then one more job and the journals' compaction.
# Prints the chunk store's RSS and the size of its state directory right
# after the start (the baseline), after the load and after the GC, beside
# the bound: RSS at most the baseline plus its cache (--cache_bytes, 64 MiB
# by default) plus BOUND_SLACK_MB (192) for the index and the calls in
# flight. Exit status 0 when the figures are within the bound, 1 when not,
# 2 when the probe could not run.
#
#   scripts/probes/chunkstore-memory.sh [RUN_DIR]
#
# RUN_DIR (default a fresh directory under /tmp) keeps the run's logs.
# QN_STORE_BYTES (default 16G: 4 GiB a vdisk, so that the store does not
# fill) sizes the chunk store through the run script; CHUNKSTORE_ARGS (none)
# are passed to the chunk store as they are; CHUNKSTORE_BIN runs
# another build of it (another tree's, for a figure of before). PASSES,
# REGION, BS (256k) and IODEPTH (8) shape the load. RSS_LIMIT_MB (0: none)
# ends the load early once the chunk store's RSS passes it, so that a build
# that keeps every byte in memory does not take the host's.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

run=${1:-$(mktemp -d /tmp/chunkstore-memory.XXXXXX)}
passes=${PASSES:-8}
region=${REGION:-1g}
bs=${BS:-256k}
iodepth=${IODEPTH:-8}
slack_mb=${BOUND_SLACK_MB:-192}
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
quarload=$build/tools/quarload/quarload
gcserver=$build/tools/gcserver_standin/gcserver_standin
real_store=${CHUNKSTORE_BIN:-$build/tools/chunkstore_standin/chunkstore_standin}
for p in "$quarload" "$gcserver" "$real_store"; do
  [ -x "$p" ] || { echo "probe: $p is missing (build first)" >&2; exit 2; }
done
mkdir -p "$run"
run=$(cd "$run" && pwd)

# The chunk store through a wrapper that adds the probe's flags and notes
# its process number (exec keeps it).
wrapper=$run/chunkstore-wrapper.sh
cat >"$wrapper" <<EOF
#!/usr/bin/env bash
echo \$\$ >"$run/chunkstore.pid"
exec "$real_store" ${CHUNKSTORE_ARGS:-} "\$@"
EOF
chmod 700 "$wrapper"

trap 'probe_stack_stop' EXIT
probe_stack_start "$run/stack" CHUNKSTORE_BIN="$wrapper" QN_STORE_BYTES="${QN_STORE_BYTES:-16G}" QN_SLOTS=1 || exit 2
store_pid=$(cat "$run/chunkstore.pid")
state=$PROBE_RUN/chunkstore
admin=$(grep -Eo "^chunkstore: admin [0-9.:]+" "$PROBE_RUN/chunkstore.log" | awk '{print $3}')

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$store_pid/status" 2>/dev/null || echo 0; }
disk_b() { du -sb "$state" | cut -f1; }
mb() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1e6 }'; }
footprint() {
  "$real_store" --admin="$admin" memory 2>/dev/null || echo "(this chunk store has no memory command)"
}
declare -A rss disk
sample() {
  rss[$1]=$(($(rss_kb) * 1024))
  disk[$1]=$(disk_b)
}
sample start

gc_jobs=0
gc_done() { grep -c "^gcserver: finish region=1" "$PROBE_RUN/gcserver.log" 2>/dev/null || true; }
wait_gc() {
  local i
  for i in $(seq 3600); do
    (($(gc_done) >= gc_jobs)) && return 0
    sleep 1
  done
  echo "probe: GC job $gc_jobs did not finish in an hour" >&2
  return 1
}
start_gc() {
  wait_gc || return 1
  "$gcserver" --new_gc="$PROBE_CNTL" --gc_host="$PROBE_GC" --slot=1 --region=1 >/dev/null ||
    { echo "probe: NewGc refused" >&2; return 1; }
  gc_jobs=$((gc_jobs + 1))
}

limit=$((${RSS_LIMIT_MB:-0} * 1000000))
peak=0
limited=
# One pass of quarload, the chunk store's RSS looked at every second.
load_pass() {
  local out=$run/pass.out q now
  # shellcheck disable=SC2086
  "$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=1 --region_size="$region" \
    --rw=randwrite --bs="$bs" --iodepth="$iodepth" --version=0 "$@" >"$out" 2>&1 &
  q=$!
  while child_running "$q"; do
    now=$(($(rss_kb) * 1024))
    ((now > peak)) && peak=$now
    if ((limit > 0 && now > limit)) && [ -z "$limited" ]; then
      limited="the load ended at RSS $(mb "$now") MB, past RSS_LIMIT_MB"
      signal_child INT "$q"
    fi
    sleep 1
  done
  wait "$q" 2>/dev/null || true
}
t0=$(date +%s)
written_mb=0
for i in $(seq "$passes"); do
  extra=
  ((i == 1)) && extra=--create
  # shellcheck disable=SC2086
  load_pass $extra
  line=$(grep -E "errors=" "$run/pass.out" | tail -1)
  echo "pass $i/$passes: $line; chunk store RSS $(mb "$(($(rss_kb) * 1024))") MB, state $(mb "$(disk_b)") MB"
  [ -n "$limited" ] && break
  [[ $line == *"errors=0 "* ]] || { echo "probe: pass $i failed: $(tail -4 "$run/pass.out")" >&2; exit 2; }
  written_mb=$((written_mb + $(awk -v r="$region" 'BEGIN { s = r + 0; u = substr(r, length(r)); printf "%d", s * ((u == "g") ? 1024 : (u == "m" ? 1 : 1 / 1048576)) }')))
  start_gc || exit 2
done
load_s=$(($(date +%s) - t0))
sample load
# The last job, then the compactions its purges call for.
start_gc || exit 2
wait_gc || exit 2
sleep 20
sample gc
read_line=$("$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=1 --rw=randread \
  --bs="$bs" --iodepth="$iodepth" 2>&1 | grep -E "errors=" | tail -1)
sample read

cache_mb=64
if [[ "${CHUNKSTORE_ARGS:-}" =~ --cache_bytes=([0-9]+) ]]; then cache_mb=$((BASH_REMATCH[1] >> 20)); fi
bound=$((rss[start] + (cache_mb + slack_mb) * 1048576))
echo
echo "chunk store $real_store"
echo "load: region $region, $(awk -v m="$written_mb" 'BEGIN { printf "%.1f", m / 1024 }') GiB written in whole passes" \
  "(bs $bs, iodepth $iodepth) in $load_s s, $gc_jobs GC jobs; read back: $read_line"
[ -n "$limited" ] && echo "$limited"
printf "%-28s %12s %16s\n" "" "RSS MB" "state dir MB"
printf "%-28s %12s %16s\n" "after the start (baseline)" "$(mb "${rss[start]}")" "$(mb "${disk[start]}")"
printf "%-28s %12s %16s\n" "after the load" "$(mb "${rss[load]}")" "$(mb "${disk[load]}")"
printf "%-28s %12s %16s\n" "after GC and compaction" "$(mb "${rss[gc]}")" "$(mb "${disk[gc]}")"
printf "%-28s %12s %16s\n" "after reading it all back" "$(mb "${rss[read]}")" "$(mb "${disk[read]}")"
printf "%-28s %12s\n" "peak during the load" "$(mb "$peak")"
echo "bound: RSS <= baseline + cache $cache_mb MiB + $slack_mb MiB = $(mb "$bound") MB"
echo "what it keeps: $(footprint)"
status=0
for k in load gc read; do ((rss[$k] <= bound)) || status=1; done
((peak <= bound)) && [ -z "$limited" ] || status=1
((status == 0)) && echo "within the bound" || echo "OVER the bound"
exit $status
