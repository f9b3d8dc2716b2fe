#!/usr/bin/env bash
# The stand-in master assigns slots 1-4 to a server in memory-store mode (the
# configuration of scripts/run-server.sh): every slot reaches READY, and the
# master receives the immediate answer to its view push and then one report
# per slot, all carrying the push's call id. SIGTERM then stops the server
# cleanly. The master takes a free port itself; the server's ports are free
# ones too, so that parallel runs do not meet.
# Usage: slots_ready_test.sh <quarnode binary> <quarhead_standin binary>
set -euo pipefail
bin=$1
standin=$2
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "pid mpid" "out master"

start_standin mpid master 127.0.0.1:0 --slots=1-4
# Two ports nobody listens on: control and data.
pick_ports 2 || fail "no two free ports"
write_node_conf "$work/quarnode.conf" "$port" "$master" 2

cd "$work"
start_node pid "$work/quarnode.conf" "slotsready$port" out
host="127.0.0.1:$port"
ready() { grep -c "^standin: slot_state host=$host slot=[1-4] state=READY(3)$" "$work/master" || true; }
answers() { grep -c "^standin: report host=$host " "$work/master" || true; }
# Every slot READY and all five answers in: the immediate one may come last.
all_in() { [[ $(ready) -ge 4 && $(answers) -ge 5 ]]; }
wait_until 300 "$pid" all_in || [[ $? -eq 1 ]] || fail "the server ended before its slots were READY"
for s in 1 2 3 4; do
  grep -q "^standin: slot_state host=$host slot=$s state=READY(3)$" "$work/master" || fail "slot $s never READY"
done
grep -q "^standin: assign host=$host view_version=[0-9]* slots=1,2,3,4$" "$work/master" || fail "no assignment"

# The answers to the view push, all with its call id: the immediate one
# names every slot (in whatever state it then is), and each slot has one
# READY report of its own. The slots open in parallel: their reports may come
# before the immediate one.
mapfile -t reports < <(grep "^standin: report host=$host " "$work/master")
[[ ${#reports[@]} -eq 5 ]] || fail "${#reports[@]} reports, not 5"
ids=$(printf '%s\n' "${reports[@]}" | sed 's/.* call_id=\([0-9]*\) .*/\1/' | sort -u)
[[ $(wc -l <<<"$ids") -eq 1 && "$ids" != 0 ]] || fail "reports with call ids: $ids"
n=$(printf '%s\n' "${reports[@]}" | grep -cE " slots=([1-4]:[A-Z_]+,){3}[1-4]:[A-Z_]+$" || true)
[[ $n -eq 1 ]] || fail "$n reports naming all four slots"
for s in 1 2 3 4; do
  grep -Eq " slots=(.*,)?$s:" <<<"$(printf '%s\n' "${reports[@]}" | grep -E " slots=([1-4]:[A-Z_]+,){3}")" ||
    fail "the immediate report lacks slot $s"
  n=$(printf '%s\n' "${reports[@]}" | grep -c " slots=$s:READY$" || true)
  [[ $n -eq 1 ]] || fail "$n READY reports of slot $s alone"
done

stop_term pid "the server"
grep -q "Stopped." "$work/out" || fail "no 'Stopped.' line"
grep -q "^standin: unregister host=$host$" "$work/master" || fail "the server did not unregister"
stop_term mpid "the stand-in"
echo "PASS"
