#!/usr/bin/env bash
# A server without -m keeps its data in the chunk store: beside the stand-in
# master and the stand-in chunk store (on a state directory), quarnode starts
# on it (chunk I/O over the RPC layer, slot databases on the local file
# system), quarload writes 64 MiB with verification, the server is killed
# (-9) right after the last acknowledgement and started again; once its
# slots are READY a verified read of the range finds every block. With
# "both" the chunk store stand-in is killed and restarted too. Every port is
# a free loopback one.
# Usage: store_restart_test.sh <quarnode> <quarhead_standin> <chunkstore_standin> <quarload> server|both
set -euo pipefail
bin=$1
standin=$2
chunkstore=$3
quarload=$4
mode=$5
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "pid mpid spid" "out master store write read"

start_store_node storerestart
load=(--server="$host" --master="$master" --slot=1 --region=1 --bs=4k --iodepth=16 --size=64MiB --verify --json --timeout_ms=30000)
"$quarload" "${load[@]}" --create --rw=randwrite >"$work/write" 2>&1 || fail "the verified write failed"
kill -KILL "$pid"
wait "$pid" || true
pid=
grep -q '"errors":0,"mismatches":0' "$work/write" || fail "the write reported errors"

if [[ $mode == both ]]; then
  kill -KILL "$spid"
  wait "$spid" || true
  spid=
  start_store 2
  [[ $store_addr == "$(sed -n 's/^chunkstore: listen //p' "$work/store" | sed -n 1p)" ]] ||
    fail "the chunk store came back on another address"
fi

# The master keeps its view: the restarted server gets the same slots and
# reports each READY again.
start_node_until_ready 600
"$quarload" "${load[@]}" --rw=randread >"$work/read" 2>&1 || fail "the verified read failed"
grep -q '"errors":0,"mismatches":0' "$work/read" || fail "the read reported errors or mismatches"
grep -q '"reads":16384,' "$work/read" || fail "the read did not cover the range"

stop_term pid "the server"
stop_term mpid "the stand-in master"
stop_term spid "the chunk store stand-in"
echo "PASS"
