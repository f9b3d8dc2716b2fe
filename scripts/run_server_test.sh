#!/usr/bin/env bash
# scripts/run-server.sh's own settings and its hold on a run directory: a
# value it cannot use stops it with status 2 and a message naming the
# variable, before anything starts; the variables given win for their run
# in ./run/quarnode.run.conf, on top of the kept ./run/quarnode.conf, and
# nothing of one run stays for the next; a failed start says why and what
# to change; its ready line waits for every slot READY; one stack per run
# directory; the directories the script makes its own are never taken
# through a link. No server runs: the programs it
# would start are /bin/false or small scripts.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/children.sh"
work=$(mktemp -d)
# What a case left running (a stack's processes, noted with their start
# times) goes with the test.
cleanup() {
  local f role pid start
  for f in "$work"/*/stack.pids; do
    [ -f "$f" ] || continue
    while read -r role pid start; do signal_same KILL "$pid:$start"; done <"$f"
  done
  rm -rf "$work"
}
trap cleanup EXIT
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
# running <pid>: the process runs (a zombie, ended but not reaped by its
# parent, does not).
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
# value <file> <key>: the key's last value in a configuration file.
value() { sed -n "s/^$2 = //p" "$1" 2>/dev/null | tail -n 1; }

# Refused values: case, variable, value.
refused=(
  "io-zero QN_IO_THREADS 0"
  "io-word QN_IO_THREADS two"
  "io-negative QN_IO_THREADS -1"
  "io-large QN_IO_THREADS 100"
  "store QN_STORE disk"
  "conf-key QN_CONF_SET Bad_Key=1"
  "conf-unknown QN_CONF_SET qn_wal_io_timout_ms=36070"
  "data-net QN_DATA_NET rdma|kernel-tcp"
  "kovu-cpu QN_KOVU_CPU 99999"
  "route QN_CHUNK_ROUTE tcp"
  "chunkserver-ports QN_CHUNKSERVER_PORTS 9211"
  "cntl-port QN_CNTL_PORT 90500"
  "cntl-port-top QN_CNTL_PORT 65535"
  "store-bytes-wrap QN_STORE_BYTES 17179869185G"
  "store-bytes-wrap-t QN_STORE_BYTES 16777217T"
  "master-port QN_MASTER_PORT x9001"
  "data-port QN_DATA_PORT 0"
  "restart-policy QN_RESTART always"
)
for row in "${refused[@]}"; do
  read -r name var value <<<"$row"
  run "$name" "$var=$value"
  rc=$?
  [ "$rc" = 2 ] || fail "$name: $var=$value: status $rc, not 2: $(cat "$work/$name.err")"
  grep -q "$var" "$work/$name.err" || fail "$name: the message does not name $var: $(cat "$work/$name.err")"
  [ ! -e "$work/$name/standin.log" ] || fail "$name: the master was started"
  [ ! -e "$work/$name/quarnode.conf" ] || fail "$name: a configuration was written"
done
grep -q "'qn_wal_io_timout_ms' is no configuration key (did you mean qn_wal_io_timeout_ms?)" \
  "$work/conf-unknown.err" || fail "conf-unknown: no near key named: $(cat "$work/conf-unknown.err")"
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

# One source per run: on one run directory, in order, a run's variables (a
# row's second field, ';' between them: none for '-') and what its
# configuration then holds. The kept file is edited by hand after the first
# run (qn_io_threads = 3) and keeps that; each run's variables win for that
# run only, and say so at start.
kept=$work/kept/quarnode.conf
runs=(
  "first - qn_io_threads=2;qn_cntl_port=9050;qh_addr_list=127.0.0.1:9001"
  "given QN_CNTL_PORT=19050;QN_IO_THREADS=5;QN_MASTER_PORT=19001 qn_cntl_port=19050;qn_data_port=19051;qn_io_threads=5;qh_addr_list=127.0.0.1:19001"
  "plain - qn_cntl_port=9050;qn_data_port=9051;qn_io_threads=3;qh_addr_list=127.0.0.1:9001"
  "addr QN_ADDR=127.0.0.7;QN_DATA_PORT=19061 cluster_network=127.0.0.7/32;data_network_addr=127.0.0.7;qn_data_port=19061;qn_cntl_port=9050"
  "rdma QN_DATA_NET=rdma qn_data_network_type=rdma;qn_soft_rdma_dir=$work/kept/softverbs"
  "after-rdma - qn_data_network_type=kernel-tcp;qn_soft_rdma_dir=;rdma_transport_mode="
  "conf-set QN_CONF_SET=qn_wal_io_timeout_ms=36070 qn_wal_io_timeout_ms=36070"
  "after-conf-set - qn_wal_io_timeout_ms="
)
for row in "${runs[@]}"; do
  read -r name vars want <<<"$row"
  env_vars=()
  [ "$vars" = - ] || IFS=';' read -ra env_vars <<<"$vars"
  run kept "${env_vars[@]}"
  cp "$work/kept.err" "$work/kept-$name.err"
  [ "$name" != first ] || sed -i 's/^qn_io_threads = 2$/qn_io_threads = 3/' "$kept"
  IFS=';' read -ra checks <<<"$want"
  for check in "${checks[@]}"; do
    got=$(value "$work/kept/quarnode.run.conf" "${check%%=*}")
    [ "$got" = "${check#*=}" ] || fail "kept $name: ${check%%=*} '$got', not '${check#*=}': $(cat "$work/kept.err")"
  done
  # The kept file as its first run wrote it and the hand edit left it.
  for check in qn_cntl_port=9050 qn_io_threads=3 qh_addr_list=127.0.0.1:9001 qn_data_network_type=kernel-tcp; do
    [ "$name" = first ] || [ "$(value "$kept" "${check%%=*}")" = "${check#*=}" ] ||
      fail "kept $name: the kept file's ${check%%=*} is '$(value "$kept" "${check%%=*}")', not '${check#*=}'"
  done
done
grep -q "^  qn_cntl_port = 19050 (QN_CNTL_PORT; $kept has 9050)$" "$work/kept-given.err" ||
  fail "given: the start does not print the value it took: $(cat "$work/kept-given.err")"
grep -q "quarnode: configuration $kept, with this run's settings on top in $work/kept/quarnode.run.conf:" \
  "$work/kept-given.err" || fail "given: the start does not name both files: $(cat "$work/kept-given.err")"
grep -q "^--transport=rdma$" "$work/kept/data-door.args" 2>/dev/null && fail "after-rdma: rdma's data-door.args left"
# A kept file that names another transport (an earlier script wrote it
# there) wins without QN_DATA_NET, and the start says so.
sed -i 's/^qn_data_network_type = kernel-tcp$/qn_data_network_type = rdma/' "$kept"
run kept
grep -q "no QN_DATA_NET given: the data door takes qn_data_network_type = rdma of $kept (the file wins)" \
  "$work/kept.err" || fail "kept rdma: no line on the file's transport: $(cat "$work/kept.err")"

# The data door's transport: its keys in the run's configuration,
# quarload's flags beside it, ready to run. The start then fails on
# /bin/false.
mapfile -t cpus < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status | tr ',' '\n' |
  awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
# The flags name the door's address at this run's data port, not
# quarload's default.
for row in "tcp kernel-tcp kernel-tcp 127.0.0.1" "rdma rdma rdma 127.0.0.1" "both rdma,kernel-tcp rdma 127.0.0.1" \
  "kovu kovu-dpdk kovu-dpdk 127.0.0.1"; do
  read -r name net flag host <<<"$row"
  extra=()
  [[ $net != kovu-dpdk ]] || extra=(QN_KOVU_CPU="${cpus[0]}")
  run "$name" QN_DATA_NET="$net" QN_DATA_PORT=19151 "${extra[@]}"
  conf=$work/$name/quarnode.run.conf
  got=$(value "$conf" qn_data_network_type)
  [ "$got" = "$net" ] || fail "$name: qn_data_network_type '$got', not $net: $(cat "$work/$name.err")"
  grep -q -- "^--door=data$" "$work/$name/data-door.args" 2>/dev/null || fail "$name: no data-door.args"
  grep -qx -- "--data_server=$host:19151" "$work/$name/data-door.args" ||
    fail "$name: data-door.args lacks --data_server=$host:19151: $(cat "$work/$name/data-door.args")"
  [[ $flag == kernel-tcp ]] || grep -q -- "^--transport=$flag$" "$work/$name/data-door.args" ||
    fail "$name: data-door.args lacks --transport=$flag"
  # The printed command line, pasted into a shell, gives quarload the
  # flags of data-door.args word for word.
  mapfile -t want_args <"$work/$name/data-door.args"
  line=$(sed -n 's/^quarnode: data door over [^:]*: quarload //p' "$work/$name.err")
  pasted=()
  eval "pasted=($line)" 2>/dev/null || fail "$name: the printed line does not parse: $line"
  [ "${pasted[*]@Q}" = "${want_args[*]@Q}" ] ||
    fail "$name: the printed line gives ${pasted[*]@Q}, not data-door.args' ${want_args[*]@Q}"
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
      # The client's stack on a CPU of its own, one this script may run on.
      client=$(sed -n 's/^--kovu_cpus=//p' "$work/$name/data-door.args")
      want=${cpus[1]:-${cpus[0]}}
      [ "$client" = "$want" ] || fail "$name: data-door.args has --kovu_cpus='$client', not $want"
      # Nothing of it stays for a plain run after it.
      run "$name"
      [ "$(value "$conf" qn_io_threads)" = 2 ] && [ -z "$(value "$conf" qn_cpu_set)" ] &&
        [ -z "$(value "$conf" qn_kovu_eal)" ] || fail "$name: a plain run after it kept its keys: $(cat "$conf")"
      ;;
  esac
done
# Over several transports the chunk client's channels take one of them,
# with the memory store too (no chunk I/O goes over them): its set-up
# stops the server otherwise.
for net in kovu-dpdk,kernel-tcp rdma,kernel-tcp; do
  run "cc-$net" QN_DATA_NET="$net" QN_KOVU_CPU="${cpus[0]}"
  got=$(value "$work/cc-$net/quarnode.run.conf" cc_channel_transport_type)
  [[ ",$net," == *",${got:-rdma},"* ]] ||
    fail "cc-$net: the chunk client's channels take '${got:-rdma}', none of $net: $(cat "$work/cc-$net.err")"
done
# A device directory of QN_CONF_SET's (one several servers share) is the
# one the server takes and the one quarload's flags name.
mkdir -m 0700 "$work/shared-verbs"
run rdma-dir QN_DATA_NET=rdma QN_CONF_SET="qn_soft_rdma_dir=$work/shared-verbs"
[ "$(value "$work/rdma-dir/quarnode.run.conf" qn_soft_rdma_dir)" = "$work/shared-verbs" ] ||
  fail "rdma-dir: the server does not take QN_CONF_SET's qn_soft_rdma_dir: $(cat "$work/rdma-dir.err")"
grep -qx -- "--rdma_dir=$work/shared-verbs" "$work/rdma-dir/data-door.args" 2>/dev/null ||
  fail "rdma-dir: quarload's flags name another device directory: $(cat "$work/rdma-dir/data-door.args")"

# The directories the script makes its own (0700) are never taken through a
# symbolic link or in place of something else: refused before their mode
# (or a link's target's) is touched, and before anything starts. Case, the
# entry's kind, the run's variables.
printf '#!/bin/sh\necho "chunkstore: listen 127.0.0.1:1"\nexec sleep 60\n' >"$work/store.sh"
chmod +x "$work/store.sh"
mkdir -p "$work/target"
chmod 0777 "$work/target"
for row in "link-softverbs softverbs link QN_DATA_NET=rdma" "file-softverbs softverbs file QN_DATA_NET=rdma" \
  "link-vantrel vantrel link QN_STORE=standin;QN_DB_FS=stream;QN_GC_PORT=0"; do
  read -r name entry kind vars <<<"$row"
  mkdir -p "$work/$name"
  if [ "$kind" = link ]; then ln -s "$work/target" "$work/$name/$entry"; else touch "$work/$name/$entry"; fi
  IFS=';' read -ra env_vars <<<"$vars"
  run "$name" "${env_vars[@]}" CHUNKSTORE_BIN="$work/store.sh" VANTREL_BIN=/bin/false
  rc=$?
  [ "$rc" = 2 ] || fail "$name: status $rc, not 2: $(cat "$work/$name.err")"
  grep -q "$work/$name/$entry .* is a symbolic link or no directory: refused" "$work/$name.err" ||
    fail "$name: no refusal naming $entry: $(cat "$work/$name.err")"
  [ "$(stat -c %a "$work/target")" = 777 ] || fail "$name: the link's target became $(stat -c %a "$work/target")"
  [ ! -e "$work/$name/chunkstore.log" ] && [ ! -e "$work/$name/standin.log" ] || fail "$name: a stand-in started"
done

# The fs stand-in's state directory is the owner's alone (0700), whether the
# script makes it or finds it from an earlier run; the start then fails on
# /bin/false, after the directory is made. The chunk store before it only
# has to say that it listens.
mkdir -p "$work/kept-vantrel/vantrel"
chmod 0755 "$work/kept-vantrel/vantrel"
# A stand-in that ends before it logs a line (no log yet) stops the start
# all the same, and what started before it with it.
printf '#!/bin/sh\necho $$ >"%s/noted-store.pid"\necho "chunkstore: listen 127.0.0.1:1"\nexec sleep 60\n' \
  "$work" >"$work/noted-store.sh"
chmod +x "$work/noted-store.sh"
for name in fresh kept-vantrel; do
  rm -f "$work/noted-store.pid"
  run "$name" QN_STORE=standin QN_DB_FS=stream CHUNKSTORE_BIN="$work/noted-store.sh" VANTREL_BIN=/bin/false \
    QN_GC_PORT=0
  mode=$(stat -c %a "$work/$name/vantrel" 2>/dev/null)
  [ "$mode" = 700 ] || fail "$name: run/vantrel has mode '$mode', not 700: $(cat "$work/$name.err")"
  store=$(cat "$work/noted-store.pid" 2>/dev/null)
  if [ -n "$store" ] && kill -0 "$store" 2>/dev/null; then
    kill -KILL "$store"
    fail "$name: the chunk store started before the fs stand-in that failed still ran"
  fi
  grep -q "the stand-in fs master did not start" "$work/$name.err" ||
    fail "$name: the failed stand-in is not named: $(cat "$work/$name.err")"
  ! grep -q "\.pid: No such file" "$work/$name.err" ||
    fail "$name: a first start complains of no note: $(cat "$work/$name.err")"
done

# A server that fails its start names why on the terminal, not only in its
# log: the first fatal line (those after it are what the start did about
# it), and the hint that fits. Case, the first fatal line's message, the
# run's variables (';' between them, '-' for none), a text the hint holds.
printf '#!/bin/sh\necho "standin: listen 127.0.0.1:1"\nexec sleep 60\n' >"$work/master.sh"
cat >"$work/server.sh" <<'SERVER'
#!/bin/sh
mkdir -p "$RUN_DIR/log"
{
  echo "[2026-12-30 05:18:46.147154] [info] [1] [server_main.cc:150] [Init()] ======== Starting ... ========"
  echo "[2026-12-30 05:18:46.147154] [fatal] [1] [server_main.cc:201] [Start()] $FIRST_FATAL"
  echo "[2026-12-30 05:18:46.147155] [fatal] [1] [server_main.cc:230] [Start()] start failed: -1 (generic)."
} >"$RUN_DIR/log/quarnode_1_x.log"
exit 1
SERVER
chmod +x "$work/master.sh" "$work/server.sh"
run_conf_line() { echo "$work/$1/quarnode.run.conf:40: [quarnode] $2"; }
causes=(
  "queue|start cli service failed: in use by live process 9308|-|QN_NODE=<name>"
  "rpc-port|start manage rpc server: 127.0.0.1:9050 failed: Address already in use.|-|QN_CNTL_PORT=<port>"
  "one-port|start manage rpc server: 127.0.0.1:9050 failed: Address already in use; the data door listens on it (qn_data_port = 9050): give each door a port of its own.|-|QN_DATA_PORT=<port>"
  "no-port|start refused: qn_cntl_port = 90500 is not a port (1..65535)|-|QN_CNTL_PORT=<port>"
  "data-port|start io server: 127.0.0.1:9051 err=-11812|-|QN_DATA_PORT=<port>"
  "transport|'kernel_tcp' of 'kernel_tcp' is no transport: rdma, kovu-dpdk, kernel-tcp|-|QN_DATA_NET=kernel-tcp"
  "conf-set|configuration refused: $(run_conf_line conf-set "qn_wal_io_timeout_ms = x: not a whole number")|QN_CONF_SET=qn_wal_io_timeout_ms=x|qn_wal_io_timeout_ms is this run's, from QN_CONF_SET"
  "conf-kept|configuration refused: $(run_conf_line conf-kept "qn_io_thread: no such configuration key")|-|mend line LINE of $work/conf-kept/quarnode.conf"
)
for row in "${causes[@]}"; do
  IFS='|' read -r name first vars hint <<<"$row"
  env_vars=()
  [ "$vars" = - ] || IFS=';' read -ra env_vars <<<"$vars"
  if [ "$name" = conf-kept ]; then
    # A kept file with a line the server refused.
    mkdir -p "$work/$name"
    printf '; kept\n[global]\ncluster_network = 127.0.0.1/32\n\n[quarnode]\nqn_io_thread = 3\n' \
      >"$work/$name/quarnode.conf"
  fi
  run "$name" STANDIN_BIN="$work/master.sh" QUARNODE_BIN="$work/server.sh" FIRST_FATAL="$first" "${env_vars[@]}"
  rc=$?
  [ "$rc" = 1 ] || fail "$name: status $rc, not the server's 1: $(cat "$work/$name.err")"
  grep -qF "the server stopped with status 1: $first" "$work/$name.err" ||
    fail "$name: the first fatal line is not on stderr: $(cat "$work/$name.err")"
  hint=${hint/LINE/$(grep -n '^qn_io_thread = ' "$work/$name/quarnode.conf" | cut -d: -f1)}
  grep -qF -- "$hint" "$work/$name.err" || fail "$name: no hint '$hint': $(cat "$work/$name.err")"
done

# A server killed by a signal wrote no fatal line: the terminal names the
# signal, not the log's last error line, which had nothing to do with it.
cat >"$work/killed.sh" <<'SERVER'
#!/bin/sh
mkdir -p "$RUN_DIR/log"
echo "[2026-12-30 05:18:46.147154] [error] [1] [gc_client.cc:354] [GCRequest()] a job of this region runs" \
  >"$RUN_DIR/log/quarnode_1_x.log"
kill -9 $$
SERVER
chmod +x "$work/killed.sh"
run killed STANDIN_BIN="$work/master.sh" QUARNODE_BIN="$work/killed.sh" QN_RESTART=no
rc=$?
[ "$rc" = 137 ] || fail "killed: status $rc, not the server's 137: $(cat "$work/killed.err")"
grep -qF "the server stopped with status 137: killed by signal 9 (KILL)" "$work/killed.err" ||
  fail "killed: the signal is not named: $(cat "$work/killed.err")"
! grep -qF "a job of this region" "$work/killed.err" || fail "killed: an error line is given as the cause"

# One stack per run directory. A stack runs (its master and a server that
# waits); a second start on its directory stops at once, naming them, and
# touches nothing: no second master, its log kept.
printf '#!/bin/sh\necho started >>"%s/master.starts"\necho "standin: listen 127.0.0.1:1"\nexec sleep 60\n' \
  "$work" >"$work/counted-master.sh"
printf '#!/bin/sh\nexec sleep 60\n' >"$work/sleeper.sh"
chmod +x "$work/counted-master.sh" "$work/sleeper.sh"
env SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=memory RUN_DIR="$work/stack" STANDIN_BIN="$work/counted-master.sh" \
  QUARNODE_BIN="$work/sleeper.sh" bash "$top/scripts/run-server.sh" >"$work/stack-first.out" 2>"$work/stack-first.err" &
first=$!
for _ in $(seq 300); do
  grep -q '^server ' "$work/stack/stack.pids" 2>/dev/null && break
  sleep 0.1
done
grep -q '^server ' "$work/stack/stack.pids" 2>/dev/null || fail "stack: the first stack did not start: $(cat "$work/stack-first.err")"
master=$(sed -n 's/^master \([0-9]*\) .*/\1/p' "$work/stack/stack.pids")
server=$(sed -n 's/^server \([0-9]*\) .*/\1/p' "$work/stack/stack.pids")
master_log=$(cat "$work/stack/standin.log")
run stack STANDIN_BIN="$work/counted-master.sh" QUARNODE_BIN="$work/sleeper.sh"
rc=$?
[ "$rc" = 2 ] || fail "stack second: status $rc, not 2: $(cat "$work/stack.err")"
grep -q "a stack already runs in $work/stack: script $first, master $master, server $server" "$work/stack.err" ||
  fail "stack second: the running stack is not named: $(cat "$work/stack.err")"
[ "$(wc -l <"$work/master.starts")" = 1 ] || fail "stack second: a second master was started"
[ "$(cat "$work/stack/standin.log")" = "$master_log" ] || fail "stack second: the master's log was touched"
grep -q "^script $first " "$work/stack/stack.pids" || fail "stack second: stack.pids was touched"
# A stand-in's start script run while that stand-in runs starts none and
# keeps its note: the note is how a stack's stop finds one started by hand.
noted=$(cat "$work/stack/master.pid")
timeout 10 bash "$work/stack/start-master.sh" >"$work/restart.out" 2>"$work/restart.err"
rc=$?
[ "$rc" = 2 ] || fail "start-master.sh while it runs: status $rc, not 2: $(cat "$work/restart.err")"
grep -qF "start-master.sh: the stand-in master already runs (process $master); stop it first" \
  "$work/restart.err" || fail "start-master.sh while it runs: the running one is not named: $(cat "$work/restart.err")"
[ "$(cat "$work/stack/master.pid")" = "$noted" ] || fail "start-master.sh while it runs: master.pid was overwritten"
[ "$(wc -l <"$work/master.starts")" = 1 ] || fail "start-master.sh while it runs: a second master was started"
# The script killed: its master and server run on. The next start stops
# them (the server first), says so, and runs.
kill -KILL "$first"
wait "$first" 2>/dev/null
running "$master" && running "$server" || fail "stack: the orphans did not outlive the script"
run stack STANDIN_BIN="$work/counted-master.sh"
grep -q "a run whose script was killed left running in $work/stack: master $master, server $server; stopping them" \
  "$work/stack.err" || fail "stack after kill: the orphans are not named: $(cat "$work/stack.err")"
! running "$master" && ! running "$server" || fail "stack after kill: an orphan still runs"
[ "$(wc -l <"$work/master.starts")" = 2 ] || fail "stack after kill: the run did not go on with its own master"
# A stand-in stopped and its start script run at once: the stopped one may
# not have ended yet (a process killed with -9 on a busy host, one that
# stops cleanly on SIGTERM); the script waits for it, then starts.
printf '#!/bin/bash\ntrap "sleep 1; exit 0" TERM\necho started >>"%s/slow.starts"\n' "$work" >"$work/slow-master.sh"
printf 'echo "standin: listen 127.0.0.1:1"\nwhile :; do sleep 0.1; done\n' >>"$work/slow-master.sh"
chmod +x "$work/slow-master.sh"
run slow STANDIN_BIN="$work/slow-master.sh"
setsid bash "$work/slow/start-master.sh" >/dev/null 2>&1 &
for _ in $(seq 100); do [ "$(wc -l <"$work/slow.starts")" = 2 ] && break; sleep 0.1; done
slow=$(cat "$work/slow/master.pid")
kill -TERM "${slow%%:*}"
timeout 20 bash "$work/slow/start-master.sh" >/dev/null 2>"$work/slow-restart.err" &
restarted=$!
for _ in $(seq 100); do [ "$(wc -l <"$work/slow.starts")" = 3 ] && break; sleep 0.1; done
[ "$(wc -l <"$work/slow.starts")" = 3 ] ||
  fail "start-master.sh at once after a stop: no start: $(cat "$work/slow-restart.err")"
! running "${slow%%:*}" || fail "start-master.sh at once after a stop: the stopped one still runs"
kill -TERM "$restarted" 2>/dev/null
wait "$restarted" 2>/dev/null

# The ready line comes once every slot the server holds is READY, not when
# health first answers "fine" (the master answered, no slot given yet): the
# console tool below answers so on its first call, then with 2 of 4 slots
# ready, then with all 4.
cat >"$work/health.sh" <<'QUARCLI'
#!/bin/sh
n=$(($(cat "$HEALTH_CALLS" 2>/dev/null || echo 0) + 1))
echo "$n" >"$HEALTH_CALLS"
case $n in
  1) held=0 ready=0 ;;
  2) held=4 ready=2 ;;
  *) held=4 ready=4 ;;
