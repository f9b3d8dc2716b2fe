#!/usr/bin/env bash
# scripts/run-server.sh's own settings: a value it cannot use stops it with
# status 2 and a message naming the variable, before anything starts; the
# worker count lands in a newly written configuration. No server runs: the
# programs it would start are /bin/false.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run <case> <VAR=value>...: the script's status; its stderr in $work/<case>.err.
run() {
  local name=$1
  shift
  env SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=memory RUN_DIR="$work/$name" STANDIN_BIN=/bin/false \
    QUARNODE_BIN=/bin/false "$@" timeout 60 bash "$top/scripts/run-server.sh" >"$work/$name.out" 2>"$work/$name.err"
}

# Refused values: case, variable, value.
refused=(
  "io-zero QN_IO_THREADS 0"
  "io-word QN_IO_THREADS two"
  "io-negative QN_IO_THREADS -1"
  "io-large QN_IO_THREADS 100"
  "store QN_STORE disk"
  "conf-key QN_CONF_SET Bad_Key=1"
  "data-net QN_DATA_NET rdma|kernel-tcp"
  "kovu-cpu QN_KOVU_CPU 99999"
  "route QN_CHUNK_ROUTE tcp"
  "chunkserver-ports QN_CHUNKSERVER_PORTS 9211"
)
for row in "${refused[@]}"; do
  read -r name var value <<<"$row"
  run "$name" "$var=$value"
  rc=$?
  [ "$rc" = 2 ] || fail "$name: $var=$value: status $rc, not 2: $(cat "$work/$name.err")"
  grep -q "$var" "$work/$name.err" || fail "$name: the message does not name $var: $(cat "$work/$name.err")"
  [ ! -e "$work/$name/standin.log" ] || fail "$name: the master was started"
done
# A value with a line break would add a key of its own to the configuration.
run io-newline "QN_IO_THREADS=2
qn_cpu_set=0"
rc=$?
[ "$rc" = 2 ] || fail "io-newline: status $rc, not 2"
[ ! -e "$work/io-newline/quarnode.conf" ] || fail "io-newline: a configuration was written"

# scripts/run-cluster.sh's own: refused before anything starts.
cluster_refused=(
  "servers-zero QN_SERVERS 0"
  "servers-many QN_SERVERS 201"
  "db-fs QN_DB_FS nfs"
  "lease QN_LEASE_MS 5"
  "prefix QN_NODE_PREFIX a/b"
  "transport QN_TRANSPORT_PORTS 40000"
)
for row in "${cluster_refused[@]}"; do
  read -r name var value <<<"$row"
  env SKIP_SETUP=1 SKIP_BUILD=1 RUN_DIR="$work/cluster-$name" "$var=$value" \
    timeout 60 bash "$top/scripts/run-cluster.sh" >"$work/cluster-$name.out" 2>"$work/cluster-$name.err"
  rc=$?
  [ "$rc" = 2 ] || fail "cluster $name: $var=$value: status $rc, not 2: $(cat "$work/cluster-$name.err")"
  grep -q "$var" "$work/cluster-$name.err" || fail "cluster $name: the message does not name $var"
  [ ! -e "$work/cluster-$name" ] || fail "cluster $name: the run directory was made"
done

# Taken: the workers of a new configuration (the start then fails on
# /bin/false, after the configuration is written).
for row in "default 2" "one 1 1" "eight 8 8"; do
  read -r name want value <<<"$row"
  if [ -n "$value" ]; then
    run "$name" "QN_IO_THREADS=$value"
  else
    run "$name"
  fi
  got=$(sed -n 's/^qn_io_threads = //p' "$work/$name/quarnode.conf" 2>/dev/null)
  [ "$got" = "$want" ] || fail "$name: qn_io_threads '$got', not $want: $(cat "$work/$name.err")"
done

