#!/usr/bin/env bash
# Runs a cluster on one machine: QN_SERVERS servers (3), server K on the
# loopback address 127.0.0.(K+1) (its RPC door on QN_CNTL_PORT, 9050, its
# data door on QN_DATA_PORT, 9051; the same ports on every address), beside
# one stand-in master, chunk store, GC server serving all of them and, with
# QN_DB_FS=stream (the default), stand-in fs master, all on 127.0.0.1. Each
# part is written and started by scripts/run-server.sh: QN_RUN=standins once
# (under RUN_DIR/standins), QN_RUN=server for each server (under
# RUN_DIR/nodeK, whose configuration later runs keep). The master deals the
# slots (QN_SLOTS) by count once every server has registered; it moves a
# slot on an operator's command,
#   build/tools/quarhead_standin/quarhead_standin --admin=127.0.0.1:9001 move 1 127.0.0.3:9050
# and, with the slot databases on the stream file system, gives the slots of
# a server whose lease ended to the live ones. With QN_DB_FS=local each
# server keeps its databases in its own tree: the master refuses moves and
# takeovers, naming why. A server that ends by itself (its master or fs
# master out of reach for its lease) or crashes is started again by its
# run-server.sh (QN_RESTART); the stand-ins are not. Stop with Ctrl-C or
# SIGTERM: the servers first, then the stand-ins.
#
# Environment (beside run-server.sh's that apply to every server alike:
# QN_IO_THREADS, QN_CONF_SET, QN_STORE_BYTES, QN_GC_ARGS, QN_RESTART, QN_CHUNK_ROUTE
# (data, the default: chunk I/O over the data path; or rpc), QN_DATA_NET,
# BUILD_DIR, SKIP_SETUP, SKIP_BUILD and the programs' *_BIN):
#   QN_SERVERS    servers (3; 1-200)
#   RUN_DIR       where the cluster runs (./run-cluster)
#   QN_DB_FS      stream (default) or local
#   QN_SLOTS      the cluster's slots (1-6)
#   QN_CNTL_PORT, QN_DATA_PORT  every server's doors (9050, QN_CNTL_PORT + 1)
#   QN_MASTER_PORT, QN_CHUNKSTORE_PORT, QN_GC_PORT, QN_VANTREL_PORT
#                 the stand-ins' ports on 127.0.0.1 (9001, 9210, 9300, 9399)
#   QN_CHUNKSERVER_PORTS  FIRST-LAST: the chunk store's four chunk servers'
#                 ports (default: free ones, kept in its state directory)
#   QN_TRANSPORT_PORTS  FIRST-LAST: the ports the kernel-TCP transport of
#                 every server listens on (its QX_TCP_LISTEN_PORTS; without
#                 it 65408-65535, on each server's own address)
#   QN_LEASE_MS   the master's lease (12000): a server silent for as long is
#                 expired, and with QN_DB_FS=stream its slots taken over
#   QN_MASTER_ARGS  more flags for the stand-in master
#   QN_VANTREL_ARGS more flags for the stand-in fs master (--lease_s=5: a dead
#                 server's database locks end after 10 s instead of 60 s)
#   QN_NODE_PREFIX  server K's node name is PREFIX K (node): two clusters on
#                 one machine at once need prefixes of their own
#   QN_IDLE_SLEEP_US  the servers' idle sleep (200; their
#                 QUARNODE_IO_IDLE_SLEEP_US, with QUARNODE_IO_IDLE_SPIN_US 50):
#                 N busy-polling servers on one host take a core each per
#                 worker even when idle and starve the stand-ins and each
#                 other; 0 busy-polls as a server alone does. A
#                 QUARNODE_IO_IDLE_SLEEP_US already set is kept.
# Every QUARNODE_* and QX_* setting given is passed to every server and kept
# in its RUN_DIR/nodeK/start.sh. Each stand-in starts again alone with
# RUN_DIR/standins/start-NAME.sh (master, chunkstore, vantrel, gcserver).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source "$top/scripts/lib/children.sh"
source "$top/scripts/lib/single_node.sh"

servers=${QN_SERVERS:-3}
node_prefix=${QN_NODE_PREFIX:-node}
[[ "$node_prefix" =~ ^[A-Za-z][A-Za-z0-9_.-]{0,40}$ ]] ||
  { echo "run-cluster: QN_NODE_PREFIX must be a letter, then letters, digits, '_', '.' or '-', not '$node_prefix'" >&2; exit 2; }
if ! [[ "$servers" =~ ^[1-9][0-9]{0,2}$ ]] || ((servers > 200)); then
  echo "run-cluster: QN_SERVERS must be 1 to 200, not '$servers'" >&2
  exit 2
