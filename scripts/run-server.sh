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
# restart of any of them. Stop all with Ctrl-C or SIGTERM: the server first,
# then the others.
#
# QN_STORE=memory keeps the chunks in the server's memory instead (-m): no
# chunk store and no GC server run, and data written is gone after a
# restart; nothing bounds the memory overwritten blocks keep.
#
# The first run writes ./run/quarnode.conf (the server's configuration) and
# ./run/tolm_log.conf (its logging settings); later runs keep them, so edits
# stay (the full cache's small budget is added where a key is missing). Logs
# go to ./run/log, the slot databases to ./run/tolm_db_local_fs.
#
# The keys, the stand-ins' flags and the default ports are those of
# scripts/lib/single_node.conf; the variables below change them for a run.
#
# Environment:
#   RUN_DIR       where the server runs (default ./run)
#   QN_CNTL_PORT  control (RPC) port of a newly written configuration (9050)
#   QN_DATA_PORT  data port of a newly written configuration (QN_CNTL_PORT + 1)
#   QN_NODE       node name (quarnode -n); none: the server is "quarnode"
#   QN_MASTER_PORT  port of the stand-in master on 127.0.0.1 (9001); a newly
#                 written configuration names it, a kept one without
#                 qh_addr_list gets it added
#   QN_SLOTS      slots the master assigns (1-4)
#   QN_IO_THREADS busy-polling I/O workers of a newly written configuration (2)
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
#   QN_CONF_SET   [quarnode] keys set in the configuration at every start,
#                 new or kept (a kept value is replaced): key=value pairs
#                 separated by spaces, e.g. qn_wal_io_timeout_ms=36070
#   QN_CHUNKSTORE_PORT  port of the stand-in chunk store's master on
#                 127.0.0.1 (9210), with QN_STORE=standin
#   QN_CHUNKSERVER_PORTS  FIRST-LAST: its four chunk servers' ports, in
#                 order (default: free ones, kept in its state directory)
#   QN_STORE_BYTES  raw space of the stand-in chunk store, all of its four
#                 vdisks together (a quarter each, its --disk_bytes), in
#                 bytes or with a K, M, G or T suffix (binary); default 8G:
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
#                 reads them there read-only
#   QN_VANTREL_PORT  its port on 127.0.0.1 (9399), with QN_DB_FS=stream
#   VANTREL_BIN   the stand-in fs master (default: the one in the build
#                 directory)
#   QN_DATA_NET   the data door's transport, set in the configuration at
#                 every start when given (a new configuration has
#                 kernel-tcp): kernel-tcp; rdma (XRC; with no RDMA adapter
#                 on the host, the software verbs device, its directory
#                 ./run/softverbs); rdma,kernel-tcp (both, a client takes
#                 either); kovu-dpdk (the user-space TCP stack over
#                 a memif pair, no hugepages or privileges: the server's end
#                 10.79.0.1, one I/O worker on CPU QN_KOVU_CPU);
#                 kovu-dpdk,kernel-tcp (both, kernel TCP on 127.0.0.1). The start
#                 prints quarload's flags for the door; ./run/data-door.args
#                 holds them, one a line
#   QN_KOVU_CPU   the server's stack CPU with QN_DATA_NET=kovu-dpdk (default:
#                 the last CPU this script may run on)
#   QN_RUN        all (default), standins (the stand-ins only, until
#                 stopped) or server (the server only, on stand-ins already
#                 running): scripts/run-cluster.sh runs the parts apart
#   QN_ADDR       the server's own loopback address in a newly written
#                 configuration (127.0.0.1), with QN_NET_BITS (32) the bits
#                 of its cluster_network
#   QN_MASTER_ARGS  more flags for the stand-in master (e.g. --db_fs=stream)
#   QN_VANTREL_ARGS more flags for the stand-in fs master (e.g. --lease_s=5:
#                 a dead server's database locks end sooner)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source "$top/scripts/lib/children.sh"
source "$top/scripts/lib/kovu_memif.sh"
source "$top/scripts/lib/single_node.sh"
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
run_dir=${RUN_DIR:-$top/run}
mkdir -p "$run_dir/log"
run_dir=$(cd "$run_dir" && pwd)
cntl_port=${QN_CNTL_PORT:-$(single_node_port cntl)}
data_port=${QN_DATA_PORT:-$((cntl_port + 1))}
master_port=${QN_MASTER_PORT:-$(single_node_port master)}
slots=${QN_SLOTS:-1-4}
store=${QN_STORE:-standin}
run_mode=${QN_RUN:-all}
case "$run_mode" in
  all | standins | server) ;;
  *) echo "quarnode: QN_RUN must be all, standins or server, not '$run_mode'" >&2; exit 2 ;;