# The data door's transport: its keys in the configuration (new or kept),
# quarload's flags beside it. The start then fails on /bin/false.
for row in "tcp kernel-tcp kernel-tcp" "rdma rdma rdma" "both rdma,kernel-tcp rdma" "kovu kovu-dpdk kovu-dpdk"; do
  read -r name net flag <<<"$row"
  extra=()
  [[ $net != kovu-dpdk ]] || extra=(QN_KOVU_CPU="$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status |
    tr ',' '\n' | head -1 | cut -d- -f1)")
  run "$name" QN_DATA_NET="$net" "${extra[@]}"
  conf=$work/$name/quarnode.conf
  got=$(sed -n 's/^qn_data_network_type = //p' "$conf" 2>/dev/null)
  [ "$got" = "$net" ] || fail "$name: qn_data_network_type '$got', not $net: $(cat "$work/$name.err")"
  grep -q -- "^--door=data$" "$work/$name/data-door.args" 2>/dev/null || fail "$name: no data-door.args"
  [[ $flag == kernel-tcp ]] || grep -q -- "^--transport=$flag$" "$work/$name/data-door.args" ||
    fail "$name: data-door.args lacks --transport=$flag"
  case $net in
    rdma*)
      grep -q "^qn_soft_rdma_dir = $work/$name/softverbs$" "$conf" || fail "$name: no qn_soft_rdma_dir"
      [ "$(stat -c %a "$work/$name/softverbs")" = 700 ] || fail "$name: softverbs is not 0700"
      ;;
    kovu-dpdk)
      grep -q '^qn_io_threads = 1$' "$conf" || fail "$name: not one I/O worker"
      grep -q "^qn_kovu_eal = .*role=server,socket=$work/$name/memif.sock" "$conf" || fail "$name: no qn_kovu_eal"
      [ -f "$work/$name/kovu-server/wytcp.conf" ] && [ -f "$work/$name/kovu-client/port.conf" ] ||
        fail "$name: the stacks' files are missing"
      ;;
  esac
done

# The fs stand-in's state directory is the owner's alone (0700), whether the
# script makes it or finds it from an earlier run; the start then fails on
# /bin/false, after the directory is made. The chunk store before it only
# has to say that it listens.
printf '#!/bin/sh\necho "chunkstore: listen 127.0.0.1:1"\nexec sleep 60\n' >"$work/store.sh"
chmod +x "$work/store.sh"
mkdir -p "$work/kept/vantrel"
chmod 0755 "$work/kept/vantrel"
for name in fresh kept; do
  run "$name" QN_STORE=standin QN_DB_FS=stream CHUNKSTORE_BIN="$work/store.sh" VANTREL_BIN=/bin/false QN_GC_PORT=0
  mode=$(stat -c %a "$work/$name/vantrel" 2>/dev/null)
  [ "$mode" = 700 ] || fail "$name: run/vantrel has mode '$mode', not 700: $(cat "$work/$name.err")"
done

# A server that fails its start names why on the terminal, not only in its
# log: here one that logs the fatal line of a console queue another server of
# the same name holds, as a second "quarnode" on the host does.
printf '#!/bin/sh\necho "standin: listen 127.0.0.1:1"\nexec sleep 60\n' >"$work/master.sh"
cat >"$work/server.sh" <<'SERVER'
#!/bin/sh
mkdir -p "$RUN_DIR/log"
echo "[2026-12-30 05:18:46.147154] [fatal] [1] [server_main.cc:201] [Start()] start cli service failed: in use by live process 9308" >"$RUN_DIR/log/quarnode_1_x.log"
exit 1
SERVER
chmod +x "$work/master.sh" "$work/server.sh"
run fatal STANDIN_BIN="$work/master.sh" QUARNODE_BIN="$work/server.sh"
rc=$?
[ "$rc" = 1 ] || fail "fatal: status $rc, not the server's 1: $(cat "$work/fatal.err")"
grep -q "the server stopped with status 1: .*start cli service failed: in use by live process 9308" "$work/fatal.err" ||
  fail "fatal: the server's fatal line is not on stderr: $(cat "$work/fatal.err")"
grep -q "QN_NODE" "$work/fatal.err" || fail "fatal: no hint at QN_NODE for a queue in use: $(cat "$work/fatal.err")"

