#!/usr/bin/env bash
# Kill anything at any time: acknowledged writes must survive.
#
# Starts the durable stack of scripts/run-server.sh (its configuration and
# the stand-ins' flags from scripts/lib/single_node.conf, as the script
# writes them) on free loopback ports in a run directory: the stand-in
# master (state directory, naming the GC server), the stand-in chunk store
# (state directory), the stand-in stream file system (state directory; the
# slot databases live on it, db_fs_type 0), the stand-in GC server and
# quarnode with its RPC door and its data door. Then rounds: verified
# random writes and reads through both doors (quarload; every write in an
# acknowledgement log, acknowledged or unknown;
# writes follow the region's version at the master), while one process
# chosen at random gets kill -9, or SIGSTOP and a moment later SIGCONT, at a
# random moment. A process killed comes back at once (quarnode once the file
# system stand-in expired the leases of its old clients); one that ends by
# itself comes back too and counts as a restart. After each round everything
# is stopped and started again, and quarload --check_log reads back every
# block of every round's acknowledgement log.
#
# Meanwhile GC jobs of the round's regions are asked for every few seconds
# (the server's own triggers take far longer): the GC server stand-in reads
# the slot databases read-only where they are and moves live blocks.
#
# Per round it prints the writes acknowledged, the unknown ones (failed or
# timed out: never counted as lost), the restarts, the GC jobs finished (the
# GC server's finish lines) and the blocks missing, changed or unreadable,
# which must all be 0; the last lines give the totals and how often each
# process was hit. Any loss ends the run with exit status 1.
#
# Environment:
#   CHAOS_SEED     seed of every random choice (default: from the clock;
#                  printed, so a run can be repeated)
#   CHAOS_ROUNDS   rounds (5)
#   CHAOS_SECONDS  seconds of load per round (10)
#   CHAOS_PLAN     the first rounds' victims, space-separated VICTIM:ACTION
#                  (VICTIM: master chunkstore fs gc quarnode or any; ACTION:
#                  kill, stop or any), e.g. "chunkstore:kill any:stop"; the
#                  other rounds go round the processes in a shuffled order,
#                  each process killed (-9) at least twice when the rounds
#                  allow it
#   CHAOS_DIR      the run directory (default: a new one under /tmp, removed
#                  after a clean run, kept after a failure)
#   CHAOS_KEEP=1   keep the run directory
#   CHAOS_LEASE_S  the file system stand-in's client lease (5): a quarnode
#                  that did not stop cleanly is started again once its
#                  clients' leases ran out (twice this); quarnode ends itself
#                  when the stand-in is silent for longer than it
#   CHAOS_DB_FS    stream (the default) or local: the slot databases in the
#                  run directory, no file system stand-in
#   CHAOS_GC_S     seconds between the GC jobs asked for during a round (3;
#                  0: none asked for)
#   CHAOS_CHUNK_MIB  chunk size of the chunk store's data pool (pool 2) in
#                  MiB (4; the stand-in's own is 64): a round's writes then
#                  fill several chunks, so that GC jobs have chunks to collect
#   CHAOS_STORE_ARGS  more arguments for the chunk store stand-in (test knobs
#                  such as --unsafe_ack_ms=500, which must make the run fail)
#   CHAOS_BS       the loads' block sizes, comma-separated (4k; each 4k to
#                  1m, a multiple of 4k, dividing CHAOS_RANGE_KIB): a
#                  loader's ranges take them in turn, e.g. 4k,64k,256k,1m
#   CHAOS_RANGE_KIB  the KiB of a loader's range (2048)
#   CHAOS_TRANSPORT  the data door's transport: kernel-tcp (the default),
#                  rdma (XRC; the software verbs device where the host has no
#                  adapter, its directory in the run directory) or kovu-dpdk
#                  (the user-space TCP stack over a memif pair; the server's
#                  stack on the last CPU, the loads' on the one before)
#   BUILD_DIR      build directory (default build); SKIP_BUILD=1 does not
#                  build the programs first
#
# Exit status: 0 no loss, 1 a loss, 2 the stack or a tool failed (the run
# directory, kept, tells), 22 bad settings.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/src/kv/quarnode/server_main/testing/free_ports.sh"
source "$top/scripts/lib/children.sh"
source "$top/scripts/lib/console_queues.sh"
source "$top/scripts/lib/kovu_memif.sh"
source "$top/scripts/lib/single_node.sh"

build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
targets=(quarnode quarhead_standin chunkstore_standin vantrel_standin quarload)
[[ -d "$top/tools/gcserver_standin" ]] && targets+=(gcserver_standin)
if [[ "${SKIP_BUILD:-0}" != 1 ]]; then
  if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DQN_WERROR=ON \
      ${CMAKE_ARGS:-} || { echo "chaos: configuring the build failed" >&2; exit 2; }
  fi
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}" ||
    { echo "chaos: the build failed" >&2; exit 2; }
