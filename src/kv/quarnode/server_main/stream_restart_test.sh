#!/usr/bin/env bash
# Slot databases on the stream file system survive kill -9 of the server:
# the stand-in chunk store, the stand-in fs master and metadata server (a
# short client lease) and the stand-in master, each on a state directory,
# and quarnode with db_fs_type 0 beside them. Two regions are written with
# verification to completion; a third load runs when the server gets kill -9.
# Once the fs stand-in has expired the dead server's clients (before that,
# their opens of the databases' LOCK and logs stand), the server starts
# again: its slots reach READY, a verified read finds every block of the
# completed loads, and every region is listed with its size and version.
# Every port is a free loopback one; every process is stopped, also on a
# failure.
# Mode expire: instead of the kill, the fs stand-in expires the running
# server's clients (its `expire` command). The server loses its lease at the
# next heartbeat and ends itself (SIGKILL) rather than write on to databases
# whose opens another client may now take; started again at once, it opens
# them for writing under new client ids.
# Mode quick: killed as in kill, the server starts again at once: its
# openings find the databases' LOCK files still held by the dead server's
# fs clients and wait, each slot on its own, until the fs stand-in expired
# those clients; the slots then reach READY by themselves.
# Usage: stream_restart_test.sh <quarnode> <quarhead_standin> <chunkstore_standin> <vantrel_standin> <quarload> <quarcli> [kill|expire|quick]
set -euo pipefail
bin=$1
standin=$2
chunkstore=$3
vantrel=$4
quarload=$5
cli=$6
mode=${7:-kill}
[[ $mode == kill || $mode == expire || $mode == quick ]] ||
  { echo "mode must be kill, expire or quick, not '$mode'" >&2; exit 2; }
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "lpid pid mpid vpid spid" "out master vantrel store done1 done2 killed read1 read2"

# The client lease: a client silent for twice as long is expired. The quick
# restart must come well within it.
lease_s=3
[[ $mode == quick ]] && lease_s=10
region_bytes=$((8 << 20))

mkdir -p "$work/state/chunkstore" "$work/state/vantrel" "$work/state/master"
"$chunkstore" --listen=127.0.0.1:0 --state_dir="$work/state/chunkstore" --admin_listen=none >"$work/store" 2>&1 &
spid=$!
await 300 "$spid" "the chunk store stand-in did not listen" grep -q "^chunkstore: listen " "$work/store"
store_addr=$(sed -n 's/^chunkstore: listen //p' "$work/store" | sed -n 1p)

# The file system the master names as meta_fs, on its meta_pool_id (its
# defaults: standin_meta on pool 1). Its stdin stays open: an ended stdin
# only ends its commands, but a held one keeps it like a terminal's.
# The expire mode writes its commands into a pipe this shell holds open.
mkfifo "$work/vantrel.in"
exec 7<>"$work/vantrel.in"
"$vantrel" --listen=127.0.0.1:0 --state_dir="$work/state/vantrel" --fs=standin_meta:1:1 --lease_s="$lease_s" \
  >"$work/vantrel" 2>&1 <"$work/vantrel.in" &
vpid=$!
await 300 "$vpid" "the fs stand-in did not listen" grep -q "^vantrel_standin: listen " "$work/vantrel"
fs_addr=$(sed -n 's/^vantrel_standin: listen //p' "$work/vantrel" | sed -n 1p)

start_standin mpid master 127.0.0.1:0 --slots=1-4 --state_dir="$work/state/master"
pick_ports 2 || fail "no two free ports"
write_node_conf "$work/quarnode.conf" "$port" "$master" 2 "qn_use_rpc_chunk = 1" "db_fs_type = 0" \
  "db_env_type = VantrelEnv" "qn_vantrel_client_num = 1"
sed -i "s/^\[global\]$/[global]\ncm_addr_list = $store_addr\nfm_addr_list = $fs_addr/" "$work/quarnode.conf"
printf '[chunkclient]\ncc_fc_use_rdma = false\n' >>"$work/quarnode.conf"

host="127.0.0.1:$port"
node="streamrestart$port"

start_node_until_ready 900
load() {
  "$quarload" --server="$host" --master="$master" --slot="$1" --region="$1" --region_size="$region_bytes" --bs=4k --iodepth=16 \
    --size="$region_bytes" --verify --json --timeout_ms=30000 "${@:2}"
}
for r in 1 2; do
  load "$r" --create --rw=randwrite >"$work/done$r" 2>&1 || fail "the verified write of region $r failed"
  grep -q '"errors":0,"mismatches":0' "$work/done$r" || fail "the write of region $r reported errors"
