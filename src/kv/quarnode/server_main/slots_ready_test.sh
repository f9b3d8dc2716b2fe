#!/usr/bin/env bash
# The stand-in master assigns slots 1-4 to a server in memory-store mode (the
# configuration of scripts/run-server.sh): every slot reaches READY, and the
# master receives the immediate answer to its view push and then one report
# per slot, all carrying the push's call id. SIGTERM then stops the server
# cleanly. The master takes a free port itself; the server's ports are free
# ones too, so that parallel runs do not meet.
# Usage: slots_ready_test.sh <quarnode binary> <quarhead_standin binary>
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

"$standin" --listen=127.0.0.1:0 --slots=1-4 >"$work/master" 2>&1 &
mpid=$!
for _ in $(seq $((100 * scale))); do
  grep -q "^standin: listen " "$work/master" && break
  kill -0 "$mpid" 2>/dev/null || fail "the stand-in ended before it listened"
  sleep 0.1
done
master=$(sed -n 's/^standin: listen //p' "$work/master" | head -1)
[[ -n "$master" ]] || fail "no 'standin: listen' line"

source "$(dirname "${BASH_SOURCE[0]}")/testing/free_ports.sh"
# Two ports nobody listens on: control and data.
pick_ports 2 || fail "no two free ports"

cat >"$work/quarnode.conf" <<CONF
[global]
thread_timeout_secs = 20
[quarnode]
cluster_network = 127.0.0.1/32
qn_cntl_port = $port
qn_data_port = $((port + 1))
qn_io_threads = 2
qn_cpu_set =
qn_signal_threads_max = 4
qn_slot_flush_worker = 2
qn_slot_io_executor = 2
qn_slot_write_worker = 2
qn_slot_copy_woker = 2
qn_full_cache_rs_region_num = 64
qn_full_cache_rs_table_cap = 67108864
qn_full_cache_rs_slot_pool_num = 4
qn_slot_full_cache_rs_region_num = 2
qn_slot_full_cache_rs_table_num = 4
[quarhead]
qh_addr_list = $master
CONF

cd "$work"
QUARNODE_CONFIG_FILE="$work/quarnode.conf" "$bin" -m -n "slotsready$port" >"$work/out" 2>&1 &
pid=$!
host="127.0.0.1:$port"
ready() { grep -c "^standin: slot_state host=$host slot=[1-4] state=READY(3)$" "$work/master" || true; }
answers() { grep -c "^standin: report host=$host " "$work/master" || true; }
# Every slot READY and all five answers in: the immediate one may come last.
for _ in $(seq $((300 * scale))); do
  [[ $(ready) -ge 4 && $(answers) -ge 5 ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended before its slots were READY"
  sleep 0.1
done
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

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
grep -q "Stopped." "$work/out" || fail "no 'Stopped.' line"
grep -q "^standin: unregister host=$host$" "$work/master" || fail "the server did not unregister"
kill -TERM "$mpid"
status=0
wait "$mpid" || status=$?
mpid=
[[ $status -eq 0 ]] || fail "stand-in exit status $status after SIGTERM"
echo "PASS"
