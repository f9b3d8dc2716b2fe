#!/usr/bin/env bash
# quarload's default run across a GC version rise, on the default
# scripts/run-server.sh stack (master, chunk store, GC server, quarnode
# without -m) on free loopback ports: a verified random write-and-read run
# that follows the region's version (--version=0) and logs its
# acknowledged writes goes on while a GC job raises the version at the
# master; it ends with no error and the move counted, the check of its log
# through both doors finds every block, and a verified read pass no
# mismatch.
# Usage: gc_follow_test.sh <build dir>
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"
build=$(cd "$1" && pwd)
quarload=$build/tools/quarload/quarload
gcserver=$build/tools/gcserver_standin/gcserver_standin

stack_pid=
load_pid=
children=()
stop_all() { stop_stack "$load_pid"; }
begin_run "" "out follow run/gcserver.log run/standin.log"
trap 'stop_all; end_run' EXIT
run=$work/run

pick_ports 6 || fail "no free ports"
cntl=$port master=$((port + 2)) store=$((port + 3)) gc=$((port + 4))
run_nodes+=("gcfollow$port")
RUN_DIR=$run TASKSET= SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR=$build QN_CNTL_PORT=$cntl QN_MASTER_PORT=$master \
  QN_CHUNKSTORE_PORT=$store QN_GC_PORT=$gc QN_SLOTS=1 QN_NODE=gcfollow$port QN_GC_ARGS="--normal_rate=0.3" \
  QN_CONF_SET=$scaled_timeouts \
  bash "$top/scripts/run-server.sh" >"$work/out" 2>&1 &
stack_pid=$!
ready() { grep -q "slot=1 state=READY" "$run/standin.log" 2>/dev/null; }
await 600 "$stack_pid" "the stack never got slot 1 ready" ready
note_children "$stack_pid"

load=(--server=127.0.0.1:$cntl --master=127.0.0.1:$master --slot=1 --region=1 --region_size=16m --bs=64k
  --iodepth=8 --timeout_ms=30000)
log=$work/ack.log
# Two passes first: the GC job has garbage to collect.
for extra in --create ""; do
  out=$("$quarload" "${load[@]}" $extra --rw=randwrite --verify --ack_log="$log" 2>&1) || fail "a write pass failed: $out"
done
# At most three times as long in a slow (sanitized) build: the chunk
# stand-in holds every stored byte in memory until GC purges it, there
# several times over (the sanitizer's shadow and allocator), and ten times
# as long wrote as many bytes as the normal run and reached 19 GB. The GC
# job starts within seconds of the run either way.
follow_s=$((30 * (scale < 3 ? scale : 3)))
"$quarload" "${load[@]}" --rw=randrw --verify --runtime=$follow_s --ack_log="$log" >"$work/follow" 2>&1 &
load_pid=$!
writing() { grep -q "^\[   1s\]" "$work/follow"; }
await 100 "$load_pid" "the followed run did not start" writing
"$gcserver" --new_gc=127.0.0.1:$cntl --gc_host=127.0.0.1:$gc --slot=1 --region=1 >/dev/null || fail "NewGc refused"
raised() { grep -q "^gcserver: job region=1 slot=1 version=" "$run/gcserver.log"; }
await 300 "$load_pid" "no GC job started while the run went on" raised
finished() { grep -q "^gcserver: finish region=1" "$run/gcserver.log"; }
await 900 "" "the GC job never finished" finished
status=0
wait "$load_pid" || status=$?
load_pid=
summary=$(tail -6 "$work/follow")
echo "$summary"
[[ $status -eq 0 ]] || fail "the followed run failed ($status)"
grep -q "errors=0 mismatches=0" <<<"$summary" || fail "the followed run reported errors or mismatches"
# A slow (sanitized) run lasts long enough for the GC server's next job to
# raise the version once more: every rise must be counted.
[[ $summary =~ version=([0-9]+)\ version_moves=([0-9]+)\ resent=[1-9] ]] &&
  ((BASH_REMATCH[2] >= 1 && BASH_REMATCH[1] == BASH_REMATCH[2] + 1)) || fail "the version move was not counted"
for door in rpc data; do
  args=(--server=127.0.0.1:$cntl --door=$door --check_log="$log" --iodepth=8)
  [[ $door == data ]] && args+=(--data_server=127.0.0.1:$((cntl + 1)))
  out=$("$quarload" "${args[@]}" 2>&1) || fail "the check through the $door door failed: $out"
  echo "$door door: $(tail -1 <<<"$out")"
  grep -q "blocks=4096 ok=4096 unknown=0 missing=0 changed=0 read_errors=0" <<<"$out" || fail "the check: $out"
done
out=$("$quarload" "${load[@]}" --rw=randread --verify 2>&1) || fail "the verified read failed: $out"
grep -q "errors=0 mismatches=0" <<<"$out" || fail "the verified read: $out"
echo "PASS"