fi
db_fs=${QN_DB_FS:-stream}
case "$db_fs" in
  local | stream) ;;
  *) echo "run-cluster: QN_DB_FS must be stream or local, not '$db_fs'" >&2; exit 2 ;;
esac
[ "${QN_STORE:-standin}" = standin ] ||
  { echo "run-cluster: the servers share the stand-in chunk store (QN_STORE=standin)" >&2; exit 2; }
lease_ms=${QN_LEASE_MS:-12000}
[[ "$lease_ms" =~ ^[1-9][0-9]{2,6}$ ]] ||
  { echo "run-cluster: QN_LEASE_MS must be 100 to 9999999, not '$lease_ms'" >&2; exit 2; }
transport_ports=${QN_TRANSPORT_PORTS:-}
[[ -z "$transport_ports" || "$transport_ports" =~ ^[1-9][0-9]{0,4}-[1-9][0-9]{0,4}$ ]] ||
  { echo "run-cluster: QN_TRANSPORT_PORTS must be FIRST-LAST (e.g. 40000-40063), not '$transport_ports'" >&2; exit 2; }
idle_sleep_us=${QN_IDLE_SLEEP_US:-200}
[[ "$idle_sleep_us" =~ ^(0|[1-9][0-9]{0,3}|10000)$ ]] ||
  { echo "run-cluster: QN_IDLE_SLEEP_US must be 0 to 10000, not '$idle_sleep_us'" >&2; exit 2; }
if [ "$idle_sleep_us" != 0 ] && [ -z "${QUARNODE_IO_IDLE_SLEEP_US:-}" ]; then
  export QUARNODE_IO_IDLE_SLEEP_US=$idle_sleep_us QUARNODE_IO_IDLE_SPIN_US=${QUARNODE_IO_IDLE_SPIN_US:-50}
fi
cntl_port=${QN_CNTL_PORT:-$(single_node_port cntl)}
master_port=${QN_MASTER_PORT:-$(single_node_port master)}
run_dir=${RUN_DIR:-$top/run-cluster}
mkdir -p "$run_dir/standins"
run_dir=$(cd "$run_dir" && pwd)

[ "${SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
# The programs run-server.sh builds, at the test suite's flags in the same
# build directory (scripts/lib/build_flags.sh): nothing the suite built again.
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  source scripts/lib/build_flags.sh
  TARGETS="$QN_RUN_TARGETS" \
    bash scripts/build.sh
fi
export SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=standin QN_DB_FS="$db_fs"
# Over the software verbs device a client reaches only the servers that
# name its directory: one for all, so that a load follows a slot across
# them (a qn_soft_rdma_dir given in QN_CONF_SET is kept).
rdma_dir=
if [[ ${QN_DATA_NET:-} == rdma* ]] && [[ " ${QN_CONF_SET:-} " != *" qn_soft_rdma_dir="* ]]; then
  rdma_dir=$run_dir/softverbs
  if [ -L "$rdma_dir" ] || { [ -e "$rdma_dir" ] && [ ! -d "$rdma_dir" ]; }; then
    echo "run-cluster: $rdma_dir is a symbolic link or no directory: refused; remove it" >&2
    exit 2
  fi
  mkdir -p -m 0700 "$rdma_dir"
  chmod 0700 "$rdma_dir"
  export QN_CONF_SET="${QN_CONF_SET:+$QN_CONF_SET }qn_soft_rdma_dir=$rdma_dir"
fi

addr_of() { echo "127.0.0.$(($1 + 1))"; }

# One GC server for all: on the local tree it reads each server's own tree,
# named by the server's RPC door as its job requests give it.
gc_args=${QN_GC_ARGS:-}
if [ "$db_fs" = local ]; then
  for ((k = 1; k <= servers; k++)); do
    gc_args+=" --db_root=$(addr_of "$k"):$cntl_port=$run_dir/node$k/tolm_db_local_fs"
  done
fi

standins_pid=
node_pids=()
# Stops what runs: the servers (each unregisters), then the stand-ins.
stop() {
  trap '' INT TERM
  local p
  for p in "${node_pids[@]}"; do signal_child TERM "$p"; done
  for p in "${node_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$standins_pid" ]; then
    signal_child TERM "$standins_pid"
    wait "$standins_pid" 2>/dev/null || true
  fi
  exit "${1:-0}"
}
trap stop INT TERM

# Each part in a session of its own: the terminal's Ctrl-C reaches this
# script alone, which stops them in order.
# The master's log keeps earlier runs' lines: this start's come after them.
master_from=$(2>/dev/null wc -l <"$run_dir/standins/standin.log" || echo 0)
gc_from=$(2>/dev/null wc -l <"$run_dir/standins/gcserver.log" || echo 0)
RUN_DIR="$run_dir/standins" QN_RUN=standins QN_SLOTS="${QN_SLOTS:-1-6}" \
  QN_MASTER_ARGS="--expect_servers=$servers --db_fs=$db_fs --ttl_ms=$lease_ms ${QN_MASTER_ARGS:-}" \
  QN_GC_ARGS="$gc_args" setsid bash "$top/scripts/run-server.sh" >"$run_dir/standins/run.out" 2>&1 &
