#!/usr/bin/env bash
# Sets up the machine, builds quarnode, the stand-ins, quarcli and quarload
# (at the test suite's flags, scripts/lib/build_flags.sh) and runs the server
# in its durable form, all on 127.0.0.1 and under ./run: the stand-in cluster master
# (tools/quarhead_standin, state in ./run/quarhead), which assigns the server
# slots 1-4 and names the GC server; the stand-in chunk store
# (tools/chunkstore_standin, state in ./run/chunkstore); the stand-in GC
# server (tools/gcserver_standin), which collects the garbage of the jobs the
# server starts; and quarnode without -m on them (chunk I/O over the data
# path, slot databases on the local file system). Data written survives a
# restart of any of them. It prints "quarnode: ready: the server's slots are
# READY (N); ..." once every slot the server holds is READY (QUARCLI_BIN
# asks its health).
# Stop all with Ctrl-C or SIGTERM: the server first, then the others.
# A server that ends by itself (it does once its master or fs master was out
# of reach for its lease) or crashes is started again, after 1 s, doubling
# to 30 s while it keeps ending, 1 s again after a minute up; each restart
# is logged with the status the server ended with. QN_RESTART=no starts it
# once only. A clean end of its own (status 0) or a start it refused (1) is
# not restarted; the stand-ins never are.
#
# QN_STORE=memory keeps the chunks in the server's memory instead (-m): no
# chunk store and no GC server run, and data written is gone after a
# restart, its regions with it (each start is on empty slot databases);
# overwritten blocks keep their memory within the budget (QN_STORE_BYTES).
#
# The first run writes ./run/quarnode.conf (the server's configuration) and
# ./run/tolm_log.conf (its logging settings); later runs keep them, so edits
# stay (the full cache's small budget is added where a key is missing). Each
# run's own settings (the variables below that are given, the stand-ins'
# addresses, the transport's keys) go on top of it into
# ./run/quarnode.run.conf, written at every start and read by the server:
# the kept file is the one source, each variable given wins for its run, and
# nothing of one run stays for the next. The start prints both files and
# every value the run put on top. Logs go to ./run/log, the slot databases
# to ./run/tolm_db_local_fs.
#
# One stack runs in a run directory: a start beside a running one stops at
# once, naming its processes, and touches nothing; a start after a script
# that was killed (kill -9) stops what that one left running first
# (./run/stack.pids).
#
# The keys, the stand-ins' flags and the default ports are those of
# scripts/lib/single_node.conf; the variables below change them for a run.
#
# Environment:
#   RUN_DIR       where the server runs (default ./run)
#   QN_CNTL_PORT  control (RPC) port (default: the configuration's, 9050 in
#                 a new one)
#   QN_DATA_PORT  data port (default: QN_CNTL_PORT + 1 when that is given,
#                 else the configuration's)
#   QN_NODE       node name (quarnode -n); none: the server is "quarnode"
#   QN_MASTER_PORT  port of the stand-in master on 127.0.0.1 (9001), which
#                 the run's qh_addr_list names
#   QN_SLOTS      slots the master assigns (1-4)
#   QN_IO_THREADS busy-polling I/O workers (default: the configuration's, 2
#                 in a new one)
#   SKIP_SETUP=1  do not run scripts/setup.sh; SKIP_BUILD=1 do not build
#   BUILD_DIR     build directory (default build, shared with scripts/test.sh)
#   QN_OPT, QN_DEBUG  the build's optimisation and debug flags (-O1, -g0: the
#                 test suite's; e.g. QN_OPT=-O2 BUILD_DIR=build-O2)
#   QUARNODE_BIN  the server program (default: the one in the build directory)
#   STANDIN_BIN   the stand-in master (default: the one in the build directory)
#   QN_STORE      standin (default: the stand-in chunk store and GC server)
#                 or memory (-m)
#   QN_GC_PORT    port of the stand-in GC server on 127.0.0.1 (9300), with
#                 QN_STORE=standin; 0: no GC server runs and none is named
#   QN_GC_ARGS    more flags for the GC server (e.g. --normal_rate=0.3)
#   GCSERVER_BIN  the stand-in GC server (default: the one in the build
#                 directory)
#   QN_CONF_SET   [quarnode] keys for this run, on top of the configuration:
#                 key=value pairs separated by spaces, e.g.
#                 qn_wal_io_timeout_ms=36070; a key that is no configuration
#                 key stops the script (status 2), naming the nearest
#   QN_CHUNKSTORE_PORT  port of the stand-in chunk store's master on
#                 127.0.0.1 (9210), with QN_STORE=standin
#   QN_CHUNKSERVER_PORTS  FIRST-LAST: its four chunk servers' ports, in
#                 order (default: free ones, kept in its state directory)
#   QN_STORE_BYTES  raw space of the stand-in chunk store, all of its four
#                 vdisks together (a quarter each, its --disk_bytes), in
#                 bytes or with a K, M, G or T suffix (binary); under
#                 QN_STORE=memory the memory store's budget instead (its
#                 QUARNODE_MEMSTORE_MAX_BYTES, not to be given too; not
#                 given, the server's default), 256M at least; default 8G:
#                 two regions of quarload's 1 GiB default kept overwritten
#                 (data chunks take 1.5 times their bytes, erasure-coded)
#                 with room for the garbage between GC jobs. The master
#                 reports the store's fill to the server, whose GC collects
#                 the regions with the most garbage once 40% or less is
#                 free (gc_space_avail_rate_shift1 of single_node.conf);
#                 writes that find it full fail with -12107 until GC freed
#                 space
#   CHUNKSTORE_BIN  the stand-in chunk store (default: the one in the build
#                 directory)
#   QN_CHUNK_ROUTE  data (default) or rpc, with QN_STORE=standin: how the
#                 server's chunk I/O reaches the chunk store's servers. data:
#                 data-path messages on the server's data network (the
#                 stand-in's --data_path; qn_use_rpc_chunk = 0, the chunk
#                 client's channels on the transport of qn_data_network_type);
#                 rpc: the RPC layer (qn_use_rpc_chunk = 1). Not given, a
#                 data network without kernel-tcp takes rpc; data asked for
#                 needs kernel-tcp among the data network's transports
#   QN_DB_FS      local (default) or stream, with QN_STORE=standin: the slot
#                 databases on the stream file system, whose stand-in fs
#                 master and metadata server (tools/vantrel_standin) runs on
#                 its state directory ./run/vantrel (file data in the chunk
#                 store's pool 1, the master's meta_pool_id); the GC server
#                 reads them there read-only. Pool 1 then has a room of its
#                 own, QN_META_ROOM_PERCENT (10; 0: none) of every vdisk, so
#                 that the regions' data filling the rest does not stop the
#                 slot databases' writes (the fs stand-in frees a deleted
#                 file's chunks there, --chunkstore)
#   QN_VANTREL_PORT  its port on 127.0.0.1 (9399), with QN_DB_FS=stream
#   VANTREL_BIN   the stand-in fs master (default: the one in the build
#                 directory)
#   QN_DATA_NET   the data door's transport for this run (not given: the
#                 configuration's, kernel-tcp in a new one): kernel-tcp;
#                 rdma (XRC; with no RDMA adapter
#                 on the host, the software verbs device, its directory
#                 ./run/softverbs); rdma,kernel-tcp (both, a client takes
#                 either); kovu-dpdk (the user-space TCP stack over
#                 a memif pair, no hugepages or privileges: the server's end
#                 10.79.0.1, one I/O worker on CPU QN_KOVU_CPU);
#                 kovu-dpdk,kernel-tcp (both, kernel TCP on 127.0.0.1). The start
#                 prints quarload's flags for the door, quoted to paste; ./run/data-door.args
#                 holds them, one a line, ready to run (kovu-dpdk: the
#                 client's stack on another CPU this script may run on)
#   QN_KOVU_CPU   the server's stack CPU with QN_DATA_NET=kovu-dpdk (default:
#                 the last CPU this script may run on)
#   QN_RUN        all (default), standins (the stand-ins only, until
#                 stopped) or server (the server only, on stand-ins already
#                 running): scripts/run-cluster.sh runs the parts apart
#   QN_ADDR       the server's own loopback address (default: the
#                 configuration's cluster_network, 127.0.0.1 in a new one),
#                 with QN_NET_BITS (32) the bits of its cluster_network
#   QN_MASTER_ARGS  more flags for the stand-in master (e.g. --db_fs=stream)
#   QN_VANTREL_ARGS more flags for the stand-in fs master (e.g. --lease_s=5:
#                 a dead server's database locks end sooner)
#   QN_RESTART    on-failure (default) or no: whether a server that ended
#                 by itself or crashed is started again
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source "$top/scripts/lib/children.sh"
source "$top/scripts/lib/kovu_memif.sh"
source "$top/scripts/lib/single_node.sh"
source "$top/scripts/lib/supervise.sh"