esac
# The slots object as the server gives it, with its later fields.
echo "{\"state\":\"fine\",\"reasons\":[],\"slots\":{\"held\":$held,\"ready\":$ready,\"failing_to_open\":0},\"store\":{}}"
QUARCLI
chmod +x "$work/health.sh"
# A server holds its console queue's owner lock (a file of /dev/shm, kept
# open and locked, so that no other server's start takes it for a dead
# one's): the fake's is a name of this test's own.
owner_lock=/dev/shm/tolmlocalcli-runservertest$$.owner
printf '#!/bin/sh\nexec 9>"%s"\nflock -n 9\nexec sleep 60\n' "$owner_lock" >"$work/console-server.sh"
chmod +x "$work/console-server.sh"
env SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=memory RUN_DIR="$work/ready" STANDIN_BIN="$work/counted-master.sh" \
  QUARNODE_BIN="$work/console-server.sh" QUARCLI_BIN="$work/health.sh" HEALTH_CALLS="$work/health.calls" \
  bash "$top/scripts/run-server.sh" >"$work/ready.out" 2>"$work/ready.err" &
ready_stack=$!
for _ in $(seq 300); do
  grep -q "^quarnode: ready" "$work/ready.err" && break
  sleep 0.1
done
grep -q "^quarnode: ready: the server's slots are READY (4); RPC door 127.0.0.1:9050, data door 127.0.0.1:9051$" "$work/ready.err" ||
  fail "ready: no ready line naming the slots and the doors: $(cat "$work/ready.err")"
