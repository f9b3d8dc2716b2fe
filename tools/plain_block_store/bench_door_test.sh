#!/usr/bin/env bash
# scripts/bench-door.sh in a short run of two repetitions of one shape: each
# server starts alone, fresh for every target and repetition; every call
# succeeds and reads back what was written through quarnode's RPC door and
# its data door, over the memory store and over the stand-in chunk store
# (the durable stack, chunk I/O over the data path and over RPC), and
# through the plain server; the table (IOPS, p50,
# p99, IOPS per server core, server CPU per operation, the chunk store's
# for the durable stack, the I/O workers' busy share), the wake-up round
# trips and the ratio lines are printed, and nothing it started is left running. The busy share, read
# with `quarcli perf --worker` after the write pass, is above 0 for every
# door: the console shows the workers' load within the first seconds of a
# server's life. Servers and client stay inside the CPUs the test was
# given. Another quarnode of the default name runs on the host
# meanwhile (it holds the local console queue of that name), as on a
# developer's machine.
# Usage: bench_door_test.sh <build dir>
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"
out=$(mktemp)
other_dir=$(mktemp -d)
other_pid=
finish() {
  if [[ -n "$other_pid" ]]; then
    signal_child TERM "$other_pid"
    wait "$other_pid" 2>/dev/null || true
  fi
  rm -rf "$out" "$other_dir"
}
trap finish EXIT
# Idle I/O workers sleep, as under scripts/test.sh: on a small CPU set a
# busy-polling worker starved the chunk store stand-in beside it until the
# durable door's writes timed out ("chunk need seal"). The figures of this
# short run are not what it checks.
export QUARNODE_IO_IDLE_SLEEP_US=${QUARNODE_IO_IDLE_SLEEP_US:-200}

# The other server: quarnode -m of the default name on ports of its own,
# its master nowhere. Whether it or someone else holds the queue, the queue
# is taken once it exists.
pick_ports 3 || { echo "FAIL: no free ports for the other server"; exit 1; }
write_node_conf "$other_dir/quarnode.conf" "$port" "127.0.0.1:$((port + 2))" 1
(cd "$other_dir" && QUARNODE_CONFIG_FILE="$other_dir/quarnode.conf" exec "$1/src/kv/quarnode/quarnode" -m) \
  >"$other_dir/out" 2>&1 &
other_pid=$!
# Up to a minute: with the suite's other cases around it, its start (its
# buffers faulted in) took over ten seconds once.
wait_until 600 "$other_pid" test -e /dev/shm/tolmlocalcli-quarnode ||
  { cat "$other_dir/out"; echo "FAIL: the other server never took its queue"; exit 1; }

status=0
TMPDIR=$(dirname "$out") SKIP_BUILD=1 BUILD_DIR="$1" BENCH_SECONDS=1 BENCH_SIZE=2MiB BENCH_REPEAT=2 BENCH_SHAPES=1x16 \
  bash "$top/scripts/bench-door.sh" >"$out" 2>&1 || status=$?