run_dir=${RUN_DIR:-$top/run}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
# --- one stack per run directory ---
# stack.pids: a line per process of the stack, its role, process id and
# start time (which together name one process for good), the script's own
# first. Read before anything else: a second start touches nothing.
stack_file=$run_dir/stack.pids
# Process pid:start runs (an ended one whose parent has not reaped it yet,
# a zombie, does not).
stack_running() {
  local stat
  same_process "$1" || return 1
  { read -r stat <"/proc/${1%%:*}/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
# The processes of the file that still run: "role pid start" lines.
stack_alive() {
  local role pid start
  [ -f "$stack_file" ] || return 0
  while read -r role pid start; do
    if [ -n "${start:-}" ] && stack_running "$pid:$start"; then echo "$role $pid $start"; fi
  done <"$stack_file"
}
stack_names() {
  local role pid start out=
  while read -r role pid start; do
    [ -n "$role" ] || continue
    case $role in
      chunkstore) role="chunk store" ;;
      gcserver) role="GC server" ;;
      vantrel) role="fs master" ;;
    esac
    out+="${out:+, }$role $pid"
  done <<<"$1"
  echo "$out"
}
# Waits up to $2 tenths of a second for process $1 (pid:start) to end.
await_gone() {
  for _ in $(seq "$2"); do
    stack_running "$1" || return 0
    sleep 0.1
  done
  ! stack_running "$1"
}
claim_run_dir() {
  local alive role pid start
  alive=$(stack_alive)
  if grep -q '^script ' <<<"$alive"; then
    echo "quarnode: a stack already runs in $run_dir: $(stack_names "$alive"); stop it first (Ctrl-C where it" \
      "runs, or kill -TERM $(sed -n 's/^script \([0-9]*\) .*/\1/p' <<<"$alive")), or give this run a RUN_DIR" \
      "of its own" >&2
    exit 2
  fi
  if [ -n "$alive" ]; then
    # Its script was killed: what it started runs on without it. Stopped
    # as a stop would: the server first, then the master, then the stores.
    echo "quarnode: a run whose script was killed left running in $run_dir: $(stack_names "$alive");" \
      "stopping them" >&2
    for role in server master vantrel chunkstore gcserver; do
      while read -r _ pid start; do
        signal_same TERM "$pid:$start"
        await_gone "$pid:$start" 300 || { signal_same KILL "$pid:$start" && await_gone "$pid:$start" 50; } || true
        if stack_running "$pid:$start"; then
          echo "quarnode: $role $pid did not stop; stop it, then start again" >&2
          exit 2
        fi
      done < <(grep "^$role " <<<"$alive" || true)
    done
    echo "quarnode: stopped" >&2
  fi
  echo "script $$ $(start_time $$)" >"$stack_file"
}
# Notes a process of this stack: stack_note ROLE PID.
stack_note() { echo "$1 $2 $(start_time "$2")" >>"$stack_file"; }
# Two starts at once take turns here: the second then finds the first.
{
  flock 9
  claim_run_dir
} 9>>"$run_dir/stack.lock"
trap '[ "$(head -n 1 "$stack_file" 2>/dev/null)" != "script $$ $(start_time $$)" ] || rm -f "$stack_file"' EXIT
# --- end of one stack per run directory ---

[ "${SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
# Only the programs the stack and the first steps run, with the flags of
# scripts/test.sh in the same build directory (scripts/lib/build_flags.sh):
# after the test suite nothing is built again, and the suite after this run
# builds only what this one did not.
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  source scripts/lib/build_flags.sh
  TARGETS="$QN_RUN_TARGETS" \
    bash scripts/build.sh
fi

build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
bin=${QUARNODE_BIN:-$build_dir/src/kv/quarnode/quarnode}
standin=${STANDIN_BIN:-$build_dir/tools/quarhead_standin/quarhead_standin}
mkdir -p "$run_dir/log"
# Ports are numbers (they go through arithmetic and into flags).
for var in QN_CNTL_PORT QN_DATA_PORT QN_MASTER_PORT QN_CHUNKSTORE_PORT QN_GC_PORT QN_VANTREL_PORT; do
  value=${!var:-}
  [[ -z "$value" || ( "$value" =~ ^[0-9]{1,5}$ && 10#$value -le 65535 && ( 10#$value -ge 1 || $var == QN_GC_PORT ) ) ]] ||
    { echo "quarnode: $var must be a port (1-65535), not '$value'" >&2; exit 2; }
done
cntl_port=${QN_CNTL_PORT:-$(single_node_port cntl)}
data_port=${QN_DATA_PORT:-$((cntl_port + 1))}
# The data port taken as the control port + 1 must be a port too.
[ -n "${QN_DATA_PORT:-}" ] || [ "$data_port" -le 65535 ] ||
  { echo "quarnode: QN_CNTL_PORT $cntl_port leaves no data port (+1): give QN_DATA_PORT=<port>" >&2; exit 2; }
master_port=${QN_MASTER_PORT:-$(single_node_port master)}
slots=${QN_SLOTS:-1-4}
store=${QN_STORE:-standin}
run_mode=${QN_RUN:-all}
case "$run_mode" in
  all | standins | server) ;;
  *) echo "quarnode: QN_RUN must be all, standins or server, not '$run_mode'" >&2; exit 2 ;;
esac
restart_policy_valid ||
  { echo "quarnode: QN_RESTART must be on-failure or no, not '$restart_policy'" >&2; exit 2; }
addr=${QN_ADDR:-127.0.0.1}
net_bits=${QN_NET_BITS:-32}
[[ "$addr" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ && "$net_bits" =~ ^(8|16|24|32)$ ]] ||
  { echo "quarnode: QN_ADDR must be a loopback address and QN_NET_BITS 8, 16, 24 or 32" >&2; exit 2; }
io_threads=${QN_IO_THREADS:-2}
[[ "$io_threads" =~ ^[1-9][0-9]?$ ]] ||
  { echo "quarnode: QN_IO_THREADS must be a number of I/O workers (1-99), not '$io_threads'" >&2; exit 2; }
chunkstore=${CHUNKSTORE_BIN:-$build_dir/tools/chunkstore_standin/chunkstore_standin}
chunkstore_port=${QN_CHUNKSTORE_PORT:-$(single_node_port chunkstore)}
chunkserver_ports=${QN_CHUNKSERVER_PORTS:-}
[[ -z "$chunkserver_ports" || "$chunkserver_ports" =~ ^[1-9][0-9]{0,4}-[1-9][0-9]{0,4}$ ]] ||
  { echo "quarnode: QN_CHUNKSERVER_PORTS must be FIRST-LAST (e.g. 9211-9214), not '$chunkserver_ports'" >&2; exit 2; }
store_bytes_text=${QN_STORE_BYTES:-8G}
if [[ "$store_bytes_text" =~ ^([1-9][0-9]{0,15})([KMGT]?)$ ]]; then
  store_bytes=${BASH_REMATCH[1]}
  case "${BASH_REMATCH[2]}" in
    K) shift_bits=10 ;;
    M) shift_bits=20 ;;
    G) shift_bits=30 ;;
    T) shift_bits=40 ;;
    *) shift_bits=0 ;;
  esac
  # Past the bound before the shift: the shift would wrap to a small size.
  if ((store_bytes > (1 << (50 - shift_bits)))); then store_bytes=0; else store_bytes=$((store_bytes << shift_bits)); fi