fi
quarnode_bin=$build_dir/src/kv/quarnode/quarnode
master_bin=$build_dir/tools/quarhead_standin/quarhead_standin
store_bin=$build_dir/tools/chunkstore_standin/chunkstore_standin
fs_bin=$build_dir/tools/vantrel_standin/vantrel_standin
gc_bin=$build_dir/tools/gcserver_standin/gcserver_standin
quarload_bin=$build_dir/tools/quarload/quarload

int_setting() {  # name value least
  [[ $2 =~ ^[0-9]+$ ]] && (($2 >= $3)) || { echo "chaos: $1 must be a whole number, at least $3, not '$2'" >&2; exit 22; }
}
seed=${CHAOS_SEED:-$(($(date +%s%N) / 1000 % 1000000))}
rounds=${CHAOS_ROUNDS:-5}
seconds=${CHAOS_SECONDS:-10}
lease_s=${CHAOS_LEASE_S:-5}
gc_every=${CHAOS_GC_S:-3}
chunk_mib=${CHAOS_CHUNK_MIB:-4}
int_setting CHAOS_SEED "$seed" 0
int_setting CHAOS_GC_S "$gc_every" 0
int_setting CHAOS_CHUNK_MIB "$chunk_mib" 1
((chunk_mib <= 64)) || { echo "chaos: CHAOS_CHUNK_MIB must be at most 64, not '$chunk_mib'" >&2; exit 22; }
int_setting CHAOS_ROUNDS "$rounds" 1
int_setting CHAOS_SECONDS "$seconds" 2
int_setting CHAOS_LEASE_S "$lease_s" 1
transport=${CHAOS_TRANSPORT:-kernel-tcp}
case $transport in
  kernel-tcp | rdma) ;;
  kovu-dpdk)
    allowed_cpus cpus
    ((${#cpus[@]} >= 2)) || { echo "chaos: CHAOS_TRANSPORT=kovu-dpdk needs two CPUs" >&2; exit 22; }
    kovu_server_cpu=${cpus[-1]}
    kovu_client_cpu=${cpus[-2]}
    ;;
  *) echo "chaos: CHAOS_TRANSPORT must be kernel-tcp, rdma or kovu-dpdk, not '$transport'" >&2; exit 22 ;;
esac
range_kib=${CHAOS_RANGE_KIB:-2048}
int_setting CHAOS_RANGE_KIB "$range_kib" 4
IFS=, read -ra bs_mix <<<"${CHAOS_BS:-4k}"
((${#bs_mix[@]} > 0)) || { echo "chaos: CHAOS_BS names no block size" >&2; exit 22; }
for b in "${bs_mix[@]}"; do
  [[ $b =~ ^([0-9]+)([kKmM])$ ]] || { echo "chaos: CHAOS_BS: '$b' is not a size such as 4k or 1m" >&2; exit 22; }
  kib=${BASH_REMATCH[1]}
  [[ ${BASH_REMATCH[2]} == [mM] ]] && kib=$((kib * 1024))
  ((kib >= 4 && kib <= 1024 && kib % 4 == 0 && range_kib % kib == 0)) ||
    { echo "chaos: CHAOS_BS: '$b' must be 4k to 1m, a multiple of 4k dividing the range's $range_kib KiB" >&2; exit 22; }
done
read -ra store_args <<<"${CHAOS_STORE_ARGS:-}"
read -ra plan <<<"${CHAOS_PLAN:-}"
for b in "$quarnode_bin" "$master_bin" "$store_bin" "$fs_bin" "$quarload_bin"; do
  [[ -x "$b" ]] || { echo "chaos: no program $b (build it, or set BUILD_DIR)" >&2; exit 2; }
done

# ---- What this build has: pieces missing are skipped, and said so. ----
procs=(master chunkstore)
skipped=()
# The slot databases on the stream file system when this tree has its
# backend, unless CHAOS_DB_FS=local.
db_fs=${CHAOS_DB_FS:-stream}
[[ $db_fs == stream || $db_fs == local ]] || { echo "chaos: CHAOS_DB_FS must be stream or local, not '$db_fs'" >&2; exit 22; }
if [[ $db_fs == local ]]; then
  use_fs=0
elif [[ -f "$top/src/kv/tolmdb/fs/vantrel.cc" ]]; then
  use_fs=1
  procs+=(fs)
else
  use_fs=0
  skipped+=("the stream file system (this tree has no db_fs_type 0 backend): slot databases on the local file system")
fi
if [[ -x "$gc_bin" ]]; then
  use_gc=1
  procs+=(gc)
else
  use_gc=0
  skipped+=("the GC server stand-in (not built): no GC server in the stack")
fi
procs+=(quarnode)
# ---- The run directory and the clean-up. ----
if [[ -n "${CHAOS_DIR:-}" ]]; then
  run=$CHAOS_DIR
  mkdir -p "$run"
  run=$(cd "$run" && pwd)
  [[ -z "$(ls -A "$run")" ]] || { echo "chaos: CHAOS_DIR $run is not empty" >&2; exit 22; }
  made_run=0
else
  run=$(mktemp -d /tmp/chaos.XXXXXX)
  made_run=1
fi
mkdir -p "$run/log" "$run/acks" "$run/quarhead" "$run/chunkstore" "$run/vantrel"
chmod 700 "$run/chunkstore" "$run/vantrel"
declare -A pid=()
loader_pids=()
status=0
gc_pids=()
finish() {
  trap '' INT TERM
  local p
  for p in "${gc_pids[@]}"; do signal_child TERM "$p"; done
  for p in "${loader_pids[@]}"; do signal_child TERM "$p"; done
  for p in "${loader_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for p in "${pid[@]}"; do
    [[ -n "$p" ]] || continue
    signal_child CONT "$p"
    signal_child KILL "$p"
    { wait "$p"; } 2>/dev/null || true
  done
  # The server killed last leaves its console queue: no later start takes
  # it back under this run's name.
  [[ -z "${node:-}" ]] || remove_dead_console_queues "$node" >/dev/null
  if [[ $status -ne 0 || "${CHAOS_KEEP:-0}" == 1 || $made_run == 0 ]]; then
    echo "chaos: run directory $run"
  else
    rm -rf "$run"
  fi
}
trap finish EXIT
trap 'status=2; exit 2' INT TERM
say() { echo "chaos: $*"; }
harness_fail() {
  say "FAIL: $*"
  status=2
  exit 2
}

# The ports first: two runs of one seed must not pick the same ones.
pick_ports 6 || harness_fail "no six free loopback ports"
RANDOM=$seed
# Sets `rnd` to a whole number in [lo, hi] (no subshell: it would not
# follow the seed).
rand_between() { rnd=$(($1 + RANDOM % ($2 - $1 + 1))); }

# shellcheck disable=SC2154 # pick_ports sets port
master_port=$port
store_port=$((port + 1))
fs_port=$((port + 2))
gc_port=$((port + 3))
cntl_port=$((port + 4))
data_port=$((port + 5))
node="chaos$cntl_port"
host="127.0.0.1:$cntl_port"

single_node_log_conf "$run" >"$run/tolm_log.conf" || harness_fail "no logging settings"
# The server's configuration as scripts/run-server.sh writes it (its chunk
# I/O over the RPC layer), the data door's transport and the slot
# databases' file system this run's.
conf_set=(--global "cm_addr_list = 127.0.0.1:$store_port" --node "qn_use_rpc_chunk = 1" --node "db_fs_type = 1"
  --chunkclient "cc_fc_use_rdma = false")
if [[ $use_fs == 1 ]]; then
  conf_set+=(--global "fm_addr_list = 127.0.0.1:$fs_port" --node "db_fs_type = 0" --node "db_env_type = VantrelEnv"
    --node "qn_vantrel_client_num = 1")
fi
# Each line of a group of the configuration file, set in [quarnode].
node_group() {
  local line lines
  lines=$(single_node_group "$@") || harness_fail "the configuration's group [$1] cannot be read"
  while IFS= read -r line; do conf_set+=(--node "$line"); done <<<"$lines"
}
door_transport=()
case $transport in
  rdma)
    mkdir -p "$run/softverbs"
    chmod 700 "$run/softverbs"
    node_group "transport rdma" data_net=rdma rdma_dir="$run/softverbs"
    single_node_flags door_transport "door rdma" rdma_dir="$run/softverbs"
    ;;
  kovu-dpdk)
    kovu_memif_setup "$run"
    node_group "transport kovu-dpdk" data_net=kovu-dpdk kovu_dir="$kovu_server_dir" kovu_eal="$kovu_server_eal" \
      kovu_cpu="$kovu_server_cpu"
    conf_set+=(--node "data_network_addr = 10.79.0.1")
    single_node_flags door_transport "door kovu-dpdk" kovu_dir="$kovu_client_dir" kovu_eal="$kovu_client_eal" \
      kovu_cpus="$kovu_client_cpu"
    ;;
esac
node_conf=$(single_node_conf "${conf_set[@]}" run_dir="$run" cntl_port="$cntl_port" data_port="$data_port" \
  master="127.0.0.1:$master_port") || harness_fail "no server configuration"
printf '; Written by scripts/chaos.sh from scripts/lib/single_node.conf, on ports of this run.\n%s\n' "$node_conf" \
  >"$run/quarnode.conf"

# The stand-in chunk store's two pools (its built-in ones), the data pool's
# chunks smaller.
pool_keys=$'type = 3\nstripe_unit = 4096\ntotal_pg_cnt = 16\navail_pg_cnt = 16\nuncertain_read_flag = 0\npool_ver = 1\nalloc_cap = 0'
cat >"$run/pools.ini" <<POOLS
[pool 1]
name = standin_rep3
policy = rep
replicas = 3
chunk_size = 67108864
$pool_keys

[pool 2]
name = standin_ec2_1
policy = ec
k = 2
m = 1
ec_type = 0
chunk_size = $((chunk_mib << 20))
$pool_keys
POOLS

# ---- Starting, watching and stopping the processes. ----
declare -A kills=() stops=() restarts_total=()
for p in master chunkstore fs gc quarnode; do
  kills[$p]=0
  stops[$p]=0
  restarts_total[$p]=0
done
round_restarts=0
node_unclean=1  # whether the last quarnode may have left its databases open
# Waits up to $1 tenths of a second for the command after the first two
# words; fails when the process $2 ends first or the time runs out.
await() {
  local tenths=$1 watch=$2 i
  shift 2
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    child_running "$watch" || return 1
    sleep 0.1
  done
  "$@"
}
# Lines of a log after line $2 match $3.
logged_after() { grep -Eq -- "$3" < <(tail -n +"$(($2 + 1))" "$1" 2>/dev/null); }
lines() { if [[ -f "$1" ]]; then wc -l <"$1"; else echo 0; fi; }

# The file system stand-in's clients of a quarnode without a lease run
# out: applied (named host_PID_TID by a quarnode's PID) and not yet
# expired. A new quarnode can open its databases for writing only once
# the clients of one killed are expired; the GC server's readers (clients
# of their own, read-only) do not count.
node_pids=" "
live_fs_clients() {
  awk -v pids="$node_pids" '
       /^vantrel_standin: apply client=/ {
         id = $0; sub(/.*client=/, "", id); sub(/ .*/, "", id)
         w = $0; sub(/.* wwn=/, "", w); n = split(w, part, "_")
         if (n >= 3 && index(pids, " " part[n - 1] " ")) { live[id] = 1; node[id] = 1 } else { other[id] = 1 }
       }
       /^vantrel_standin: expire client=/ { id = $0; sub(/.*client=/, "", id); delete live[id] }
       END { n = 0; for (k in live) n++; print n }' "$run/log/fs.out"
}
no_fs_clients() { [[ $(live_fs_clients) == 0 ]]; }

# Every slot READY in the master's lines after line $1: in an answer to its
# push, or as a change of state it recorded from the server's own report.
# The answer alone is not enough: a slot's READY answers the push it opened
# for on that push's stream, and when the stream timed out idle on a loaded
# host and was replaced while the slot opened, that answer is lost (the new
# stream's push was answered UP); the server's own report goes on the
# current stream.
all_ready() {
  local s
  for s in 1 2 3 4; do
    grep -Eq "^standin: (report host=$host call_id=[0-9]+ slots=([1-4]:[A-Z_]+,)*$s:READY(,|$)|slot_state host=$host slot=$s state=READY\()" \
      < <(tail -n +"$(($1 + 1))" "$run/log/master.out") || return 1
  done
}

start() {  # name
  local name=$1 from out=$run/log/$1.out
  from=$(lines "$out")
  case $name in
    master)
      local args=()
      single_node_flags args "standin master" master_port="$master_port" || return 1
      args+=(--state_dir="$run/quarhead")
      [[ $use_gc == 1 ]] && args+=(--reap_node="127.0.0.1:$gc_port")
      "$master_bin" "${args[@]}" >>"$out" 2>&1 </dev/null &
      pid[$name]=$!
      await 300 "${pid[$name]}" logged_after "$out" "$from" '^standin: listen ' || return 1
      ;;
    chunkstore)
      local args=()
      single_node_flags args "standin chunkstore" chunkstore_port="$store_port" run_dir="$run" || return 1
      "$store_bin" "${args[@]}" --admin_listen=none --pools="$run/pools.ini" "${store_args[@]}" >>"$out" 2>&1 </dev/null &
      pid[$name]=$!
      await 300 "${pid[$name]}" logged_after "$out" "$from" '^chunkstore: listen ' || return 1
      ;;
    fs)
      local args=()
      single_node_flags args "standin vantrel" vantrel_port="$fs_port" run_dir="$run" || return 1
      "$fs_bin" "${args[@]}" --lease_s="$lease_s" --chunkstore="127.0.0.1:$store_port" >>"$out" 2>&1 </dev/null &
      pid[$name]=$!
      await 300 "${pid[$name]}" logged_after "$out" "$from" '^vantrel_standin: listen ' || return 1
      ;;
    gc)
      local args=()
      single_node_flags args "standin gcserver" gc_port="$gc_port" chunkstore_port="$store_port" || return 1
      if [[ $use_fs == 1 ]]; then
        args+=(--db_fs_type=0 --fm_addr_list="127.0.0.1:$fs_port")
      else
        args+=(--db_root="$run/tolm_db_local_fs")
      fi
      "$gc_bin" "${args[@]}" --normal_rate=0.3 >>"$out" 2>&1 </dev/null &
      pid[$name]=$!
      await 300 "${pid[$name]}" logged_after "$out" "$from" '^gcserver: listen ' || return 1
      ;;
    quarnode)
      if [[ $use_fs == 1 && $node_unclean == 1 ]]; then
        # The databases of a quarnode that did not close them stay open
        # for writing by its clients until the stand-in expires them, 2 x
        # lease_s after their last heartbeat.
        local t=0
        until no_fs_clients; do
          ((t++ < (2 * lease_s + 10) * 10)) || return 1
          sleep 0.1
        done
      fi
      node_unclean=1
      local ready_from
      ready_from=$(lines "$run/log/master.out")
      (cd "$run" && QUARNODE_CONFIG_FILE="$run/quarnode.conf" exec "$quarnode_bin" -n "$node" >>"$out" 2>&1 </dev/null) &
      pid[$name]=$!
      node_pids+="${pid[$name]} "
      # Up to 120 s for every slot READY, and 30 s once a slot's open failed.
      local began=$SECONDS failed_at=
      until all_ready "$ready_from"; do
        child_running "${pid[$name]}" || return 1
        if [[ -z $failed_at ]] &&
          grep -Eqs 'open slot=[0-9]+ failed' "$run/log/quarnode_${pid[$name]}_"*.log; then
          failed_at=$SECONDS
        fi
        ((SECONDS - began < 120)) || return 1
        [[ -z $failed_at ]] || ((SECONDS - failed_at < 30)) || return 1
        sleep 0.2
      done
      ;;
  esac
  echo "---- $(date +%T.%N) started, process ${pid[$name]}" >>"$out"
}
# A process that does not start fails the run; quarnode running without
# all its slots READY is a loss: acknowledged blocks it cannot serve.
start_or_fail() {
  local try code
  for ((try = 1; ; try++)); do
    start "$1" && return 0
    # quarnode ends itself when it loses the file system's lease, which a
    # loaded machine's stall can take: it comes back, counted.
    [[ $1 == quarnode && $try -lt 3 ]] || break
    child_running "${pid[quarnode]}" && break
    code=0
    { wait "${pid[quarnode]}"; } 2>/dev/null || code=$?
    say "  quarnode ended during its start (status $code): started again"
    round_restarts=$((round_restarts + 1))
    restarts_total[quarnode]=$((restarts_total[quarnode] + 1))
  done
  if [[ $1 == quarnode ]] && child_running "${pid[quarnode]}"; then
    local why
    why=$(cat "$run/log/quarnode_${pid[quarnode]}_"*.log 2>/dev/null | grep -E 'open slot=[0-9]+ failed' | tail -1)
    say "LOSS: quarnode runs, but its slots did not all come back READY${why:+: $why}"
    status=1
    exit 1
  fi
  harness_fail "$1 did not start (see $run/log/$1.out)"
}
# SIGTERM, and SIGKILL after 60 s (a stop that hangs is told). A quarnode
# that ends with status 0 closed its databases.
stop() {  # name
  local name=$1 p=${pid[$1]:-} i code=0
  [[ -n "$p" ]] || return 0
  signal_child CONT "$p"
  signal_child TERM "$p"
  for ((i = 0; i < 600; i++)); do
    child_running "$p" || break
    sleep 0.1
  done
  if child_running "$p"; then
    say "  $name did not stop within 60 s of SIGTERM: SIGKILL"
    signal_child KILL "$p"
  fi
  { wait "$p"; } 2>/dev/null || code=$?
  echo "---- $(date +%T.%N) stopped, status $code" >>"$run/log/$name.out"
  [[ $name == quarnode && $code == 0 ]] && node_unclean=0
  pid[$name]=
}
# The stack in the reverse order of its start: quarnode first.
stop_all() {
  local i
  for ((i = ${#procs[@]} - 1; i >= 0; i--)); do stop "${procs[i]}"; done
}
# A process of the stack that is gone comes back (counted as a restart).
keep_up() {
  local name p code
  for name in "${procs[@]}"; do
    p=${pid[$name]:-}
    [[ -n "$p" ]] && child_running "$p" && continue
    code=0
    [[ -n "$p" ]] && { wait "$p" 2>/dev/null || code=$?; }
    say "  $name ended by itself (status $code): started again"
    echo "---- $(date +%T.%N) ended by itself, status $code" >>"$run/log/$name.out"
    start_or_fail "$name"
    round_restarts=$((round_restarts + 1))
    restarts_total[$name]=$((restarts_total[$name] + 1))
  done
}

# ---- The loads: one loader per door, each its own region per round. ----
# A loader goes over fresh ranges of its region: a random write pass that
# covers each block of the range once, then, when every write of it was
# acknowledged, a verified random read pass of the range and, every other
# range, a second write pass over it (garbage for the GC). Every write is in
# the range's acknowledgement log, an unknown one too; writes follow the
# region's version at the master.
region_mib=1024
slot_of() { echo $((1 + ($1 % 4))); }  # the slot of region $1
# The TERM of a loader or of the GC driver: the program it runs is told to
# stop and waited for (SIGKILL after 30 s), then it exits. Without the wait a
# load stopped late in a round (its calls slow on a loaded host) went on
# into the stop, the restart and the check after it: over the user-space
# TCP stack it held the server's memif device, which pairs with one client
# at a time, and a check's client started meanwhile could not start its
# stack (-11821); its writes would go on beside the check's reads.
stop_child_and_exit() {
  local i
  signal_child TERM "$child"
  for ((i = 0; i < 300; i++)); do
    child_running "$child" || break
    sleep 0.1
  done
  signal_child KILL "$child"
  wait "$child" 2>/dev/null
  exit 0
}
# One quarload run; its JSON summary in $run/log/load.$1.json. The exit
# status is quarload's.
quarload_run() {  # tag args...
  local tag=$1 code=0
  shift
  "$quarload_bin" "$@" >"$run/log/load.$tag.json" 2>"$run/log/load.$tag.err" &
  child=$!
  wait "$child" || code=$?
  child=
  return $code
}
loader() {  # door round deadline(epoch seconds)
  local door=$1 r=$2 deadline=$3 k=0 created=0 code
  child=
  local region=$((r * 10 + $([[ $door == rpc ]] && echo 1 || echo 2)))
  local slot
  slot=$(slot_of "$region")
  trap stop_child_and_exit TERM
  local common=(--server="$host" --master="127.0.0.1:$master_port" --slot="$slot" --region="$region"
    --region_size="${region_mib}MiB" --iodepth=8 --verify --timeout_ms=8000 --json)
  [[ $door == data ]] && common+=(--door=data --data_server="127.0.0.1:$data_port" "${door_transport[@]}")
  while (($(date +%s) < deadline)) && ((k < region_mib * 1024 / range_kib)); do
    local tag="r${r}.${door}.$k"
    # The ranges take the block sizes in turn, the two doors a step apart.
    local range=(--offset="$((k * range_kib))KiB" --size="${range_kib}KiB"
      --bs="${bs_mix[(k + r + ${#door}) % ${#bs_mix[@]}]}")
    local args=("${common[@]}" "${range[@]}" --rw=randwrite --ack_log="$run/acks/$tag")
    [[ $created == 0 ]] && args+=(--create)
    code=0
    quarload_run "$tag.w" "${args[@]}" || code=$?
    if grep -q '"writes":' "$run/log/load.$tag.w.json"; then
      created=1
      k=$((k + 1))
      if ((code == 0)); then
        # Read back through the same door while the blows go on.
        quarload_run "$tag.r" "${common[@]}" "${range[@]}" --rw=randread || true
        if ((k % 2 == 0)); then
          quarload_run "$tag.o" "${common[@]}" "${range[@]}" --rw=randwrite --ack_log="$run/acks/$tag" || code=$?
        fi
      fi
    elif ((code == 22)); then
      echo "quarload refused its command line: $(cat "$run/log/load.$tag.w.err")" >"$run/log/loader.$door.failed"
      return
    elif grep -qi 'exist' "$run/log/load.$tag.w.err"; then
      created=1
    fi
    # The stack is coming back: a moment before the next run.
    ((code == 0)) || sleep 0.5
  done
}

# GC jobs the GC server runs now: started (in its log since line $1) and
# neither finished nor ended, by a process still running.
gc_jobs_running() {  # from-line
  tail -n +"$(($1 + 1))" "$run/log/gc.out" 2>/dev/null | awk '
    /^gcserver: job region=[0-9]+ slot=/ { running[$3] = 1 }
    /^gcserver: finish region=/ || /^gcserver: job region=[0-9]+ ended:/ { delete running[$3] }
    /^---- .* (started|stopped|ended by itself|chaos: kill -9)/ { split("", running) }
    END { n = 0; for (k in running) n++; print n }'
}
# Asks the server for a GC job of one of the last round's regions (written
# whole, every other range twice: garbage in several chunks; in round 1 its
# own), the two in turn: a second into the round, then every CHAOS_GC_S
# seconds while no job runs, until the deadline. A refusal (the region is
# not there yet, a process is down) waits for the next turn.
gc_driver() {  # round deadline(epoch seconds) gc-log-line
  local r=$(($1 > 1 ? $1 - 1 : 1)) deadline=$2 from=$3 k=0 region pause=1
  child=
  trap stop_child_and_exit TERM
  while (($(date +%s) + pause < deadline)); do
    sleep "$pause" &
    child=$!
    wait "$child"
    pause=$gc_every
    [[ $(gc_jobs_running "$from") == 0 ]] || continue
    region=$((r * 10 + 1 + k % 2))
    k=$((k + 1))
    "$gc_bin" --new_gc="$host" --gc_host="127.0.0.1:$gc_port" --slot="$(slot_of "$region")" --region="$region" \
      >>"$run/log/newgc.out" 2>&1 </dev/null &
    child=$!
    wait "$child"
    child=
  done
}

# Sums a JSON field over the summaries of one round.
json_sum() {  # field files...
  local f=$1
  shift
  cat "$@" 2>/dev/null | grep -o "\"$f\":[0-9]*" | awk -F: '{ s += $2 } END { print s + 0 }'
}

# Every acknowledgement log of the rounds so far, read back after the
# restart (through the RPC door after odd rounds, the data door after even
# ones): a block that reads back as no acknowledged or unknown write of it
# is changed, one that reads back empty is missing. Reads the restarted
# server fails (a region still loading) are tried again for a minute; reads
# failing still are a loss too (the server cannot serve acknowledged blocks),
# and once the minute is gone every later log gets one try. Sets `missing`,
# `changed`, `checked` and `unreadable` (failed reads).
check_all() {  # round
  missing=0
  changed=0
  checked=0
  unreadable=0
  local f tag out check_until=0 door_args=()
  (($1 % 2 == 0)) && door_args=(--door=data --data_server="127.0.0.1:$data_port" "${door_transport[@]}")
  for f in "$run"/acks/*; do
    [[ -e "$f" ]] || continue
    tag=$(basename "$f")
    out="$run/log/check.$tag.json"
    # The minute counts from the first check, not in tries: a try whose
    # reads hang takes up to the tool's time-out.
    ((check_until == 0)) && check_until=$((SECONDS + 60))
    while :; do
      "$quarload_bin" --server="$host" "${door_args[@]}" --check_log="$f" --iodepth=8 --json --timeout_ms=30000 \
        >"$out" 2>"$out.err" || true
      grep -q '"missing":' "$out" || harness_fail "the check of $tag gave no result: $(tail -c 2000 "$out.err")"
      [[ $(json_sum damaged "$out") == 0 ]] || harness_fail "the acknowledgement log $tag is damaged: $(cat "$out")"
      if [[ $(json_sum read_errors "$out") == 0 ]]; then break; fi
      if ((SECONDS >= check_until)); then
        unreadable=$((unreadable + $(json_sum read_errors "$out")))
        break
      fi
      sleep 1
    done
    missing=$((missing + $(json_sum missing "$out")))
    changed=$((changed + $(json_sum changed "$out")))
    checked=$((checked + $(json_sum blocks "$out")))
  done
}

# ---- The plan: who is hit in which round, and how. ----
# The victims go round in a shuffled order, so each is hit once every
# ${#procs[@]} rounds; when a process still needs a kill -9 to reach two
# and has no other turn left, its turn is a kill -9.
victims=()
while ((${#victims[@]} < rounds)); do
  order=("${procs[@]}")
  for ((i = ${#order[@]} - 1; i > 0; i--)); do
    j=$((RANDOM % (i + 1)))
    t=${order[i]}
    order[i]=${order[j]}
    order[j]=$t
  done
  victims+=("${order[@]}")
done
victims=("${victims[@]:0:rounds}")
# CHAOS_PLAN's rounds first, then the actions.
plan_actions=()
for ((r = 0; r < rounds && r < ${#plan[@]}; r++)); do
  pv=${plan[r]%%:*}
  pa=${plan[r]#*:}
  [[ $pa == "${plan[r]}" ]] && pa=any
  case " ${procs[*]} any " in *" $pv "*) ;; *) echo "chaos: CHAOS_PLAN: no process '$pv' in this stack" >&2; exit 22 ;; esac
  case $pa in kill | stop | any) ;; *) echo "chaos: CHAOS_PLAN: action '$pa' is not kill, stop or any" >&2; exit 22 ;; esac
  [[ $pv == any ]] || victims[r]=$pv
  plan_actions[r]=$pa
done
actions=()
declare -A turns_left=() kill_plan=()
for v in "${victims[@]}"; do turns_left[$v]=$((${turns_left[$v]:-0} + 1)); done
for ((r = 0; r < rounds; r++)); do
  v=${victims[r]}
  a=${plan_actions[r]:-any}
  if [[ $a == any ]]; then
    if ((${kill_plan[$v]:-0} < 2 && turns_left[$v] <= 2 - ${kill_plan[$v]:-0})); then
      a="kill"
    elif ((RANDOM % 3 == 0)); then
      a="stop"
    else
      a="kill"
    fi
  fi
  [[ $a == kill ]] && kill_plan[$v]=$((${kill_plan[$v]:-0} + 1))
  turns_left[$v]=$((turns_left[$v] - 1))
  actions+=("$a")
done

say "seed $seed, $rounds rounds of $seconds s, block sizes ${bs_mix[*]}, stack: ${procs[*]}; run directory $run"
for s in "${skipped[@]}"; do say "skipped: $s"; done
for p in "${procs[@]}"; do start_or_fail "$p"; done
say "stack up: quarnode RPC door $host, data door 127.0.0.1:$data_port over $transport"

total_acked=0
total_unknown=0
total_restarts=0
total_gc=0
total_missing=0
total_changed=0
total_unreadable=0
for ((r = 1; r <= rounds; r++)); do
  victim=${victims[r - 1]}
  action=${actions[r - 1]}
  round_restarts=0
  began=$(date +%s)
  deadline=$((began + seconds))
  loader_pids=()
  loader rpc "$r" "$deadline" &
  loader_pids+=($!)
  loader data "$r" "$deadline" &
  loader_pids+=($!)
  gc_from=$(lines "$run/log/gc.out")
  gc_pids=()
  if [[ $use_gc == 1 && $gc_every -gt 0 ]]; then
    gc_driver "$r" "$deadline" "$gc_from" &
    gc_pids+=($!)
  fi
  # The blow: at a random moment of the round's middle.
  rand_between $((seconds * 200)) $((seconds * 800))
  hit_ms=$rnd
  rand_between 300 3000
  stop_ms=$rnd
  hit_done=0
  hit_at=$(($(date +%s%N) / 1000000 + hit_ms))
  while :; do
    now_ms=$(($(date +%s%N) / 1000000))
    if ((hit_done == 0 && now_ms >= hit_at)); then
      hit_done=1
      keep_up
      p=${pid[$victim]}
      if [[ $action == kill ]]; then
        signal_child KILL "$p"
        { wait "$p"; } 2>/dev/null || true
        echo "---- $(date +%T.%N) chaos: kill -9" >>"$run/log/$victim.out"
        pid[$victim]=
        kills[$victim]=$((kills[$victim] + 1))
        start_or_fail "$victim"
        round_restarts=$((round_restarts + 1))
        restarts_total[$victim]=$((restarts_total[$victim] + 1))
      else
        signal_child STOP "$p"
        echo "---- $(date +%T.%N) chaos: SIGSTOP for $stop_ms ms" >>"$run/log/$victim.out"
        sleep "$((stop_ms / 1000)).$(printf '%03d' $((stop_ms % 1000)))"
        signal_child CONT "$p"
        stops[$victim]=$((stops[$victim] + 1))
      fi
    fi
    keep_up
    running=0
    for lp in "${loader_pids[@]}"; do child_running "$lp" && running=1; done
    ((running == 1 || hit_done == 0)) || break
    # A quarload run past the round by far (calls answered slowly) is cut:
    # what it had logged stays checked.
    if ((running == 1 && $(date +%s) > deadline + 30)); then
      say "  loads still running 30 s after the round: stopped"
      for lp in "${loader_pids[@]}"; do signal_child TERM "$lp"; done
    fi
    sleep 0.2
  done
  for lp in "${loader_pids[@]}"; do wait "$lp" 2>/dev/null || true; done
  loader_pids=()
  for gp in "${gc_pids[@]}"; do
    signal_child TERM "$gp"
    wait "$gp" 2>/dev/null || true
  done
  gc_pids=()
  # A GC job still running may end first, for up to 30 s: a job takes 11 s
  # and more (the server answers FlushDb after a fixed delay).
  if [[ $use_gc == 1 ]]; then
    for ((i = 0; i < 150; i++)); do
      [[ $(gc_jobs_running "$gc_from") == 0 ]] && break
      keep_up
      sleep 0.2
    done
  fi
  # The GC jobs that finished during the round.
  gc_done=0
  [[ $use_gc == 1 ]] && gc_done=$(tail -n +"$((gc_from + 1))" "$run/log/gc.out" | grep -c '^gcserver: finish ' || true)
  for f in "$run"/log/loader.*.failed; do [[ -e "$f" ]] && harness_fail "$(cat "$f")"; done

  # Everything stopped and started again, then every round so far checked.
  stop_all
  for p in "${procs[@]}"; do start_or_fail "$p"; done
  check_all "$r"

  writes=("$run"/log/load.r"$r".*.[wo].json)
  acked=$(json_sum writes "${writes[@]}")
  unknown=$(json_sum unknown_writes "${writes[@]}")
  # A block read back wrong during the round is a loss as well.
  read_bad=$(json_sum mismatches "$run"/log/load.r"$r".*.r.json)
  changed=$((changed + read_bad))
  what="kill -9"
  [[ $action == stop ]] && what="SIGSTOP ${stop_ms} ms"
  say "round $r/$rounds: $victim $what at $((hit_ms / 1000)).$((hit_ms % 1000 / 100)) s;" \
    "writes acknowledged $acked, unknown $unknown, restarts $round_restarts, GC jobs finished $gc_done," \
    "missing $missing, changed $changed, failed reads $unreadable (blocks checked $checked)"
  total_acked=$((total_acked + acked))
  total_unknown=$((total_unknown + unknown))
  total_restarts=$((total_restarts + round_restarts))
  total_gc=$((total_gc + gc_done))
  total_missing=$missing
  total_changed=$changed
  total_unreadable=$unreadable
  if ((missing > 0 || changed > 0 || unreadable > 0)); then
    status=1
    say "LOSS: after round $r $missing blocks missing, $changed changed, $unreadable reads failing (see $run/log/check.*)"
    grep -ho '"examples":\[.*\]' "$run"/log/check.*.json | grep -v '"examples":\[\]' | sed -n 1,3p | cut -c1-600 |
      sed 's/^/chaos:   /'
    break
  fi
done

say "totals: rounds $((r > rounds ? rounds : r)), writes acknowledged $total_acked, unknown $total_unknown," \
  "restarts $total_restarts, GC jobs finished $total_gc, missing $total_missing, changed $total_changed," \
  "failed reads $total_unreadable"
for p in "${procs[@]}"; do
  say "  $p: kill -9 ${kills[$p]}, SIGSTOP ${stops[$p]}, started again ${restarts_total[$p]}"
done
stop_all
exit $status
