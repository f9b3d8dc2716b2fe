#!/usr/bin/env bash
# `quarcli ... health` against quarnode -m whose master is not there yet:
# no slot and no master's lease is a server that can serve nothing, which
# health calls unhealthy and quarcli exits 1 for, over the local channel and
# the console RPC service, as text and as JSON; once the stand-in master
# comes up on the configured port and its slots open, health is fine and
# quarcli exits 0; a bad option exits 22 both ways; then a command the
# server answers with an error exits non-zero, and gc --info with a bad
# option 22.
# usage: health_test.sh QUARCLI QUARNODE QUARHEAD_STANDIN
set -euo pipefail
quarcli=$1
bin=$2
standin=$3
source "$(dirname "${BASH_SOURCE[0]}")/../../src/kv/quarnode/server_main/testing/standin_node.sh"
begin_run "pid mpid" "out master"

pick_ports 3 || fail "no free ports"
cntl=$port
master_port=$((port + 2))
name=healthtest$$
write_node_conf "$work/quarnode.conf" "$cntl" "127.0.0.1:$master_port" 1
# The server keeps its slot databases in its working directory: the run's own.
cd "$work"
start_node pid "$work/quarnode.conf" "$name" out
await 300 "$pid" "the console RPC service never answered" \
  "$quarcli" --server=127.0.0.1:$cntl config get --qn_cntl_port

# health WAY [--format=json]: its output in $work/health, its status in `code`.
health() {
  local way=$1
  shift
  code=0
  if [[ $way == local ]]; then
    "$quarcli" "$name" health "$@" >"$work/health" 2>"$work/health.err" || code=$?
  else
    "$quarcli" --server=127.0.0.1:$cntl health "$@" >"$work/health" 2>"$work/health.err" || code=$?
  fi
}
for way in local rpc; do
  health $way
  [[ $code == 1 ]] || fail "$way: exit $code with no master, not 1: $(cat "$work/health" "$work/health.err")"
  grep -q "^unhealthy: no slot and no contact with the master (127.0.0.1:$master_port);" "$work/health" ||
    fail "$way: $(cat "$work/health")"
  grep -q "; master: no contact yet (127.0.0.1:$master_port); slots: 0 held, 0 ready; store: memory" \
    "$work/health" || fail "$way: $(cat "$work/health")"
  health $way --format=json
  [[ $code == 1 ]] || fail "$way json: exit $code"
  grep -q '^{"state":"unhealthy","reasons":\["no slot and no contact' "$work/health" || fail "$(cat "$work/health")"
  # A bad option is a usage error both ways: 22, the usage on stderr.
  health $way --format=xml
  [[ $code == 22 && ! -s $work/health ]] || fail "$way --format=xml: exit $code: $(cat "$work/health")"
  grep -q 'health \[--format=json|text\]' "$work/health.err" || fail "$way --format=xml: $(cat "$work/health.err")"
done

start_standin mpid master "127.0.0.1:$master_port" --slots=1-4
fine() {
  health "$1"
  [[ $code == 0 ]] && grep -q "^fine; .*; slots: 4 held, 4 ready; " "$work/health"
}
await 300 "$pid" "health never became fine once the master came: $(cat "$work/health")" fine local
fine rpc || fail "rpc: exit $code: $(cat "$work/health")"
grep -q "; master: 127.0.0.1:$master_port, lease renewed " "$work/health" || fail "$(cat "$work/health")"

# A command the server answers with an error exits non-zero, its answer on
# stderr: region --create on a slot not held, and of a region that exists.
# way | slot | region | exit status | text expected
creates=(
  "local|9|7|1|on slot=9, pool id=1 err={code: -13151"
  "rpc|9|7|1|on slot=9, pool id=1 err={code: -13151"
  "local|1|7|0|create region: {sn=7, size=4194304} on slot=1, pool id=1 OK."
  "rpc|1|7|1|on slot=1, pool id=1 err={code: -13154"
)
for c in "${creates[@]}"; do
  IFS='|' read -r way slot region want text <<<"$c"
  at=("$name")
  [[ $way == rpc ]] && at=(--server=127.0.0.1:$cntl)
  code=0
  "$quarcli" "${at[@]}" region --create=$region --slot=$slot --pool=1 --size=4194304 >"$work/create" 2>&1 || code=$?
  [[ $code == "$want" ]] || fail "$way create slot=$slot: exit $code, not $want: $(cat "$work/create")"
  grep -qF -- "$text" "$work/create" || fail "$way create slot=$slot: $(cat "$work/create")"
done
# gc --info with an option missing or bad is a bad usage both ways: 22, the
# usage and the reason on stderr.
for way in local rpc; do
  at=("$name")
  [[ $way == rpc ]] && at=("--server=127.0.0.1:$cntl")
  for args in "--slot=1 --region=7" "--pool=x --slot=1 --region=7"; do
    read -r -a words <<<"$args"
    code=0
    "$quarcli" "${at[@]}" gc --info "${words[@]}" >"$work/gc" 2>"$work/gc.err" || code=$?
    [[ $code == 22 && ! -s $work/gc ]] || fail "$way gc --info $args: exit $code: $(cat "$work/gc" "$work/gc.err")"
    { grep -q "^invalid pool id\.$" "$work/gc.err" && grep -qF "[--info --pool=<pool id>" "$work/gc.err"; } ||
      fail "$way gc --info $args: $(cat "$work/gc.err")"
  done
done
stop_term pid "the server"
echo "health_test: passed"