else
  store_bytes=0
fi
if ((store_bytes < (256 << 20) || store_bytes > (1 << 50))); then
  echo "quarnode: QN_STORE_BYTES must be 256M to 1024T (bytes, or with K, M, G or T), not '$store_bytes_text'" >&2
  exit 2
fi
chunk_route=${QN_CHUNK_ROUTE:-data}
case "$chunk_route" in
  data | rpc) ;;
  *) echo "quarnode: QN_CHUNK_ROUTE must be data or rpc, not '$chunk_route'" >&2; exit 2 ;;
esac
gcserver=${GCSERVER_BIN:-$build_dir/tools/gcserver_standin/gcserver_standin}
gc_port=${QN_GC_PORT:-$(single_node_port gc)}
case "$store" in
  memory | standin) ;;
  *) echo "quarnode: QN_STORE must be memory or standin, not '$store'" >&2; exit 2 ;;
esac
# The memory store's room is its budget: QN_STORE_BYTES given sets it.
if [ "$store" = memory ] && [ -n "${QN_STORE_BYTES:-}" ]; then
  if [ -n "${QUARNODE_MEMSTORE_MAX_BYTES:-}" ]; then
    echo "quarnode: QN_STORE_BYTES and QUARNODE_MEMSTORE_MAX_BYTES both set the memory store's budget: give one" >&2
    exit 2
  fi
  export QUARNODE_MEMSTORE_MAX_BYTES=$store_bytes
  echo "quarnode: QN_STORE_BYTES=$store_bytes_text: the memory store's budget, $store_bytes bytes" >&2
fi
# --- slot databases on the stream file system (QN_DB_FS) ---
db_fs=${QN_DB_FS:-local}
vantrel=${VANTREL_BIN:-$build_dir/tools/vantrel_standin/vantrel_standin}
vantrel_port=${QN_VANTREL_PORT:-$(single_node_port vantrel)}
case "$db_fs" in
  local) ;;
  stream)
    if [ "$store" != standin ]; then
      echo "quarnode: QN_DB_FS=stream needs QN_STORE=standin (the file data is in the chunk store)" >&2
      exit 2
    fi
    ;;
  *) echo "quarnode: QN_DB_FS must be local or stream, not '$db_fs'" >&2; exit 2 ;;
esac
meta_room=${QN_META_ROOM_PERCENT:-10}
if [ "$db_fs" = stream ] && ! [[ $meta_room =~ ^[0-9]{1,2}$ ]]; then
  echo "quarnode: QN_META_ROOM_PERCENT must be 0 to 99, not '$meta_room'" >&2
  exit 2
fi
# --- end of QN_DB_FS ---
# --- the data door's transport (QN_DATA_NET) ---
data_net=${QN_DATA_NET:-}
case "$data_net" in
  "" | kernel-tcp | rdma | rdma,kernel-tcp | kovu-dpdk | kovu-dpdk,kernel-tcp) ;;
  *)
    echo "quarnode: QN_DATA_NET must be kernel-tcp, rdma, kovu-dpdk, rdma,kernel-tcp or kovu-dpdk,kernel-tcp, not '$data_net'" >&2
    exit 2
    ;;
esac
if [[ $data_net == kovu-dpdk* ]] || [ -n "${QN_KOVU_CPU:-}" ]; then
  allowed_cpus allowed
  kovu_cpu=${QN_KOVU_CPU:-${allowed[-1]}}
  grep -qx -- "$kovu_cpu" < <(printf '%s\n' "${allowed[@]}") ||
    { echo "quarnode: QN_KOVU_CPU must be a CPU this script may run on (${allowed[*]}), not '$kovu_cpu'" >&2; exit 2; }
  # The client's stack core (quarload's --kovu_cpus): the first other CPU
  # this script may run on, so that the printed flags run as printed.
  kovu_client_cpu=
  for cpu in "${allowed[@]}"; do
    [ "$cpu" = "$kovu_cpu" ] || { kovu_client_cpu=$cpu; break; }
  done
  if [ -z "$kovu_client_cpu" ]; then
    kovu_client_cpu=$kovu_cpu
    echo "quarnode: one CPU only ($kovu_cpu): the server's and quarload's stacks will share it" >&2
  fi
fi
# --- end of QN_DATA_NET ---
# Directories the owner's alone (0700): made so, or taken only when they are
# directories of this run; a symbolic link (or anything else) is refused
# before its mode is touched, since chmod would change its target's.
private_dir() {
  local dir=$1 what=$2
  if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
    echo "quarnode: $dir ($what) is a symbolic link or no directory: refused; remove it (the script makes" \
      "the directory itself)" >&2
    exit 2
  fi
  mkdir -p -m 0700 "$dir"
  # Still ours, and still no link, when the mode is set.
  [ ! -L "$dir" ] && [ -d "$dir" ] && [ -O "$dir" ] ||
    { echo "quarnode: $dir ($what) changed while it was made: refused" >&2; exit 2; }
  chmod 0700 "$dir"
}
case "$data_net" in rdma*) private_dir "$run_dir/softverbs" "the software verbs device's directory" ;; esac
# The namespace and the leases of the slot databases: the owner's alone,
# also when an earlier run made the directory with the default mode.
if [ "$db_fs" = stream ] && [ "$run_mode" != server ]; then
  private_dir "$run_dir/vantrel" "the fs master's state"
