#!/usr/bin/env bash
# The data door's fairness on one worker. A peer of verified 4 KiB I/O
# (quarload --rw=randrw --verify, iodepth 32) runs alone, then beside three
# peers that each keep 48 writes of 1 MiB in flight; all four load regions
# of slot 1, so every request goes to slot 1's sub-queue and worker. Each
# mode runs on a fresh stack of its own (scripts/lib/probe_stack.sh, from
# the existing build):
#   unshared  qn_fc_peer_share=false qn_fc_small_io_bytes=0: the worker takes
#             nothing while it is at its flow-control limits (the baseline)
#   shared    the server's defaults: the worker's limits are shared between
#             its peers, and beside small requests large ones take turns
# Printed per mode and run: the small peer's IOPS, p50 and p99, the large
# peers' MiB/s (over their whole run, which starts 2 s earlier and ends with
# the small peer's), and the ratio of the small peer's IOPS beside them to
# its IOPS alone (the target is 0.5 or more). The figures are printed, never
# checked: the machine may be shared. Exit status 1 when a load fails or a
# block read back does not match what was written.
#
# Environment:
#   FAIR_STORE     memory (default: QN_STORE=memory, the chunks in the
#                  server's memory, so that the worker's time is what the
#                  peers share; QUARNODE_MEMSTORE_MAX_BYTES 8 GiB, the memory
#                  store keeps every block written) or standin (the durable
#                  stack: the stand-in chunk store's journal, one fdatasync'd
#                  append at a time, is a queue of its own)
#   FAIR_MODES     the modes run, in order ("unshared shared")
#   FAIR_SECONDS   the small peer's runs (6)
#   FAIR_REPEAT    alone/beside pairs per mode (1); the figures are medians
#   FAIR_SMALL_DEPTH, FAIR_LARGE_PEERS, FAIR_LARGE_DEPTH  32, 3, 48
#   BUILD_DIR      the build directory (build); nothing is built
#   KEEP_RUN=1     keep the run directories (logs, summaries)
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
source "$top/scripts/lib/probe_stack.sh"

store=${FAIR_STORE:-memory}
modes=${FAIR_MODES:-unshared shared}
seconds=${FAIR_SECONDS:-6}
repeat=${FAIR_REPEAT:-1}
small_depth=${FAIR_SMALL_DEPTH:-32}
large_peers=${FAIR_LARGE_PEERS:-3}
large_depth=${FAIR_LARGE_DEPTH:-48}
case $store in memory | standin) ;; *) echo "door-fairness: FAIR_STORE: $store is neither memory nor standin" >&2; exit 22 ;; esac
for m in $modes; do
  case $m in unshared | shared) ;; *) echo "door-fairness: FAIR_MODES: $m is neither unshared nor shared" >&2; exit 22 ;; esac
done
for v in "$seconds" "$repeat" "$small_depth" "$large_peers" "$large_depth"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "door-fairness: $v is not a positive number" >&2; exit 22; }
done
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
quarload=$build/tools/quarload/quarload
[ -x "$quarload" ] || { echo "door-fairness: no $quarload (build the tree first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/door-fairness.XXXXXX")
large_pids=()
cleanup() {
  local status=$?
  trap '' INT TERM
  local p
  for p in "${large_pids[@]}"; do signal_child INT "$p"; done
  for p in "${large_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  probe_stack_stop
  if [ "${KEEP_RUN:-0}" = 1 ]; then echo "door-fairness: runs kept in $work" >&2; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "door-fairness: $*" >&2
  [ -z "${PROBE_RUN:-}" ] || grep -rah '\[fatal\]' "$PROBE_RUN/log" 2>/dev/null | tail -n 3 >&2 || true
  exit 1
}

# quarload against the stack's data door, slot 1: the region, then its
# other arguments; the summary (JSON) on stdout. The shell becomes quarload,
# so that a load in the background is the process $! names.
load() {
  local region=$1
  shift
  exec "$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data --data_server="$PROBE_DATA" \
    --slot=1 --region="$region" --json "$@"
}

# A summary's errors and mismatches must be 0: name, file.
check() {
  python3 - "$1" "$2" <<'PY' || fail "$1 failed: $(tail -n 3 "$2")"
import json, sys
name, path = sys.argv[1:]
s = json.loads(next(l for l in open(path) if l.startswith('{"rw":')))
sys.exit(1 if s["errors"] or s["mismatches"] else 0)
PY
}

small_args=(--rw=randrw --verify --bs=4k --iodepth="$small_depth" --size=64MiB --runtime="$seconds")

