#!/usr/bin/env bash
# Starts the server program in memory-store mode on a local configuration,
# checks that its RPC door listens on 127.0.0.1 (and only there), stops it
# with SIGTERM and checks its exit status and the start and stop steps of its
# log. Usage: run_server_test.sh <quarnode binary>
set -euo pipefail
bin=$1
source "$(dirname "${BASH_SOURCE[0]}")/testing/standin_node.sh"
begin_run "pid" "out"

# The console name is unique per run, so that copies of the suite on one host
# do not share the local console queue.
name="runcheck$$"

# No master listens on the port after the data port.
start_server() {
  write_node_conf "$work/quarnode.conf" "$port" "127.0.0.1:$((port + 2))" 1
  start_node pid "$work/quarnode.conf" "$name" out
  wait_until 300 "$pid" grep -q "started successfully, listening: 127.0.0.1:$port." "$work/out" || [[ $? -eq 1 ]]
}

cd "$work"
# Another process may take a port between the check and the bind: then the
# server ends before it listens, and another pair is tried.
for attempt in 1 2 3 4 5; do
  pick_ports 2 || fail "no free port pair"
  start_server && break
  wait "$pid" 2>/dev/null || true
  pid=
  [[ $attempt -lt 5 ]] || fail "the server ended before it listened"
  echo "attempt $attempt: the server ended before it listened on $port; trying other ports" >&2
done
grep -q "started successfully, listening: 127.0.0.1:$port." "$work/out" || fail "no 'started successfully' line"
# 127.0.0.1 in /proc/net/tcp, or v4-mapped (::ffff:127.0.0.1) in tcp6;
# anything else (a wildcard above all) is wrong.
listeners=$(listening "$port")
[[ -n "$listeners" ]] || fail "nothing listens on port $port"
while read -r l; do
  case "$l" in
    "0100007F:$(hexport "$port")" | "0000000000000000FFFF00000100007F:$(hexport "$port")") ;;
    *) fail "the RPC door listens on $l, not only on 127.0.0.1" ;;
  esac
done <<<"$listeners"

stop_term pid "the server"
[[ -z "$(listening "$port")" ]] || fail "port $port still listening"

# Each start and stop step, in order.
steps=(
  "Starting ..."
  "node: quarnode.$name, ip: 127.0.0.1:$port"
  "with memstore."
  " FullCacheResource start LoadResource."
  "LoadResource all done."
  " FullCacheResource LoadResource done."
  "start io server: ip_port= 127.0.0.1:$((port + 1))"
  "started."
  "started successfully, listening: 127.0.0.1:$port."
  "stopping..."
  "stopped."
  "rpc server stopped."
  "stopping..."
  "stopped."
  "scheduler joined."
  "timer joined."
  "executor joined."
  "scheduler shutdown."
  "timer shutdown."
  "executor shutdown."
  "fs shutdown."
  "thread counters destroied."
  "io message destructed."
  "cluster destructed."
  "slot service destructed."
  "meta service destructed."
  "quarnode pointer destructed."
  "Stopped."
)
line=0
for s in "${steps[@]}"; do
  found=$(awk -v from="$line" -v s="$s" 'NR > from && index($0, s) { print NR; exit }' "$work/out")
  [[ -n "$found" ]] || fail "step '$s' missing or out of order"
  line=$found
done
# No placeholder is linked: the data door is the real one, on kernel TCP,
# and the chunk store client is the real one.
for s in chunkstore network flowcontrol; do
  ! grep -q "standin $s in use" "$work/out" || fail "the $s placeholder is linked"
done
# The real GC manager joined with the server's control address and name.
grep -q "qn host:127.0.0.1:$port,node name:quarnode.$name," "$work/out" || fail "the GC manager was not set up"
! grep -q "standin gc in use" "$work/out" || fail "the GC placeholder is linked"
echo "PASS"