fi
# --- the memory store's slot databases ---
# Its chunks end with each server process, the slot databases on disk did
# not: reopened, they listed regions that held nothing and refused a new
# one of the same number. A memory-store server starts on empty ones each
# time (fresh_memory_dbs); the mark in them tells them from a durable
# run's, which a memory start never touches, and a durable start drops them.
db_dir=$run_dir/tolm_db_local_fs
db_mark=$db_dir/MEMORY-STORE
if [ "$run_mode" != standins ] && [ "$store" = memory ] && [ ! -f "$db_mark" ] &&
  [ -n "$(ls -A "$db_dir" 2>/dev/null)" ]; then
  echo "quarnode: $db_dir holds slot databases of a durable run (QN_STORE=standin), which a memory-store" \
    "run does not take: give it a RUN_DIR of its own, or remove them" >&2
  exit 2
fi
if [ "$run_mode" != standins ] && [ "$store" = standin ] && [ -f "$db_mark" ]; then
  echo "quarnode: removing the slot databases of a memory-store run ($db_dir): its chunks ended with it" >&2
  rm -rf "$db_dir"
fi
fresh_memory_dbs() {
  [ "$store" = memory ] || return 0
  rm -rf "$db_dir"
  mkdir "$db_dir"
  echo "Slot databases of a memory-store server (QN_STORE=memory), emptied at each of its starts." >"$db_mark"
}
# --- end of the memory store's slot databases ---
# QN_CONF_SET: key=value pairs of configuration keys; the key becomes part
# of a regular expression below, so names only, and a key the server does
# not know would stop its start: refused here, naming the nearest keys.
keys_def=$top/src/include/config/config_keys.def
conf_set=()
read -ra conf_set -d '' <<<"${QN_CONF_SET:-}" || true
for kv in "${conf_set[@]}"; do
  key=${kv%%=*}
  if [[ $kv != *=* || ! $key =~ ^[a-z][a-z0-9_]*$ ]]; then
    echo "quarnode: QN_CONF_SET takes key=value pairs with lower-case key names, not '$kv'" >&2
    exit 2
  fi
  if [ -f "$keys_def" ] && ! grep -q "^TOLM_CONFIG_KEY($key," "$keys_def"; then
    near=$(sed -n 's/^TOLM_CONFIG_KEY(\([a-z0-9_]*\),.*/\1/p' "$keys_def" | awk -v k="$key" '
      # Edit distance, an adjacent swap counting once.
      function dist(a, b,   i, j, la, lb, d, c) {
        la = length(a); lb = length(b)
        for (i = 0; i <= la; i++) d[i, 0] = i
        for (j = 0; j <= lb; j++) d[0, j] = j
        for (i = 1; i <= la; i++) for (j = 1; j <= lb; j++) {
          c = substr(a, i, 1) != substr(b, j, 1)
          d[i, j] = d[i - 1, j - 1] + c
          if (d[i - 1, j] + 1 < d[i, j]) d[i, j] = d[i - 1, j] + 1
          if (d[i, j - 1] + 1 < d[i, j]) d[i, j] = d[i, j - 1] + 1
          if (i > 1 && j > 1 && substr(a, i, 1) == substr(b, j - 1, 1) && substr(a, i - 1, 1) == substr(b, j, 1) &&
              d[i - 2, j - 2] + 1 < d[i, j]) d[i, j] = d[i - 2, j - 2] + 1
        }
        return d[la, lb]
      }
      BEGIN { limit = length(k) < 6 ? 1 : length(k) < 16 ? 2 : 3; best = limit + 1 }
      { x = dist(k, $0); if (x < best) { best = x; out = $0 } else if (x == best && out != "") out = out " or " $0 }
      END { if (out != "") print out }')
    echo "quarnode: QN_CONF_SET: '$key' is no configuration key${near:+ (did you mean $near?)}" >&2
    exit 2
  fi
done

if [ ! -f "$run_dir/tolm_log.conf" ]; then
  single_node_log_conf "$run_dir" >"$run_dir/tolm_log.conf"
fi
conf="$run_dir/quarnode.conf"
# A key's value in a configuration file: conf_value KEY [FILE] (the last
# line that sets it; empty when none does).
conf_value() {
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p" "${2:-$conf}" | tail -n 1
}
if [ ! -f "$conf" ]; then
  # single_node.conf's values (its defaults and ports): the variables are
  # each run's, on top.
  new_conf=$(single_node_conf --space run_dir="$run_dir" cntl_port="$(single_node_port cntl)" \
    master="127.0.0.1:$(single_node_port master)")
  printf '; Written by scripts/run-server.sh from scripts/lib/single_node.conf; edit freely, delete to get it back.\n%s\n' "$new_conf" >"$conf"
fi
# Without QN_ADDR the server's address is the configuration's own.
if [ -z "${QN_ADDR:-}${QN_NET_BITS:-}" ] &&
  [[ "$(conf_value cluster_network)" =~ ^(127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})/(8|16|24|32)$ ]]; then
  addr=${BASH_REMATCH[1]}
  net_bits=${BASH_REMATCH[2]}
fi
# The budget of a small machine (the full block-index cache, the data
# path's transport memory) and the free-space tiers of a store of a few GiB:
# added to a kept configuration that lacks a key, in its [quarnode] section
# (one is appended when there is none).
budget=$(single_node_group budget addr="$addr")$'\n'$(single_node_group space)
mapfile -t full_cache_keys <<<"$budget"
missing=()
for kv in "${full_cache_keys[@]}"; do
  grep -Eq "^[[:space:]]*${kv%% *}[[:space:]]*=" "$conf" || missing+=("$kv")
