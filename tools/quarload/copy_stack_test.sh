#!/usr/bin/env bash
# quarload --rw=copy on the default scripts/run-server.sh stack (without a
# GC server) on free loopback ports: a verified write of a region, its copy
# into a new region of the same server, a verified read of the copy as the
# source's blocks; the same copy asked again answers at once; a copy from a
# server that is not there fails and exits 1, and the same command with the
# right source starts it again and finishes; a target region that is not
# there is refused.
# Usage: copy_stack_test.sh <build dir>
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"
build=$(cd "$1" && pwd)
quarload=$build/tools/quarload/quarload

stack_pid=
children=()
stop_all() { stop_stack ""; }
begin_run "" "out run/standin.log"
trap 'stop_all; end_run' EXIT
run=$work/run

pick_ports 6 || fail "no free ports"
cntl=$port master=$((port + 2)) store=$((port + 3)) nobody=$((port + 5))
run_nodes+=("copy$port")
RUN_DIR=$run TASKSET= SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR=$build QN_CNTL_PORT=$cntl QN_MASTER_PORT=$master \
  QN_CHUNKSTORE_PORT=$store QN_GC_PORT=0 QN_SLOTS=1 QN_NODE=copy$port QN_CONF_SET=$scaled_timeouts \
  bash "$top/scripts/run-server.sh" >"$work/out" 2>&1 &
stack_pid=$!
ready() { grep -q "slot=1 state=READY" "$run/standin.log" 2>/dev/null; }
await 600 "$stack_pid" "the stack never got slot 1 ready" ready
note_children "$stack_pid"

at=(--server=127.0.0.1:$cntl --master=127.0.0.1:$master --slot=1 --timeout_ms=30000)
out=$("$quarload" "${at[@]}" --region=1 --create --region_size=4m --rw=write --bs=64k --iodepth=8 --version=2 \
  --verify 2>&1) || fail "the write failed: $out"
copy=(--rw=copy --source_region=1 --version=2 --copy_timeout_ms=$((120000 * scale)))
out=$("$quarload" "${at[@]}" --region=2 --create --region_size=4m "${copy[@]}" 2>&1) || fail "the copy failed: $out"
echo "$out" | tail -1
grep -Eq "^copy: finished in [0-9.]+ s, 4.0 MiB region at [0-9.]+ MiB/s" <<<"$out" || fail "the copy: $out"
read=(--region=2 --rw=read --bs=64k --version=2 --verify)
out=$("$quarload" "${at[@]}" "${read[@]}" --verify_region=1 2>&1) || fail "the copy's read failed: $out"
grep -q "errors=0 mismatches=0" <<<"$out" || fail "the copy's read: $out"
# Its blocks are the source's: read as region 2's every 4 KiB unit fails.
out=$("$quarload" "${at[@]}" "${read[@]}" 2>&1) && fail "a read of the copy as region 2's blocks passed: $out"
grep -q "errors=0 mismatches=1024" <<<"$out" || fail "the copy read as region 2's: $out"
out=$("$quarload" "${at[@]}" --region=2 "${copy[@]}" 2>&1) || fail "the copy asked again failed: $out"
grep -q "^copy: finished before this run" <<<"$out" || fail "the copy asked again: $out"

out=$("$quarload" "${at[@]}" --region=3 --create --region_size=4m "${copy[@]}" --source_server=127.0.0.1:$nobody \
  2>&1) && fail "a copy from a server that is not there passed: $out"
grep -q "^copy: failed after" <<<"$out" || fail "the copy from nowhere: $out"
out=$("$quarload" "${at[@]}" --region=3 "${copy[@]}" 2>&1) || fail "the copy started again failed: $out"
grep -q "^copy: finished in" <<<"$out" || fail "the copy started again: $out"
out=$("$quarload" "${at[@]}" --region=3 --rw=read --bs=64k --version=2 --verify --verify_region=1 2>&1) ||
  fail "the read of the copy started again failed: $out"
grep -q "errors=0 mismatches=0" <<<"$out" || fail "the read of the copy started again: $out"

out=$("$quarload" "${at[@]}" --region=9 --region_size=4m "${copy[@]}" 2>&1) && fail "a copy into no region passed"
grep -q "refused by the server.*(-13153)" <<<"$out" || fail "the copy into no region: $out"
echo "PASS"
