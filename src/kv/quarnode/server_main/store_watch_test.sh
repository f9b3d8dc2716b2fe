#!/usr/bin/env bash
# A durable server watches its chunk store on its own: with nobody asking for
# health, a stopped chunk store stand-in (SIGSTOP) is logged as not
# answering, and as answering again once it goes on (SIGCONT).
# Usage: store_watch_test.sh <quarnode> <quarhead_standin> <chunkstore_standin>
set -euo pipefail
bin=$1
standin=$2
chunkstore=$3
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "pid mpid spid" "out master store"

start_store 1
start_standin mpid master 127.0.0.1:0 --slots=1-4
pick_ports 2 || fail "no two free ports"
write_node_conf "$work/quarnode.conf" "$port" "$master" 2 "qn_use_rpc_chunk = 1" "db_fs_type = 1"
sed -i "s/^\[global\]$/[global]\ncm_addr_list = $store_addr/" "$work/quarnode.conf"
host="127.0.0.1:$port"
node="storewatch$port"
start_node_until_ready 600

# Every line the server wrote, wherever its logs went.
logged() { cat "$work/out" $(find "$work" -name '*.log' -newer "$work/quarnode.conf" 2>/dev/null) 2>/dev/null | grep -q "$1"; }
logged "the chunk store ($store_addr) not answering since" && fail "not answering while the store runs"
kill -STOP "$spid"
# One ask every 5 s, each bounded by 1 s.
await 150 "$pid" "a stopped chunk store was never logged" logged "the chunk store ($store_addr) not answering since"
kill -CONT "$spid"
await 150 "$pid" "the chunk store's return was never logged" logged "the chunk store ($store_addr) answering again after"

stop_term pid "the server"
stop_term mpid "the stand-in master"
stop_term spid "the chunk store stand-in"
echo "PASS"