done
if [ ${#missing[@]} -gt 0 ]; then
  block=$(printf '%s\n' "; The full block-index cache's budget, the transport memory and the free-space tiers, for one machine." "${missing[@]}")
  section='^[[:space:]]*\[quarnode\][[:space:]]*$'
  if grep -Eq "$section" "$conf"; then
    BLOCK="$block" SECTION="$section" \
      awk '{ print } !done && $0 ~ ENVIRON["SECTION"] { print ENVIRON["BLOCK"]; done = 1 }' "$conf" >"$conf.tmp"
  else
    { cat "$conf"; printf '\n[quarnode]\n%s\n' "$block"; } >"$conf.tmp"
  fi
  mv "$conf.tmp" "$conf"
fi

# This run's configuration: the kept file, then this run's settings on top
# of it (each after a comment line naming where it comes from), written
# anew at every start. The server reads it; the kept file stays as it was.
run_conf="$run_dir/quarnode.run.conf"
work_conf="$run_conf.tmp"
{
  echo "; This run's configuration, written by scripts/run-server.sh at every start: $conf,"
  echo "; then this run's settings on top, each after a line naming where it comes from. Edit $conf."
  cat "$conf"
} >"$work_conf"
# What the run put on top: "key = value (origin)" lines, printed at start.
run_settings=()
# Sets KEY = VALUE for this run, from ORIGIN (a variable, or what the script
# runs): a key the configuration has is replaced where it stands, a missing
# one goes into SECTION (appended when there is none). set_key SECTION KEY
# VALUE ORIGIN.
set_key() {
  local section_name=$1 key=$2 value=$3 origin=$4 kept
  if grep -Eq "^[[:space:]]*${key}[[:space:]]*=" "$work_conf"; then
    KEY="$key" LINE="$key = $value" NOTE="; $origin" \
      awk '{ if ($0 ~ "^[[:space:]]*" ENVIRON["KEY"] "[[:space:]]*=") { print ENVIRON["NOTE"]; print ENVIRON["LINE"] }
             else print }' "$work_conf" >"$work_conf.new"
  else
    local section="^[[:space:]]*\\[${section_name}\\][[:space:]]*$"
    if grep -Eq "$section" "$work_conf"; then
      LINE="$key = $value" NOTE="; $origin" SECTION="$section" \
        awk '{ print } !done && $0 ~ ENVIRON["SECTION"] { print ENVIRON["NOTE"]; print ENVIRON["LINE"]; done = 1 }' \
        "$work_conf" >"$work_conf.new"
    else
      { cat "$work_conf"; printf '\n[%s]\n; %s\n%s = %s\n' "$section_name" "$origin" "$key" "$value"; } >"$work_conf.new"
    fi
  fi
  mv "$work_conf.new" "$work_conf"
  kept=$(conf_value "$key")
  if [ "$kept" = "$value" ]; then
    run_settings+=("$key = $value ($origin)")
  else
    run_settings+=("$key = $value ($origin; $conf has ${kept:-none})")
  fi
}
# set_key for each line of a group of scripts/lib/single_node.conf: set_group
# SECTION ORIGIN GROUP [name=value ...].
set_group() {
  local section_name=$1 origin=$2 lines line
  lines=$(single_node_group "$3" "${@:4}")
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    set_key "$section_name" "$(_sn_key "$line")" "${line#*= }" "$origin"
  done <<<"$lines"
}

# The variables given win for this run.
[ -z "${QN_CNTL_PORT:-}" ] || set_key quarnode qn_cntl_port "$cntl_port" QN_CNTL_PORT
if [ -n "${QN_DATA_PORT:-}" ]; then
  set_key quarnode qn_data_port "$data_port" QN_DATA_PORT
elif [ -n "${QN_CNTL_PORT:-}" ]; then
  set_key quarnode qn_data_port "$data_port" "QN_CNTL_PORT + 1"
fi
[ -z "${QN_IO_THREADS:-}" ] || set_key quarnode qn_io_threads "$io_threads" QN_IO_THREADS
if [ -n "${QN_ADDR:-}${QN_NET_BITS:-}" ]; then
  set_key global cluster_network "$addr/$net_bits" "QN_ADDR, QN_NET_BITS"
  set_key quarnode data_network_addr "$addr" QN_ADDR
fi
# The master this script runs, or the one QN_MASTER_PORT names.
if [ "$run_mode" != server ] || [ -n "${QN_MASTER_PORT:-}" ]; then
  set_key quarhead qh_addr_list "127.0.0.1:$master_port" "QN_MASTER_PORT, the stand-in master"
fi

args=()
if [ "$store" = memory ]; then
  args+=(-m)
else
  # The chunk store's master, chunk I/O over the data path (the chunk
  # client's channels on the server's data network, both channels of
  # enable_high_priority_channel, as the stand-in serves them) or the RPC
  # layer (QN_CHUNK_ROUTE), slot databases on the local file system.
  set_key global cm_addr_list "127.0.0.1:$chunkstore_port" "QN_CHUNKSTORE_PORT, the stand-in chunk store"
  if [ "$chunk_route" = data ]; then
    set_key quarnode qn_use_rpc_chunk 0 "QN_CHUNK_ROUTE=data"
  else
    set_key quarnode qn_use_rpc_chunk 1 "QN_CHUNK_ROUTE=rpc"
  fi
  set_key quarnode db_fs_type 1 "QN_DB_FS=$db_fs"
  # --- QN_DB_FS=stream: the databases on the stream file system, one
  # client (a loop thread with its own lease) per backend ---
  if [ "$db_fs" = stream ]; then
    set_key global fm_addr_list "127.0.0.1:$vantrel_port" "QN_VANTREL_PORT, the stand-in fs master"
    set_key chunkclient cc_fc_use_rdma false "QN_DB_FS=stream"
    set_key quarnode db_fs_type 0 "QN_DB_FS=stream"
    set_key quarnode db_env_type VantrelEnv "QN_DB_FS=stream"
    set_key quarnode qn_vantrel_client_num 1 "QN_DB_FS=stream"
  fi
  # --- end of QN_DB_FS ---
fi
# --- QN_DATA_NET: the transport's keys, and quarload's flags for the door ---
door_args=()
case "$data_net" in
  "")
    # The configuration's own transport. One other than kernel TCP may be
    # left from a run of an earlier script, which kept it there.
    file_net=$(conf_value qn_data_network_type "$work_conf")
    if [ -n "$file_net" ] && [ "$file_net" != kernel-tcp ]; then
      echo "quarnode: no QN_DATA_NET given: the data door takes qn_data_network_type = $file_net of $conf (the" \
        "file wins); QN_DATA_NET=kernel-tcp runs kernel TCP, deleting the file or its transport lines resets it" >&2
    fi
    ;;
  kernel-tcp)
    set_key quarnode qn_data_network_type kernel-tcp QN_DATA_NET
    set_key quarnode data_network_addr "$addr" QN_DATA_NET
    ;;
  rdma | rdma,kernel-tcp)
    set_group quarnode "QN_DATA_NET=$data_net" "transport rdma" data_net="$data_net" rdma_dir="$run_dir/softverbs" \
      addr="$addr"
    ;;
  kovu-dpdk | kovu-dpdk,kernel-tcp)
    kovu_memif_setup "$run_dir"
    set_group quarnode "QN_DATA_NET=$data_net" "transport kovu-dpdk" data_net="$data_net" kovu_dir="$kovu_server_dir" \
      kovu_eal="$kovu_server_eal" kovu_cpu="$kovu_cpu"
    # Beside the stack, kernel TCP on loopback: its clients here cannot
    # reach the memif link, so they are served by kernel TCP itself rather
    # than by the stack (cross communication off).
    if [ "$data_net" = kovu-dpdk ]; then
      set_key quarnode data_network_addr 10.79.0.1 "QN_DATA_NET=$data_net"
      set_key quarnode enable_tcp_cross_comm true "QN_DATA_NET=$data_net"
    else
      set_key quarnode data_network_addr "$addr,10.79.0.1" "QN_DATA_NET=$data_net"
      set_key quarnode enable_tcp_cross_comm false "QN_DATA_NET=$data_net"
    fi
    single_node_flags door_args "door kovu-dpdk" kovu_dir="$kovu_client_dir" kovu_eal="$kovu_client_eal" \
      kovu_cpus="$kovu_client_cpu"
    ;;
esac
for kv in "${conf_set[@]}"; do
  set_key quarnode "${kv%%=*}" "${kv#*=}" QN_CONF_SET
done
# The device's directory the server takes, QN_CONF_SET's when it names one.
case "$data_net" in
  rdma*) single_node_flags door_args "door rdma" rdma_dir="$(conf_value qn_soft_rdma_dir "$work_conf")" ;;
esac
if [ -n "$data_net" ]; then
  # The door at this run's port (quarload's default is 9051). Over
  # kovu-dpdk too: the client's stack reaches it through the server's end.
  door_args=("--data_server=$addr:$(conf_value qn_data_port "$work_conf")" "${door_args[@]}")
  printf '%s\n' --door=data "${door_args[@]}" >"$run_dir/data-door.args"
  # Printed to be pasted as it stands: a flag with blanks (--kovu_eal) or
  # other shell characters goes in single quotes.
  door_line=--door=data
  for w in "${door_args[@]}"; do
    [[ $w =~ ^[A-Za-z0-9_./:=,+@%-]+$ ]] || w="'${w//\'/\'\\\'\'}'"
    door_line+=" $w"
  done
  echo "quarnode: data door over $data_net: quarload $door_line" >&2
