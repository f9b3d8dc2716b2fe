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

start_store_node storewatch

# Every line the server wrote, wherever its logs went.
logged() {
  local logs
  mapfile -t logs < <(find "$work" -name '*.log' -newer "$work/quarnode.conf" 2>/dev/null)
  grep -qF -- "$1" "$work/out" "${logs[@]}" 2>/dev/null
}
logged "the chunk store ($store_addr) not answering since" && fail "not answering while the store runs"
kill -STOP "$spid"
# One ask a second, each bounded by 1 s.
await 150 "$pid" "a stopped chunk store was never logged" logged "the chunk store ($store_addr) not answering since"
kill -CONT "$spid"
await 150 "$pid" "the chunk store's return was never logged" logged "the chunk store ($store_addr) answering again after"

stop_term pid "the server"
stop_term mpid "the stand-in master"
stop_term spid "the chunk store stand-in"
echo "PASS"
