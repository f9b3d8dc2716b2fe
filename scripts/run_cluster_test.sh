#!/usr/bin/env bash
# scripts/run-cluster.sh's cluster of three servers (127.0.0.2-4, slots 1-3
# dealt one each) on free loopback ports, in one of three cases:
#   move   slot 1 moves to another server under verified loads that follow
#          its owner (quarload --master --ack_log), one through each door;
#          the master's balancer evens the spread afterwards with another
#          slot; both loads end without an error, the one owner change
#          counted, and the checks of their logs find every acknowledged
#          block. Prints how long the slot was unavailable.
#   kill   slot 1's server is killed (-9) under the same loads; the master
#          gives its slot to a live server once its lease ended, which opens
#          the same database on the stream file system (the fs master ends
#          the dead client's holds as the new owner opens them, not after
#          its lease); the loads wait for it and go on there without an
#          error, and every acknowledged block reads back. A third load,
#          whose calls wait for the slot too briefly, ends on the dead
#          owner: the writes it had in flight are logged as unknown, and
#          its log reads back too.
#   heal   under the same loads, with no command to the master: a server
#          killed and started again with its start.sh (which keeps the
#          QUARNODE_* settings and the data door's transports, RDMA beside
#          kernel TCP here) gets slots back by the balance rule; the
#          master killed and started again alone with its start script
#          finds the same servers and stores still up and their slots READY;
#          its log is appended to, every line stamped.
#   stop   slot 1's server stopped (SIGSTOP) past the master's lease under
#          the two loads, then continued: the master gives the slot to a
#          live server meanwhile, and the stopped one, its lease over,
#          refuses what it finds queued and ends itself; the loads go on at
#          the new owner without an error and every acknowledged block
#          reads back.
#   local  the databases on each server's local tree: a move and the
#          takeover of a killed server's slot are refused with the reason,
#          no live server reports the slot, and the server started again
#          serves every acknowledged block.
#   outage the master stopped (SIGSTOP) past the servers' lease: each
#          server ends itself and its run-server.sh starts it again; once the
#          master goes on (SIGCONT), every slot is READY again with no command,
#          and a verified load that counts its failed calls and goes on
#          (--keep_going) through the outage reads back what it acknowledged.
#   takeover  kill's takeover with the default leases and the fs stand-in's
#          breaking of silent holds off (the master's 12 s, then the dead
#          server's database locks, 60 s): the data door's load waits well
#          over a minute for the slot, its jobs polling their transport
#          meanwhile, and goes on at the new owner without an error; every
#          acknowledged block reads back.
#   moves  slot 1 moved round the servers again and again under the two
#          verified loads (overwrites that make garbage) while GC jobs of
#          both regions are asked for at its owner: in some rounds the chunk
#          store answers every write late, so that appends stay in flight
#          across the move's steps; once the old owner is killed (-9) right
#          after its move, the master killed (-9) and started again once
#          right after a move and once in one, after its read-only switch.
#          Every acknowledged block reads back, no region's version seen at
#          its owner (quarcli) or by the loads goes back, and GC jobs finish.
#   killmoves  slot 1 moved round the servers under the two loads (going on
#          past failed calls), a kill -9 at a chosen moment of each move,
#          each moment twice: the old owner at the move's start, in its
#          index flush, after its read-only switch; the new owner in its
#          replay of the region logs, after its open; the master after each
#          of the first three steps (started again at once). After each the
#          slot is served again by one server within a bound, every server
#          healthy, no region's version below one seen; every acknowledged
#          block reads back. A third argument names the moments to try.
# Usage: run_cluster_test.sh <build dir> move|kill|stop|local|heal|outage|takeover|moves|killmoves [moments]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"
source "$top/scripts/lib/cluster_view.sh"
build=$(cd "$1" && pwd)
mode=$2
quarload=$build/tools/quarload/quarload
standin=$build/tools/quarhead_standin/quarhead_standin

cluster_pid=
load_pid=
data_pid=
short_pid=
restarted_pid=
stopped_master=
stop_all() {
  [ -z "$stopped_master" ] || signal_same CONT "$stopped_master"
  signal_child INT "$load_pid"
  signal_child INT "$data_pid"
  signal_child INT "$short_pid"
  signal_child TERM "$restarted_pid"
  [ -z "$restarted_pid" ] || wait "$restarted_pid" 2>/dev/null || true
  if [ -n "$cluster_pid" ]; then
    signal_child TERM "$cluster_pid"
    wait "$cluster_pid" 2>/dev/null || true
  fi
  cluster_pid=
}
begin_run "load_pid data_pid short_pid" "master-restart restart out load data short newgc cluster/standins/standin.log cluster/node1/run.out cluster/node2/run.out cluster/node3/run.out"
trap 'stop_all; end_run' EXIT
run=$work/cluster