else
  # A run over another transport left its flags.
  rm -f "$run_dir/data-door.args"
fi
# --- end of QN_DATA_NET ---
# The stand-in's data path speaks kernel TCP and serves both channels of a
# peer (a normal and a high-priority one); a server that opens other ones
# would be refused at every handshake, so it is stopped here instead.
if [ "$store" = standin ] && [ "$chunk_route" = data ]; then
  case "$(conf_value enable_high_priority_channel "$work_conf")" in
    false | 0)
      echo "quarnode: QN_CHUNK_ROUTE=data needs enable_high_priority_channel = true in $conf: the chunk" \
        "store's data path serves a normal and a high-priority channel per peer (or QN_CHUNK_ROUTE=rpc)" >&2
      exit 2
      ;;
  esac
  case ",$(conf_value qn_data_network_type "$work_conf")," in
    *",kernel-tcp,"*)
      # Beside another transport the chunk client's channels are named.
      set_key chunkclient cc_channel_transport_type kernel-tcp "QN_CHUNK_ROUTE=data"
      ;;
    *)
      if [ -n "${QN_CHUNK_ROUTE:-}" ]; then
        echo "quarnode: QN_CHUNK_ROUTE=data needs kernel-tcp among qn_data_network_type in $conf: the chunk" \
          "store's data path speaks kernel TCP (or QN_CHUNK_ROUTE=rpc)" >&2
        exit 2
      fi
      echo "quarnode: chunk I/O over the RPC layer: the chunk store's data path speaks kernel TCP, which" \
        "qn_data_network_type = $(conf_value qn_data_network_type "$work_conf") leaves out" >&2
      chunk_route=rpc
      set_key quarnode qn_use_rpc_chunk 1 "QN_CHUNK_ROUTE=rpc: the data network has no kernel-tcp"
      ;;
  esac
fi
# Over several transports the chunk client's channels must name one of them
# even where no chunk I/O goes over them (the memory store, the RPC route):
# its set-up stops the server otherwise.
net_types=$(conf_value qn_data_network_type "$work_conf")
net_types=${net_types,,}
cc_type=$(conf_value cc_channel_transport_type "$work_conf")
cc_type=${cc_type:-rdma}
if [[ $net_types == *,* && ",$net_types," != *",${cc_type,,},"* ]]; then
  cc_pick=kernel-tcp
  [[ ",$net_types," == *",kernel-tcp,"* ]] || cc_pick=${net_types%%,*}
  set_key chunkclient cc_channel_transport_type "$cc_pick" "qn_data_network_type = $net_types has no $cc_type"
fi
mv "$work_conf" "$run_conf"
if [ "$run_mode" != standins ]; then
  echo "quarnode: configuration $conf, with this run's settings on top in $run_conf:" >&2
  printf '  %s\n' "${run_settings[@]}" >&2
fi
[ -z "${QN_NODE:-}" ] || args+=(-n "$QN_NODE")
cd "$run_dir"

# The master first, so that the server registers at once. In a session of
# its own, the terminal's Ctrl-C (sent to the whole foreground group) misses
# it: the stop below ends it after the server, which then unregisters from a
# master still there.
# The durable form keeps the master's region versions (a GC raises them) and
# names the GC server; the memory form names none.
master_args=()
single_node_flags master_args "standin master" master_port="$master_port" slots="$slots"
# shellcheck disable=SC2206 # flags separated by blanks
master_args+=(${QN_MASTER_ARGS:-})
gc_pid=
stop_gc() { [ "$run_mode" = server ] || stop_standin gc_pid gcserver; }
if [ "$store" = standin ]; then
  mkdir -p "$run_dir/quarhead"
  master_args+=(--state_dir="$run_dir/quarhead")
  [ "$gc_port" = 0 ] || master_args+=(--reap_node="127.0.0.1:$gc_port")
  # The space's capacity is the chunk store's (its fill, garbage included).
  master_args+=(--chunkstore="127.0.0.1:$chunkstore_port")
fi
# Each stand-in starts through RUN_DIR/start-NAME.sh, which this writes with
# its flags: the same start again, alone, on its state directory (after a
# crash, or to restart one while the rest run). Its output is appended to
# its log through standin_log (each line stamped with its time at the end,
# the file rotated at QN_STANDIN_LOG_BYTES, 64 MiB, three old files kept);
# the script notes the stand-in's process in RUN_DIR/NAME.pid.
standin_log=${STANDIN_LOG_BIN:-$build_dir/tools/standin_common/standin_log}
standin_log_bytes=${QN_STANDIN_LOG_BYTES:-67108864}
[[ "$standin_log_bytes" =~ ^[1-9][0-9]{3,11}$ ]] ||
  { echo "quarnode: QN_STANDIN_LOG_BYTES must be a size in bytes from 1000, not '$standin_log_bytes'" >&2; exit 2; }
