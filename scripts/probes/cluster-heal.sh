#!/usr/bin/env bash
# How long a one-machine cluster (scripts/run-cluster.sh, three servers,
# slots 1-3, the slot databases on the stream file system) takes to heal by
# itself with the default leases (the master's 12 s, the fs master's 30 s),
# under two verified loads on slot 1 that follow its owner (quarload
# --master --verify --ack_log, one through each door). Prints, beside the
# baselines of the same run (the master's lease, a move nobody disturbs):
#
#   kill      kill -9 of slot 1's server: the time to slot 1 READY elsewhere
#   move+kill a kill during each step of a move of slot 1 (prepare and out at
#             the old owner, in and in-final at the new one): the time from
#             the kill to slot 1 READY at a live server
#   restart   a killed server started again (its start.sh): the time until it
#             holds a READY slot, given by the master without a command
#   master    the master killed and, half the lease later, started again
#             alone (its start script): the time to every slot READY again,
#             the servers and stores the same processes
#   acked     every block the loads acknowledged read back unchanged
#
# Ends with a summary of these figures beside their bounds: the kill under
# 20 s, each mid-move kill within the lease and 5 s (the new owner's open),
# the loads without an error or a mismatch, nothing acknowledged missing or
# changed.
#
#   bash scripts/probes/cluster-heal.sh [build dir]
#
# From the existing build (quarnode, the stand-ins, standin_log, quarload).
# The master's interval between moves of one slot is 0 here, so that the
# cases follow each other at once. Takes about 5 minutes; the run stays under RUN_ROOT (default a new
# directory under /tmp). Exit status 0 when every step healed and nothing
# acknowledged was lost.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"
source "$top/scripts/lib/cluster_view.sh"
build=$(cd "${1:-$top/build}" && pwd)
quarload=$build/tools/quarload/quarload
standin=$build/tools/quarhead_standin/quarhead_standin
root=${RUN_ROOT:-$(mktemp -d /tmp/cluster-heal.XXXXXX)}
run=$root/cluster
lease_ms=12000

cluster_pid=
load_pid=
data_pid=
declare -A restarted=()  # node K -> its run-server started again
stop_all() {
  signal_child INT "$load_pid" "$data_pid"
  local k
  for k in "${!restarted[@]}"; do signal_child TERM "${restarted[$k]}"; done
  for k in "${!restarted[@]}"; do wait "${restarted[$k]}" 2>/dev/null || true; done
  if [ -n "$cluster_pid" ]; then
    signal_child TERM "$cluster_pid"
    wait "$cluster_pid" 2>/dev/null || true
  fi
  cluster_pid=
}
begin_run "load_pid data_pid" "out load data"
trap 'stop_all; end_run' EXIT
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
# The summary's lines, and whether a figure was over its bound.
summary=()
over=0
# note LINE [OVER]: a summary line; OVER 1 marks it over its bound.
note() {
  if [ "${2:-0}" = 1 ]; then
    summary+=("$1  OVER THE BOUND")
    over=1
  else
    summary+=("$1")
  fi
}

pick_ports 40 || fail "no free ports"
cntl=$port master=127.0.0.1:$((port + 2))
run_nodes+=("heal$port-1" "heal$port-2" "heal$port-3")
export QX_TCP_LISTEN_PORTS=$((port + 10))-$((port + 39))
env RUN_DIR="$run" SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR="$build" QN_SERVERS=3 QN_SLOTS=1-3 QN_DB_FS=stream \
  QN_CNTL_PORT=$cntl QN_DATA_PORT=$((cntl + 1)) QN_MASTER_PORT=$((port + 2)) QN_CHUNKSTORE_PORT=$((port + 3)) \
  QN_GC_PORT=$((port + 4)) QN_VANTREL_PORT=$((port + 5)) QN_TRANSPORT_PORTS="$QX_TCP_LISTEN_PORTS" \
  QN_LEASE_MS=$lease_ms QN_MASTER_ARGS=--move_interval_ms=0 QN_NODE_PREFIX="heal$port-" QN_RESTART=no \
  setsid bash "$top/scripts/run-cluster.sh" >"$work/out" 2>&1 &
cluster_pid=$!