# The stand-ins' ports, then the transport's (each server listens on its
# own address; quarload's data door on 127.0.0.1).
pick_ports 40 || fail "no free ports"
cntl=$port master=127.0.0.1:$((port + 2))
run_nodes+=("cluster$port-1" "cluster$port-2" "cluster$port-3")
export QX_TCP_LISTEN_PORTS=$((port + 10))-$((port + 39))
db_fs=stream
[ "$mode" = local ] && db_fs=local
# The default leases (the master's 12 s, the fs master's 30 s): the dead
# client's holds end at the new owner's open. A shorter master lease lets a
# loaded host's scheduling stalls end servers (each ends itself once its
# lease ran out). The takeover case turns the fs stand-in's breaking of
# silent holds off and waits for the fs lease instead.
leases=()
[ "$mode" != takeover ] || leases=(QN_VANTREL_ARGS=--break_silent_ms=0)
# The cases that kill a server watch it stay down, or start it again by hand.
restart=()
[ "$mode" = move ] || [ "$mode" = moves ] || [ "$mode" = killmoves ] || [ "$mode" = outage ] ||
  restart=(QN_RESTART=no)
# Moves on command only, each as soon as the last ended.
master_args=()
[ "$mode" != moves ] && [ "$mode" != killmoves ] ||
  master_args=(QN_MASTER_ARGS="--balance_moves=0 --move_interval_ms=0")
# A server started again keeps the transports the cluster started with.
data_net=()
[ "$mode" != heal ] || data_net=(QN_DATA_NET=rdma,kernel-tcp)
env RUN_DIR="$run" SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR="$build" QN_SERVERS=3 QN_SLOTS=1-3 QN_DB_FS=$db_fs \
  QN_CNTL_PORT=$cntl QN_DATA_PORT=$((cntl + 1)) QN_MASTER_PORT=$((port + 2)) QN_CHUNKSTORE_PORT=$((port + 3)) \
  QN_GC_PORT=$((port + 4)) QN_VANTREL_PORT=$((port + 5)) QN_TRANSPORT_PORTS="$QX_TCP_LISTEN_PORTS" \
  "${leases[@]}" "${data_net[@]}" "${restart[@]}" "${master_args[@]}" QN_CONF_SET="$scaled_timeouts" \
  QN_NODE_PREFIX="cluster$port-" \
  setsid bash "$top/scripts/run-cluster.sh" >"$work/out" 2>&1 &
cluster_pid=$!

await 900 "$cluster_pid" "the cluster never had slots 1-3 ready" all_ready
view

# The quarnode process of the server at RPC door $1.
server_pid() { pgrep -P "$(cat "$run/node$(node_of "$1")/run-server.pid")" -x quarnode; }

follow=(--master="$master" --slot=1 --region_size=64m --iodepth=8)
# Written whole first: a verified read of a block never written fails.
regions=(1 2)
[ "$mode" != kill ] || regions+=(3)
for region in "${regions[@]}"; do
  out=$("$quarload" "${follow[@]}" --region=$region --create --rw=write --bs=64k --size=16m 2>&1) ||
    fail "writing region $region failed: $out"
done
follow+=(--bs=4k)
before=$(owner_of 1)

# check LOG: every block the log names reads back at slot 1's owner.
check() {
  local out
  out=$("$quarload" --master="$master" --check_log="$1" --iodepth=8 --timeout_ms=$((20000 * scale)) 2>&1) ||
    fail "the check of $1 failed: $out"
  echo "check $(basename "$1"): $(tail -1 <<<"$out")"
  grep -Eq "blocks=[1-9][0-9]* ok=[0-9]+ unknown=[0-9]+ missing=0 changed=0 read_errors=0" <<<"$out" ||
    fail "the check of $1: $out"
}

