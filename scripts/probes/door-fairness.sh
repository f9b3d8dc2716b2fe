#!/usr/bin/env bash
# The data door's fairness on one worker. A peer of verified 4 KiB I/O
# (quarload --rw=randrw --verify, iodepth 32) runs alone, then beside three
# peers that each keep 48 writes of 1 MiB in flight; all four load regions
# of slot 1, so every request goes to slot 1's sub-queue and worker. Each
# mode runs on a fresh stack for each repetition (scripts/lib/probe_stack.sh,
# from the existing build; the modes alternate):
#   unshared  qn_fc_peer_share=false qn_fc_small_io_bytes=0: the worker takes
#             nothing while it is at its flow-control limits (the baseline)
#   shared    the server's defaults: the worker's limits are shared between
#             its peers, and beside small requests large ones take turns
# Printed per mode and run: the small peer's IOPS, p50 and p99, the large
# peers' MiB/s (over their whole run, which starts 1 s earlier and ends with
# the small peer's), and the ratio of the small peer's IOPS beside them to
# its IOPS alone (the target is 0.5 or more). Each client of a large peer
# busy-polls a CPU of its own, which a loaded machine lacks: the last mode
# also runs the small peer beside as many processes that only keep a CPU
# busy ("spinners"), no request of theirs reaching the server, to show what
# the machine leaves it. The figures are printed, never
# checked: the machine may be shared. Exit status 1 when a load fails or a
# block read back does not match what was written.
#
# Environment:
#   FAIR_STORE     memory (default: QN_STORE=memory, the chunks in the
#                  server's memory, so that the worker's time is what the
#                  peers share; QUARNODE_MEMSTORE_MAX_BYTES 8 GiB, the memory
#                  store keeps every block written), standin (the durable
#                  stack: each append waits for its vdisks' journals to be
#                  forced, fdatasync, behind the large ones written there)
#                  or standin-memory (the same stack, the stand-in chunk
#                  store keeping its journals in memory, nothing forced:
#                  beside standin, what the store's disk costs the small
#                  peer; CHUNKSTORE_BIN names another program to run so)
#   FAIR_PREFAULT  bytes of the memory store faulted in at each start (4 GiB,
#                  what the runs write; QUARNODE_MEMSTORE_PREFAULT_BYTES): a
#                  write into a page never touched waits on the worker for
#                  the page's fault, on a virtual machine whose host takes
#                  memory back several ms per MiB, which would be the large
#                  writes' cost rather than their handling. Faulting in takes
#                  seconds per GiB at each start there
#   FAIR_MODES     the modes run, in order ("unshared shared")
#   FAIR_TRANSPORT kernel-tcp (default) or rdma (the software verbs device;
#                  each quarload on a data address of its own, 127.0.0.9x)
#   FAIR_SMALL_RW  the small peer's --rw (randrw; randread: a reader)
#   FAIR_SECONDS   the small peer's runs (5)
#   FAIR_REPEAT    repetitions of each mode (1); the figures are medians
#   FAIR_SMALL_DEPTH, FAIR_LARGE_PEERS, FAIR_LARGE_DEPTH  32, 3, 48
#   FAIR_PIN=1     pin the stack to FAIR_SERVER_CPUS (2-5), the small peer to
#                  FAIR_SMALL_CPUS (6-7) and the large peers to
#                  FAIR_LARGE_CPUS (8-13); by default nothing is pinned (on a
#                  machine shared with other work, pinned processes cannot
#                  leave a CPU that other work keeps busy)
#   BUILD_DIR      the build directory (build); nothing is built
#   KEEP_RUN=1     keep the run directories (logs, summaries)
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
source "$top/scripts/lib/probe_stack.sh"

