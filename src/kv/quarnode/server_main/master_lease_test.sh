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
# Sanitized builds run slower: their waits are this many times longer.
scale=${QN_TEST_WAIT_SCALE:-1}
bin=$1
standin=$2
# The lease bounds what the test asserts on a clock: a keep-alive answered
# within half of it, a master restarted within half of it. On a loaded 2-core
# host a process can stall for seconds, so the lease is long enough that a
# stall of a few seconds does not count as a lost master (at 4 s, half a lease
# was exceeded at load 44). Sanitized servers and stand-ins are several times
# slower at both, so the lease grows with them.
ttl=$((10000 * scale))
work=$(mktemp -d)
apid=
bpid=
mpid=
cleanup() {
  for p in $apid $bpid $mpid; do
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in a b master1 master2; do
    echo "---- $f output ----" >&2
    cat "$work/$f" >&2 || true
  done
  exit 1
}
# Waits up to $1 tenths of a second for `grep -q "$3" "$work/$2"`.
wait_for() {
  local tenths=$1 file=$2 text=$3
  for _ in $(seq $((tenths * scale))); do
    grep -qF -- "$text" "$work/$file" 2>/dev/null && return 0
    sleep 0.1
  done
  grep -qF -- "$text" "$work/$file" 2>/dev/null
}

source "$(dirname "${BASH_SOURCE[0]}")/testing/free_ports.sh"
# Five ports nobody listens on: node A (control, data), the master, node B
# (control, data).
pick_ports 5 || fail "no five free ports"
aport=$port
mport=$((port + 2))
bport=$((port + 3))

write_conf() {  # <file> <control port>
  cat >"$1" <<CONF
[global]
thread_timeout_secs = 20
[quarnode]
cluster_network = 127.0.0.1/24
qn_cntl_port = $2
qn_data_port = $(($2 + 1))
qn_io_threads = 2
qn_cpu_set =
qn_signal_threads_max = 2
qn_slot_flush_worker = 1
qn_slot_io_executor = 1
qn_slot_write_worker = 1
qn_slot_copy_woker = 1
qn_full_cache_rs_region_num = 64
qn_full_cache_rs_table_cap = 67108864
qn_full_cache_rs_slot_pool_num = 4
qn_slot_full_cache_rs_region_num = 2
qn_slot_full_cache_rs_table_num = 4
qh_keepalive_ttl_ms = $ttl
[quarhead]
qh_addr_list = 127.0.0.1:$mport
CONF
}
start_master() {  # <output file>
  "$standin" --listen="127.0.0.1:$mport" --slots=1-4 --ttl_ms=$ttl >"$work/$1" 2>&1 &
  mpid=$!
  wait_for 100 "$1" "standin: listen 127.0.0.1:$mport" || fail "the stand-in did not listen"
}
registered() {  # <master output> <control port>: registration and slot stream
  wait_for 300 "$1" "standin: register host=127.0.0.1:$2" || fail "127.0.0.1:$2 did not register with $1"
  wait_for 300 "$1" "standin: stream host=127.0.0.1:$2 open" || fail "127.0.0.1:$2 opened no slot stream with $1"
}

cd "$work"
start_master master1
write_conf "$work/a.conf" "$aport"
write_conf "$work/b.conf" "$bport"
QUARNODE_CONFIG_FILE="$work/a.conf" "$bin" -m -n "leaseA$aport" >"$work/a" 2>&1 &
apid=$!
QUARNODE_CONFIG_FILE="$work/b.conf" "$bin" -m -n "leaseB$bport" >"$work/b" 2>&1 &
bpid=$!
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
kill -TERM "$apid"
status=0
wait "$apid" || status=$?
apid=
[[ $status -eq 0 ]] || fail "A's exit status $status after SIGTERM"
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
half=$(grep -n "half dead. time since:" "$work/b" | head -1 | cut -d: -f1)
lost=$(grep -n "heartbeat lost for: " "$work/b" | head -1 | cut -d: -f1)
[[ $half -lt $lost ]] || fail "'half dead' did not come before the end"
echo "PASS"