esac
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
    K) store_bytes=$((store_bytes << 10)) ;;
    M) store_bytes=$((store_bytes << 20)) ;;
    G) store_bytes=$((store_bytes << 30)) ;;
    T) store_bytes=$((store_bytes << 40)) ;;
  esac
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
  printf '%s\n' "${allowed[@]}" | grep -qx -- "$kovu_cpu" ||
    { echo "quarnode: QN_KOVU_CPU must be a CPU this script may run on (${allowed[*]}), not '$kovu_cpu'" >&2; exit 2; }
fi
# --- end of QN_DATA_NET ---

if [ ! -f "$run_dir/tolm_log.conf" ]; then
  single_node_log_conf "$run_dir" >"$run_dir/tolm_log.conf"
fi
conf="$run_dir/quarnode.conf"
if [ ! -f "$conf" ]; then
  new_conf=$(single_node_conf --space run_dir="$run_dir" addr="$addr" net_bits="$net_bits" \
    cntl_port="$cntl_port" data_port="$data_port" io_threads="$io_threads" master="127.0.0.1:$master_port")
  printf '; Written by scripts/run-server.sh from scripts/lib/single_node.conf; edit freely, delete to get it back.\n%s\n' "$new_conf" >"$conf"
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

# A kept configuration from before the master ran beside the server: the
# master's address goes into its [quarhead] section (appended when missing).
if ! grep -Eq '^[[:space:]]*qh_addr_list[[:space:]]*=' "$conf"; then
  section='^[[:space:]]*\[quarhead\][[:space:]]*$'
  if grep -Eq "$section" "$conf"; then
    LINE=$(single_node_group master_addr master="127.0.0.1:$master_port") SECTION="$section" \
      awk '{ print } !done && $0 ~ ENVIRON["SECTION"] { print ENVIRON["LINE"]; done = 1 }' "$conf" >"$conf.tmp"
    mv "$conf.tmp" "$conf"
  else
    printf '\n[quarhead]\n%s\n' "$(single_node_group master_addr master="127.0.0.1:$master_port")" >>"$conf"
  fi
fi

# Adds KEY = VALUE to SECTION of the configuration when KEY is missing; a
# key with another value is replaced.
set_key() {
  local section_name=$1 key=$2 value=$3
  if grep -Eq "^[[:space:]]*${key}[[:space:]]*=" "$conf"; then
    KEY="$key" LINE="$key = $value" \
      awk '{ if ($0 ~ "^[[:space:]]*" ENVIRON["KEY"] "[[:space:]]*=") print ENVIRON["LINE"]; else print }' \
      "$conf" >"$conf.tmp"
  else
    local section="^[[:space:]]*\\[${section_name}\\][[:space:]]*$"
    if grep -Eq "$section" "$conf"; then
      LINE="$key = $value" SECTION="$section" \
        awk '{ print } !done && $0 ~ ENVIRON["SECTION"] { print ENVIRON["LINE"]; done = 1 }' "$conf" >"$conf.tmp"
    else
      { cat "$conf"; printf '\n[%s]\n%s = %s\n' "$section_name" "$key" "$value"; } >"$conf.tmp"
    fi
  fi
  mv "$conf.tmp" "$conf"
}
# set_key for each line of a group of scripts/lib/single_node.conf: set_group
# SECTION GROUP [name=value ...].
set_group() {
  local section_name=$1 lines line
  lines=$(single_node_group "$2" "${@:3}")
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    set_key "$section_name" "$(_sn_key "$line")" "${line#*= }"
  done <<<"$lines"
}