store=${FAIR_STORE:-memory}
modes=${FAIR_MODES:-unshared shared}
seconds=${FAIR_SECONDS:-5}
prefault=${FAIR_PREFAULT:-$((4 << 30))}
repeat=${FAIR_REPEAT:-1}
small_depth=${FAIR_SMALL_DEPTH:-32}
transport=${FAIR_TRANSPORT:-kernel-tcp}
small_rw=${FAIR_SMALL_RW:-randrw}
case $transport in kernel-tcp | rdma) ;; *) echo "door-fairness: FAIR_TRANSPORT: $transport is neither kernel-tcp nor rdma" >&2; exit 22 ;; esac
case $small_rw in randrw | randread) ;; *) echo "door-fairness: FAIR_SMALL_RW: $small_rw is neither randrw nor randread" >&2; exit 22 ;; esac
large_peers=${FAIR_LARGE_PEERS:-3}
large_depth=${FAIR_LARGE_DEPTH:-48}
case $store in
  memory | standin | standin-memory) ;;
  *) echo "door-fairness: FAIR_STORE: $store is none of memory, standin, standin-memory" >&2; exit 22 ;;
esac
for m in $modes; do
  case $m in unshared | shared) ;; *) echo "door-fairness: FAIR_MODES: $m is neither unshared nor shared" >&2; exit 22 ;; esac
done
((large_peers <= 8)) || { echo "door-fairness: FAIR_LARGE_PEERS: at most 8" >&2; exit 22; }
[[ $prefault =~ ^[0-9]+$ ]] || { echo "door-fairness: FAIR_PREFAULT: $prefault is not a byte count" >&2; exit 22; }
for v in "$seconds" "$repeat" "$small_depth" "$large_peers" "$large_depth"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "door-fairness: $v is not a positive number" >&2; exit 22; }
done
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
quarload=$build/tools/quarload/quarload
[ -x "$quarload" ] || { echo "door-fairness: no $quarload (build the tree first)" >&2; exit 2; }

all_cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
server_cpus=$all_cpus small_cpus=$all_cpus large_cpus=$all_cpus
if [ "${FAIR_PIN:-0}" = 1 ]; then
  server_cpus=${FAIR_SERVER_CPUS:-2-5} small_cpus=${FAIR_SMALL_CPUS:-6-7} large_cpus=${FAIR_LARGE_CPUS:-8-13}
fi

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

# The stand-in chunk store without its state directory keeps its journals
# in memory: run-server.sh starts it through this.
store_vars=(QN_STORE="$store" QN_DATA_NET="$transport")
if [ "$store" = standin-memory ]; then
  real_store=${CHUNKSTORE_BIN:-$build/tools/chunkstore_standin/chunkstore_standin}
  [ -x "$real_store" ] || { echo "door-fairness: no $real_store (build the tree first)" >&2; exit 2; }
  cat >"$work/chunkstore-in-memory" <<EOF
#!/usr/bin/env bash
args=()
for a in "\$@"; do case \$a in --state_dir=*) ;; *) args+=("\$a") ;; esac; done
exec $(printf %q "$real_store") "\${args[@]}"
EOF
  chmod +x "$work/chunkstore-in-memory"
  store_vars=(QN_STORE=standin CHUNKSTORE_BIN="$work/chunkstore-in-memory" QN_DATA_NET="$transport")
fi

fail() {
  echo "door-fairness: $*" >&2
  [ -z "${PROBE_RUN:-}" ] || grep -rah '\[fatal\]' "$PROBE_RUN/log" 2>/dev/null | tail -n 3 >&2 || true
  exit 1
}

# quarload on CPUs $1 against the stack's data door, slot 1: the region,
# then its other arguments; the summary (JSON) on stdout. The shell becomes
# quarload, so that a load in the background is the process $! names. Over
# RDMA each region's load has a data address of its own.
load() {
  local cpus=$1 region=$2 door=()
  shift 2
  [ "$transport" != rdma ] || door=(--transport=rdma --rdma_device=software --rdma_dir="$PROBE_RUN/softverbs"
    --data_local="127.0.0.$((90 + region))")
  exec taskset -c "$cpus" "$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data \
    --data_server="$PROBE_DATA" --slot=1 --region="$region" --json "${door[@]}" "$@"
}