declare -A standin_from=()  # the log's lines before this start, by name
# start_standin <var> <name> <log> <program> <flags...>: starts it (in a
# session of its own), its process number in the variable named <var>.
start_standin() {
  local var=$1 name=$2 log=$3 script="$run_dir/start-$2.sh"
  shift 3
  {
    echo "#!/usr/bin/env bash"
    echo "# Starts the stand-in $name of $run_dir again with the flags of its first start, on its"
    echo "# state; its output appended to $log. Stop it with SIGTERM."
    printf 'cd %q\n' "$run_dir"
    # One at a time: a second start would fail to listen, and its number in
    # NAME.pid would hide the one that runs from a stack's stop (a zombie,
    # ended but not reaped, runs no more). One just stopped (kill -9 on a
    # busy host, a clean stop on SIGTERM) may take a moment to end: up to 5 s.
    printf 'noted_runs() {\n  { read -r noted <%q; } 2>/dev/null && [[ "$noted" =~ ^([0-9]+):([0-9]+)$ ]] &&\n' \
      "$run_dir/$name.pid"
    printf '    { read -r stat <"/proc/${BASH_REMATCH[1]}/stat"; } 2>/dev/null && f=(${stat##*) }) &&\n'
    printf '    [ "${f[0]}" != Z ] && [ "${f[19]}" = "${BASH_REMATCH[2]}" ]\n}\n'
    printf 'for ((i = 0; i < 50; i++)); do noted_runs || break; sleep 0.1; done\n'
    printf 'if noted_runs; then\n'
    printf '  echo "start-%s.sh: the stand-in %s already runs (process ${BASH_REMATCH[1]}); stop it first" >&2\n' \
      "$name" "$name"
    printf '  exit 2\nfi\n'
    # The process this script becomes (exec keeps the number and start time).
    printf 'read -r stat </proc/$$/stat; f=(${stat##*) }); echo "$$:${f[19]}" >%q\n' "$run_dir/$name.pid"
    printf 'exec'
    printf ' %q' "$@"
    if [ -x "$standin_log" ]; then
      printf ' </dev/null > >(exec %q --file=%q --max_bytes=%q) 2>&1\n' "$standin_log" "$log" "$standin_log_bytes"
    else
      printf ' </dev/null >>%q 2>&1\n' "$log"
    fi
  } >"$script"
  chmod +x "$script"
  standin_from[$name]=$(2>/dev/null wc -l <"$log" || echo 0)
  setsid bash "$script" &
  printf -v "$var" '%s' $!
  stack_note "$name" "$!"
}
# stop_standin <var> <name>: SIGTERM to the stand-in, this run's child or
# the process its start script noted (one started again by hand), and waits
# for its end.
stop_standin() {
  local var=$1 name=$2 noted
  if child_running "${!var}"; then
    signal_child TERM "${!var}"
    wait "${!var}" || true
    return 0
  fi
  noted=$(cat "$run_dir/$name.pid" 2>/dev/null) || return 0
  same_process "$noted" || return 0
  signal_same TERM "$noted"
  for _ in $(seq 100); do
    same_process "$noted" || return 0
    sleep 0.1
  done
}
master_pid=
[ "$run_mode" = server ] || start_standin master_pid master "$run_dir/standin.log" "$standin" "${master_args[@]}"
server_pid=
store_pid=
vantrel_pid=
stop_store() {
  [ "$run_mode" != server ] || return 0
  # --- QN_DB_FS=stream: the fs stand-in stops before the chunk store ---
  [ "$db_fs" != stream ] || stop_standin vantrel_pid vantrel
  # --- end of QN_DB_FS ---
  [ "$store" != standin ] || stop_standin store_pid chunkstore
  stop_gc
}
# Stops what runs, the server first; exits with the server's status, or
# with $1 when given (a stand-in that did not start).
stop() {
  trap '' INT TERM
  local status=${1:-0}
  [ -z "${starting:-}" ] || [ -n "$server_pid" ] || server_pid=$!
  signal_child TERM "${ready_pid:-}" "${pause_pid:-}"
  if [ -n "$server_pid" ]; then
    signal_child TERM "$server_pid"
    wait "$server_pid" || status=$?
  fi
  [ "$run_mode" = server ] || stop_standin master_pid master
  stop_store
  exit "$status"
}
trap stop INT TERM
# Waits up to 10 s for a line starting with $3 in log $2 of the stand-in
# whose process id the variable named $1 holds; when the stand-in ends
# first, prints its log and stops everything with status 1 ($4 names it).
await_standin() {
  local var=$1 log=$2 line=$3 what=$4 name=$5
  for _ in $(seq 100); do
    # This start's lines only: the log keeps those of earlier runs.
    grep -q "^$line" < <(tail -n +"$((${standin_from[$name]:-0} + 1))" "$log" 2>/dev/null) && return 0
    if ! child_running "${!var}"; then
      echo "quarnode: the stand-in $what did not start:" >&2
      # One that ended before its first line has no log yet.
      cat "$log" >&2 2>/dev/null || true
      printf -v "$var" '%s' ""
      stop 1
    fi
    sleep 0.1
  done
}
if [ "$store" = standin ] && [ "$run_mode" != server ]; then
  mkdir -p "$run_dir/chunkstore"
  store_args=()
  single_node_flags store_args "standin chunkstore" chunkstore_port="$chunkstore_port" run_dir="$run_dir"
  [ "$chunk_route" = rpc ] || store_args+=(--data_path)
  [ -z "$chunkserver_ports" ] || store_args+=(--server_ports="$chunkserver_ports")
  # The stream file system's files (pool 1) keep their room when data fills the store.
  [ "$db_fs" != stream ] || [ "$meta_room" = 0 ] || store_args+=(--pool_room="1:$meta_room")
  start_standin store_pid chunkstore "$run_dir/chunkstore.log" "$chunkstore" "${store_args[@]}" \
    --disk_bytes=$((store_bytes / 4))
  await_standin store_pid "$run_dir/chunkstore.log" "chunkstore: listen " "chunk store" chunkstore
  echo "quarnode: chunk store 127.0.0.1:$chunkstore_port (state $run_dir/chunkstore," \
    "log $run_dir/chunkstore.log, $((store_bytes >> 20)) MiB raw)" >&2
fi
# --- QN_DB_FS=stream: the fs stand-in, after the chunk store ---
if [ "$db_fs" = stream ] && [ "$run_mode" != server ]; then
  vantrel_args=()
  single_node_flags vantrel_args "standin vantrel" vantrel_port="$vantrel_port" run_dir="$run_dir"
  # Deleted files' chunks are freed in the store.
  [ "$store" != standin ] || vantrel_args+=(--chunkstore="127.0.0.1:$chunkstore_port")
  # shellcheck disable=SC2206 # flags separated by blanks
  vantrel_args+=(${QN_VANTREL_ARGS:-})
  start_standin vantrel_pid vantrel "$run_dir/vantrel.log" "$vantrel" "${vantrel_args[@]}"
  await_standin vantrel_pid "$run_dir/vantrel.log" "vantrel_standin: listen " "fs master" vantrel
  echo "quarnode: slot databases on the stream file system, fs master 127.0.0.1:$vantrel_port" \
    "(state $run_dir/vantrel, log $run_dir/vantrel.log)" >&2
fi
# --- end of QN_DB_FS ---
if [ "$run_mode" != server ]; then
  await_standin master_pid "$run_dir/standin.log" "standin: listen " "master" master
  echo "quarnode: master 127.0.0.1:$master_port (slots $slots, log $run_dir/standin.log)" >&2
fi
if [ "$store" = standin ] && [ "$gc_port" != 0 ] && [ "$run_mode" != server ]; then
  # The GC server reads the slot databases read-only (below the run
  # directory, or on the stream file system: QN_DB_FS) and the chunks
  # through the chunk store.
  gc_args=()
  single_node_flags gc_args "standin gcserver" gc_port="$gc_port" chunkstore_port="$chunkstore_port"
  if [ "$db_fs" = local ]; then
    gc_args+=(--db_root="$run_dir/tolm_db_local_fs")
  else
    gc_args+=(--db_fs_type=0 --fm_addr_list="127.0.0.1:$vantrel_port")
  fi
  # shellcheck disable=SC2206 # flags separated by blanks
  gc_args+=(${QN_GC_ARGS:-})
  start_standin gc_pid gcserver "$run_dir/gcserver.log" "$gcserver" "${gc_args[@]}"
  await_standin gc_pid "$run_dir/gcserver.log" "gcserver: listen " "GC server" gcserver
  echo "quarnode: GC server 127.0.0.1:$gc_port (log $run_dir/gcserver.log)" >&2
fi

if [ "$run_mode" = standins ]; then
  # Until stopped (stop: the master, then the stores). A stand-in that ends
  # by itself is reported and the others go on: the servers ride out a
  # master restart shorter than their lease, and RUN_DIR/start-NAME.sh
  # starts that one again alone.
  declare -A ended=()
  while :; do
    for name in master chunkstore vantrel gcserver; do
      case $name in
        master) p=$master_pid ;; chunkstore) p=$store_pid ;; vantrel) p=$vantrel_pid ;; gcserver) p=$gc_pid ;;
      esac
      [ -n "$p" ] && [ -z "${ended[$name]:-}" ] && ! child_running "$p" || continue
      ended[$name]=1
      status=0
      wait "$p" 2>/dev/null || status=$?
      echo "quarnode: the stand-in $name ended with status $status; the others go on; start it again with" \
        "$run_dir/start-$name.sh" >&2
    done
    sleep 1 &
    wait $! || true
  done
