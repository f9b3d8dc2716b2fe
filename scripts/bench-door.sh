#!/usr/bin/env bash
# The door benchmark: quarload's 4 KiB random writes over a range, then
# verified random reads of it, for the same time each, against seven
# targets, each server alone:
#   mem-rpc   quarnode -m (chunks in memory) through its RPC door
#   mem-data  the same server through its data door (kernel TCP)
#   dur-rpc   the durable stack: quarnode over the stand-in chunk store
#             (tools/chunkstore_standin, its state on disk; the slot
#             databases on the local file system or, BENCH_DB_FS=stream, on
#             the stream file system), chunk I/O over the data path
#             (run-server.sh's default, QN_CHUNK_ROUTE=data), RPC door
#   dur-data  the durable stack through the data door
#   rdur-rpc, rdur-data  the same with chunk I/O over the RPC layer
#             (QN_CHUNK_ROUTE=rpc)
#   plain     plain_block_store, a plain gRPC service that keeps the blocks
#             in a map (tools/plain_block_store): the baseline
#   base-rpc, base-data  mem-rpc and mem-data with the quarnode of another
#             build (BENCH_BASE_BUILD): an earlier commit's figures beside
#             this one's in the same run
#   base-dur-rpc, base-dur-data  dur-rpc and dur-data with the other
#             build's quarnode and stand-ins
# The door servers run through scripts/run-server.sh (QN_STORE=memory or
# standin) beside the stand-in master, on free loopback ports.
#
# Fair by construction: every target gets a fresh server for each shape and
# repetition, started after the one before has stopped, so each server runs
# alone (quarnode and its stand-ins are stopped before the plain server
# starts, and the plain server before a door starts again); all servers run
# on the same CPUs (taskset), the same client on CPUs of its own; the
# targets alternate within each repetition, BENCH_REPEAT repetitions, and
# every figure is the median of the repetitions (IOPS also with their
# minimum and maximum).
#
# The columns of the table:
#   IOPS min/median/max  calls per second the client saw
#   p50/p99 us     the client's call latency
#   IOPS/core      calls per second of the server's CPU time (all its
#                  threads): IOPS over the cores the server kept busy
#   cpu us/op all  the server's CPU time per call, all its threads (for a
#                  door, quarnode; its busy-polling I/O workers spin whether
#                  or not there is work)
#   non-worker     the same without the I/O workers ("ioworker:N"); the
#                  plain server has none
#   non-poller     the same without the I/O workers and the RPC door's
#                  pollers (its "rpc-queue" threads, which wait on the
#                  door's completion queues): the CPU a call costs beyond
#                  polling; "-" for the plain server
#   store us/op    the stand-in chunk store's CPU time per call (dur-*, rdur-*)
#   worker busy %  the I/O workers' mean busy share as `quarcli perf
#                  --worker` shows it at the end of the run (its TOTAL "CPU %"
#                  over the number of workers): the share of their time spent
#                  on work since the server's first busy second, so a
#                  run's figure includes the runs before it (the fill, the
#                  write run)
#   switches/op    context switches (voluntary and not) per call of the
#                  server's threads but the I/O workers: thread wake-ups
#   wake us/op     switches/op times half the run's wake-up round trip
#                  across two server CPUs: the time a call waits for its
#                  threads' wake-ups on this host; the "wake-ups" lines set
#                  it beside the call's p50 for the RPC targets (where it
#                  is most of the p50, the host's wake-ups bound them)
# The ratio lines give each door target's median IOPS over the plain
# server's, and each durable target's median IOPS and server CPU per call
# (cpu us/op all) over the memory store's through the same door. The figures are printed, never checked: the machine may be
# shared. The header gives the load average and the wake-up round trip
# between two of the server CPUs (scripts/lib/wake_probe.py) as each run
# started: runs whose round trips differ much do not compare.
#
# Everything runs under a temporary directory and is stopped on exit. Exit
# status 1 when a call fails, a block read back does not match what was
# written or a door does not stop.
#
# Environment:
#   BENCH_TARGETS  the targets measured ("mem-rpc mem-data dur-rpc dur-data
#                  rdur-rpc rdur-data plain"); plain is always among them
#                  (the baseline)
#   BENCH_TRANSPORTS  the data door's transports ("kernel-tcp"; any of
#                  kernel-tcp rdma kovu-dpdk): each *-data target is measured
#                  over each, its rows named <target> (kernel TCP),
#                  <target>-rdma (XRC on the software verbs device where the
#                  host has no adapter) and <target>-kovu (the user-space TCP
#                  stack over a memif pair: the server's one I/O worker is its
#                  stack core, the last server CPU; the client's stack on the
#                  first client CPU, so shapes of one job only)
#   BENCH_BASE_BUILD  the build directory of the base-* targets (another
#                  work tree's build, e.g. of main; not built here)
#   BENCH_SHAPES   jobs x iodepth of each measured load ("1x16 4x16 1x32
#                  4x32")
#   BENCH_CONNECTIONS  RPC connections the client spreads its calls over
#                  (quarload --connections), the same for every target (4):
#                  one connection's transport work runs on one thread of the
#                  client at a time
#   BENCH_IO_THREADS  the door servers' busy-polling I/O workers (1;
#                  run-server.sh's QN_IO_THREADS): the one slot runs on one
#                  worker, and a second would spin on a core the door's
#                  polling threads need
#   QUARNODE_RPC_DOOR_QUEUES  passed to the door servers as it stands (the
#                  server's default, the process's shared queue, when
#                  unset; 2: two queues of the door's own); the table's
#                  header names it
#   QUARNODE_RPC_REPLY_SPIN_US  passed likewise (the server's default, 0,
#                  when unset); the header names it
#   QUARNODE_IO_IDLE_SLEEP_US, QUARNODE_IO_IDLE_SPIN_US  passed likewise (the
#                  server's default, busy-polling I/O workers, when unset;
#                  e.g. 10 and 50: a worker idle for 50 us sleeps 10 us a
#                  turn, so a durable door waiting on its chunk store stops
#                  spinning); the header names them
#   BENCH_BS       the calls' block size (4k; quarload's --bs, k or m)
#   BENCH_REPEAT   repetitions of each target (3)
#   BENCH_SECONDS  length of the write and the read runs (10)
#   BENCH_SIZE     the range filled once per shape (not measured: it
#                  creates the region and writes each block once, so that
#                  every read finds its block), then written and read (64MiB)
#   BENCH_SERVER_CPUS  CPUs of every server (2-5); BENCH_CLIENT_CPUS the
#                  client's (6-9); where the script may not run on all of
#                  CPUs 2-9 (fewer CPUs, or a smaller CPU set given to it)
#                  both default to the CPUs it may run on
#   BENCH_DB_FS    the durable stack's slot databases: local (default) or
#                  stream (on the stream file system, beside its stand-in fs
#                  master; run-server.sh's QN_DB_FS)
#   SKIP_BUILD=1   do not build (otherwise the programs it runs are built,
#                  JOBS compile jobs); BUILD_DIR build directory (default
#                  build)
#   KEEP_RUN=1     keep the temporary directory (logs, JSON summaries)
#   BENCH_DRY_RUN=1  check the settings and print the runs' plan (the
#                  targets after BENCH_TRANSPORTS, the build each runs, the
#                  prefault); nothing is built or started
#   QN_TEST_WAIT_SCALE  multiplies the waits for the servers to start (1)
#   QN_TEST_PORT_BASE, QN_TEST_PORT_SPAN  the servers' ports lie within the
#                  SPAN (400) ports from BASE, on a host whose users share
#                  out their ports (free_ports.sh)
#   QUARNODE_MEMSTORE_PREFAULT_BYTES  the door's memory-store blocks faulted
#                  in at start (the range and 1.5 GiB for each second of
#                  writes, at least 256 MiB, at most half the memory
#                  available as the script starts; the summary's "memory store
#                  prefault" line says whether the writes of every run
#                  stayed within it): the memory store keeps every
#                  block written until its chunk goes, so a run of writes
#                  takes fresh memory throughout, and a write into a page
#                  never touched before waits for the page's fault (a huge
#                  page's, 2 MiB cleared at once) on the I/O worker; the
#                  plain server overwrites its blocks in place. Faulting in
#                  takes a while at each start (seconds per GiB on a virtual
#                  machine whose host gives memory back)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
quarload=${QUARLOAD_BIN:-$build_dir/tools/quarload/quarload}
quarcli=${QUARCLI_BIN:-$build_dir/tools/quarcli/quarcli}
plain=${PLAIN_BIN:-$build_dir/tools/plain_block_store/plain_block_store}
seconds=${BENCH_SECONDS:-10}
size=${BENCH_SIZE:-64MiB}
shapes=${BENCH_SHAPES:-1x16 4x16 1x32 4x32}
repeat=${BENCH_REPEAT:-3}
connections=${BENCH_CONNECTIONS:-4}
targets=${BENCH_TARGETS:-mem-rpc mem-data dur-rpc dur-data rdur-rpc rdur-data plain}
transports=${BENCH_TRANSPORTS:-kernel-tcp}
block=${BENCH_BS:-4k}
case $block in
  *k) block_bytes=$((${block%k} << 10)) ;;
  *m) block_bytes=$((${block%m} << 20)) ;;
  *) echo "BENCH_BS must be a number of k or m: $block" >&2; exit 2 ;;
