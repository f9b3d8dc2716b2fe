#!/usr/bin/env bash
# A server whose slot databases are on the stream file system, started while
# its fs master does not answer (nothing listens at fm_addr_list), waits for
# it; SIGTERM then ends the start within a few seconds with status 0 and a
# line that says what it was waiting for. A stop asked during the start is
# not a failure: the run scripts start a server that exits 0 no more.
# Usage: stream_start_stop_test.sh <quarnode> <quarhead_standin> <chunkstore_standin>
set -euo pipefail
bin=$1
standin=$2
chunkstore=$3
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "pid mpid spid" "out master store"

start_store 1
start_standin mpid master 127.0.0.1:0 --slots=1-4
pick_ports 3 || fail "no three free ports"
# The third port stays free: the fs master that does not answer.
fs_addr=127.0.0.1:$((port + 2))
write_node_conf "$work/quarnode.conf" "$port" "$master" 2 "qn_use_rpc_chunk = 1" "db_fs_type = 0" \
  "db_env_type = VantrelEnv" "qn_vantrel_client_num = 1"
sed -i "s/^\[global\]$/[global]\ncm_addr_list = $store_addr\nfm_addr_list = $fs_addr/" "$work/quarnode.conf"
printf '[chunkclient]\ncc_fc_use_rdma = false\n' >>"$work/quarnode.conf"

(cd "$work" && QUARNODE_CONFIG_FILE="$work/quarnode.conf" exec "$bin" -n "streamstop$port" >>"$work/out" 2>&1) &
pid=$!
logged() {
  local logs
  mapfile -t logs < <(find "$work" -name '*.log' -newer "$work/quarnode.conf" 2>/dev/null)
  grep -qF -- "$1" "$work/out" "${logs[@]}" 2>/dev/null
}
# The warning of a wait of 10 s.
await 300 "$pid" "the server never waited for its fs master" logged "Still waiting for a client id from the fs masters"

t0=$(date +%s%N)
kill -TERM "$pid"
gone() { ! kill -0 "$pid" 2>/dev/null; }
await 50 "" "the server still runs 5 s after SIGTERM during its start" gone
status=0
wait "$pid" || status=$?
pid=
echo "the server ended $((($(date +%s%N) - t0) / 1000000)) ms after SIGTERM"
((status == 0)) || fail "the server stopped during its start ended with status $status, not 0"
logged "Stopped while waiting for a client id from the fs masters fm_addr_list=$fs_addr" ||
  fail "the server did not say what its start was waiting for"
logged "stopped during the start, before serving." || fail "the server did not log its stop during the start"

stop_term mpid "the stand-in master"
stop_term spid "the chunk store stand-in"
echo "PASS"