args=()
if [ "$store" = memory ]; then
  args+=(-m)
else
  # The chunk store's master, chunk I/O over the data path (the chunk
  # client's channels on the server's data network, both channels of
  # enable_high_priority_channel, as the stand-in serves them) or the RPC
  # layer (QN_CHUNK_ROUTE), slot databases on the local file system.
  set_key global cm_addr_list "127.0.0.1:$chunkstore_port"
  if [ "$chunk_route" = data ]; then
    set_key quarnode qn_use_rpc_chunk 0
  else
    set_key quarnode qn_use_rpc_chunk 1
  fi
  set_key quarnode db_fs_type 1
  # --- QN_DB_FS=stream: the databases on the stream file system, one
  # client (a loop thread with its own lease) per backend ---
  if [ "$db_fs" = stream ]; then
    set_key global fm_addr_list "127.0.0.1:$vantrel_port"
    set_key chunkclient cc_fc_use_rdma false
    set_key quarnode db_fs_type 0
    set_key quarnode db_env_type VantrelEnv
    set_key quarnode qn_vantrel_client_num 1
  fi
  # --- end of QN_DB_FS ---
fi
# --- QN_DATA_NET: the transport's keys, and quarload's flags for the door ---
door_args=()
case "$data_net" in
  kernel-tcp)
    set_key quarnode qn_data_network_type kernel-tcp
    set_key quarnode data_network_addr "$addr"
    ;;
  rdma | rdma,kernel-tcp)
    mkdir -p "$run_dir/softverbs"
    chmod 0700 "$run_dir/softverbs"
    set_group quarnode "transport rdma" data_net="$data_net" rdma_dir="$run_dir/softverbs" addr="$addr"
    single_node_flags door_args "door rdma" rdma_dir="$run_dir/softverbs"
    ;;
  kovu-dpdk | kovu-dpdk,kernel-tcp)
    kovu_memif_setup "$run_dir"
    set_group quarnode "transport kovu-dpdk" data_net="$data_net" kovu_dir="$kovu_server_dir" \
      kovu_eal="$kovu_server_eal" kovu_cpu="$kovu_cpu"
    # Beside the stack, kernel TCP on loopback: its clients here cannot
    # reach the memif link, so they are served by kernel TCP itself rather
    # than by the stack (cross communication off).
    if [ "$data_net" = kovu-dpdk ]; then
      set_key quarnode data_network_addr 10.79.0.1
      set_key quarnode enable_tcp_cross_comm true
    else
      set_key quarnode data_network_addr "$addr,10.79.0.1"
      set_key quarnode enable_tcp_cross_comm false
    fi
    single_node_flags door_args "door kovu-dpdk" kovu_dir="$kovu_client_dir" kovu_eal="$kovu_client_eal" \
      kovu_cpus="<a CPU other than $kovu_cpu>"
    ;;
esac
if [ -n "$data_net" ]; then
  printf '%s\n' --door=data "${door_args[@]}" >"$run_dir/data-door.args"
  echo "quarnode: data door over $data_net: quarload --door=data ${door_args[*]}" >&2
fi
# --- end of QN_DATA_NET ---
# The key becomes part of a regular expression: names only.
conf_set=()
read -ra conf_set -d '' <<<"${QN_CONF_SET:-}" || true
for kv in "${conf_set[@]}"; do
  key=${kv%%=*}
  if [[ $kv != *=* || ! $key =~ ^[a-z][a-z0-9_]*$ ]]; then
    echo "quarnode: QN_CONF_SET takes key=value pairs with lower-case key names, not '$kv'" >&2
    exit 2
  fi
  set_key quarnode "$key" "${kv#*=}"