done

# The third load is under way when the server dies; in order, so that its
# first block is written early.
load 3 --create --rw=write --runtime=600 >"$work/killed" 2>&1 &
lpid=$!
sleep "$((3 * scale))"
kill -0 "$lpid" 2>/dev/null || fail "the third load ended before the $mode"
# The server's clients, each applied before the kill or the expiry.
mapfile -t clients < <(sed -n 's/^vantrel_standin: apply client=\([0-9]*\) .*/\1/p' "$work/vantrel")
[[ ${#clients[@]} -ge 1 ]] || fail "the server's clients never applied to the fs stand-in"
all_expired() {
  local id
  for id in "${clients[@]}"; do grep -q "^vantrel_standin: expire client=$id$" "$work/vantrel" || return 1; done
}
if [[ $mode == kill ]]; then
  kill -KILL "$pid"
  wait "$pid" || true
  pid=
  # Each expired after twice the lease.
  await "$((40 * lease_s + 300))" "$vpid" "the dead server's clients were not expired" all_expired
elif [[ $mode == quick ]]; then
  kill -KILL "$pid"
  wait "$pid" || true
  pid=
else
  t0=$(date +%s%N)
  for id in "${clients[@]}"; do echo "expire $id" >&7; done
  await 100 "$vpid" "the clients were not expired" all_expired
  # Within a heartbeat (1 s) and its answer the server has ended itself.
  server_gone() { ! kill -0 "$pid" 2>/dev/null; }
  await 100 "" "the server still runs after its clients were expired" server_gone
  echo "the server ended $((($(date +%s%N) - t0) / 1000000)) ms after the expiry of its clients"
  status=0
  wait "$pid" || status=$?
  pid=
  ((status == 128 + 9)) || fail "the server ended with status $status, not by SIGKILL"
  grep -q "Vantrel Client lost heartbeat" "$work/out" || fail "the server did not end on its lost lease"
fi
wait "$lpid" || true
lpid=
grep -Eq '"writes":[1-9][0-9]*,' "$work/killed" || fail "the third load wrote nothing before the $mode"

if [[ $mode == quick ]]; then
  # Up again before the fs stand-in expired a client of the dead server.
  all_expired && fail "the dead server's clients expired before the restart"
  from=$(wc -l <"$work/out")
  start_node_until_ready "$((40 * lease_s + 900))"
  all_expired || fail "the slots were READY before the dead server's clients expired"
  # An opening met the dead server's hold: it waited for it, or (its start
  # slower than the stand-in's 3 s of silence, on a loaded host) the
  # stand-in broke the silent hold for it. grep reads to the end: an early
  # exit would fail the pipe.
  tail -n +"$((from + 1))" "$work/out" | grep -c "its database is locked by an earlier holder" >/dev/null ||
    grep -c "^vantrel_standin: break hold " "$work/vantrel" >/dev/null ||
    fail "no opening met a held database lock"
else
  start_node_until_ready 900
fi
for r in 1 2; do
  load "$r" --rw=randread >"$work/read$r" 2>&1 || fail "the verified read of region $r failed"
  grep -q '"errors":0,"mismatches":0' "$work/read$r" || fail "the read of region $r reported errors or mismatches"
  grep -q "\"reads\":$((region_bytes / 4096))," "$work/read$r" || fail "the read of region $r did not cover it"
done

# Every region is back with its size and version, as its slot database on
# the stream file system holds them: the list, the size the GC view reads
# from the region's record, and the version stored for its first block.
listed=$("$cli" "$node" region --list --format=json 2>&1) || fail "region --list: $listed"
for r in 1 2 3; do
  [[ "$listed" == *"{\"region_sn\":$r,\"slot_sn\":$r,\"ready\":true,\"deleted\":false"* ]] ||
    fail "region $r is not listed ready: $listed"
done
for r in 1 2 3; do
  info=$("$cli" "$node" gc --info --pool=2 --slot="$r" --region="$r" 2>&1) || fail "gc --info of region $r: $info"
  [[ "$info" == *"\"region_size\": \"$region_bytes\""* ]] ||
    fail "region $r does not have its size: $info"
  versions=$("$cli" "$node" region --list-version="$r" --slot="$r" 2>&1) || fail "list-version of $r: $versions"
  [[ "$versions" == *"version list=[1]"* ]] || fail "region $r does not have its version: $versions"
done

stop_term pid "the server"
stop_term mpid "the stand-in master"
stop_term vpid "the fs stand-in"
stop_term spid "the chunk store stand-in"
echo "PASS"
