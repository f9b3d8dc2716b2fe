#!/usr/bin/env bash
# The master lease of running servers against the stand-in master, with a
# lease of 10 s (node and stand-in; times the wait scale, as a sanitized
# build's calls and starts are that much slower):
#  - two servers register, open their slot streams and stay registered;
#  - the stand-in, killed and started again at once, sees both register and
#    subscribe again;
#  - SIGTERM unregisters a server before it stops;
#  - with the stand-in gone, the other server logs "half dead" and, a whole
#    lease after its last contact, kills itself with SIGKILL ("heartbeat lost
#    for:").
# Every step waits for what it checks, up to a bound far above the lease.
# Usage: master_lease_test.sh <quarnode binary> <quarhead_standin binary>
set -euo pipefail
bin=$1
standin=$2
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
# The lease bounds what the test asserts on a clock: a keep-alive answered
# within half of it, a master restarted within half of it. On a loaded 2-core
# host a process can stall for seconds, so the lease is long enough that a
# stall of a few seconds does not count as a lost master (at 4 s, half a lease
# was exceeded at load 44). Sanitized servers and stand-ins are several times
# slower at both, so the lease grows with them.
ttl=$((10000 * scale))
begin_run "apid bpid mpid" "a b master1 master2"
# Waits up to $1 tenths of a second for `grep -qF "$3" "$work/$2"`.
wait_for() {
  wait_until "$1" "" grep -qF -- "$3" "$work/$2" 2>/dev/null
}

# Five ports nobody listens on: node A (control, data), the master, node B
# (control, data).
pick_ports 5 || fail "no five free ports"
aport=$port
mport=$((port + 2))
bport=$((port + 3))

start_master() {  # <output file>
  start_standin mpid "$1" "127.0.0.1:$mport" --slots=1-4 --ttl_ms=$ttl
}
registered() {  # <master output> <control port>: registration and slot stream
  wait_for 300 "$1" "standin: register host=127.0.0.1:$2" || fail "127.0.0.1:$2 did not register with $1"
  wait_for 300 "$1" "standin: stream host=127.0.0.1:$2 open" || fail "127.0.0.1:$2 opened no slot stream with $1"
}

cd "$work"
start_master master1
write_node_conf "$work/a.conf" "$aport" "$master" 1 "qh_keepalive_ttl_ms = $ttl"
write_node_conf "$work/b.conf" "$bport" "$master" 1 "qh_keepalive_ttl_ms = $ttl"
start_node apid "$work/a.conf" "leaseA$aport" a
start_node bpid "$work/b.conf" "leaseB$bport" b
wait_for 300 a "started successfully, listening: 127.0.0.1:$aport." || fail "A did not start"
wait_for 300 b "started successfully, listening: 127.0.0.1:$bport." || fail "B did not start"
registered master1 "$aport"
registered master1 "$bport"

# Held for one and a half leases: the keep-alives hold both registrations
# (the stand-in drops a server silent for a lease).
sleep $((ttl * 3 / 2000))
grep -q "standin: expire host=" "$work/master1" && fail "a server lost its registration"
[[ $(grep -c "standin: register host=" "$work/master1") -eq 2 ]] || fail "a server registered again"
grep -q "half dead" "$work/a" "$work/b" && fail "a server's lease ran half out"

# The master restarts within half a lease, knowing nobody: both servers
# register and subscribe again.
kill -KILL "$mpid"
wait "$mpid" 2>/dev/null || true
start_master master2
registered master2 "$aport"
registered master2 "$bport"

# SIGTERM: A unregisters, then stops.
stop_term apid A
grep -q "Stopped." "$work/a" || fail "A logged no 'Stopped.'"
grep -q "standin: unregister host=127.0.0.1:$aport" "$work/master2" || fail "A did not unregister"

# The master goes for good: B is half dead after half a lease, dead by
# SIGKILL after a whole one.
kill -TERM "$mpid"
wait "$mpid" 2>/dev/null || true
mpid=
wait_for 300 b "half dead. time since:" || fail "B logged no 'half dead'"
for _ in $(seq $((300 * scale))); do
  kill -0 "$bpid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$bpid" 2>/dev/null && fail "B still runs long after a whole lease without its master"
status=0
wait "$bpid" || status=$?
bpid=
[[ $status -eq 137 ]] || fail "B's exit status $status, not SIGKILL"
grep -q "heartbeat lost for: " "$work/b" || fail "B wrote no 'heartbeat lost for:'"
half=$(grep -m1 -n "half dead. time since:" "$work/b" | cut -d: -f1)
lost=$(grep -m1 -n "heartbeat lost for: " "$work/b" | cut -d: -f1)
[[ $half -lt $lost ]] || fail "'half dead' did not come before the end"
echo "PASS"