done
# The stand-in's data path speaks kernel TCP and serves both channels of a
# peer (a normal and a high-priority one); a server that opens other ones
# would be refused at every handshake, so it is stopped here instead.
conf_value() {
  sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p" "$conf" | tail -n 1
}
if [ "$store" = standin ] && [ "$chunk_route" = data ]; then
  case "$(conf_value enable_high_priority_channel)" in
    false | 0)
      echo "quarnode: QN_CHUNK_ROUTE=data needs enable_high_priority_channel = true in $conf: the chunk" \
        "store's data path serves a normal and a high-priority channel per peer (or QN_CHUNK_ROUTE=rpc)" >&2
      exit 2
      ;;
  esac
  case ",$(conf_value qn_data_network_type)," in
    *",kernel-tcp,"*)
      # Beside another transport the chunk client's channels are named.
      set_key chunkclient cc_channel_transport_type kernel-tcp
      ;;
    *)
      if [ -n "${QN_CHUNK_ROUTE:-}" ]; then
        echo "quarnode: QN_CHUNK_ROUTE=data needs kernel-tcp among qn_data_network_type in $conf: the chunk" \
          "store's data path speaks kernel TCP (or QN_CHUNK_ROUTE=rpc)" >&2
        exit 2
      fi
      echo "quarnode: chunk I/O over the RPC layer: the chunk store's data path speaks kernel TCP, which" \
        "qn_data_network_type = $(conf_value qn_data_network_type) leaves out" >&2
      chunk_route=rpc
      set_key quarnode qn_use_rpc_chunk 1
      ;;
  esac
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
stop_gc() {
  if [ -n "$gc_pid" ]; then
    signal_child TERM "$gc_pid"
    wait "$gc_pid" || true
  fi
}
if [ "$store" = standin ]; then
  mkdir -p "$run_dir/quarhead"
  master_args+=(--state_dir="$run_dir/quarhead")
  [ "$gc_port" = 0 ] || master_args+=(--reap_node="127.0.0.1:$gc_port")
  # The space's capacity is the chunk store's (its fill, garbage included).
  master_args+=(--chunkstore="127.0.0.1:$chunkstore_port")
