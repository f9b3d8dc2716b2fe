#!/usr/bin/env bash
# A data-door peer that stops reading its socket beside one that reads, on
# run-server.sh's durable stack: a region of 64 MiB written, then a peer of
# 4 KiB random reads at iodepth 32 alone (the baseline), then the same peer
# beside a quarload of 1 MiB reads at iodepth 32 that is stopped (SIGSTOP)
# a second after its start, so that its replies wait for a socket nobody
# reads. Printed: the reading peer's IOPS alone and beside, their ratio (the
# target is at least 0.5), its failed calls, that the stopped process is
# quarload itself and stopped, whether the server is up, and
# the server's flow-control lines (the stopped peer held at its share).
#
#   bash scripts/probes/door-nonreader.sh [RUN_DIR]
#
# Environment: NONREADER_SECONDS (5) per reading run. From the existing
# build (BUILD_DIR, default build); the stack runs on free loopback ports in
# RUN_DIR (default a new directory under /tmp), stopped at the end. Exit
# status 1 when a load failed, the 1 MiB peer did not stop, or the server
# went down.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

run=${1:-$(mktemp -d /tmp/door-nonreader.XXXXXX)}
seconds=${NONREADER_SECONDS:-5}
stuck=
cleanup() {
  [ -z "$stuck" ] || signal_child KILL "$stuck"
  [ -z "$stuck" ] || wait "$stuck" 2>/dev/null
  probe_stack_stop
}
trap cleanup EXIT
probe_stack_start "$run" QN_SLOTS=1 QN_NODE="nonreader$$" || exit 1
quarload=$PROBE_BUILD/tools/quarload/quarload
ql_args=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data --data_server="$PROBE_DATA" --slot=1 --region=1
  --json)
ql() { "$quarload" "${ql_args[@]}" "$@"; }
server_up() {
  pgrep -P "$PROBE_PID" -x quarnode >/dev/null && echo up || echo DOWN
}

ql --create --region_size=1g --rw=write --bs=1m --iodepth=8 --size=64MiB >"$run/fill.json" 2>"$run/fill.err" ||
  { echo "door-nonreader: the fill failed: $(tail -n 2 "$run/fill.err")"; exit 1; }
reads=(--rw=randread --bs=4k --iodepth=32 --size=64MiB --runtime="$seconds")
ql "${reads[@]}" >"$run/alone.json" 2>"$run/alone.err"
# Started as a plain command, not through ql: the stop below must reach
# quarload itself, not a shell that waits for it while it goes on reading.
"$quarload" "${ql_args[@]}" --rw=randread --bs=1m --iodepth=32 --size=64MiB --runtime=$((seconds + 60)) \
  >"$run/stuck.json" 2>"$run/stuck.err" &
stuck=$!
sleep 1
signal_child STOP "$stuck"
sleep 2
# "quarload T": the 1 MiB peer itself is stopped (not a shell around it);
# anything else and the run measured two readers.
stuck_state=$(sed -n 's/^[0-9]* (\(.*\)) \([A-Za-z]\) .*/\1 \2/p' "/proc/$stuck/stat" 2>/dev/null)
ql "${reads[@]}" >"$run/beside.json" 2>"$run/beside.err"
alone=$(quarload_field "$run/alone.json" 'iops')
beside=$(quarload_field "$run/beside.json" 'iops')
echo "door-nonreader: 4 KiB random reads at iodepth 32 for $seconds s, durable stack, log level info"
printf '%-44s %9.0f IOPS, failed calls %s\n' "alone" "$alone" "$(quarload_field "$run/alone.json" 'errors')"
printf '%-44s %9.0f IOPS, failed calls %s %s\n' "beside a peer of 1 MiB reads that stopped reading" "$beside" \
  "$(quarload_field "$run/beside.json" 'errors')" "$(quarload_field "$run/beside.json" 'error_kinds')"
python3 -c "import sys; a, b = map(float, sys.argv[1:]); print(f'ratio beside / alone: {b / a if a else 0:.2f} (target >= 0.5)')" \
  "$alone" "$beside"
echo "the stopped peer while the other read: ${stuck_state:-gone} (quarload T: quarload, stopped)"
echo "server $(server_up); its last flow-control line: $(grep -h 'flow control: ' "$run"/log/quarnode_*.log | tail -n 1 | sed 's/.*\] //')"
[ "$stuck_state" = "quarload T" ] && [ "$(server_up)" = up ] && [ "$(quarload_field "$run/alone.json" 'errors')" = 0 ] && [ "$(quarload_field "$run/beside.json" 'errors')" = 0 ]
