#!/usr/bin/env bash
# The server started before its master: it keeps retrying the master open,
# and once the stand-in master is up it registers and opens its slot stream
# within 2 s; SIGTERM then stops it cleanly. Free ports stand in for the
# run-server.sh ports (9050 for the node, 9001 for the master), so that
# parallel runs do not meet.
# Usage: master_join_test.sh <quarnode binary> <quarhead_standin binary>
set -euo pipefail
# Sanitized builds run slower: their waits are this many times longer.
scale=${QN_TEST_WAIT_SCALE:-1}
bin=$1
standin=$2
work=$(mktemp -d)
pid=
mpid=
cleanup() {
  for p in $pid $mpid; do
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "---- server output ----" >&2
  cat "$work/out" >&2 || true
  echo "---- stand-in output ----" >&2
  cat "$work/master" >&2 || true
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/testing/free_ports.sh"
# Three ports nobody listens on: control, data, master.
pick_ports 3 || fail "no three free ports"
mport=$((port + 2))

cat >"$work/quarnode.conf" <<CONF
[global]
thread_timeout_secs = 20
[quarnode]
cluster_network = 127.0.0.1/24
qn_cntl_port = $port
qn_data_port = $((port + 1))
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
[quarhead]
qh_addr_list = 127.0.0.1:$mport
CONF

cd "$work"
QUARNODE_CONFIG_FILE="$work/quarnode.conf" "$bin" -m -n "joincheck$port" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq $((100 * scale))); do
  grep -q "started successfully, listening: 127.0.0.1:$port." "$work/out" && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended before it listened"
  sleep 0.1
done
grep -q "started successfully" "$work/out" || fail "no 'started successfully' line"
# The master is not there: the open fails and is retried.
for _ in $(seq $((100 * scale))); do
  grep -q "remote=\"127.0.0.1:$mport\"" "$work/out" && break
  sleep 0.1
done
grep -q "err={code: -112" "$work/out" || fail "no failed master open logged"
sleep 1

"$standin" --listen="127.0.0.1:$mport" --slots=1-4 >"$work/master" 2>&1 &
mpid=$!
for _ in $(seq $((20 * scale))); do
  grep -q "standin: stream host=127.0.0.1:$port open" "$work/master" && break
  sleep 0.1
done
grep -q "standin: register host=127.0.0.1:$port" "$work/master" || fail "no registration within 2 s"
grep -q "standin: stream host=127.0.0.1:$port open" "$work/master" || fail "no slot stream within 2 s"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
grep -q "Stopped." "$work/out" || fail "no 'Stopped.' line"
echo "PASS"