cat "$out"
[[ $status -eq 0 ]] || { echo "FAIL: exit status $status"; exit 1; }
num='[0-9]+\.[0-9]'
grep -Eq "^door benchmark: wake-up round trip \(a byte between two processes, median\) across two server CPUs $num+-$num+ us, on one CPU $num+-$num+ us, as the runs started$" "$out" || {
  echo "FAIL: no wake-up line"
  exit 1
}
for rw in randwrite randread; do
  for name in mem-rpc mem-data dur-rpc dur-data rdur-rpc rdur-data plain; do
    store='-'
    busy='-'
    poller='-'
    [[ $name == *dur-* ]] && store=$num
    [[ $name == plain ]] || busy=$num poller=$num
    grep -Eq "^1x16 +$rw +$name +([0-9]+ +){6}$num +$num +$poller +$store +$busy +[0-9]+\.[0-9]{2} +$num$" "$out" || {
      echo "FAIL: no $rw row of $name"
      exit 1
    }
  done
  for name in mem-rpc dur-rpc rdur-rpc plain; do
    grep -Eq "^wake-ups 1x16 $rw $name: [0-9]+\.[0-9]{2} a call x $num us = $num us of its p50 [0-9]+ us \([0-9]+ %\)$" "$out" || {
      echo "FAIL: no $rw wake-up line of $name"
      exit 1
    }
  done
  grep -Eq "^ratio 1x16 $rw: mem-rpc/plain [0-9.]+x, mem-data/plain [0-9.]+x, dur-rpc/plain [0-9.]+x, dur-data/plain [0-9.]+x, rdur-rpc/plain [0-9.]+x, rdur-data/plain [0-9.]+x \(median IOPS\)$" "$out" || {
    echo "FAIL: no $rw ratio line"
    exit 1
  }
  d='[0-9.]+x \(cpu/op [0-9.]+x\)'
  grep -Eq "^durable/memory 1x16 $rw: dur-rpc/mem-rpc $d, dur-data/mem-data $d, rdur-rpc/mem-rpc $d, rdur-data/mem-data $d$" "$out" || {
    echo "FAIL: no $rw durable/memory line"
    exit 1
  }
done
# The memory store's prefault beside what its servers were written (how
# much they write depends on the host's speed).
grep -Eq "^memory store prefault: [0-9]+-[0-9]+ MiB faulted in at a server's start; the most written into one \(the fill and the write run\) [0-9]+ MiB \(mem-(rpc|data) 1x16 repetition [12]\): (every run within it|[0-9]+ of 4 runs wrote past it, .*)$" "$out" || {
  echo "FAIL: no memory store prefault line"
  exit 1
}
# The workers' busy share under load in young servers: above 0 for each
# door after each write pass.
for name in mem-rpc mem-data dur-rpc dur-data rdur-rpc rdur-data; do
  for rep in 1 2; do
    busy=$(sed -En "s/^bench-door: $name 1x16 randwrite $rep: worker busy ($num+) % \(server up [0-9]+ s\)$/\1/p" "$out")
    awk -v b="$busy" 'BEGIN { exit !(b > 0) }' || {
      echo "FAIL: $name repetition $rep: worker busy share '$busy' after the write pass"
      exit 1
    }
  done
done
# Servers and client stayed inside the CPUs this test was given (under
# taskset, or a container's CPU set, on a machine of more CPUs).
python3 - "$out" "$top/scripts/lib" <<'PY' || exit 1
import os, re, sys
sys.path.insert(0, sys.argv[2])
from wake_probe import cpus_of
text = open(sys.argv[1]).read()
lists = re.findall(r"(?:each server alone and fresh per shape|client) on CPUs ([0-9,-]+)", text)
allowed = os.sched_getaffinity(0)
if len(lists) != 2 or not all(set(cpus_of(l)) <= allowed for l in lists):
    sys.exit(f"FAIL: the runs' CPUs {lists} leave the test's own {sorted(allowed)}")
PY
# Each server ran alone: the targets' runs follow each other in order.
order=$(grep -Eo "^bench-door: (door [a-z-]+|plain) " "$out" | awk '{ print $NF }' | tr '\n' ' ')
[[ $order == "mem-rpc mem-data dur-rpc dur-data rdur-rpc rdur-data plain mem-rpc mem-data dur-rpc dur-data rdur-rpc rdur-data plain " ]] || {
  echo "FAIL: runs in the order $order"
  exit 1
}
# Stopped on exit: nobody listens on the ports it used any more.
lines=$(grep -E "^bench-door: (door|plain) " "$out") || { echo "FAIL: no line naming the addresses"; exit 1; }
for p in $(grep -Eo "127\.0\.0\.1:[0-9]+" <<<"$lines" | cut -d: -f2); do
  [[ -z "$(listening "$p")" ]] || { echo "FAIL: port $p still listened on"; exit 1; }
done
echo PASS