standins_pid=$!
up=
for _ in $(seq 300); do
  if grep -qs "^standin: listen " < <(tail -n +"$((master_from + 1))" "$run_dir/standins/standin.log" 2>/dev/null) &&
    { [ "${QN_GC_PORT:-}" = 0 ] ||
      grep -qs "^gcserver: listen " < <(tail -n +"$((gc_from + 1))" "$run_dir/standins/gcserver.log" 2>/dev/null); }; then
    up=1
    break
  fi
  child_running "$standins_pid" || break
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "run-cluster: the stand-ins did not start:" >&2
  cat "$run_dir/standins/run.out" >&2
  stop 1
fi

# Each server's start as a script of its own (RUN_DIR/nodeK/start.sh), its
# settings written out: a server that ended starts again with it alone.
write_start() {
  local k=$1 v
  {
    echo "#!/usr/bin/env bash"
    echo "# Starts server $k of the cluster under $run_dir again (the stand-ins running)."
    for v in BUILD_DIR QN_CNTL_PORT QN_DATA_PORT QN_MASTER_PORT QN_CHUNKSTORE_PORT QN_GC_PORT QN_VANTREL_PORT \
      QN_IO_THREADS QN_CONF_SET QN_STORE_BYTES QN_CHUNK_ROUTE QN_DATA_NET QN_KOVU_CPU QN_RESTART QUARNODE_BIN; do
      [ -z "${!v+x}" ] || printf 'export %s=%q\n' "$v" "${!v}"
    done
    # The server's own settings as this cluster started with them.
    for v in $(compgen -e | grep -E '^(QUARNODE_|QX_)' |
      grep -Ev '^(QX_TCP_LISTEN_PORTS|QUARNODE_BIN|QUARNODE_CONFIG_FILE)$' | sort); do
      printf 'export %s=%q\n' "$v" "${!v}"
    done
    printf 'export SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=standin QN_DB_FS=%q QN_RUN=server\n' "$db_fs"
    printf 'export RUN_DIR=%q QN_ADDR=%q QN_NET_BITS=24 QN_NODE=%q\n' "$run_dir/node$k" "$(addr_of "$k")" \
      "$node_prefix$k"
    [ -z "$transport_ports" ] || printf 'export QX_TCP_LISTEN_PORTS=%q\n' "$transport_ports"
    printf 'exec bash %q "$@"\n' "$top/scripts/run-server.sh"
  } >"$run_dir/node$k/start.sh"
  chmod +x "$run_dir/node$k/start.sh"
}

for ((k = 1; k <= servers; k++)); do
  mkdir -p "$run_dir/node$k"
  write_start "$k"
  setsid bash "$run_dir/node$k/start.sh" >"$run_dir/node$k/run.out" 2>&1 &
  node_pids+=($!)
  echo "${node_pids[-1]}" >"$run_dir/node$k/run-server.pid"
done
echo "run-cluster: $servers servers on $(addr_of 1)..$(addr_of "$servers") (RPC door :$cntl_port, their runs under" \
  "$run_dir/nodeK), slot databases $db_fs; master 127.0.0.1:$master_port (log" \
  "$run_dir/standins/standin.log); move a slot: quarhead_standin --admin=127.0.0.1:$master_port move SLOT" \
  "$(addr_of 1):$cntl_port" >&2
[ -z "$rdma_dir" ] || echo "run-cluster: the servers' software verbs device is in $rdma_dir (quarload's" \
  "--rdma_dir=$rdma_dir with --transport=rdma)" >&2

# Until stopped. A server that ends is reported (its slots, with the stream
# file system, go to the others once its lease ended); a stand-in that ends
# is reported by the stand-ins' run (run.out) and the rest go on.
ended=()
while child_running "$standins_pid"; do
  for ((k = 1; k <= servers; k++)); do
    p=${node_pids[k - 1]}
    if [ -z "${ended[k]:-}" ] && ! child_running "$p"; then
      ended[k]=1
      status=0
      wait "$p" || status=$?
      echo "run-cluster: server $k ($(addr_of "$k"):$cntl_port) ended with status $status; start it again with" \
        "$run_dir/node$k/start.sh" >&2
    fi
  done
  sleep 1 &
  wait $! || true
done
echo "run-cluster: the stand-ins ended:" >&2
tail -n 20 "$run_dir/standins/run.out" >&2
stop 1