# Every slot READY, one a server, no move under way (the balance done).
settled() {
  local v
  v=$(view)
  grep -q " moving=-$" <<<"$v" && [ "$(grep -Ec '^host=.* live=yes .* slots=[0-9]+:READY$' <<<"$v")" = 3 ]
}
await 1800 "$cluster_pid" "the cluster never had slots 1-3 ready" all_ready
run_server_of() { echo "${restarted[$1]:-$(cat "$run/node$1/run-server.pid")}"; }
server_pid() { pgrep -P "$(run_server_of "$(node_of "$1")")" -x quarnode; }
live_other() { view | awk -v b="$1" '$2 == "live=yes" && substr($1, 6) != b { print substr($1, 6); exit }'; }
# Starts server K again with its start.sh and waits for its registration.
restart_node() {
  local k=$1 host
  host=127.0.0.$((k + 1)):$cntl
  bash "$run/node$k/start.sh" >>"$work/restart$k" 2>&1 &
  restarted[$k]=$!
  back() { grep -q "^host=$host live=yes stream=open" <<<"$(view)"; }
  await 1800 "${restarted[$k]}" "server $k did not register again" back
}
# Waits until slot 1 is READY at a live server other than $1; prints the ms
# since $2.
await_elsewhere() {
  local gone=$1 since=$2
  elsewhere() { o=$(owner_of 1) && [ -n "$o" ] && [ "$o" != "$gone" ]; }
  await 1800 "$cluster_pid" "slot 1 did not come back: $(view)" elsewhere
  ms_since "$since"
}
follow=(--master="$master" --slot=1 --region_size=64m --iodepth=8)
for region in 1 2; do
  out=$("$quarload" "${follow[@]}" --region=$region --create --rw=write --bs=64k --size=16m 2>&1) ||
    fail "writing region $region failed: $out"
done
"$quarload" "${follow[@]}" --bs=4k --region=1 --rw=randrw --size=16m --verify --ack_log="$work/rpc.log" \
  --runtime=600 --timeout_ms=60000 >"$work/load" 2>&1 &
load_pid=$!
"$quarload" "${follow[@]}" --bs=4k --region=2 --door=data --data_port=$((cntl + 1)) --rw=randrw --size=16m \
  --verify --ack_log="$work/data.log" --runtime=600 --timeout_ms=60000 >"$work/data" 2>&1 &
data_pid=$!
loading() { grep -q "^\[   3s\]" "$work/load" && grep -q "^\[   3s\]" "$work/data"; }
await 300 "$load_pid" "the loads did not start" loading

echo "baseline: the master's lease $lease_ms ms"
to=$(live_other "$(owner_of 1)")
moved=$("$standin" --admin="$master" move 1 "$to" 2>&1) || fail "the baseline move failed: $moved"
echo "baseline: $(grep -o 'moved slot 1 .*' <<<"$moved")"
note "baseline: the master's lease $lease_ms ms; an undisturbed move: $(grep -o 'in [0-9]* ms' <<<"$moved" | sed -n 1p)"

# 1. kill -9 of slot 1's server.
victim=$(owner_of 1)
at=$(date +%s%N)
kill -9 "$(server_pid "$victim")"
took=$(await_elsewhere "$victim" "$at")
echo "kill: slot 1 READY elsewhere $took ms after the kill -9 of $victim"
note "kill -9 of slot 1's server: READY elsewhere after $took ms (bound 20000 ms)" $((took >= 20000))
restart_node "$(node_of "$victim")"
at=$(date +%s%N)
given() { grep -Eq "^host=$victim live=yes .*slots=[0-9]+:READY" <<<"$(view)"; }
await 1800 "$cluster_pid" "the restarted server got no slot: $(view)" given
took=$(ms_since "$at")
given_slots=$(view | grep "^host=$victim" | grep -o 'slots=.*')
echo "restart: $victim holds a READY slot $took ms after its registration, without a command ($given_slots)"
note "restarted server: given a READY slot without a command $took ms after its registration ($given_slots)"

# 2. A server dying in each step of a move of slot 1. A move takes a few
# hundred milliseconds: the victim is frozen (SIGSTOP) as the step before
# its own ends, so that it cannot answer its step, then killed once its
# step began. The slot is unavailable from the freeze.
#   step      victim  frozen at the line                 killed at the line
steps=("prepare   old     move slot=1 from=.* start           move slot=1 from=.* start"
  "in        new     move slot=1 from=.* start           move slot=1 out-prepare host=.* READ_ONLY_DB in "
  "out       old     move slot=1 out-prepare host=.*     move slot=1 in host=.* PRE_READY in "
  "in-final  new     move slot=1 in host=.* PRE_READY    move slot=1 from=.* recorded view_version=")