run_mode() {
  local mode=$1 conf=
  [ "$mode" = shared ] || conf="qn_fc_peer_share=false qn_fc_small_io_bytes=0"
  # A node name of its own: the local console queue is named after it.
  probe_stack_start "$work/$mode/stack" QN_STORE="$store" QN_SLOTS=1 QN_NODE="quarnode.fairness$$$mode" \
    QN_CONF_SET="$conf" QUARNODE_MEMSTORE_MAX_BYTES=$((8 << 30)) || fail "$mode: the stack did not start"
  local out="$work/$mode" r rep
  (load 1 --region_size=1g --create --rw=write --bs=1m --iodepth=8 --size=64MiB) >"$out/fill.json" 2>"$out/fill.err" ||
    fail "$mode: fill: $(tail -n 3 "$out/fill.err")"
  for ((r = 2; r < 2 + large_peers; r++)); do
    (load "$r" --region_size=1g --create --rw=write --bs=1m --iodepth=1 --size=1MiB) >"$out/create$r.json" \
      2>"$out/create$r.err" || fail "$mode: region $r: $(tail -n 3 "$out/create$r.err")"
  done
  for ((rep = 1; rep <= repeat; rep++)); do
    (load 1 "${small_args[@]}") >"$out/alone-$rep.json" 2>"$out/alone-$rep.err" ||
      fail "$mode: alone: $(tail -n 3 "$out/alone-$rep.err")"
    check "$mode alone" "$out/alone-$rep.json"
    large_pids=()
    for ((r = 2; r < 2 + large_peers; r++)); do
      load "$r" --rw=randwrite --bs=1m --iodepth="$large_depth" --size=256MiB --runtime=$((seconds + 30)) \
        >"$out/large$r-$rep.json" 2>"$out/large$r-$rep.err" &
      large_pids+=($!)
    done
    sleep 2
    (load 1 "${small_args[@]}") >"$out/beside-$rep.json" 2>"$out/beside-$rep.err" ||
      fail "$mode: beside: $(tail -n 3 "$out/beside-$rep.err")"
    local p
    for p in "${large_pids[@]}"; do signal_child INT "$p"; done
    for p in "${large_pids[@]}"; do wait "$p" || fail "$mode: a large peer failed: $(tail -n 3 "$out"/large*-"$rep".err)"; done
    large_pids=()
    check "$mode beside" "$out/beside-$rep.json"
    for ((r = 2; r < 2 + large_peers; r++)); do check "$mode large peer $r" "$out/large$r-$rep.json"; done
  done
  probe_stack_stop
  [ "${KEEP_RUN:-0}" = 1 ] || rm -rf "$work/$mode/stack"
}

commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
[ "$commit" = unknown ] || [ -z "$(git -C "$top" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
  commit="$commit+changes"
load_avg=$(cut -d' ' -f1 /proc/loadavg)
for mode in $modes; do
  mkdir -p "$work/$mode"
  echo "door-fairness: $mode ($store store)" >&2
  run_mode "$mode"
done

python3 - "$work" "$store" "$modes" "$repeat" "$commit" "$load_avg" "$(cut -d' ' -f1 /proc/loadavg)" "$seconds" \
  "$small_depth" "$large_peers" "$large_depth" <<'PY'
import glob, json, statistics, sys
work, store, modes, repeat, commit, load0, load1, seconds, sdepth, lpeers, ldepth = sys.argv[1:]
repeat = int(repeat)
def summary(path):
    with open(path) as f:
        return json.loads(next(l for l in f if l.startswith('{"rw":')))
print(f"door fairness of commit {commit}, {store} store, load average {load0} -> {load1}: a peer of verified "
      f"4 KiB randrw at iodepth {sdepth} for {seconds} s, alone and beside {lpeers} peers keeping {ldepth} writes "
      f"of 1 MiB in flight each, all on slot 1's worker; medians of {repeat} run(s)")
print(f"{'mode':<9} {'run':<7} {'IOPS':>9} {'p50 us':>9} {'p99 us':>9} {'large MiB/s':>12}")
ratios = []
for mode in modes.split():
    row = {}
    for run in ("alone", "beside"):
        s = [summary(f"{work}/{mode}/{run}-{r}.json") for r in range(1, repeat + 1)]
        iops = statistics.median(x["iops"] for x in s)
        p50 = statistics.median(x["lat_us"]["p50"] for x in s)
        p99 = statistics.median(x["lat_us"]["p99"] for x in s)
        large = "-"
        if run == "beside":
            large = "%.0f" % statistics.median(
                sum(summary(p)["mib_per_s"] for p in glob.glob(f"{work}/{mode}/large*-{r}.json"))
                for r in range(1, repeat + 1))
        row[run] = iops
        print(f"{mode:<9} {run:<7} {iops:>9.0f} {p50:>9.0f} {p99:>9.0f} {large:>12}")
    ratios.append(f"{mode} {row['beside'] / row['alone'] if row['alone'] else 0:.2f}")
print(f"ratio beside / alone (small peer's IOPS, target >= 0.5): {', '.join(ratios)}")
PY