esac
export BENCH_BLOCK_BYTES=$block_bytes
# The targets as given (a data target may name its transport, as the rows
# do: mem-data-rdma); then each other data target once per transport.
for given in $targets; do
  t=$given
  case $t in
    *-data-rdma | *-data-kovu) t=${t%-*} ;;
  esac
  case $t in
    mem-rpc | mem-data | dur-rpc | dur-data | rdur-rpc | rdur-data | plain) ;;
    base-rpc | base-data | base-dur-rpc | base-dur-data)
      [[ -x ${BENCH_BASE_BUILD:-}/src/kv/quarnode/quarnode ]] || {
        echo "bench-door: BENCH_TARGETS: $given needs BENCH_BASE_BUILD, a build directory with src/kv/quarnode/quarnode" >&2
        exit 22
      }
      ;;
    *)
      echo "bench-door: BENCH_TARGETS: $given is none of mem-rpc mem-data dur-rpc dur-data rdur-rpc rdur-data plain base-rpc base-data base-dur-rpc base-dur-data" >&2
      exit 22
      ;;
  esac
done
expanded=
for name in $targets; do
  if [[ $name == *-data ]]; then
    for t in $transports; do
      case $t in
        kernel-tcp) expanded+=" $name" ;;
        rdma) expanded+=" $name-rdma" ;;
        kovu-dpdk) expanded+=" $name-kovu" ;;
        *) echo "bench-door: BENCH_TRANSPORTS: $t is none of kernel-tcp, rdma, kovu-dpdk" >&2; exit 22 ;;
      esac
    done
  else
    expanded+=" $name"
  fi
