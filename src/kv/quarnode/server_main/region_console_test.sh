#!/usr/bin/env bash
# A region's life through the console tool: on a memory-store server whose
# slot 1 the stand-in master made READY, quarcli creates a region on it,
# writes a text, reads it back in hexadecimal and deletes the region. The
# server logs each change with its caller before acting. SIGTERM then stops
# both cleanly. All ports are free ones, so that parallel runs do not meet.
# Usage: region_console_test.sh <quarnode binary> <quarhead_standin binary> <quarcli binary>
set -euo pipefail
# Sanitized builds run slower: their waits are this many times longer.
scale=${QN_TEST_WAIT_SCALE:-1}
bin=$1
standin=$2
cli=$3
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

"$standin" --listen=127.0.0.1:0 --slots=1 >"$work/master" 2>&1 &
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
node="regionlife$port"
QUARNODE_CONFIG_FILE="$work/quarnode.conf" "$bin" -m -n "$node" >"$work/out" 2>&1 &
pid=$!
host="127.0.0.1:$port"
for _ in $(seq $((300 * scale))); do
  grep -q "^standin: slot_state host=$host slot=1 state=READY(3)$" "$work/master" && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended before its slot was READY"
  sleep 0.1
done
grep -q "^standin: slot_state host=$host slot=1 state=READY(3)$" "$work/master" || fail "slot 1 never READY"

# Runs quarcli; its output must be exactly $1.
expect() {
  local want=$1
  shift
  local got status=0
  got=$("$cli" "$node" region "$@" 2>&1) || status=$?
  [[ $status -eq 0 ]] || fail "region $* exited $status: $got"
  [[ "$got" == "$want" ]] || fail "region $*: got '$got', want '$want'"
}

expect "create region: {sn=11, size=1048576} on slot=1, pool id=1 OK." --create=11 --slot=1 --pool=1 --size=1048576
listed=$("$cli" "$node" region --list --format=json 2>&1) || fail "region --list: $listed"
[[ "$listed" == '[{"region_sn":11,"slot_sn":1,"ready":true,"deleted":false}]' ]] || fail "region --list: $listed"
# One whole block: the slot service takes whole blocks only.
data="hello$(head -c 4091 /dev/zero | tr '\0' x)"
expect "write slot=1 region=11 version=1 offset=0 length=4096: written=4096, version=1" --write=11 "--data=$data"
read=$("$cli" "$node" region --read=11 --length=5 2>&1) || fail "region --read: $read"
[[ "$read" == "read slot=1 region=11 version=0 offset=0 length=5: chunk={id: "* ]] || fail "region --read: $read"
[[ "$read" == *$'\nhex="\n68656c6c6f\n"' ]] || fail "region --read: no hex dump of the text: $read"
expect "delete region=11, slot=1 OK." --delete=11
listed=$("$cli" "$node" region --list --format=json 2>&1) || fail "region --list: $listed"
[[ "$listed" == '[{"region_sn":11,"slot_sn":1,"ready":false,"deleted":true}]' ]] || fail "region --list after delete: $listed"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
grep -q "Stopped." "$work/out" || fail "no 'Stopped.' line"
# Every change names its caller (the console tool and its process id), in
# the order made; the reads and lists do not.
changes=$(grep -o "console [^ ]*: region .*" "$work/out" | sed -E 's/^console quarcli\([0-9]+\): /console quarcli: /' || true)
want="console quarcli: region --create=11 --pool=1 --size=1048576 --slot=1
console quarcli: region --data=$data --write=11
console quarcli: region --delete=11"
[[ "$changes" == "$want" ]] || fail "change lines: $changes"
kill -TERM "$mpid"
status=0
wait "$mpid" || status=$?
mpid=
[[ $status -eq 0 ]] || fail "stand-in exit status $status after SIGTERM"
echo "PASS"