# The chunk route: the data path (the default) starts the chunk store with
# --data_path and sets qn_use_rpc_chunk 0; rpc without it and 1. A server
# whose channels the store's data path would refuse at the handshake is
# stopped before anything starts, naming the key.
printf '#!/bin/sh\necho "$@" >"$(dirname "$0")/store.args"\necho "chunkstore: listen 127.0.0.1:1"\nexec sleep 60\n' \
  >"$work/argstore.sh"
chmod +x "$work/argstore.sh"
for row in "route-default - 0 yes" "route-data data 0 yes" "route-rpc rpc 1 no"; do
  read -r name route want data_path <<<"$row"
  rm -f "$work/store.args"
  if [ "$route" = - ]; then
    run "$name" QN_STORE=standin CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
  else
    run "$name" QN_STORE=standin QN_CHUNK_ROUTE="$route" CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
  fi
  got=$(sed -n 's/^qn_use_rpc_chunk = //p' "$work/$name/quarnode.conf" 2>/dev/null)
  [ "$got" = "$want" ] || fail "$name: qn_use_rpc_chunk '$got', not $want: $(cat "$work/$name.err")"
  if [ "$data_path" = yes ]; then
    grep -q -- --data_path "$work/store.args" 2>/dev/null || fail "$name: the chunk store ran without --data_path"
  elif grep -q -- --data_path "$work/store.args" 2>/dev/null; then
    fail "$name: the chunk store ran with --data_path"
  fi
done
for row in "one-channel enable_high_priority_channel enable_high_priority_channel=false" \
  "rdma-only qn_data_network_type qn_data_network_type=rdma"; do
  read -r name key set <<<"$row"
  rm -f "$work/store.args"
  run "$name" QN_STORE=standin QN_CHUNK_ROUTE=data CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0 \
    QN_CONF_SET="$set"
  rc=$?
  [ "$rc" = 2 ] || fail "$name: status $rc, not 2: $(cat "$work/$name.err")"
  grep -q "$key" "$work/$name.err" || fail "$name: the message does not name $key: $(cat "$work/$name.err")"
  [ ! -e "$work/store.args" ] || fail "$name: the chunk store was started"
  run "$name-rpc" QN_STORE=standin QN_CHUNK_ROUTE=rpc CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0 \
    QN_CONF_SET="$set"
  ! grep -q "$key" "$work/$name-rpc.err" || fail "$name-rpc: refused over the RPC route: $(cat "$work/$name-rpc.err")"
done
# Asked for no route, a data network without kernel TCP takes the RPC route
# and says so.
rm -f "$work/store.args"
run rdma-default QN_STORE=standin QN_DATA_NET=rdma CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
got=$(sed -n 's/^qn_use_rpc_chunk = //p' "$work/rdma-default/quarnode.conf" 2>/dev/null)
[ "$got" = 1 ] || fail "rdma-default: qn_use_rpc_chunk '$got', not 1: $(cat "$work/rdma-default.err")"
grep -q "chunk I/O over the RPC layer" "$work/rdma-default.err" || fail "rdma-default: no line on the route"
grep -q -- --data_path "$work/store.args" 2>/dev/null && fail "rdma-default: the chunk store ran with --data_path"
# Beside another transport the chunk client's channels are kernel TCP.
rm -f "$work/store.args"
run both-default QN_STORE=standin QN_DATA_NET=rdma,kernel-tcp CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
grep -q "^cc_channel_transport_type = kernel-tcp$" "$work/both-default/quarnode.conf" ||
  fail "both-default: the chunk client's channels are not kernel-tcp: $(cat "$work/both-default.err")"
# The chunk servers' ports, when given, reach the chunk store.
rm -f "$work/store.args"
run server-ports QN_STORE=standin QN_CHUNKSERVER_PORTS=21000-21003 CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
grep -q -- "--server_ports=21000-21003" "$work/store.args" 2>/dev/null ||
  fail "server-ports: the chunk store ran without --server_ports: $(cat "$work/store.args" 2>/dev/null)"

if [ "$failures" -gt 0 ]; then
  echo "run-server settings: $failures failure(s)" >&2
  exit 1
fi
echo "run-server settings: all cases passed"