done
targets=${expanded# }
server_cpus=${BENCH_SERVER_CPUS:-2-5}
client_cpus=${BENCH_CLIENT_CPUS:-6-9}
# Where the script may not run on every one of CPUs 2-9 (a smaller machine,
# or a CPU set given by taskset or a container, which taskset must not
# leave): servers and client share the CPUs it may run on.
allowed=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [[ -z ${BENCH_SERVER_CPUS:-}${BENCH_CLIENT_CPUS:-} ]] &&
  ! python3 -c 'import os; exit(not set(range(2, 10)) <= os.sched_getaffinity(0))'; then
  server_cpus=$allowed
  client_cpus=$allowed
fi
durable_db_fs=${BENCH_DB_FS:-local}
# What a write run keeps in the memory store: the range, and at most about
# 40,000 calls of 4 KiB a second.
size_bytes=$(python3 -c '
import re, sys
m = re.fullmatch(r"(\d+)([kmgt]?)(i?b)?", sys.argv[1].lower())
print(int(m.group(1)) << (10 * " kmgt".index(m.group(2) or " ")) if m else "")' "$size")
[[ -n $size_bytes ]] || {
  echo "bench-door: BENCH_SIZE: $size is not a size (e.g. 64MiB, 2g)" >&2
  exit 22
}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || {
  echo "bench-door: BENCH_SECONDS: $seconds is not a number of seconds" >&2
  exit 22
}
# The memory store's blocks faulted in at start: the fill's range and 1.5
# GiB for each second of writes (the data door wrote up to 1.1 GB a second
# here, 272,000 writes of 4 KiB at 1x32), at least 256 MiB. The summary says
# whether the writes stayed within it.
# On a host whose memory other work holds, at most half of what is available
# as the script starts: a server larger than that is the first the kernel
# kills when memory runs out.
memstore_prefault=$((size_bytes + seconds * (3 << 29)))
((memstore_prefault >= 256 << 20)) || memstore_prefault=$((256 << 20))
prefault_note="the runs' writes ask $memstore_prefault bytes"
available=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo 2>/dev/null || true)
[[ $available =~ ^[0-9]+$ ]] && available=$((available * 1024)) || available=
if [ -n "$available" ] && ((memstore_prefault > available / 2)); then
  memstore_prefault=$((available / 2))
  prefault_note+=", held to half the $available bytes available"
fi
if [ -n "${QUARNODE_MEMSTORE_PREFAULT_BYTES:-}" ]; then
  memstore_prefault=$QUARNODE_MEMSTORE_PREFAULT_BYTES
  prefault_note="QUARNODE_MEMSTORE_PREFAULT_BYTES"
fi
for s in $shapes; do
  [[ $s =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || {
    echo "bench-door: BENCH_SHAPES: $s is not <jobs>x<iodepth>" >&2
    exit 22
  }
done
[[ $connections =~ ^[1-9][0-9]*$ ]] || {
  echo "bench-door: BENCH_CONNECTIONS: $connections is not a count" >&2
  exit 22
}
[[ $repeat =~ ^[1-9][0-9]*$ ]] || {
  echo "bench-door: BENCH_REPEAT: $repeat is not a count" >&2
  exit 22
}
case $durable_db_fs in
  local | stream) ;;
  *)
    echo "bench-door: BENCH_DB_FS: $durable_db_fs is neither local nor stream" >&2
    exit 22
    ;;
esac
[[ " $targets " == *" plain "* ]] || {
  echo "bench-door: BENCH_TARGETS: plain (the baseline) is missing" >&2
  exit 22
}
# BENCH_DRY_RUN=1: the runs it would make, nothing built or started.
if [ "${BENCH_DRY_RUN:-0}" = 1 ]; then
  echo "bench-door: dry run: shapes $shapes, $repeat repetition(s) of $seconds s, range $size_bytes bytes," \
    "memory store prefault $memstore_prefault bytes a server ($prefault_note)"
  for name in $targets; do
    door_build=$build_dir net=kernel-tcp
    [[ $name == base-* ]] && door_build=$BENCH_BASE_BUILD
    [[ $name == *-data-rdma ]] && net=rdma
    [[ $name == *-data-kovu ]] && net=kovu-dpdk
    if [ "$name" = plain ]; then
      echo "bench-door: dry run: $name runs $plain"
    elif [[ $name == *-data* ]]; then
      echo "bench-door: dry run: $name runs the quarnode of $door_build, data door over $net"
    else
      echo "bench-door: dry run: $name runs the quarnode of $door_build, RPC door"
    fi
  done
  exit 0
fi
# Only the programs the benchmark runs (the servers, the stand-ins
# run-server.sh starts, the client and the console).
[ "${SKIP_BUILD:-0}" = 1 ] ||
  BUILD_DIR="$build_dir" TARGETS="quarnode quarload quarcli plain_block_store quarhead_standin chunkstore_standin
    gcserver_standin vantrel_standin" bash scripts/build.sh

# The process tests' free ports and waits (QN_TEST_WAIT_SCALE times longer);
# `fail` below is this script's own.
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-door.XXXXXX")
server_pid=
plain_pid=
# Stops a door (run-server.sh stops the server, then the master and the
# chunk store). A door that has not stopped within a minute (scaled) fails
# the run: the server's threads are shown (with gdb, when there is one),
# everything under run-server.sh is killed.
stop_door() {
  if [ -n "$server_pid" ]; then
    signal_child TERM "$server_pid"
    if ! wait_until 600 "" stopped "$server_pid"; then
      local pid=$server_pid left
      left=$(ps -o pid= --ppid "$pid" | tr -s ' \n' ' ')
      echo "bench-door: the door did not stop within $((60 * scale)) s; still running: $(ps -o pid=,args= --ppid "$pid")" >&2
      if [ -n "${measured_pid:-}" ] && kill -0 "$measured_pid" 2>/dev/null && command -v gdb >/dev/null; then
        echo "bench-door: the threads of quarnode $measured_pid:" >&2
        timeout 60 gdb -p "$measured_pid" -batch -ex 'thread apply all bt 12' 2>&1 | grep -E '^(Thread|#)' >&2 || true
      fi
      # shellcheck disable=SC2086 # a list of process ids
      kill -KILL $left "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      fail "the door did not stop"
    fi
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
stopped() { ! child_running "$1"; }
stop_plain() {
  if [ -n "$plain_pid" ]; then
    signal_child TERM "$plain_pid"
    wait "$plain_pid" 2>/dev/null || true
  fi
  plain_pid=
}
cleanup() {
  local status=$?
  trap '' INT TERM
  stop_door
  stop_plain
  if [ "${KEEP_RUN:-0}" = 1 ]; then
    echo "bench-door: logs and summaries kept in $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

run_log=
plain_log=
fail() {
  echo "bench-door: $*" >&2
  # The logs of the server that runs: a door's or the plain server's.
  local logs=("$plain_log")
  [ -z "$server_pid" ] || logs=("$work/server.log" "$run_log/standin.log" "$run_log/chunkstore.log")
  for f in "${logs[@]}"; do
    [ -n "$f" ] && [ -s "$f" ] && { echo "---- $f ----" >&2; tail -20 "$f" >&2; }
  done
  # Why the server stopped, when it did: the last fatal line of its log.
  local fatal=
  [ -z "$server_pid" ] || fatal=$(grep -rah '\[fatal\]' "$run_log/log" 2>/dev/null | sort | tail -1 || true)
  [ -z "$fatal" ] || echo "bench-door: the server's last fatal line: $fatal" >&2
  exit 1
}

# CPU nanoseconds of process $1 so far and its context switches: "<all
# threads> <the I/O workers> <switches of the threads but the workers>
# <the RPC door's pollers>" (switches voluntary and not; the pollers are the
# threads that wait on the door's completion queues, "rpc-queue"); "0 0 0 0"
# without a process id. The process's own figure (in clock ticks)
# counts the threads that ended too (a gRPC server's pool ends idle
# threads); the I/O workers live as long as it and are read in nanoseconds,
# right after it.
cpu_ns() {
  [ -n "$1" ] || { echo 0 0 0 0; return; }
  python3 - "$1" <<'PY'
import glob, os, sys
pid = sys.argv[1]
hz = os.sysconf("SC_CLK_TCK")
with open(f"/proc/{pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
all_ns = (int(fields[11]) + int(fields[12])) * 10**9 // hz
workers = 0
switches = 0
pollers = 0
for task in glob.glob(f"/proc/{pid}/task/*"):
    try:
        with open(task + "/comm") as f:
            comm = f.read()
        if not comm.startswith("ioworker:"):
            with open(task + "/status") as s:
                switches += sum(int(l.split()[1]) for l in s if "ctxt_switches:" in l)
            if comm.startswith("rpc-queue"):
                with open(task + "/schedstat") as f:
                    pollers += int(f.read().split()[0])
            continue
        with open(task + "/schedstat") as f:
            workers += int(f.read().split()[0])
    except OSError:
        pass
print(all_ns, workers, switches, pollers)
PY
}

# The I/O workers' mean busy share (per cent) from the console of the door
# at $1: the TOTAL row's "CPU %" of `perf --worker` over the worker rows;
# "-" without a door.
worker_busy() {
  [ -n "$1" ] || { echo -; return; }
  local out
  out=$("$quarcli" --server="$1" perf --worker 2>&1) || fail "quarcli perf --worker at $1: $out"
  python3 -c '
import sys
rows, header = [], None
for line in sys.stdin.read().split("[Chunk Latency")[0].splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if header is None and "CPU %" in cells:
        header = cells
    elif header is not None and len(cells) == len(header) and cells[0].isdigit():
        rows.append(dict(zip(header, cells)))
total = [r for r in rows if r.get("TID") == "TOTAL"]
workers = len(rows) - len(total)
if not total or workers < 1:
    sys.exit("no worker rows in: perf --worker")
print("%.2f" % (float(total[0]["CPU %"]) / workers))
' <<<"$out" || fail "quarcli perf --worker at $1 gave no worker rows: $out"
}

# One run: name, shape, rw, repetition, the client's arguments. The
# server's CPU ($measured_pid, and the chunk store's, $store_pid) around
# it, the workers' busy share after it ($console).
measure() {
  local name=$1 shape=$2 rw=$3 rep=$4 out="$work/$1-$2-$3-$4"
  shift 4
  local before after store_before store_after
  before=$(cpu_ns "$measured_pid")
  store_before=$(cpu_ns "$store_pid")
  # The machine's load as each run starts (the 1, 5 and 15 minute averages).
  cut -d' ' -f1-3 /proc/loadavg >"$out.load"
  # And how fast one of the server's CPUs wakes a thread on another: slow
  # wake-ups (a virtual machine's host short of CPUs) slow every server here
  # several times over, each CPU computing at full speed.
  python3 "$top/scripts/lib/wake_probe.py" "$server_cpus" 300 >"$out.wake" || echo "nan nan" >"$out.wake"
  taskset -c "$client_cpus" "$quarload" "$@" >"$out.json" 2>"$out.err" ||
    fail "$name: $shape $rw failed: $(cat "$out.json" "$out.err")"
  after=$(cpu_ns "$measured_pid")
  store_after=$(cpu_ns "$store_pid")
  echo "$before $after ${store_before%% *} ${store_after%% *}" >"$out.cpu"
  worker_busy "$console" >"$out.busy"
  [ -z "$console" ] ||
    echo "bench-door: $name $shape $rw $rep: worker busy $(cat "$out.busy") %" \
      "(server up $(ps -o etimes= -p "$measured_pid" | tr -d ' ') s)" >&2
}

# The fill of the range (creating the region), then random writes over it
# and verified reads of it for BENCH_SECONDS each: name, shape, repetition,
# RPC address[, data-door address]. With a data-door address the loads go
# through it (the region is still created over RPC). The fill is not
# measured: a pass of a few tenths of a second, the region's creation and
# the server's first writes in it, would be the write figure of a door
# beside a plain server that creates nothing.
run_shape() {
  local name=$1 shape=$2 rep=$3 addr=$4 data_addr=${5:-}
  local jobs=${shape%x*} iodepth=${shape#*x}
  local args=(--server="$addr" --slot=1 --region=1 --bs="$block" --iodepth="$iodepth" --jobs="$jobs" --size="$size"
    --connections="$connections" --json --verify)
  [ -z "$data_addr" ] || args+=(--door=data --data_server="$data_addr" "${door_transport[@]}")
  # Writes follow the region's version at the door's master (run_door's
  # master_port); the plain server has none.
  if [ "$name" = plain ]; then args+=(--version=1); else args+=(--master="127.0.0.1:$master_port"); fi
  local fill="$work/$name-$shape-fill-$rep"
  taskset -c "$client_cpus" "$quarload" "${args[@]}" --rw=randwrite --create >"$fill.json" 2>"$fill.err" ||
    fail "$name: $shape fill failed: $(cat "$fill.json" "$fill.err")"
  measure "$name" "$shape" randwrite "$rep" "${args[@]}" --rw=randwrite --runtime="$seconds"
  measure "$name" "$shape" randread "$rep" "${args[@]}" --rw=randread --runtime="$seconds"
}

# A door target alone: quarnode (memory store or over the stand-in chunk
# store) on control, data, master and chunk-store ports nobody listens on,
# in a fresh run directory; its shape is measured and it is stopped.
run_door() {
  local name=$1 shape=$2 rep=$3 store=memory db_fs=local route= net=kernel-tcp door_build=$build_dir
  [[ $name == *dur-* ]] && store=standin db_fs=$durable_db_fs
  [[ $name == dur-* || $name == base-dur-* ]] && route=data
  [[ $name == rdur-* ]] && route=rpc
  [[ $name == base-* ]] && door_build=$BENCH_BASE_BUILD
  [[ $name == *-data-rdma ]] && net=rdma
  [[ $name == *-data-kovu ]] && net=kovu-dpdk
  # One stack core a side over the user-space stack: one job.
  [[ $net != kovu-dpdk || ${shape%x*} == 1 ]] || return 0
  # The chunk store's data path speaks kernel TCP only.
  [[ $net == kernel-tcp ]] || route=rpc
  pick_ports 5 || fail "no five free loopback ports"
  local cntl_port=$port data_port=$((port + 1)) master_port=$((port + 2)) chunk_port=$((port + 3))
  local fs_port=$((port + 4))
  # A node name of its own: a server's local console queue is named after
  # it, and a second server of the same name (another quarnode on the host)
  # stops. "quarnode.<x>" still reads the [quarnode] section.
  local node="quarnode.benchdoor$cntl_port"
  run_log="$work/run-$name-$shape-$rep"
  QUARNODE_MEMSTORE_PREFAULT_BYTES=$memstore_prefault \
    RUN_DIR="$run_log" QN_STORE=$store QN_GC_PORT=0 QN_CNTL_PORT=$cntl_port QN_DATA_PORT=$data_port \
    QN_MASTER_PORT=$master_port QN_CHUNKSTORE_PORT=$chunk_port QN_DB_FS=$db_fs QN_VANTREL_PORT=$fs_port \
    QN_CHUNK_ROUTE=$route \
    QN_NODE="$node" QN_SLOTS=1 QN_IO_THREADS=${BENCH_IO_THREADS:-1} QN_DATA_NET=$net \
    SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR="$door_build" \
    taskset -c "$server_cpus" bash "$top/scripts/run-server.sh" >"$work/server.log" 2>&1 &
  server_pid=$!
  await 600 "$server_pid" "$name: slot 1 never ready" grep -qsE " slot=1 state=READY\(3\)( @|$)" "$run_log/standin.log"
  measured_pid=$(ps -o pid= -o comm= --ppid "$server_pid" | awk '$2 == "quarnode" { print $1 }' | sed -n 1p)
  [ -n "$measured_pid" ] || fail "no quarnode process under run-server.sh"
  # What the memory store faulted in at start, as its log says (the server
  # holds it to half its budget): the summary sets the writes beside it.
  [ $store != memory ] ||
    grep -rahoE '[0-9]+ blocks of [0-9]+ bytes faulted in at start' "$run_log/log" 2>/dev/null | sed -n 1p |
    awk '{ printf "%.0f\n", $1 * $4 }' >"$work/$name-$shape-$rep.prefault" || true
  store_pid=
  if [ $store = standin ]; then
    store_pid=$(ps -o pid= -o comm= --ppid "$server_pid" | awk '$2 ~ /^chunkstore_stan/ { print $1 }' | sed -n 1p)
    [ -n "$store_pid" ] || fail "no chunk store stand-in under run-server.sh"
  fi
  console="127.0.0.1:$cntl_port"
  # The data door's flags run-server.sh wrote for its transport; the
  # user-space stack's client on the first client CPU.
  door_transport=()
  if [[ $name == *-data* ]]; then
    # Less the door's address: the shape names it.
    mapfile -t door_transport < <(tail -n +2 "$run_log/data-door.args" | grep -v '^--data_server=')
    [[ $net != kovu-dpdk ]] || door_transport[-1]=--kovu_cpus=$(first_cpu "$client_cpus")
  fi
  echo "bench-door: door $name 127.0.0.1:$cntl_port, data 127.0.0.1:$data_port (master 127.0.0.1:$master_port" \
    "chunk store $([ -n "$store_pid" ] && echo "127.0.0.1:$chunk_port" || echo none)), shape $shape," \
    "repetition $rep" >&2
  if [[ $name == *-data* ]]; then
    run_shape "$name" "$shape" "$rep" "127.0.0.1:$cntl_port" "127.0.0.1:$data_port"
  else
    run_shape "$name" "$shape" "$rep" "127.0.0.1:$cntl_port"
  fi
  stop_door
  # The chunk store's state of this run goes (the logs stay with KEEP_RUN=1).
  [ "${KEEP_RUN:-0}" = 1 ] || rm -rf "$run_log"
}

# The first CPU of a taskset list ("6-9" or "0,2,4").
first_cpu() { local c=${1%%,*}; echo "${c%%-*}"; }

run_plain() {
  local shape=$1 rep=$2
  # A log of its own per start: the one of the start before names an
  # address nobody listens on any more.
  plain_log="$work/plain-$shape-$rep.log"
  # On a free port below the ephemeral range, as the doors' ports: a port
  # the kernel picked would soon be another program's (any bind to port 0),
  # and nobody could tell whether the plain server still listens there.
  # Another program may take the port between the pick and the bind: then
  # the server ends and a new port is picked.
  local try status
  for try in 1 2 3; do
    pick_ports 1 || fail "no free loopback port for plain_block_store"
    taskset -c "$server_cpus" "$plain" --listen="127.0.0.1:$port" >"$plain_log" 2>&1 &
    plain_pid=$!
    status=0
    wait_until 600 "$plain_pid" grep -qs "^plain_block_store: listen " "$plain_log" || status=$?
    if [ $status = 2 ] && [ $try -lt 3 ] && grep -qs "cannot listen" "$plain_log"; then
      wait "$plain_pid" 2>/dev/null || true
      continue
    fi
    break
  done
  [ $status = 0 ] || fail "plain_block_store never listened$([ $status = 2 ] && echo " (process $plain_pid ended)")"
  local plain_addr
  plain_addr=$(sed -n 's/^plain_block_store: listen //p' "$plain_log" | sed -n 1p)
  [ -n "$plain_addr" ] || fail "plain_block_store never listened"
  echo "bench-door: plain $plain_addr, shape $shape, repetition $rep" >&2
  measured_pid=$plain_pid
  store_pid=
  console=
  run_shape plain "$shape" "$rep" "$plain_addr"
  stop_plain
}

# What was measured: the commit (with "+changes" when the work tree differs
# from it) and when.
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
[ "$commit" = unknown ] || [ -z "$(git -C "$top" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
  commit="$commit+changes"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
echo "bench-door: $(uptime)" >&2
for ((rep = 1; rep <= repeat; rep++)); do
  for shape in $shapes; do
    for name in $targets; do
      if [ "$name" = plain ]; then
        run_plain "$shape" "$rep"
      else
        run_door "$name" "$shape" "$rep"
      fi
    done
  done
done
echo "bench-door: $(uptime)" >&2

python3 - "$work" "$size" "$seconds" "$repeat" "$shapes" "$targets" "$server_cpus" "$client_cpus" "$durable_db_fs" \
  "$commit" "$started" "$(nproc --all)" "$connections" "${BENCH_IO_THREADS:-1}" "${QUARNODE_RPC_DOOR_QUEUES:-default}" \
  "${QUARNODE_RPC_REPLY_SPIN_US:-default}" "${QUARNODE_IO_IDLE_SLEEP_US:-default}" "${QUARNODE_IO_IDLE_SPIN_US:-default}" <<'EOF'
import glob, json, os, statistics, sys
block_bytes = int(os.environ["BENCH_BLOCK_BYTES"])
(work, size, seconds, repeat, shapes, targets, server_cpus, client_cpus, db_fs, commit, started, cores, connections,
 io_threads, door_queues, reply_spin, idle_sleep, idle_spin) = sys.argv[1:]
repeat = int(repeat)
targets = targets.split()
def run(name, shape, rw, rep):
    base = f"{work}/{name}-{shape}-{rw}-{rep}"
    if not glob.glob(base + ".json"):
        return None  # not measured (a shape the transport does not take)
    # quarload's summary line; another line on its stdout (a library's
    # message at exit has been seen there once) is left aside.
    with open(base + ".json") as f:
        lines = f.read().splitlines()
    s = json.loads(next(l for l in lines if l.startswith('{"rw":')))
    foreign.extend(f"{base[len(work) + 1:]}.json: {l[:120]}" for l in lines if not l.startswith('{"rw":'))
    with open(base + ".cpu") as f:
        a0, w0, x0, p0, a1, w1, x1, p1, s0, s1 = (int(x) for x in f.read().split())
    with open(base + ".busy") as f:
        busy = f.read().strip()
    try:
        with open(base + ".wake") as f:
            cross = float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        cross = float("nan")
    ops = s["reads"] + s["writes"]
    cpu_s = max(a1 - a0, 0) / 1e9
    per_op = lambda ns: max(ns, 0) / 1e3 / ops if ops else 0.0
    per_core = ops / cpu_s if cpu_s > 0 else 0.0
    switches = max(x1 - x0, 0) / ops if ops else 0.0
    # The door's pollers exist only in a door: the plain server has none.
    outside = per_op((a1 - a0) - (w1 - w0) - (p1 - p0)) if name != "plain" else None
    # A wake-up costs about half the round trip between two server CPUs.
    wake = switches * cross / 2 if cross == cross else None
    return (s["iops"], s["lat_us"]["p50"], s["lat_us"]["p99"], per_core, per_op(a1 - a0),
            per_op((a1 - a0) - (w1 - w0)), per_op(s1 - s0), None if busy == "-" else float(busy),
            switches, outside, wake)
foreign = []  # lines of quarload's JSON output that are not its summary
def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None
def cell(v, width, fmt):
    return f"{'-':>{width}}" if v is None else f"{v:>{width}{fmt}}"
loads = []
for path in glob.glob(f"{work}/*.load"):
    with open(path) as f:
        loads.append(float(f.read().split()[0]))
load = f"{min(loads):.1f}-{max(loads):.1f}" if loads else "-"
wakes = []
for path in glob.glob(f"{work}/*.wake"):
    with open(path) as f:
        wakes.append([float(x) for x in f.read().split()])
def span(values):
    values = [v for v in values if v == v]  # without NaN
    return f"{min(values):.1f}-{max(values):.1f}" if values else "-"
print(f"door benchmark of commit {commit}, started {started}, on {cores} cores; load average (1 minute) "
      f"{load} as the runs started")
print(f"door benchmark: wake-up round trip (a byte between two processes, median) across two server CPUs "
      f"{span([w[0] for w in wakes])} us, on one CPU {span([w[1] for w in wakes])} us, as the runs started")
print(f"door benchmark: {block_bytes >> 10} KiB blocks, range {size} filled once per shape (not measured), then written and "
      f"read for {seconds} s each; "
      f"each server alone and fresh per shape on CPUs {server_cpus} (the doors with {io_threads} I/O worker(s), "
      f"QUARNODE_RPC_DOOR_QUEUES {door_queues}, QUARNODE_RPC_REPLY_SPIN_US {reply_spin}, "
      f"QUARNODE_IO_IDLE_SLEEP_US {idle_sleep}, QUARNODE_IO_IDLE_SPIN_US {idle_spin}), "
      f"client on CPUs {client_cpus} over "
      f"{connections} connection(s); {repeat} "
      f"repetitions, the targets alternating; the durable stack's slot databases on the {db_fs} file system; "
      f"IOPS min/median/max of the repetitions, the rest medians")
print(f"{'shape':<6} {'rw':<10} {'target':<13} {'IOPS min':>9} {'median':>9} {'max':>9} {'p50 us':>7} "
      f"{'p99 us':>7} {'IOPS/core':>10} {'cpu us/op all':>14} {'non-worker':>11} {'non-poller':>11} "
      f"{'store us/op':>12} {'worker busy %':>14} {'switches/op':>12} {'wake us/op':>11}")
ratios = []
wakes_bound = []
durable = []
against_base = []
for shape in shapes.split():
    for rw in ("randwrite", "randread"):
        medians = {}
        cpus = {}
        for name in targets:
            rows = [row for row in (run(name, shape, rw, r) for r in range(1, repeat + 1)) if row is not None]
            if not rows:
                print(f"{shape:<6} {rw:<10} {name:<13} {'-':>9} (not measured: one job over the user-space stack)")
                continue
            iops = [r[0] for r in rows]
            m = [med(r[i] for r in rows) for i in range(11)]
            medians[name] = m[0]
            cpus[name] = m[4]
            print(f"{shape:<6} {rw:<10} {name:<13} {min(iops):>9.0f} {m[0]:>9.0f} {max(iops):>9.0f} {m[1]:>7.0f} "
                  f"{m[2]:>7.0f} {m[3]:>10.0f} {m[4]:>14.1f} {m[5]:>11.1f} {cell(m[9], 11, '.1f')} "
                  f"{cell(m[6] if 'dur-' in name else None, 12, '.1f')} {cell(m[7], 14, '.1f')} "
                  f"{m[8]:>12.2f} {cell(m[10], 11, '.1f')}")
            if not name.endswith("-data") and m[10] is not None and m[1] > 0:
                wakes_bound.append(f"wake-ups {shape} {rw} {name}: {m[8]:.2f} a call x {m[10] / m[8] if m[8] else 0:.1f} us "
                                   f"= {m[10]:.1f} us of its p50 {m[1]:.0f} us ({100 * m[10] / m[1]:.0f} %)")
        ratio = lambda n: medians[n] / medians["plain"] if medians["plain"] > 0 else 0.0
        parts = [f"{n}/plain {ratio(n):.2f}x" for n in targets if n != "plain" and n in medians]
        ratios.append(f"ratio {shape} {rw}: {', '.join(parts)} (median IOPS)")
        # Each durable target beside the memory store through the same door
        # (of the same build).
        def memory_of(d):
            door = d.split("dur-", 1)[1]
            return "base-" + door if d.startswith("base-") else "mem-" + door
        pairs = [(d, memory_of(d)) for d in targets if "dur-" in d]
        parts = [f"{d}/{m} {medians[d] / medians[m]:.2f}x (cpu/op {cpus[d] / cpus[m]:.2f}x)"
                 for d, m in pairs if d in medians and m in medians and medians[m] > 0 and cpus[m] > 0]
        if parts:
            durable.append(f"durable/memory {shape} {rw}: {', '.join(parts)}")
        # This build beside the base build, target by target.
        # base-data-rdma beside mem-data-rdma, base-dur-data beside dur-data.
        def this_of(b):
            rest = b[len("base-"):]
            return rest if rest.startswith("dur-") else "mem-" + rest
        pairs = [(this_of(b), b) for b in targets if b.startswith("base-")]
        parts = [f"{t}/{b} {medians[t] / medians[b]:.2f}x (cpu/op {cpus[t] / cpus[b]:.2f}x)"
                 for t, b in pairs if t in medians and b in medians and medians[b] > 0 and cpus[b] > 0]
        if parts:
            against_base.append(f"this/base build {shape} {rw}: {', '.join(parts)}")
print("\n".join(ratios + durable + against_base))
# Whether the memory store's prefault held every block a server was written
# (the fill and the write run: the store keeps each): past it, a write
# waits on the I/O worker for a fresh page's fault.
def summary_writes(path):
    try:
        with open(path) as f:
            return json.loads(next(l for l in f if l.startswith('{"rw":')))["writes"]
    except (OSError, StopIteration, ValueError, KeyError):
        return None
covered = []
for path in sorted(glob.glob(f"{work}/*.prefault")):
    run_name = path[len(work) + 1:-len(".prefault")]
    name, shape, rep = run_name.rsplit("-", 2)
    with open(path) as f:
        text = f.read().strip()
    fill = summary_writes(f"{work}/{name}-{shape}-fill-{rep}.json")
    runs = summary_writes(f"{work}/{name}-{shape}-randwrite-{rep}.json")
    if text.isdigit() and fill is not None and runs is not None:
        covered.append(((fill + runs) * block_bytes, int(text), f"{name} {shape} repetition {rep}"))
if covered:
    most = max(covered, key=lambda c: c[0] / c[1] if c[1] else float("inf"))
    short = [c for c in covered if c[0] > c[1]]
    print(f"memory store prefault: {min(c[1] for c in covered) >> 20}-{max(c[1] for c in covered) >> 20} MiB "
          f"faulted in at a server's start; the most written into one (the fill and the write run) "
          f"{most[0] >> 20} MiB ({most[2]}): "
          + (f"{len(short)} of {len(covered)} runs wrote past it, their later writes faulting fresh pages in on "
             f"the I/O worker (QUARNODE_MEMSTORE_PREFAULT_BYTES sets more)" if short else "every run within it"))
if foreign:
    print(f"quarload's JSON output held {len(foreign)} other line(s), left aside: " + "; ".join(foreign[:3]))
# What the threads' hand-offs cost each call at this host's wake-up speed:
# where it nears the call's latency, the host's wake-ups bound the target.
print("\n".join(wakes_bound))
EOF