# A summary's errors and mismatches must be 0: name, file.
check() {
  local why
  why=$(python3 - "$2" <<'PY'
import json, sys
try:
    s = json.loads(next(l for l in open(sys.argv[1]) if l.startswith('{"rw":')))
except (OSError, StopIteration, ValueError):
    print("no summary")
    sys.exit(1)
if s["errors"] or s["mismatches"]:
    print(f"{s['errors']} errors {s['error_kinds']}, {s['mismatches']} mismatches")
    sys.exit(1)
PY
  ) || fail "$1 failed: $why"
}

small_args=(--rw="$small_rw" --verify --bs=4k --iodepth="$small_depth" --size=64MiB --runtime="$seconds")

# One repetition of a mode on a fresh stack (the memory store keeps every
# block written): the small peer alone, beside the large peers and, in the
# last mode, beside the spinners.
run_once() {
  local mode=$1 rep=$2 conf=
  [ "$mode" = shared ] || conf="qn_fc_peer_share=false qn_fc_small_io_bytes=0"
  # A node name of its own: the local console queue is named after it. The
  # stack inherits this shell's CPUs while it starts.
  taskset -pc "$server_cpus" $$ >/dev/null
  probe_stack_start "$work/$mode/stack-$rep" "${store_vars[@]}" QN_SLOTS=1 QN_NODE="quarnode.fairness$$$mode" \
    QN_CONF_SET="$conf" QUARNODE_MEMSTORE_MAX_BYTES=$((8 << 30)) QUARNODE_MEMSTORE_PREFAULT_BYTES="$prefault" ||
    fail "$mode: the stack did not start"
  taskset -pc "$all_cpus" $$ >/dev/null
  local out="$work/$mode" r p
  (load "$small_cpus" 1 --region_size=1g --create --rw=write --bs=1m --iodepth=8 --size=64MiB) \
    >"$out/fill-$rep.json" 2>"$out/fill-$rep.err" || fail "$mode: fill: $(tail -n 3 "$out/fill-$rep.err")"
  for ((r = 2; r < 2 + large_peers; r++)); do
    (load "$small_cpus" "$r" --region_size=1g --create --rw=write --bs=1m --iodepth=1 --size=1MiB) \
      >"$out/create$r-$rep.json" 2>"$out/create$r-$rep.err" || fail "$mode: region $r: $(tail -n 3 "$out/create$r-$rep.err")"
  done
  (load "$small_cpus" 1 "${small_args[@]}") >"$out/alone-$rep.json" 2>"$out/alone-$rep.err" ||
    fail "$mode: alone: $(tail -n 3 "$out/alone-$rep.err")"
  check "$mode alone" "$out/alone-$rep.json"
  large_pids=()
  for ((r = 2; r < 2 + large_peers; r++)); do
    load "$large_cpus" "$r" --rw=randwrite --bs=1m --iodepth="$large_depth" --size=256MiB --runtime=$((seconds + 30)) \
      >"$out/large$r-$rep.json" 2>"$out/large$r-$rep.err" &
    large_pids+=($!)
  done
  sleep 1
  (load "$small_cpus" 1 "${small_args[@]}") >"$out/beside-$rep.json" 2>"$out/beside-$rep.err" ||
    fail "$mode: beside: $(tail -n 3 "$out/beside-$rep.err")"
  for p in "${large_pids[@]}"; do signal_child INT "$p"; done
  for p in "${large_pids[@]}"; do wait "$p" || true; done
  large_pids=()
  check "$mode beside" "$out/beside-$rep.json"
  for ((r = 2; r < 2 + large_peers; r++)); do check "$mode large peer $r" "$out/large$r-$rep.json"; done
  if [ "$mode" = "$last_mode" ]; then
    for ((r = 0; r < large_peers; r++)); do
      taskset -c "$large_cpus" timeout $((seconds + 30)) bash -c 'while :; do :; done' &
      large_pids+=($!)
    done
    (load "$small_cpus" 1 "${small_args[@]}") >"$out/spinners-$rep.json" 2>"$out/spinners-$rep.err" ||
      fail "$mode: beside spinners: $(tail -n 3 "$out/spinners-$rep.err")"
    for p in "${large_pids[@]}"; do signal_child TERM "$p"; done
    for p in "${large_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    large_pids=()
    check "$mode beside spinners" "$out/spinners-$rep.json"
  fi
  probe_stack_stop
  [ "${KEEP_RUN:-0}" = 1 ] || rm -rf "$work/$mode/stack-$rep"
}

commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
[ "$commit" = unknown ] || [ -z "$(git -C "$top" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
  commit="$commit+changes"
load_avg=$(cut -d' ' -f1 /proc/loadavg)
last_mode=${modes##* }
for ((rep = 1; rep <= repeat; rep++)); do
  for mode in $modes; do
    mkdir -p "$work/$mode"
    echo "door-fairness: $mode ($store store), repetition $rep" >&2
    run_once "$mode" "$rep"
  done
done

python3 - "$work" "$store" "$modes" "$repeat" "$commit" "$load_avg" "$(cut -d' ' -f1 /proc/loadavg)" "$seconds" \
  "$small_depth" "$large_peers" "$large_depth" "$server_cpus" "$small_cpus" "$large_cpus" "$transport" "$small_rw" <<'PY'
import glob, json, statistics, sys
(work, store, modes, repeat, commit, load0, load1, seconds, sdepth, lpeers, ldepth, server_cpus, small_cpus,
 large_cpus, transport, small_rw) = sys.argv[1:]
repeat = int(repeat)
def summary(path):
    with open(path) as f:
        return json.loads(next(l for l in f if l.startswith('{"rw":')))
print(f"door fairness of commit {commit}, {store} store, {transport}, load average {load0} -> {load1}: a peer of "
      f"verified 4 KiB {small_rw} at iodepth {sdepth} for {seconds} s, alone and beside {lpeers} peers keeping {ldepth} writes "
      f"of 1 MiB in flight each, all on slot 1's worker; "
      + (f"the stack on CPUs {server_cpus}, the small peer on {small_cpus}, the large ones on {large_cpus}; "
         if server_cpus != large_cpus else "nothing pinned; ")
      + f"medians of {repeat} run(s)")
print(f"{'mode':<9} {'run':<9} {'IOPS min':>9} {'median':>9} {'max':>9} {'p50 us':>9} {'p99 us':>9} "
      f"{'large MiB/s':>12}")
ratios = []
spin = "-"
for mode in modes.split():
    row = {}
    runs = ("alone", "beside") + (("spinners",) if mode == modes.split()[-1] else ())
    for run in runs:
        s = [summary(f"{work}/{mode}/{run}-{r}.json") for r in range(1, repeat + 1)]
        iops = [x["iops"] for x in s]
        p50 = statistics.median(x["lat_us"]["p50"] for x in s)
        p99 = statistics.median(x["lat_us"]["p99"] for x in s)
        large = "-"
        if run == "beside":
            large = "%.0f" % statistics.median(
                sum(summary(p)["mib_per_s"] for p in glob.glob(f"{work}/{mode}/large*-{r}.json"))
                for r in range(1, repeat + 1))
        row[run] = iops
        print(f"{mode:<9} {run:<9} {min(iops):>9.0f} {statistics.median(iops):>9.0f} {max(iops):>9.0f} {p50:>9.0f} "
              f"{p99:>9.0f} {large:>12}")
    def ratio(run):
        each = [b / a if a else 0.0 for a, b in zip(row["alone"], row[run])]
        return f"{statistics.median(each):.2f}" + (f" ({', '.join(f'{x:.2f}' for x in each)})" if repeat > 1 else "")
    ratios.append(f"{mode} {ratio('beside')}")
    if "spinners" in row:
        spin = ratio("spinners")
print(f"ratio beside / alone (small peer's IOPS, median of the repetitions' ratios; target >= 0.5): "
      f"{', '.join(ratios)}; beside {lpeers} spinners (what the machine's CPUs leave it): {spin}")
PY