# killmoves' loads go on past a failed call.
load_extra=()
[ "$mode" != killmoves ] || load_extra=(--keep_going)
# Verified loads on slot 1 that follow its owner until stopped (however
# long the case takes on a loaded host, they span it), region 1 through the
# RPC door, region 2 through the data door, each call waiting for the slot
# for at most $1 ms.
start_loads() {
  load_started=$(date +%s%N)
  "$quarload" "${follow[@]}" --region=1 --rw=randrw --size=16m --verify --ack_log="$work/rpc.log" \
    --runtime=$((900 * scale)) --timeout_ms="$1" "${load_extra[@]}" >"$work/load" 2>&1 &
  load_pid=$!
  data_started=$(date +%s%N)
  "$quarload" "${follow[@]}" --region=2 --door=data --data_port=$((cntl + 1)) --rw=randrw --size=16m --verify \
    --ack_log="$work/data.log" --runtime=$((900 * scale)) --timeout_ms="$1" "${load_extra[@]}" >"$work/data" 2>&1 &
  data_pid=$!
  loading() { grep -q "^\[   3s\]" "$work/load" && grep -q "^\[   3s\]" "$work/data"; }
  await 300 "$load_pid" "the loads did not start" loading
}
# Both loads did calls for three more seconds (from here), then both stop.
go_on_then_stop() {
  local from_load from_data
  from_load=$(wc -l <"$work/load") from_data=$(wc -l <"$work/data")
  going() {
    (($(tail -n +"$((from_load + 1))" "$work/load" | grep -Ec '^\[ *[0-9]+s\] iops=[1-9]') >= 3)) &&
      (($(tail -n +"$((from_data + 1))" "$work/data" | grep -Ec '^\[ *[0-9]+s\] iops=[1-9]') >= 3))
  }
  await 1200 "$load_pid" "the loads did not go on: $(view)" going
  signal_child INT "$load_pid" "$data_pid"
}
# Both loads (or the doors named after the first argument) ended without an
# error or a mismatch; with "once" first, having followed slot 1 to another
# owner once, and it prints how long the slot was unavailable to each
# (wait_ms: the last door's).
loads_followed() {
  local follow=${1:-} door pid_var status
  [ $# = 0 ] || shift
  for door in ${*:-load data}; do
    pid_var=${door}_pid
    status=0
    wait "${!pid_var}" 2>/dev/null || status=$?
    printf -v "$pid_var" ''
    grep -v '^\[' "$work/$door" | sed "s/^/$door: /"
    # 127: bash no longer knows the run (it ended a while ago and a later
    # child of this shell got its process number); its summary tells.
    [ "$status" = 0 ] || [ "$status" = 127 ] || fail "the $door run failed ($status)"
    grep -Eq '^  errors=0 mismatches=0$' "$work/$door" || fail "the $door run reported errors or mismatches"
    [ "$follow" = once ] || continue
    grep -q "slot owner: changes=1 " "$work/$door" || fail "the $door run did not follow the slot"
    wait_ms=$(sed -n 's/.*longest wait=\([0-9]*\) ms/\1/p' "$work/$door")
    echo "slot 1 unavailable to the $door run for at most $wait_ms ms"
  done
}

# The move cases' chunk-store faults (store_admin: its admin address) and
# each region's version at slot 1's owner $1, never below the last seen.
store_fault() {
  local out
  out=$("$build/tools/chunkstore_standin/chunkstore_standin" --admin="$store_admin" "$1" 2>&1) ||
    fail "the chunk store refused $1: $out"
}
declare -A seen=([1]=0 [2]=0)
versions_hold() {
  local r v
  for r in 1 2; do
    v=$("$build/tools/quarcli/quarcli" --server="$1" meta --region-version --region=$r 2>&1 | grep -Eo '[0-9]+' |
      tail -1) || fail "no version of region $r at $1"
    ((v >= seen[$r])) || fail "region $r's version went back at $1: $v after ${seen[$r]}"
    seen[$r]=$v
  done
}

case $mode in
  move)
    to=$(view | awk -v b="$before" '$2 == "live=yes" && substr($1, 6) != b { print substr($1, 6); exit }')
    # The loads run until stopped: however long the move takes under a
    # loaded host, they see it and go on at the new owner.
    start_loads $((20000 * scale))
    moved=$("$standin" --admin="$master" move 1 "$to" 2>&1) || fail "the move was refused: $moved"
    echo "$moved" | grep -v TLS
    # A keep-alive sent before the move's last step may still say PRE_READY.
    at_new_owner() { [ "$(owner_of 1)" = "$to" ]; }
    await 300 "$cluster_pid" "slot 1 is not READY at $to after the move: $(view)" at_new_owner
    go_on_then_stop
    [ "$(owner_of 1)" = "$to" ] || fail "slot 1 left $to after the move: $(view)"
    loads_followed once
    check "$work/rpc.log"
    check "$work/data.log"
    ;;
  kill)
    # The loads wait out the takeover: the master's lease, then the open.
    start_loads $((40000 * scale))
    # Its calls wait for the slot well below the lease: it ends before the
    # takeover, its writes in flight at the kill of unknown outcome.
    short_ms=$((4000 * scale))
    ((short_ms <= 6000)) || short_ms=6000
    "$quarload" "${follow[@]}" --region=3 --door=data --data_port=$((cntl + 1)) --rw=randwrite --size=16m --verify \
      --ack_log="$work/short.log" --runtime=$((900 * scale)) --timeout_ms=$short_ms >"$work/short" 2>&1 &
    short_pid=$!
    short_going() { grep -q "^\[   2s\]" "$work/short"; }
    await 300 "$short_pid" "the short load did not start" short_going
    victim=$(server_pid "$before")
    killed_at=$(date +%s%N)
    kill -9 "$victim"
    short_ended() { ! child_running "$short_pid"; }
    await 600 "" "the short load did not end on the dead owner" short_ended
    short_status=0
    wait "$short_pid" || short_status=$?
    short_pid=
    grep -v '^\[' "$work/short" | sed 's/^/short: /'
    [ "$short_status" = 1 ] || fail "the short load ended with $short_status, not as a failure"
    # Sent, then cut off with the server: each may have landed.
    grep -Eq "ack log: acknowledged=[1-9][0-9]* unknown=[1-9]" "$work/short" ||
      fail "the short load's writes in flight at the kill are not logged as unknown"
    taken() { o=$(owner_of 1) && [ -n "$o" ] && [ "$o" != "$before" ]; }
    await 1200 "$cluster_pid" "slot 1 was not taken over: $(view)" taken
    took=$((($(date +%s%N) - killed_at) / 1000000))
    echo "slot 1 taken over by $(owner_of 1) $took ms after the kill"
    # The lease and an open, not the dead client's fs lease (60 s).
    ((took < 30000 * scale)) || fail "the takeover took $took ms: it waited for more than the lease"
    grep -m1 "break hold" "$run/standins/vantrel.log"
    grep "takeover slot=1 " "$run/standins/standin.log"
    go_on_then_stop
    loads_followed once
    check "$work/rpc.log"
    check "$work/data.log"
    check "$work/short.log"
    ;;
  stop)
    start_loads $((40000 * scale))
    victim=$(awk '$1 == "server" { print $2 ":" $3 }' "$run/node$(node_of "$before")/stack.pids")
    [ -n "$victim" ] || fail "no server process of $before"
    stopped_master=$victim
    signal_same STOP "$victim"
    taken() { o=$(owner_of 1) && [ -n "$o" ] && [ "$o" != "$before" ]; }
    await 1200 "$cluster_pid" "slot 1 was not taken over from the stopped server: $(view)" taken
    signal_same CONT "$victim"
    stopped_master=
    ended() { ! same_process "$victim"; }
    await 300 "" "the server went on after its lease ended" ended
    # The first two refusals, if any request was queued at the stop.
    awk '/lease ended .* request refused/ && n++ < 2' "$run/node$(node_of "$before")"/log/*.log || true
    go_on_then_stop
    [ "$(owner_of 1)" != "$before" ] || fail "slot 1 went back to the stopped server: $(view)"
    loads_followed once
    check "$work/rpc.log"
    check "$work/data.log"
    ;;
  local)
    # Each call waits for the slot a second: nothing takes it over.
    "$quarload" "${follow[@]}" --region=1 --rw=randwrite --size=16m --verify --ack_log="$work/rpc.log" \
      --runtime=$((60 * scale)) --timeout_ms=1000 >"$work/load" 2>&1 &
    load_pid=$!
    loading() { grep -q "^\[   3s\]" "$work/load"; }
    await 300 "$load_pid" "the load did not start" loading
    refused=0
    why=$("$standin" --admin="$master" move 1 auto 2>&1) || refused=$?
    [ "$refused" = 1 ] || fail "a move on the local tree was not refused ($refused): $why"
    grep -q "local tree" <<<"$why" || fail "the refusal does not say why: $why"
    echo "move refused: $(grep -v TLS <<<"$why")"
    kill -9 "$(server_pid "$before")"
    # The load ends on the lost server; what it acknowledged is logged.
    wait "$load_pid" || true
    load_pid=
    grep -q "ack log: acknowledged=[1-9]" "$work/load" || fail "nothing was acknowledged before the kill"
    said() { grep -q "takeover host=$before slots=.* refused: .*local tree" "$run/standins/standin.log"; }
    await 600 "$cluster_pid" "the master did not refuse the takeover" said
    grep "takeover host=$before" "$run/standins/standin.log"
    [ -z "$(owner_of 1)" ] || fail "slot 1 is READY at $(owner_of 1) without its database"
    # The server started again serves its own database.
    bash "$run/node$(node_of "$before")/start.sh" >"$work/restart" 2>&1 &
    restarted_pid=$!
    back() { [ "$(owner_of 1)" = "$before" ]; }
    await 900 "$restarted_pid" "slot 1 did not come back at $before" back
    check "$work/rpc.log"
    ;;
  heal)
    grep -q '^export QUARNODE_IO_IDLE_SLEEP_US=' "$run/node1/start.sh" ||
      fail "start.sh lost the QUARNODE_* settings: $(cat "$run/node1/start.sh")"
    start_loads $((40000 * scale))
    # A server killed and started again: slots come to it without a command.
    kill -9 "$(server_pid "$before")"
    taken() { o=$(owner_of 1) && [ -n "$o" ] && [ "$o" != "$before" ]; }
    await 1200 "$cluster_pid" "slot 1 was not taken over: $(view)" taken
    bash "$run/node$(node_of "$before")/start.sh" >"$work/restart" 2>&1 &
    restarted_pid=$!
    given() { grep -Eq "^host=$before live=yes .*slots=[0-9]+:READY" <<<"$(view)"; }
    await 1200 "$restarted_pid" "the restarted server got no slot without a command: $(view)" given
    grep -m1 "standin: balance slot=.* to=$before" "$run/standins/standin.log"
    nets=$("$build/tools/quarcli/quarcli" --server="$before" config get --qn_data_network_type 2>/dev/null) || true
    [ "$nets" = "qn_data_network_type=rdma,kernel-tcp" ] ||
      fail "the server started again has other data door transports than the cluster's: '$nets'"
    # One software verbs directory for all, so that an RDMA client reaches
    # whichever server holds its slot.
    for k in 1 2 3; do
      dir=$("$build/tools/quarcli/quarcli" --server="127.0.0.$((k + 1)):$port" config get --qn_soft_rdma_dir \
        2>/dev/null) || true
      [ "$dir" = "qn_soft_rdma_dir=$(cd "$run" && pwd)/softverbs" ] ||
        fail "server $k has its own software verbs directory: '$dir'"
    done
    # The master killed and started again alone: nothing else ends.
    servers_now() {
      local k
      for k in 1 2 3; do
        if [ "$k" = "$(node_of "$before")" ]; then
          pgrep -P "$restarted_pid" -x quarnode
        else
          pgrep -P "$(cat "$run/node$k/run-server.pid")" -x quarnode
        fi
      done
    }
    servers=$(servers_now)
    stores=("$(cat "$run/standins/chunkstore.pid")" "$(cat "$run/standins/vantrel.pid")")
    master_noted=$(cat "$run/standins/master.pid")
    kill -9 "${master_noted%%:*}"
    setsid bash "$run/standins/start-master.sh" >"$work/master-restart" 2>&1 &
    restarted=$(date +%s%N)
    await 600 "$cluster_pid" "the cluster never had slots 1-3 ready after the master's restart: $(view)" all_ready
    echo "slots 1-3 READY $((($(date +%s%N) - restarted) / 1000000)) ms after the master's restart"
    for noted in "${stores[@]}"; do same_process "$noted" || fail "a store ended with the master ($noted)"; done
    [ "$(servers_now)" = "$servers" ] || fail "a server ended while the master restarted"
    [ "$(grep -c '^standin: listen ' "$run/standins/standin.log")" = 2 ] || fail "the master's log was not appended to"
    grep -Eq '^standin: listen .* @[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}$' \
      "$run/standins/standin.log" || fail "the master's log lines have no time stamps"
    go_on_then_stop
    loads_followed
    check "$work/rpc.log"
    check "$work/data.log"
    ;;
  outage)
    "$quarload" "${follow[@]}" --region=1 --rw=randrw --size=16m --verify --ack_log="$work/rpc.log" \
      --runtime=$((900 * scale)) --timeout_ms=$((2000 * scale)) --keep_going >"$work/load" 2>&1 &
    load_pid=$!
    loading() { grep -q "^\[   3s\]" "$work/load"; }
    await 300 "$load_pid" "the load did not start" loading
    stopped_master=$(cat "$run/standins/master.pid")
    signal_same STOP "$stopped_master"
    restarted_all() {
      local k
      for k in 1 2 3; do grep -q "^quarnode: starting the server again in 1 s" "$run/node$k/run.out" || return 1; done
    }
    await 1200 "$cluster_pid" "the servers did not end and start again: $(tail -n 3 "$run"/node*/run.out)" restarted_all
    signal_same CONT "$stopped_master"
    stopped_master=
    grep -h "the server stopped with status" "$run"/node*/run.out
    # Each server's second ready line: its new run holds its slots READY.
    ready_again() {
      local k
      for k in 1 2 3; do (($(grep -c "^quarnode: ready: " "$run/node$k/run.out") >= 2)) || return 1; done
      all_ready
    }
    await 1200 "$cluster_pid" "the slots were not READY again: $(view)" ready_again
    from=$(wc -l <"$work/load")
    going() { (($(tail -n +"$((from + 1))" "$work/load" | grep -Ec '^\[ *[0-9]+s\] iops=[1-9]') >= 3)); }
    await 1200 "$load_pid" "the load did not go on after the outage" going
    grep -Eq 'errors/s=[1-9]' "$work/load" || fail "the load saw no failed call in the outage"
    signal_child INT "$load_pid"
    status=0
    wait "$load_pid" || status=$?
    load_pid=
    grep -v '^\[' "$work/load" | sed 's/^/load: /'
    # Its calls failed in the outage (status 1), none mismatched.
    [ "$status" = 1 ] || fail "the load ended with $status, not 1 for its failed calls"
    grep -Eq '^  errors=[1-9][0-9]* mismatches=0$' "$work/load" || fail "the load mismatched or saw no error"
    check "$work/rpc.log"
    ;;
  takeover)
    # Only the data door's load: each call waits for the slot up to three
    # minutes; the load runs until stopped.
    "$quarload" "${follow[@]}" --region=2 --door=data --data_port=$((cntl + 1)) --rw=randrw --size=16m --verify \
      --ack_log="$work/data.log" --runtime=$((900 * scale)) --timeout_ms=$((180000 * scale)) >"$work/data" 2>&1 &
    data_pid=$!
    loading() { grep -q "^\[   3s\]" "$work/data"; }
    await 300 "$data_pid" "the load did not start" loading
    kill -9 "$(server_pid "$before")"
    killed_at=$(date +%s%N)
    taken() { o=$(owner_of 1) && [ -n "$o" ] && [ "$o" != "$before" ]; }
    await 3000 "$cluster_pid" "slot 1 was not taken over: $(view)" taken
    echo "slot 1 taken over by $(owner_of 1) $((($(date +%s%N) - killed_at) / 1000000)) ms after the kill"
    # Three seconds of calls done at the new owner, then the stop.
    from=$(wc -l <"$work/data")
    going() { (($(tail -n +"$((from + 1))" "$work/data" | grep -Ec '^\[ *[0-9]+s\] iops=[1-9]') >= 3)); }
    await 1200 "$data_pid" "the load did not go on at the new owner" going
    signal_child INT "$data_pid"
    loads_followed once data
    # The locks hold for 60 s from the kill, but the load's longest wait
    # starts when it first finds the server gone, which a loaded host can
    # put past the kill by more than the new owner's open takes (60.05 s
    # after the kill, a wait of 59.4 s). Beyond the master's lease and the
    # transport's 30 s health limit, it is the locks' wait all the same.
    ((wait_ms > 45000)) || fail "the load waited only $wait_ms ms: not the default leases' takeover"
    check "$work/data.log"
    ;;
  moves)
    quarcli=$build/tools/quarcli/quarcli
    gcserver=$build/tools/gcserver_standin/gcserver_standin
    gc_at=127.0.0.1:$((port + 4))
    store_admin=$(sed -n 's/^chunkstore: admin \([0-9.:]*\).*/\1/p' "$run/standins/chunkstore.log" | tail -1)
    [ -n "$store_admin" ] || fail "the chunk store named no admin address"
    # One GC job of each region at the owner, of whatever outcome (a move
    # refuses them while the database is read-only).
    ask_gc() {
      local r
      for r in 1 2; do
        "$gcserver" --new_gc="$1" --gc_host="$gc_at" --slot=1 --region=$r >>"$work/newgc" 2>&1 || true
      done
    }
    gc_from=$(wc -l <"$run/standins/gcserver.log")
    follow=("${follow[@]/--bs=4k/--bs=16k}")
    start_loads $((40000 * scale))
    rounds=6 changes=0
    for ((round = 1; round <= rounds; round++)); do
      from=$(owner_of 1)
      [ -n "$from" ] || fail "round $round: slot 1 has no owner: $(view)"
      versions_hold "$from"
      ask_gc "$from"
      # Round 2 moves once a GC job finished beside the loads, the others in
      # the middle of the jobs asked for.
      if ((round == 2)); then
        finished_now=$(grep -c '^gcserver: finish ' "$run/standins/gcserver.log" || true)
        one_more() { (($(grep -c '^gcserver: finish ' "$run/standins/gcserver.log" || true) > finished_now)); }
        await 600 "$cluster_pid" "round $round: no GC job finished: $(tail -n 5 "$run/standins/gcserver.log")" one_more
      fi
      # The next live server with an open stream, round the three.
      to=$(view | awk -v b="$from" '$2 == "live=yes" && $3 == "stream=open" { h[n++] = substr($1, 6) }
        END { for (i = 0; i < n; i++) if (h[i] == b) { print h[(i + 1) % n]; exit } print h[0] }')
      [ -n "$to" ] && [ "$to" != "$from" ] || fail "round $round: no server to move slot 1 to: $(view)"
      # Every chunk write lands 10 ms late (the databases' too, which slows
      # the move's steps): appends are in flight at each of them.
      ((round % 2 == 0)) || store_fault delay:write:10
      if ((round == 5)); then
        # The master killed once the old owner is read-only: the move ends
        # there, or the master started again finishes it.
        moves_from=$(wc -l <"$run/standins/standin.log")
        "$standin" --admin="$master" move 1 "$to" >"$work/move" 2>&1 &
        mover=$!
        frozen() {
          tail -n +"$((moves_from + 1))" "$run/standins/standin.log" |
            grep -q "move slot=1 out-prepare host=$from READ_ONLY_DB"
        }
        await 600 "$mover" "round $round: the old owner did not switch to read-only" frozen
        master_noted=$(cat "$run/standins/master.pid")
        kill -9 "${master_noted%%:*}"
        wait "$mover" || true
        # Not a job of this shell: its kill later is no news.
        (setsid bash "$run/standins/start-master.sh" >>"$work/master-restart" 2>&1 &)
        await 600 "$cluster_pid" "round $round: the slots were not READY after the master's restart: $(view)" \
          all_ready
        to=$(owner_of 1)
        [ "$to" = "$from" ] || [ "$to" = "$(sed -n 's/.* to=\([0-9.:]*\) start .*/\1/p;T;q' <<<"$(
          tail -n +"$((moves_from + 1))" "$run/standins/standin.log")")" ] ||
          fail "round $round: slot 1 at $to, neither end of its move"
        echo "round $round: the master killed in the move from $from; slot 1 READY at $to"
      else
        moved=$("$standin" --admin="$master" move 1 "$to" 2>&1) || fail "round $round: the move was refused: $moved"
        echo "round $round: $(grep -v TLS <<<"$moved")"
      fi
      store_fault delay:write:0
      at_new_owner() { [ "$(owner_of 1)" = "$to" ]; }
      await 300 "$cluster_pid" "round $round: slot 1 is not READY at $to: $(view)" at_new_owner
      [ "$to" = "$from" ] || changes=$((changes + 1))
      versions_hold "$to"
      case $round in
        3)
          # The old owner dies at once; its run script starts it again.
          kill -9 "$(server_pid "$from")"
          back() { grep -Eq "^host=$from live=yes stream=open " <<<"$(view)"; }
          await 1200 "$cluster_pid" "round $round: $from did not come back: $(view)" back
          ;;
        4)
          master_noted=$(cat "$run/standins/master.pid")
          kill -9 "${master_noted%%:*}"
          (setsid bash "$run/standins/start-master.sh" >>"$work/master-restart" 2>&1 &)
          await 600 "$cluster_pid" "round $round: the slots were not READY after the master's restart: $(view)" \
            all_ready
          ;;
      esac
    done
    go_on_then_stop
    # A version the master raised for a job a move cut short reaches the new
    # owner at its open; a write it refuses as older while the master
    # restarts finds nobody to name the new one, and quarload fails it (its
    # outcome unknown in the ack log). No other error, and no mismatch.
    for door in load data; do
      pid_var=${door}_pid
      status=0
      wait "${!pid_var}" 2>/dev/null || status=$?
      printf -v "$pid_var" ''
      grep -v '^\[' "$work/$door" | sed "s/^/$door: /"
      [ "$status" = 0 ] || [ "$status" = 1 ] || [ "$status" = 127 ] || fail "the $door run failed ($status)"
      grep -Eq '^  errors=[0-9]+ mismatches=0$' "$work/$door" || fail "the $door run mismatched"
      if ! grep -q '^  errors=0 ' "$work/$door"; then
        grep '^  error ' "$work/$door" | grep -v ' -13168 .*asking the master for the region.s version failed' &&
          fail "the $door run failed calls of another kind"
      fi
    done
    for door in load data; do
      grep -Eq "slot owner: changes=$changes " "$work/$door" || fail "the $door run did not follow all $changes moves"
      # The version each second's line names never goes back.
      awk '/^\[/ { for (f = 1; f <= NF; f++) if ($f ~ /^version=/) { v = substr($f, 9) + 0
          if (v < last) { print "version " v " after " last; exit 1 } last = v } }' "$work/$door" ||
        fail "the $door run saw its region's version go back"
      echo "$door: versions rose to $(sed -n 's/^  version=\([0-9]*\) .*/\1/p' "$work/$door")"
    done
    check "$work/rpc.log"
    check "$work/data.log"
    finished=$(tail -n +"$((gc_from + 1))" "$run/standins/gcserver.log" | grep -c '^gcserver: finish ' || true)
    echo "GC jobs finished: $finished; versions at the last owner: region 1 ${seen[1]}, region 2 ${seen[2]}"
    echo "the case took $SECONDS s"
    ;;
  killmoves)
    # Slot 1 moved round the servers under the two loads (--keep_going), a
    # server or the master killed (-9) at a chosen moment of each move,
    # found in the master's or the server's log.
    quarcli=$build/tools/quarcli/quarcli
    moments=${3:-old-start old-flush old-readonly new-replay new-open master-readonly master-open master-recorded}
    # Each moment twice.
    moments="$moments $moments"
    store_admin=$(sed -n 's/^chunkstore: admin \([0-9.:]*\).*/\1/p' "$run/standins/chunkstore.log" | tail -1)
    [ -n "$store_admin" ] || fail "the chunk store named no admin address"
    # Slot 1 listed at one server only, READY there; slots 2-3 READY; every
    # server live with its stream open and not unhealthy.
    settled() {
      local v k
      v=$(view)
      [ "$(grep -c '[=,]1:' <<<"$v")" = 1 ] && all_ready || return 1
      [ "$(grep -c 'live=yes stream=open' <<<"$v")" = 3 ] || return 1
      for k in 2 3 4; do "$quarcli" --server="127.0.0.$k:$cntl" health >/dev/null 2>&1 || return 1; done
    }
    # Slot 1 READY at a server with its stream open, listed nowhere else.
    served() {
      local v
      v=$(view)
      [ "$(grep -c '[=,]1:' <<<"$v")" = 1 ] && grep -Eq 'live=yes stream=open .*slots=(.*,)?1:READY' <<<"$v"
    }
    # Starts the move, then kills process $1 (-9) as soon as file $2 has a
    # line past its current end matching pattern $3: tail -F wakes on the
    # write, within a step of a move (tens of ms), which a poll would miss.
    kill_at() {
      local pid=$1 file=$2 pat=$3 tailer lines status=0
      exec {lines}< <(exec tail -n +"$(($(wc -l <"$file") + 1))" -F "$file" 2>/dev/null)
      tailer=$!
      "$standin" --admin="$master" move 1 "$to" >"$work/move" 2>&1 &
      mover=$!
      timeout $((60 * scale)) grep -q -m1 -- "$pat" <&"$lines" || status=$?
      ((status != 0)) || kill -9 "$pid"
      killed_at=$(date +%s%N)
      kill "$tailer" 2>/dev/null || true
      exec {lines}<&-
      return "$status"
    }
    start_loads $((60000 * scale))
    for moment in $moments; do
      await 1200 "$cluster_pid" "$moment: the cluster did not settle: $(view)" settled
      from=$(owner_of 1)
      versions_hold "$from"
      to=$(view | awk -v b="$from" '$2 == "live=yes" && $3 == "stream=open" { h[n++] = substr($1, 6) }
        END { for (i = 0; i < n; i++) if (h[i] == b) { print h[(i + 1) % n]; exit } print h[0] }')
      log=$run/standins/standin.log victim=master
      case $moment in
        old-start) victim=$from pat="move slot=1 from=$from to=$to start" ;;
        old-flush) victim=$from log="$run/node$(node_of "$from")/log/quarnode_*.log" pat="slot=1 db state=" ;;
        old-readonly) victim=$from pat="move slot=1 out-prepare host=$from READ_ONLY_DB" ;;
        new-replay) victim=$to log="$run/node$(node_of "$to")/log/quarnode_*.log" pat="region=[12], checkpoint: " ;;
        new-open) victim=$to pat="move slot=1 in host=$to PRE_READY" ;;
        master-readonly) pat="move slot=1 out-prepare host=$from READ_ONLY_DB" ;;
        master-open) pat="move slot=1 in host=$to PRE_READY" ;;
        master-recorded) pat="move slot=1 from=$from to=$to recorded" ;;
        *) fail "unknown moment $moment" ;;
      esac
      # The old owner's flush and switch are slower with the chunk store's
      # writes late: the kill lands inside them.
      [[ $moment != old-* ]] || store_fault delay:write:10
      # shellcheck disable=SC2086
      log=$(ls -t $log | sed -n 1p)
      if [ "$victim" = master ]; then
        noted=$(cat "$run/standins/master.pid")
        kill_at "${noted%%:*}" "$log" "$pat" || fail "$moment: no '$pat' in $log"
        (setsid bash "$run/standins/start-master.sh" >>"$work/master-restart" 2>&1 &)
      else
        kill_at "$(server_pid "$victim")" "$log" "$pat" || fail "$moment: no '$pat' in $log"
      fi
      wait "$mover" || true
      store_fault delay:write:0
      # Served again: the lease and an open at most. A killed server's run
      # script starts it again after a pause that grows with its restarts.
      await 1200 "$cluster_pid" "$moment: slot 1 was not served again: $(view)" served
      took=$((($(date +%s%N) - killed_at) / 1000000))
      ((took < 30000 * scale)) || fail "$moment: slot 1 took $took ms to be served again: $(view)"
      back_load=$((($(date +%s%N) - load_started) / 1000000))
      back_data=$((($(date +%s%N) - data_started) / 1000000))
      from_load=$(wc -l <"$work/load") from_data=$(wc -l <"$work/data")
      await 1200 "$cluster_pid" "$moment: the cluster did not settle after the kill: $(view)" settled
      # Each load does calls again soon after the slot's return, as a load
      # that follows its slot should: the first progress line with calls
      # since then ends at the second it names (a bound to a second).
      going_at() {
        awk -v from="$2" 'NR > from && /^\[ *[0-9]+s\] iops=[1-9]/ { sub(/^\[ */, ""); print $0 + 0; exit }' "$work/$1"
      }
      resumed() { [ -n "$(going_at load "$from_load")" ] && [ -n "$(going_at data "$from_data")" ]; }
      await 1200 "$load_pid" "$moment: the loads did no call after slot 1 was served again" resumed
      lag_load=$(($(going_at load "$from_load") * 1000 - back_load))
      lag_data=$(($(going_at data "$from_data") * 1000 - back_data))
      ((lag_load < 5000 * scale && lag_data < 5000 * scale)) ||
        fail "$moment: the loads went on $lag_load ms (RPC door), $lag_data ms (data door) after slot 1's return"
      now=$(owner_of 1)
      echo "$moment: killed $victim in the move $from -> $to; slot 1 at $now, served $took ms after the kill;" \
        "the loads going by $lag_load ms (RPC door), $lag_data ms (data door) later;" \
        "move: $(grep -v TLS "$work/move" | tail -1)"
      versions_hold "$now"
    done
    go_on_then_stop
    for door in load data; do
      pid_var=${door}_pid
      wait "${!pid_var}" 2>/dev/null || true
      printf -v "$pid_var" ''
      grep -v '^\[' "$work/$door" | sed "s/^/$door: /"
      grep -Eq '^  errors=[0-9]+ mismatches=0$' "$work/$door" || fail "the $door run mismatched"
    done
    check "$work/rpc.log"
    check "$work/data.log"
    ;;
  *) fail "unknown case '$mode'" ;;
esac
echo PASS
