#!/usr/bin/env bash
# A region's life through the console tool: on a memory-store server whose
# slot 1 the stand-in master made READY, quarcli creates a region on it,
# writes a text, reads it back in hexadecimal and deletes the region. The
# server logs each change with its caller before acting. SIGTERM then stops
# both cleanly. All ports are free ones, so that parallel runs do not meet.
# Usage: region_console_test.sh <quarnode binary> <quarhead_standin binary> <quarcli binary>
set -euo pipefail
bin=$1
standin=$2
cli=$3
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "pid mpid" "out master"

start_standin mpid master 127.0.0.1:0 --slots=1
# Two ports nobody listens on: control and data.
pick_ports 2 || fail "no two free ports"
write_node_conf "$work/quarnode.conf" "$port" "$master" 2

cd "$work"
node="regionlife$port"
start_node pid "$work/quarnode.conf" "$node" out
host="127.0.0.1:$port"
await 300 "$pid" "slot 1 never READY" grep -q "^standin: slot_state host=$host slot=1 state=READY(3)$" "$work/master"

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
# Listed as deleted until the server has deleted its chunks, then gone.
for _ in $(seq 100); do
  listed=$("$cli" "$node" region --list --format=json 2>&1) || fail "region --list: $listed"
  [[ "$listed" != '[]' ]] || break
  [[ "$listed" == '[{"region_sn":11,"slot_sn":1,"ready":false,"deleted":true}]' ]] || fail "region --list after delete: $listed"
  sleep 0.1
done
[[ "$listed" == '[]' ]] || fail "region --list 10 s after the delete: $listed"

stop_term pid "the server"
grep -q "Stopped." "$work/out" || fail "no 'Stopped.' line"
# Every change names its caller (the console tool and its process id), in
# the order made; the reads and lists do not.
changes=$(grep -o "console [^ ]*: region .*" "$work/out" | sed -E 's/^console quarcli\([0-9]+\): /console quarcli: /' || true)
want="console quarcli: region --create=11 --pool=1 --size=1048576 --slot=1
console quarcli: region --data=$data --write=11
console quarcli: region --delete=11"
[[ "$changes" == "$want" ]] || fail "change lines: $changes"
stop_term mpid "the stand-in"
echo "PASS"