sleep 0.5
[ "$(cat "$work/health.calls" 2>/dev/null)" = 3 ] ||
  fail "ready: the line came after $(cat "$work/health.calls" 2>/dev/null) health calls, not after the third"
signal_child TERM "$ready_stack"
wait "$ready_stack" 2>/dev/null
rm -f "$owner_lock"

# Another server of the same name answers the console while this one
# starts (and then fails, the name taken): its health is no ready line.
rm -f "$work/health.calls"
printf '#!/bin/sh\nsleep 2\nexit 1\n' >"$work/nameless-server.sh"
chmod +x "$work/nameless-server.sh"
run not-ready STANDIN_BIN="$work/counted-master.sh" QUARNODE_BIN="$work/nameless-server.sh" \
  QUARCLI_BIN="$work/health.sh" HEALTH_CALLS="$work/health.calls"
! grep -q "^quarnode: ready" "$work/not-ready.err" ||
  fail "not-ready: another server's health made the ready line: $(cat "$work/not-ready.err")"

# A server that ends by itself or is killed is started again; the script's
# stop ends everything and starts nothing more. The fake server notes each
# start; killed with -9, it comes back after 1 s, the end and the restart
# on the terminal, stack.pids naming the new one.
printf '#!/bin/sh\necho $$ >>"%s/server.starts"\nexec sleep 60\n' "$work" >"$work/noted-server.sh"
chmod +x "$work/noted-server.sh"
# starts_reach <file> <n>: waits up to 10 s for n lines in the file.
starts_reach() {
  for _ in $(seq 100); do
    [ "$(2>/dev/null wc -l <"$1" || echo 0)" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# nothing_left <file>: no process that the copy of a stack.pids names runs.
nothing_left() {
  local role pid start left=
  while read -r role pid start; do
    if same_process "$pid:$start" && running "$pid"; then left+=" $role $pid"; fi
  done <"$1"
  [ -z "$left" ] || { echo "$left"; return 1; }
}
env SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=memory RUN_DIR="$work/restart" STANDIN_BIN="$work/master.sh" \
  QUARNODE_BIN="$work/noted-server.sh" QUARCLI_BIN=/nonexistent bash "$top/scripts/run-server.sh" \
  >"$work/restart.out" 2>"$work/restart.err" &
supervisor=$!
starts_reach "$work/server.starts" 1 || fail "restart: the server did not start: $(cat "$work/restart.err")"
first_server=$(sed -n 1p "$work/server.starts")
kill -KILL "$first_server"
if starts_reach "$work/server.starts" 2; then
  second_server=$(sed -n 2p "$work/server.starts")
  grep -qF "the server stopped with status 137: killed by signal 9 (KILL)" "$work/restart.err" ||
    fail "restart: the end is not named: $(cat "$work/restart.err")"
  grep -q "^quarnode: starting the server again in 1 s (restart 1; it ended with status 137 after [0-9]* s)$" \
    "$work/restart.err" || fail "restart: no restart line: $(cat "$work/restart.err")"
  # The script notes the server once it forked it, maybe after its first line.
  for _ in $(seq 50); do
    grep -q "^server $second_server " "$work/restart/stack.pids" && break
    sleep 0.1
  done
  grep -q "^server $second_server " "$work/restart/stack.pids" || fail "restart: stack.pids does not name the new server"
  running "$second_server" || fail "restart: the new server does not run"
else
  fail "restart: the server killed with -9 did not come back: $(cat "$work/restart.err")"
fi
cp "$work/restart/stack.pids" "$work/restart.pids"
kill -TERM "$supervisor"
wait "$supervisor"
rc=$?
# The server's status: its sleep ended by the stop's SIGTERM.
[ "$rc" = 143 ] || fail "restart: the stop ended the script with $rc, not the server's 143"
left=$(nothing_left "$work/restart.pids") || fail "restart: the stop left running:$left"
sleep 1.5
[ "$(wc -l <"$work/server.starts")" = 2 ] || fail "restart: a server was started after the stop"
for p in $(cat "$work/server.starts"); do ! running "$p" || fail "restart: server $p runs after the stop"; done

# A server that keeps ending waits longer each time: 1 s, 2 s, 4 s; a stop
# in the pause ends the script at once, nothing started again. A clean end
# (0) and a refused start (1) are not restarted.
printf '#!/bin/sh\necho $$ >>"%s/dying.starts"\nkill -9 $$\n' "$work" >"$work/dying.sh"
chmod +x "$work/dying.sh"
env SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=memory RUN_DIR="$work/backoff" STANDIN_BIN="$work/master.sh" \
  QUARNODE_BIN="$work/dying.sh" QUARCLI_BIN=/nonexistent bash "$top/scripts/run-server.sh" \
  >"$work/backoff.out" 2>"$work/backoff.err" &
supervisor=$!
for _ in $(seq 150); do
  grep -q "starting the server again in 8 s" "$work/backoff.err" && break
  sleep 0.1
done
pauses=$(sed -n 's/^quarnode: starting the server again in \([0-9]*\) s (restart \([0-9]*\);.*/\2:\1/p' \
  "$work/backoff.err" | tr '\n' ' ')
[ "$pauses" = "1:1 2:2 3:4 4:8 " ] || fail "backoff: restarts and pauses '$pauses', not 1 s doubling: $(cat "$work/backoff.err")"
cp "$work/backoff/stack.pids" "$work/backoff.pids"
stopped_at=$(date +%s%N)
kill -TERM "$supervisor"
wait "$supervisor"
took=$((($(date +%s%N) - stopped_at) / 1000000))
((took < 3000)) || fail "backoff: the stop in the pause took $took ms"
left=$(nothing_left "$work/backoff.pids") || fail "backoff: the stop left running:$left"
sleep 1
[ "$(wc -l <"$work/dying.starts")" = 4 ] || fail "backoff: $(wc -l <"$work/dying.starts") starts, not 4"
# QN_STORE_BYTES under QN_STORE=memory is the memory store's budget
# (QUARNODE_MEMSTORE_MAX_BYTES in the server's environment); given with that
# variable too it is refused. Case, variables (';' between them), the budget
# the server gets ('unset': none, the server's default; 'refused': status 2).
printf '#!/bin/sh\necho "${QUARNODE_MEMSTORE_MAX_BYTES-unset}" >"$RUN_DIR/budget"\nexit 0\n' >"$work/budget.sh"
chmod +x "$work/budget.sh"
budgets=(
  "mem-bytes QN_STORE_BYTES=1G 1073741824"
  "mem-plain QN_STORE_BYTES=805306368 805306368"
  "mem-default - unset"
  "mem-own QUARNODE_MEMSTORE_MAX_BYTES=2G 2G"
  "mem-both QN_STORE_BYTES=1G;QUARNODE_MEMSTORE_MAX_BYTES=2G refused"
)
for row in "${budgets[@]}"; do
  read -r name vars want <<<"$row"
  env_vars=()
  [ "$vars" = - ] || IFS=';' read -ra env_vars <<<"$vars"
  run "$name" STANDIN_BIN="$work/master.sh" QUARNODE_BIN="$work/budget.sh" QUARCLI_BIN=/nonexistent "${env_vars[@]}"
  rc=$?
  if [ "$want" = refused ]; then
    [ "$rc" = 2 ] && grep -q "QN_STORE_BYTES.*QUARNODE_MEMSTORE_MAX_BYTES" "$work/$name.err" ||
      fail "$name: status $rc, not 2 naming both: $(cat "$work/$name.err")"
    [ ! -e "$work/$name/budget" ] || fail "$name: the server was started"
    continue
  fi
  [ "$rc" = 0 ] && [ "$(cat "$work/$name/budget" 2>/dev/null)" = "$want" ] ||
    fail "$name: status $rc, budget '$(cat "$work/$name/budget" 2>/dev/null)', not '$want': $(cat "$work/$name.err")"
done
grep -q "QN_STORE_BYTES.*memory store's budget" "$work/mem-bytes.err" ||
  fail "mem-bytes: the start does not say the budget: $(cat "$work/mem-bytes.err")"

printf '#!/bin/sh\necho $$ >>"%s/clean.starts"\nexit 0\n' "$work" >"$work/clean.sh"
chmod +x "$work/clean.sh"
run clean STANDIN_BIN="$work/master.sh" QUARNODE_BIN="$work/clean.sh" QUARCLI_BIN=/nonexistent
rc=$?
[ "$rc" = 0 ] && [ "$(wc -l <"$work/clean.starts")" = 1 ] ||
  fail "clean: status $rc after $(wc -l <"$work/clean.starts") starts, not 0 after 1: $(cat "$work/clean.err")"
# The pause's rule: seconds the server ran, the pause before, the pause after.
(
  source "$top/scripts/lib/supervise.sh"
  for row in "0 0 1" "5 1 2" "5 16 30" "5 30 30" "59 8 16" "60 30 1" "600 4 1"; do
    read -r up before want <<<"$row"
    restart_delay_s=$before
    restart_next "$up"
    [ "$restart_delay_s" = "$want" ] || echo "FAIL: pause after $up s up, $before s before: $restart_delay_s, not $want" >&2
  done
  for row in "0 no" "1 no" "137 yes" "134 yes" "2 yes"; do
    read -r status want <<<"$row"
    got=no
    ! restart_wanted "$status" || got=yes
    [ "$got" = "$want" ] || echo "FAIL: a server ended with $status: restarted $got, not $want" >&2
  done
  QN_RESTART=no source "$top/scripts/lib/supervise.sh"
  ! restart_wanted 137 || echo "FAIL: QN_RESTART=no restarts" >&2
) 2>"$work/rule.err"
[ ! -s "$work/rule.err" ] || fail "the restart rule: $(cat "$work/rule.err")"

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
  got=$(value "$work/$name/quarnode.run.conf" qn_use_rpc_chunk)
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
  ! grep -q "QN_CHUNK_ROUTE=data needs" "$work/$name-rpc.err" || fail "$name-rpc: refused over the RPC route: $(cat "$work/$name-rpc.err")"
done
# Asked for no route, a data network without kernel TCP takes the RPC route
# and says so.
rm -f "$work/store.args"
run rdma-default QN_STORE=standin QN_DATA_NET=rdma CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
got=$(value "$work/rdma-default/quarnode.run.conf" qn_use_rpc_chunk)
[ "$got" = 1 ] || fail "rdma-default: qn_use_rpc_chunk '$got', not 1: $(cat "$work/rdma-default.err")"
grep -q "chunk I/O over the RPC layer" "$work/rdma-default.err" || fail "rdma-default: no line on the route"
grep -q -- --data_path "$work/store.args" 2>/dev/null && fail "rdma-default: the chunk store ran with --data_path"
# Beside another transport the chunk client's channels are kernel TCP.
rm -f "$work/store.args"
run both-default QN_STORE=standin QN_DATA_NET=rdma,kernel-tcp CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
grep -q "^cc_channel_transport_type = kernel-tcp$" "$work/both-default/quarnode.run.conf" ||
  fail "both-default: the chunk client's channels are not kernel-tcp: $(cat "$work/both-default.err")"
# The chunk servers' ports, when given, reach the chunk store.
rm -f "$work/store.args"
run server-ports QN_STORE=standin QN_CHUNKSERVER_PORTS=21000-21003 CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0
grep -q -- "--server_ports=21000-21003" "$work/store.args" 2>/dev/null ||
  fail "server-ports: the chunk store ran without --server_ports: $(cat "$work/store.args" 2>/dev/null)"

# The memory store's chunks end with its server, its slot databases on disk
# would not: each start, the supervised one after a kill -9 and a start of
# the script again on the directory, finds no database of the one before
# (reopened, they listed regions that held nothing). A durable run's
# databases are never taken: a memory start on them stops, touching
# nothing; a durable start removes a memory run's.
cat >"$work/db-server.sh" <<'SERVER'
#!/bin/sh
echo "$$ $(find tolm_db_local_fs -path '*/pool-*' 2>/dev/null | wc -l)" >>"$DB_STARTS"
mkdir -p tolm_db_local_fs/pool-3/DBFS && echo $$ >tolm_db_local_fs/pool-3/DBFS/CURRENT
[ -z "${DB_EXIT:-}" ] || exit 0
exec sleep 60
SERVER
chmod +x "$work/db-server.sh"
# db_made <n>: waits up to 10 s for the nth start's database.
db_made() {
  for _ in $(seq 100); do
    [ "$(cat "$work/memdb/tolm_db_local_fs/pool-3/DBFS/CURRENT" 2>/dev/null)" = \
      "$(sed -n "$1s/ .*//p" "$work/memdb.starts")" ] && return 0
    sleep 0.1
  done
  return 1
}
env SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=memory RUN_DIR="$work/memdb" STANDIN_BIN="$work/master.sh" \
  QUARNODE_BIN="$work/db-server.sh" QUARCLI_BIN=/nonexistent DB_STARTS="$work/memdb.starts" \
  bash "$top/scripts/run-server.sh" >"$work/memdb.out" 2>"$work/memdb.err" &
supervisor=$!
starts_reach "$work/memdb.starts" 1 && db_made 1 || fail "memdb: the server did not start: $(cat "$work/memdb.err")"
kill -KILL "$(sed -n 's/ .*//;1p' "$work/memdb.starts")"
starts_reach "$work/memdb.starts" 2 && db_made 2 || fail "memdb: the server killed with -9 did not come back"
kill -TERM "$supervisor"
wait "$supervisor"
env SKIP_SETUP=1 SKIP_BUILD=1 QN_STORE=memory RUN_DIR="$work/memdb" STANDIN_BIN="$work/master.sh" \
  QUARNODE_BIN="$work/db-server.sh" QUARCLI_BIN=/nonexistent DB_STARTS="$work/memdb.starts" \
  bash "$top/scripts/run-server.sh" >"$work/memdb.out" 2>"$work/memdb.err" &
supervisor=$!
# Stopped once its database is made: a stop between the start's line and
# its database would leave none to find.
starts_reach "$work/memdb.starts" 3 && db_made 3 ||
  fail "memdb: the script's second start ran no server: $(cat "$work/memdb.err")"
kill -TERM "$supervisor"
wait "$supervisor"
seen=$(cut -d' ' -f2 "$work/memdb.starts" | tr '\n' ' ')
[ "$seen" = "0 0 0 " ] || fail "memdb: the starts found earlier databases ($seen entries), not none"
[ -f "$work/memdb/tolm_db_local_fs/pool-3/DBFS/CURRENT" ] || fail "memdb: the last start's database is gone"
mkdir -p "$work/durable/tolm_db_local_fs/pool-3/DBFS"
echo keep >"$work/durable/tolm_db_local_fs/pool-3/DBFS/CURRENT"
run durable STANDIN_BIN="$work/master.sh" QUARNODE_BIN="$work/db-server.sh" DB_STARTS="$work/durable.starts" DB_EXIT=1
rc=$?
[ "$rc" = 2 ] || fail "durable: a memory start on a durable run's databases: status $rc, not 2: $(cat "$work/durable.err")"
grep -qF "$work/durable/tolm_db_local_fs" "$work/durable.err" || fail "durable: the databases are not named: $(cat "$work/durable.err")"
[ "$(cat "$work/durable/tolm_db_local_fs/pool-3/DBFS/CURRENT")" = keep ] || fail "durable: the databases were touched"
[ ! -e "$work/durable.starts" ] || fail "durable: a server was started"
run memdb QN_STORE=standin CHUNKSTORE_BIN="$work/argstore.sh" QN_GC_PORT=0 STANDIN_BIN="$work/master.sh" \
  QUARNODE_BIN="$work/db-server.sh" DB_STARTS="$work/memdb-durable.starts" DB_EXIT=1
[ "$(cut -d' ' -f2 "$work/memdb-durable.starts" 2>/dev/null)" = 0 ] ||
  fail "memdb: a durable start found the memory run's databases: $(cat "$work/memdb.err")"

if [ "$failures" -gt 0 ]; then
  echo "run-server settings: $failures failure(s)" >&2
  exit 1
fi
echo "run-server settings: all cases passed"
