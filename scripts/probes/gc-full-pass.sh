#!/usr/bin/env bash
# How soon GC of an overwritten region starts during a full GC pass, beside
# the same region's GC asked for alone as the baseline, in run-server.sh's
# durable stack with many regions: REGIONS regions of 16 MiB written once
# (no garbage), a few written twice over a part (a little garbage), region 1
# of 64 MiB overwritten whole (the most garbage). Prints both start delays,
# what the pass queued and skipped, the jobs the stand-in GC server refused
# meanwhile and the versions the refused jobs raised.
#
#   scripts/probes/gc-full-pass.sh [RUN_DIR]    (default: a fresh temporary one)
#
# Environment: BUILD_DIR (build), REGIONS (200). The server logs at info.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"
dir=${1:-$(mktemp -d /tmp/probe-gc-full-pass.XXXXXX)}
regions=${REGIONS:-200}
trap probe_stack_stop EXIT
probe_stack_start "$dir" QN_NODE="fullpass$$" QN_SLOTS=1
quarload=$PROBE_BUILD/tools/quarload/quarload
gcserver=$PROBE_BUILD/tools/gcserver_standin/gcserver_standin
gclog=$PROBE_RUN/gcserver.log
echo "gc-full-pass: $regions regions, log level info, run $PROBE_RUN"

write() {
  local region=$1 size=$2
  shift 2
  "$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region="$region" --rw=write --bs=1m \
    --iodepth=8 --size="$size" "$@" >/dev/null 2>&1 || { echo "gc-full-pass: writing region $region failed" >&2; exit 1; }
}
now_ms() { date +%s%3N; }
job_lines() { grep -c "^gcserver: job region=1 slot=1 " "$gclog" || true; }
# Milliseconds until the GC server's log shows one more job of region 1.
await_job() {
  local before=$1 t0=$2
  for _ in $(seq 6000); do
    (($(job_lines) > before)) && { echo $(($(now_ms) - t0)); return 0; }
    sleep 0.1
  done
  echo "never"
}
finished() { grep -c "^gcserver: finish region=1 " "$gclog" || true; }
await_finish() {
  local want=$1
  for _ in $(seq 6000); do
    (($(finished) >= want)) && return 0
    sleep 0.1
  done
  return 1
}

write 1 64m --create --region_size=64m
write 1 64m
for r in $(seq 2 "$regions"); do write "$r" 1m --create --region_size=16m; done
for r in 2 3 4; do write "$r" 1m; done
echo "gc-full-pass: regions written"

# Baseline: region 1 alone.
before=$(job_lines)
t0=$(now_ms)
"$gcserver" --new_gc="$PROBE_CNTL" --gc_host="$PROBE_GC" --slot=1 --region=1 >/dev/null
alone=$(await_job "$before" "$t0")
await_finish 1 || { echo "gc-full-pass: the baseline job never finished" >&2; exit 1; }

# The same garbage again, then the full pass.
write 1 64m
refused_before=$(grep -c "^gcserver: refuse job" "$gclog" || true)
jobs_before=$(grep -c "^gcserver: job region=" "$gclog" || true)
before=$(job_lines)
t0=$(now_ms)
"$gcserver" --full_gc="$PROBE_CNTL" --level=kNormal >/dev/null
in_pass=$(await_job "$before" "$t0")
# The rest of the pass comes within 500 s; a minute shows its pace.
sleep 60
refused=$(($(grep -c "^gcserver: refuse job" "$gclog" || true) - refused_before))
started=$(($(grep -c "^gcserver: job region=" "$gclog" || true) - jobs_before))
queued=$( (grep -rhoE "start to schedule gc for [0-9]+ regions \([0-9]+ merged with the pass under way, [0-9]+ without garbage skipped\)" \
  "$PROBE_RUN/log" || true) | tail -1)
no_raise=$( (grep -rh "refused the job of region=.*; no version raised" "$PROBE_RUN/log" || true) | wc -l)
echo "gc-full-pass: GC of overwritten region 1 started after ${alone} ms alone (baseline)," \
  "${in_pass} ms after the full pass was asked for"
echo "gc-full-pass: the pass: ${queued:-no pass logged}; jobs started in its first minute: $started," \
  "refused by the GC server: $refused (the server raised no version for ${no_raise:-0} refused jobs)"
