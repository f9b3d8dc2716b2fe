#!/usr/bin/env bash
# scripts/chaos.sh in its short form: three rounds of a few seconds. "safe":
# the chunk store stand-in killed (-9) in the first round, quarnode in the
# second, any process in the third; no block missing, changed or unreadable
# (exit status 0, three round lines). "unsafe": the chunk store stand-in
# answers changes before they are on disk (its --unsafe_ack_ms test knob)
# and is killed in every round of up to five; the run must find the loss
# (exit status 1, a LOSS line). "kernel-tcp", "rdma", "kovu-dpdk": the data door over
# that transport (CHAOS_TRANSPORT), three rounds: "safe"'s first two and
# a third that kills the stream file system's servers (kernel-tcp), the master
# (rdma) or any process (kovu-dpdk), no loss, the loads' ranges taking block
# sizes of 4 KiB to 1 MiB in turn (CHAOS_BS). (Five rounds each made these
# three the suite's slowest cases on two cores.) Either way nothing the run started
# is left running.
# Usage: chaos_test.sh <build dir> safe|unsafe|kernel-tcp|rdma|kovu-dpdk
# Exit status 77 (a skip) for kovu-dpdk given fewer than two CPUs.
set -uo pipefail
build=$1
mode=$2
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  echo "---- chaos.sh output ----"
  cat "$work/out"
  local f
  for f in "$work"/run/log/*.out; do
    [[ -e "$f" ]] || continue
    echo "---- the last lines of $f ----"
    tail -n 30 "$f"
  done
  # Why a quarnode ended (its .out holds only the harness's lines): the
  # warnings and errors of its last two logs (a stopped one's is in log/old).
  local logs=()
  # shellcheck disable=SC2012 # quarnode_<pid>_<time>_<n>.log names
  mapfile -t logs < <(ls -t "$work"/run/log/quarnode_*.log "$work"/run/log/old/quarnode_*.log 2>/dev/null | sed -n 1,2p)
  for f in "${logs[@]}"; do
    echo "---- warnings and errors of $f ----"
    grep -E '\[(warning|error|fatal)\]' "$f" | tail -n 20
  done
  exit 1
}

env=(SKIP_BUILD=1 BUILD_DIR="$build" CHAOS_DIR="$work/run" CHAOS_SECONDS="${CHAOS_SECONDS:-5}"
  CHAOS_SEED="${CHAOS_SEED:-122}")
case $mode in
  safe)
    want=0
    env+=(CHAOS_ROUNDS=3 CHAOS_PLAN="chunkstore:kill quarnode:kill any:any")
    ;;
  # Up to a second of changes answered from memory, and the chunk store
  # killed in every round: a kill -9 while the loads write loses some, and
  # the first loss ends the run.
  unsafe)
    want=1
    env+=(CHAOS_ROUNDS=5 CHAOS_STORE_ARGS=--unsafe_ack_ms=1000 CHAOS_PLAN="$(printf 'chunkstore:kill %.0s' 1 2 3 4 5)")
    ;;
  kernel-tcp | rdma | kovu-dpdk)
    # The server's stack core and the loads' each poll a CPU of their own:
    # on one CPU the run refuses to start, which is no loss to report.
    if [[ $mode == kovu-dpdk ]]; then
      source "$top/scripts/lib/kovu_memif.sh"
      allowed_cpus cpus
      ((${#cpus[@]} >= 2)) || { echo "SKIP: the user-space stack's two ends need two CPUs"; exit 77; }
    fi
    want=0
    declare -A third=([kernel-tcp]=fs:kill [rdma]=master:kill [kovu-dpdk]=any:any)
    env+=(CHAOS_ROUNDS=3 CHAOS_TRANSPORT="$mode" CHAOS_PLAN="chunkstore:kill quarnode:kill ${third[$mode]}"
      CHAOS_BS=4k,64k,256k,1m)
    ;;
  *) fail "mode must be safe, unsafe, kernel-tcp, rdma or kovu-dpdk, not '$mode'" ;;
esac
rounds=${rounds:-3}
status=0
env "${env[@]}" bash "$top/scripts/chaos.sh" >"$work/out" 2>&1 || status=$?

# Nothing of the run is left: no process runs in its directory or names it.
left=()
for p in /proc/[0-9]*; do
  [[ $(readlink "$p/cwd" 2>/dev/null) == "$work"* ]] && left+=("${p#/proc/}")
  grep -qF -- "$work/run" < <(tr '\0' ' ' 2>/dev/null <"$p/cmdline") && left+=("${p#/proc/}")
done
[[ ${#left[@]} -eq 0 ]] || fail "processes left running: ${left[*]}"

[[ $status -eq $want ]] || fail "exit status $status, not $want"
if [[ $mode != unsafe ]]; then
  [[ $(grep -Ec "^chaos: round [1-$rounds]/$rounds: .*, missing 0, changed 0, failed reads 0 " "$work/out") -eq $rounds ]] ||
    fail "not $rounds rounds without loss"
  grep -q "^chaos: round 1/$rounds: chunkstore kill -9 " "$work/out" || fail "round 1 did not kill the chunk store"
  grep -q "^chaos: round 2/$rounds: quarnode kill -9 " "$work/out" || fail "round 2 did not kill quarnode"
  [[ $(grep -Ec "^chaos: round [1-$rounds]/$rounds: .*, GC jobs finished [0-9]+, " "$work/out") -eq $rounds ]] ||
    fail "not $rounds rounds that count their GC jobs"
  [[ $mode == safe ]] || grep -q "^chaos: stack up: .* over $mode$" "$work/out" || fail "the data door is not over $mode"
  [[ $mode == safe ]] || grep -q "^chaos: seed .* block sizes 4k 64k 256k 1m," "$work/out" || fail "not the block-size mix"
else
  grep -q '^chaos: LOSS: ' "$work/out" || fail "no loss reported"
fi
cat "$work/out"
echo PASS