fi
echo "quarnode: log $run_dir/log" >&2
export QUARNODE_CONFIG_FILE="$run_conf"
# The line a user waits for: health answers "fine" (or "degraded": a part is
# out, the rest serves) once the master answers, before any slot is given or
# open, and a region's calls need its slot READY.
quarcli=${QUARCLI_BIN:-$build_dir/tools/quarcli/quarcli}
announce_ready() {
  local door data answer polls=0
  door=$addr:$(conf_value qn_cntl_port "$run_conf")
  data=$addr:$(conf_value qn_data_port "$run_conf")
  while child_running "$server_pid"; do
    # The local console channel: no TLS or peer allow-list of the door in the way.
    # Its answer is this server's once the server holds the queue's owner
    # lock; before, another live server of the name may answer.
    answer=
    if [ -n "$(find "/proc/$server_pid/fd" -lname '/dev/shm/tolmlocalcli-*.owner' -print -quit 2>/dev/null)" ]; then
      answer=$("$quarcli" "${QN_NODE:-quarnode}" health --format=json 2>/dev/null) || true
    fi
    if [[ "$answer" =~ ^\{\"state\":\"(fine|degraded)\".*\"slots\":\{\"held\":([0-9]+),\"ready\":([0-9]+)[,\}] ]] &&
      [ "${BASH_REMATCH[2]}" -gt 0 ] && [ "${BASH_REMATCH[2]}" = "${BASH_REMATCH[3]}" ]; then
      echo "quarnode: ready: the server's slots are READY (${BASH_REMATCH[2]}); RPC door $door, data door $data" >&2
      return 0
    fi
    polls=$((polls + 1))
    if [ "$polls" = 300 ]; then
      said=$("$quarcli" "${QN_NODE:-quarnode}" health 2>&1) || true
      echo "quarnode: not ready after 60 s: quarcli ${QN_NODE:-quarnode} health says: ${said:0:600}" >&2
    fi
    sleep 0.2
  done
}
# Why the server ended (status $status), on the terminal: the first fatal
# line of its newest log (the later ones are what the start did about it),
# else its last error line; and the hint that fits.
explain_end() {
  newest=$(ls -t "$run_dir"/log/quarnode_*.log "$run_dir"/log/old/quarnode_*.log 2>/dev/null | sed -n 1p) || true
  fatal=
  why=
  if [ -n "$newest" ]; then
    fatal=$(grep -F '[fatal]' "$newest" | sed 's/^.*()\] //') || true
    why=$(head -n 1 <<<"$fatal")
    [ -n "$why" ] || [ "$status" -gt 128 ] || why=$(grep -F '[error]' "$newest" | tail -1 | sed 's/^.*()\] //') || true
  fi
  # A signal that ended it unannounced (kill -9, a crash): the log's last
  # error line is no cause of it.
  if [ -z "$why" ] && [ "$status" -gt 128 ]; then
    why="killed by signal $((status - 128)) ($(kill -l $((status - 128)) 2>/dev/null || echo unknown)); see $run_dir/log"
  fi
  echo "quarnode: the server stopped with status $status: ${why:-see $run_dir/log}" >&2
  in_use=$(grep -m 1 -F 'Address already in use' <<<"$fatal") || true
  [ -z "$in_use" ] || [ "$in_use" = "$why" ] || echo "quarnode: $in_use" >&2
  case "$fatal" in
    *"in use by live process"*)
      echo "quarnode: another server named after this node runs on this host (its console queue);" \
        "stop it, or name this one apart: QN_NODE=<name>" >&2 ;;
    *"start manage rpc server: "*"the data door listens on it"*)
      echo "quarnode: the data door's port is the RPC door's ($(conf_value qn_data_port "$run_conf")): give" \
        "it another, QN_DATA_PORT=<port>, or leave QN_DATA_PORT out (it then takes QN_CNTL_PORT + 1)" >&2 ;;
    *"start manage rpc server: "*"Address already in use"* | *"qn_cntl_port = "*" is not a port"*)
      echo "quarnode: the RPC door's port ($(conf_value qn_cntl_port "$run_conf")) cannot be used: give this run" \
        "another, QN_CNTL_PORT=<port> (the data door takes the next)" >&2 ;;
    *"start io server: "* | *"data door"*"Address already in use"* | *"qn_data_port = "*" is not a port"*)
      echo "quarnode: the data door's port ($(conf_value qn_data_port "$run_conf")) cannot be used: give this run" \
        "another, QN_DATA_PORT=<port> (or QN_CNTL_PORT=<port>: the data door takes the next)" >&2 ;;
    *"configuration refused: "*)
      # A line of the run's file: one this run set, or the kept file's.
      key=$(sed -n 's/^configuration refused: [^ ]*: \(([^)]*)\|\[[^]]*\]\) \([A-Za-z0-9_.-]*\).*/\2/p' <<<"$why")
      origin=
      for setting in "${run_settings[@]}"; do
        [ "${setting%% = *}" != "$key" ] || origin=${setting#*(}
        origin=${origin%%;*}
      done
      if [ -n "$origin" ]; then
        echo "quarnode: $key is this run's, from ${origin%)}" >&2
      else
        line=$(grep -m1 -n -E "^[[:space:]]*${key:-=}[[:space:]]*(=|$)" "$conf" | cut -d: -f1) || true
        echo "quarnode: mend ${line:+line $line of }$conf, or delete the file to get the default back" >&2
      fi
      ;;
    *"is no transport"*)
      echo "quarnode: the data door's transports: QN_DATA_NET=kernel-tcp, rdma, rdma,kernel-tcp, kovu-dpdk or" \
        "kovu-dpdk,kernel-tcp, or qn_data_network_type in $conf" >&2 ;;
    *"failed to get local network address"*)
      echo "quarnode: cluster_network holds no address of this host: QN_ADDR=127.0.0.1 (or mend it in $conf)" >&2 ;;
  esac
}
# Started again after an end of its own (scripts/lib/supervise.sh), until
# the stop. stop() takes the server just forked when its signal came
# between the fork and server_pid's assignment ($starting).
pause_pid=
while :; do
  fresh_memory_dbs
  starting=1
  "$bin" "${args[@]}" &
  server_pid=$!
  starting=
  started_at=$SECONDS
  sed -i '/^server /d' "$stack_file"
  stack_note server "$server_pid"
  ready_pid=
  if [ -x "$quarcli" ]; then
    announce_ready &
    ready_pid=$!
  fi
  status=0
  wait "$server_pid" || status=$?
  # A signal interrupts the wait and runs stop; here the server ended by itself.
  server_pid=
  signal_child TERM "$ready_pid"
  [ "$status" = 0 ] || explain_end
  restart_wanted "$status" || break
  up=$((SECONDS - started_at))
  restart_next "$up"
  echo "quarnode: starting the server again in $restart_delay_s s (restart $restart_count; it ended with status" \
    "$status after $up s)" >&2
  sleep "$restart_delay_s" &
  pause_pid=$!
  wait "$pause_pid" || true
  pause_pid=
done
[ "$run_mode" = server ] || stop_standin master_pid master
stop_store
exit "$status"