# Reads lines from descriptor $1 until one matches the pattern $2.
await_line() {
  local line
  while IFS= read -r -u "$1" line; do [[ "$line" =~ $2 ]] && return 0; done
  return 1
}
for entry in "${steps[@]}"; do
  IFS=$'\t' read -r step whose freeze_at kill_at <<<"$(sed -E 's/  +/\t/g' <<<"$entry")"
  await 1800 "$cluster_pid" "the cluster did not settle before the $step case: $(view)" settled
  from=$(owner_of 1)
  to=$(live_other "$from")
  victim=$from
  [ "$whose" = old ] || victim=$to
  pid=$(server_pid "$victim")
  lines=$(wc -l <"$run/standins/standin.log")
  # Follows the master's log from here, without a poll's delay.
  exec {follow_fd}< <(exec timeout 300 tail -n +"$((lines + 1))" -F "$run/standins/standin.log" 2>/dev/null)
  "$standin" --admin="$master" move 1 "$to" >"$work/move-$step" 2>&1 &
  move_pid=$!
  await_line "$follow_fd" "^standin: $freeze_at" || fail "the move never reached the $step case's freeze"
  kill -STOP "$pid"
  at=$(date +%s%N)
  [ "$freeze_at" = "$kill_at" ] || await_line "$follow_fd" "^standin: $kill_at" ||
    fail "the move never reached its $step step"
  kill -9 "$pid"
  exec {follow_fd}<&-
  wait "$move_pid" || true
  took=$(await_elsewhere "$victim" "$at")
  # A keep-alive sent before the last report may hide the owner a moment.
  owner=
  for _ in 1 2 3 4 5; do
    owner=$(owner_of 1)
    [ -z "$owner" ] || break
    sleep 0.2
  done
  echo "move+kill: $whose owner dead in $step: slot 1 READY at $owner $took ms after it stopped" \
    "(move: $(grep -v TLS "$work/move-$step" | tail -1 | sed 's/^quarhead_standin: //'))"
  note "move+kill, $whose owner dead in $step: slot 1 unavailable $took ms (bound $((lease_ms + 5000)) ms)" \
    $((took > lease_ms + 5000))
  restart_node "$(node_of "$victim")"
done

# 3. The master killed and started again alone.
await 1800 "$cluster_pid" "the cluster did not settle before the master's restart" all_ready
servers=$(for k in 1 2 3; do pgrep -P "$(run_server_of "$k")" -x quarnode; done)
stores=("$(cat "$run/standins/chunkstore.pid")" "$(cat "$run/standins/vantrel.pid")")
noted=$(cat "$run/standins/master.pid")
kill -9 "${noted%%:*}"
# Down for half the servers' lease: they reset their master connections
# then (the life check's half-dead mark), and ride it out.
sleep $((lease_ms / 2000))
at=$(date +%s%N)
setsid bash "$run/standins/start-master.sh" >"$work/master-restart" 2>&1 &
await 1800 "$cluster_pid" "no slot READY after the master's restart: $(view)" all_ready
took=$(ms_since "$at")
echo "master: down $((lease_ms / 2000)) s; slots 1-3 READY $took ms after it was started again alone"
for s in "${stores[@]}"; do same_process "$s" || fail "a store ended with the master"; done
[ "$(for k in 1 2 3; do pgrep -P "$(run_server_of "$k")" -x quarnode; done)" = "$servers" ] ||
  fail "a server ended while the master restarted"
echo "master: the servers and the stores stayed up"
line="master killed, down $((lease_ms / 2000)) s, started again alone: slots 1-3 READY $took ms later,"
note "$line the servers and the stores the same processes"

# 4. Nothing acknowledged lost.
signal_child INT "$load_pid" "$data_pid"
for door in load data; do
  pid_var=${door}_pid
  wait "${!pid_var}" || true
  printf -v "$pid_var" ''
  tr '\r' '\n' <"$work/$door" | grep -Ev '^(\[|$)' | sed "s/^/$door: /"
  # The run's summary line, not a per-second one.
  counts=$(grep -Eo '^  errors=[0-9]+ mismatches=[0-9]+$' "$work/$door" || echo "no summary")
  ok=0
  [ "$counts" = "  errors=0 mismatches=0" ] || ok=1
  note "the load through the $([ "$door" = load ] && echo RPC || echo data) door: ${counts#  }" $ok
done
for logf in rpc data; do
  out=$("$quarload" --master="$master" --check_log="$work/$logf.log" --iodepth=8 --timeout_ms=60000 2>&1) || true
  echo "acked $logf: $(tail -1 <<<"$out")"
  ok=0
  grep -Eq "blocks=[1-9][0-9]* .*missing=0 changed=0 read_errors=0" <<<"$out" || ok=1
  note "acknowledged writes, $logf log: $(tail -1 <<<"$out" | sed 's/^ *//')" $ok
done
echo "summary:"
printf '  %s\n' "${summary[@]}"
[ "$over" = 0 ] || fail "a figure is over its bound or something acknowledged was lost"
echo PASS