fi
master_pid=
[ "$run_mode" = server ] || {
  setsid "$standin" "${master_args[@]}" >"$run_dir/standin.log" 2>&1 &
  master_pid=$!
}
server_pid=
store_pid=
vantrel_pid=
stop_store() {
  # --- QN_DB_FS=stream: the fs stand-in stops before the chunk store ---
  if [ -n "$vantrel_pid" ]; then
    signal_child TERM "$vantrel_pid"
    wait "$vantrel_pid" || true
  fi
  # --- end of QN_DB_FS ---
  if [ -n "$store_pid" ]; then
    signal_child TERM "$store_pid"
    wait "$store_pid" || true
  fi
  stop_gc
}
# Stops what runs, the server first; exits with the server's status, or
# with $1 when given (a stand-in that did not start).
stop() {
  trap '' INT TERM
  local status=${1:-0}
  if [ -n "$server_pid" ]; then
    signal_child TERM "$server_pid"
    wait "$server_pid" || status=$?
  fi
  if [ -n "$master_pid" ]; then
    signal_child TERM "$master_pid"
    wait "$master_pid" || true
  fi
  stop_store
  exit "$status"
}
trap stop INT TERM
# Waits up to 10 s for a line starting with $3 in log $2 of the stand-in
# whose process id the variable named $1 holds; when the stand-in ends
# first, prints its log and stops everything with status 1 ($4 names it).
await_standin() {
  local var=$1 log=$2 line=$3 what=$4
  for _ in $(seq 100); do
    grep -q "^$line" "$log" 2>/dev/null && return 0
    if ! child_running "${!var}"; then
      echo "quarnode: the stand-in $what did not start:" >&2
      cat "$log" >&2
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
  setsid "$chunkstore" "${store_args[@]}" --disk_bytes=$((store_bytes / 4)) >"$run_dir/chunkstore.log" 2>&1 &
  store_pid=$!
  await_standin store_pid "$run_dir/chunkstore.log" "chunkstore: listen " "chunk store"
  echo "quarnode: chunk store 127.0.0.1:$chunkstore_port (state $run_dir/chunkstore," \
    "log $run_dir/chunkstore.log, $((store_bytes >> 20)) MiB raw)" >&2
fi
# --- QN_DB_FS=stream: the fs stand-in, after the chunk store ---
if [ "$db_fs" = stream ] && [ "$run_mode" != server ]; then
  # The namespace and the leases of the slot databases: the owner's alone,
  # also when an earlier run made the directory with the default mode.
  mkdir -p "$run_dir/vantrel"
  chmod 0700 "$run_dir/vantrel"
  vantrel_args=()
  single_node_flags vantrel_args "standin vantrel" vantrel_port="$vantrel_port" run_dir="$run_dir"
  # shellcheck disable=SC2206 # flags separated by blanks
  vantrel_args+=(${QN_VANTREL_ARGS:-})
  setsid "$vantrel" "${vantrel_args[@]}" >"$run_dir/vantrel.log" 2>&1 </dev/null &
  vantrel_pid=$!
  await_standin vantrel_pid "$run_dir/vantrel.log" "vantrel_standin: listen " "fs master"
  echo "quarnode: slot databases on the stream file system, fs master 127.0.0.1:$vantrel_port" \
    "(state $run_dir/vantrel, log $run_dir/vantrel.log)" >&2
fi
# --- end of QN_DB_FS ---
if [ "$run_mode" != server ]; then
  await_standin master_pid "$run_dir/standin.log" "standin: listen " "master"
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
  setsid "$gcserver" "${gc_args[@]}" >"$run_dir/gcserver.log" 2>&1 &
  gc_pid=$!
  await_standin gc_pid "$run_dir/gcserver.log" "gcserver: listen " "GC server"
  echo "quarnode: GC server 127.0.0.1:$gc_port (log $run_dir/gcserver.log)" >&2
fi

if [ "$run_mode" = standins ]; then
  # Until stopped (stop: the master, then the stores), or until the master
  # ends by itself.
  status=0
  wait "$master_pid" || status=$?
  master_pid=
  stop_store
  exit "$status"
fi
echo "quarnode: configuration $run_dir/quarnode.conf, log $run_dir/log" >&2
export QUARNODE_CONFIG_FILE="$run_dir/quarnode.conf"
"$bin" "${args[@]}" &
server_pid=$!
status=0
wait "$server_pid" || status=$?
# A signal interrupts the wait and runs stop; here the server ended by itself.
server_pid=
if [ "$status" != 0 ]; then
  # Why, on the terminal: the last fatal (else error) line of its newest log.
  newest=$(ls -t "$run_dir"/log/quarnode_*.log "$run_dir"/log/old/quarnode_*.log 2>/dev/null | head -1) || true
  why=
  if [ -n "$newest" ]; then
    why=$(grep -F '[fatal]' "$newest" | tail -1) || true
    [ -n "$why" ] || why=$(grep -F '[error]' "$newest" | tail -1) || true
  fi
  echo "quarnode: the server stopped with status $status: ${why:-see $run_dir/log}" >&2
  case "$why" in
    *"in use by live process"*)
      echo "quarnode: another server named after this node runs on this host (its console queue);" \
        "stop it, or name this one apart: QN_NODE=<name>" >&2 ;;
  esac
fi
if [ -n "$master_pid" ]; then
  signal_child TERM "$master_pid"
  wait "$master_pid" || true
fi
stop_store
exit "$status"
