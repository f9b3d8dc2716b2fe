#!/usr/bin/env bash
# The server started before its master: it keeps retrying the master open,
# and once the stand-in master is up it registers and opens its slot stream
# within 2 s; SIGTERM then stops it cleanly. Free ports stand in for the
# run-server.sh ports (9050 for the node, 9001 for the master), so that
# parallel runs do not meet.
# Usage: master_join_test.sh <quarnode binary> <quarhead_standin binary>
set -euo pipefail
bin=$1
standin=$2
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "pid mpid" "out master"

# Three ports nobody listens on: control, data, master.
pick_ports 3 || fail "no three free ports"
mport=$((port + 2))
write_node_conf "$work/quarnode.conf" "$port" "127.0.0.1:$mport" 1

cd "$work"
start_node pid "$work/quarnode.conf" "joincheck$port" out
await 100 "$pid" "no 'started successfully' line" grep -q "started successfully, listening: 127.0.0.1:$port." "$work/out"
# The master is not there: the open fails and is retried.
wait_until 100 "" grep -q "remote=\"127.0.0.1:$mport\"" "$work/out" || true
grep -q "err={code: -112" "$work/out" || fail "no failed master open logged"
sleep 1

"$standin" --listen="127.0.0.1:$mport" --slots=1-4 >"$work/master" 2>&1 &
mpid=$!
wait_until 20 "" grep -q "standin: stream host=127.0.0.1:$port open" "$work/master" || true
grep -q "standin: register host=127.0.0.1:$port" "$work/master" || fail "no registration within 2 s"
grep -q "standin: stream host=127.0.0.1:$port open" "$work/master" || fail "no slot stream within 2 s"

stop_term pid "the server"
grep -q "Stopped." "$work/out" || fail "no 'Stopped.' line"
echo "PASS"
