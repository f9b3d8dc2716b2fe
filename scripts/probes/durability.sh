#!/usr/bin/env bash
# What a region keeps and what its writers see when the server restarts or
# the chunk store is away, against the run script's durable stack
# (scripts/lib/probe_stack.sh, from an existing build) and, last, a cluster
# of three busy-polling servers on this host (scripts/run-cluster.sh). Prints:
#
#  1. version: region 1's version after each of two GC jobs and each of three
#     restarts, beside the master's, and the answer to a write at the version
#     before the last raise (refused: -13168);
#  2. outage: a verified write load before (the baseline) and during a 5 s
#     SIGSTOP of the stand-in chunk store: writes failed (0), the longest
#     write;
#  3. cluster: three servers whose I/O workers busy-poll (as in production:
#     QUARNODE_IO_IDLE_SLEEP_US=0), a verified 4 KiB read and write load at
#     iodepth 4 on 12 regions of 64 MiB (written whole first) for
#     CLUSTER_SECONDS (600), in a store of CLUSTER_STORE_BYTES (16G) that GC
#     keeps from filling: calls failed (0), blocks read back wrong (0), the
#     log appends that failed meanwhile and were carried on in a new chunk.
#
#   scripts/probes/durability.sh [DIR]   (default: a fresh temporary directory)
#
# Environment: BUILD_DIR (build), PARTS ("version outage cluster": any of
# them), OUTAGE_S (5), CLUSTER_SECONDS (600), CLUSTER_STORE_BYTES (16G). The
# servers log at info. The
# cluster part keeps six cores busy (two busy-polling workers per server).
# Exit status 0 when every part printed what it should.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"
dir=${1:-$(mktemp -d /tmp/probe-durability.XXXXXX)}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
parts=${PARTS:-version outage cluster}
outage_s=${OUTAGE_S:-5}
cluster_s=${CLUSTER_SECONDS:-600}
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
quarload=$build/tools/quarload/quarload
quarcli=$build/tools/quarcli/quarcli
gcserver=$build/tools/gcserver_standin/gcserver_standin
failed=0
cluster_pid=
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  probe_stack_stop
  if [ -n "$cluster_pid" ]; then
    signal_child TERM "$cluster_pid"
    wait "$cluster_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
has_part() { [[ " $parts " == *" $1 "* ]]; }
fail() {
  echo "durability: FAILED: $*"
  failed=1
}

# quarload's summary: "errors codes longest_us".
summary() {
  local out=$1 errors codes longest
  errors=$(grep -Eo 'errors=[0-9]+' <<<"$out" | tail -1 | cut -d= -f2)
  codes=$( (grep -Eo 'error -1[0-9]{4}' <<<"$out" || true) | cut -d' ' -f2 | sort -u | tr '\n' ',' | sed 's/,$//')
  longest=$(grep -Eo 'max=[0-9]+' <<<"$out" | tail -1 | cut -d= -f2)
  echo "${errors:-?} ${codes:-none} ${longest:-?}"
}

# ------------------------------------------------------------- version
if has_part version || has_part outage; then
  probe_stack_start "$dir/stack" QN_NODE="durability$$" QN_SLOTS=1
  echo "durability: stack in $PROBE_RUN (RPC door $PROBE_CNTL), log level info"
  load=("$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=1)
  "${load[@]}" --create --rw=write --bs=1m --size=64MiB >/dev/null
fi
version() { "$quarcli" --server="$PROBE_CNTL" meta --region-version --region=1 | tr -d '[:space:]'; }
master_version() {
  local v
  v=$(sed -n 's/^region 1 //p' "$PROBE_RUN/quarhead/standin.state" 2>/dev/null || true)
  echo "${v:-none}"
}
gc_ends() { grep -Ec '^gcserver: (finish region=1 |job region=1 ended)' "$PROBE_RUN/gcserver.log" || true; }
# One GC job of region 1 after an overwrite that leaves it garbage, waited for.
gc_job() {
  local before
  "${load[@]}" --rw=write --bs=1m --size=64MiB >/dev/null
  before=$(gc_ends)
  "$gcserver" --new_gc="$PROBE_CNTL" --gc_host="$PROBE_GC" --slot=1 --region=1 >/dev/null
  for _ in $(seq 1200); do
    (($(gc_ends) > before)) && return 0
    sleep 0.1
  done
  fail "the GC job of region 1 did not end within 120 s (see $PROBE_RUN/gcserver.log)"
}
# A write at `version - 1`: its errors and codes.
stale_write() {
  local v=$1 out
  out=$("${load[@]}" --rw=write --bs=64k --size=64KiB --version=$((v - 1)) 2>&1 || true)
  read -r errors codes _ < <(summary "$out")
  echo "$errors $codes"
}
check_step() {
  local what=$1 v m errors codes
  v=$(version)
  m=$(master_version)
  read -r errors codes < <(stale_write "$v")
  printf 'version: %-16s region version=%s master=%s; a write at %s: errors=%s codes=%s\n' "$what" "$v" "$m" \
    "$((v - 1))" "$errors" "$codes"
  [[ "$v" == "$m" ]] || fail "$what: the region's version $v is not the master's $m"
  [[ "$errors $codes" == "1 -13168" ]] || fail "$what: a write at $((v - 1)) answered '$errors $codes', not -13168"
  last_version=$v
}
if has_part version; then
  echo "version: region 1 at version $(version) (master: $(master_version))"
  gc_job
  check_step "after GC job 1"
  probe_stack_restart
  check_step "after restart 1"
  gc_job
  check_step "after GC job 2"
  for r in 2 3; do
    probe_stack_restart
    check_step "after restart $r"
  done
  echo "version: region 1 at version $last_version after 2 GC jobs and 3 restarts;" \
    "a write at $((last_version - 1)) is refused"
fi

# -------------------------------------------------------------- outage
# The chunk store run-server.sh started for this stack (a child of its
# script, which is ours): found by its own state directory.
store_pid() {
  local p
  for p in $(pgrep -f -- "--state_dir=$PROBE_RUN/chunkstore" || true); do
    [[ "$(ps -o ppid= -p "$p" | tr -d ' ')" == "$PROBE_PID" ]] && echo "$p" && return 0
  done
  return 1
}
outage_load() {
  "${load[@]}" --rw=randwrite --bs=64k --iodepth=4 --size=64MiB --runtime="$1" --verify 2>&1 || true
}
if has_part outage; then
  read -r errors codes longest < <(summary "$(outage_load 10)")
  printf 'outage: baseline, 10 s of writes:        errors=%s codes=%s longest write %s us\n' "$errors" "$codes" \
    "$longest"
  pid=$(store_pid) || { fail "no chunk store of $PROBE_RUN found"; pid=; }
  if [ -n "$pid" ]; then
    out_file="$dir/outage.out"
    outage_load $((outage_s + 15)) >"$out_file" &
    load_pid=$!
    sleep 5
    kill -STOP "$pid"
    sleep "$outage_s"
    kill -CONT "$pid"
    wait "$load_pid" || true
    read -r errors codes longest < <(summary "$(cat "$out_file")")
    printf 'outage: %s s chunk store stop in %s s:   errors=%s codes=%s longest write %s us\n' "$outage_s" \
      $((outage_s + 15)) "$errors" "$codes" "$longest"
    [[ "$errors" == 0 ]] || fail "writes failed during the chunk store's ${outage_s} s stop"
    appends=$(cat "$PROBE_RUN"/log/quarnode_*.log "$PROBE_RUN"/log/old/quarnode_*.log 2>/dev/null |
      grep -c "append failed" || true)
    echo "outage: log appends that failed and went on in a new chunk: $appends"
  fi
fi
probe_stack_stop

# ------------------------------------------------------------- cluster
if has_part cluster; then
  pick_ports 6 || { echo "durability: no six free loopback ports" >&2; exit 2; }
  base=$port
  cluster_dir="$dir/cluster"
  mkdir -p "$cluster_dir"
  master=127.0.0.1:$((base + 2))
  env SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR="$build" RUN_DIR="$cluster_dir" QN_SERVERS=3 QN_SLOTS=1-6 \
    QN_STORE_BYTES="${CLUSTER_STORE_BYTES:-16G}" \
    QN_NODE_PREFIX="dura$$n" QN_CNTL_PORT="$base" QN_DATA_PORT=$((base + 1)) QN_MASTER_PORT=$((base + 2)) \
    QN_CHUNKSTORE_PORT=$((base + 3)) QN_GC_PORT=$((base + 4)) QN_VANTREL_PORT=$((base + 5)) \
    QUARNODE_IO_IDLE_SLEEP_US=0 bash "$top/scripts/run-cluster.sh" >"$cluster_dir/run-cluster.out" 2>&1 &
  cluster_pid=$!
  ready=
  for _ in $(seq 1200); do
    # The log's lines end with their time stamp (" @...").
    n=$( (grep -Eo ' slot=[1-6] state=READY\(3\)( @|$)' "$cluster_dir/standins/standin.log" 2>/dev/null || true) |
      sed 's/ @$//' |
      sort -u | wc -l)
    ((n == 6)) && ready=1 && break
    child_running "$cluster_pid" || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    fail "the cluster's six slots were not ready within 120 s (see $cluster_dir)"
  else
    echo "cluster: 3 busy-polling servers, slots 1-6 ready; a verified 4 KiB load at iodepth 4 on 12 regions" \
      "for $cluster_s s (runs in $cluster_dir)"
    pids=()
    for r in $(seq 12); do
      slot=$(((r - 1) % 6 + 1))
      (
        # Written whole first: a block never written reads back as a mismatch.
        "$quarload" --master="$master" --slot="$slot" --region="$r" --create --rw=write --bs=1m --size=64MiB \
          >"$cluster_dir/fill-$r.out" 2>&1 || true
        "$quarload" --master="$master" --slot="$slot" --region="$r" --rw=randrw --iodepth=4 --size=64MiB \
          --runtime="$cluster_s" --verify >"$cluster_dir/load-$r.out" 2>&1 || true
      ) &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    total=0
    calls=0
    wrong=0
    codes=
    for r in $(seq 12); do
      out=$(cat "$cluster_dir/fill-$r.out" "$cluster_dir/load-$r.out")
      read -r errors c _ < <(summary "$(cat "$cluster_dir/load-$r.out")")
      [[ "$errors" =~ ^[0-9]+$ ]] || errors=1
      total=$((total + errors))
      m=$(grep -Eo 'mismatches=[0-9]+' <<<"$out" | cut -d= -f2 | awk '{ s += $1 } END { print s + 0 }')
      wrong=$((wrong + m))
      [[ "$c" == none ]] || codes="$codes,$c"
      n=$( (grep -Eo '(reads|writes)=[0-9]+' <<<"$out" || true) | cut -d= -f2 | awk '{ s += $1 } END { print s + 0 }')
      calls=$((calls + n))
    done
    logs=("$cluster_dir"/node*/log/quarnode_*.log "$cluster_dir"/node*/log/old/quarnode_*.log)
    appends=$(cat "${logs[@]}" 2>/dev/null | grep -c "append failed" || true)
    seals=$(cat "${logs[@]}" 2>/dev/null | grep "append failed" | grep -c "chunk need seal" || true)
    given_up=$(cat "${logs[@]}" 2>/dev/null | grep -c "appends failed for" || true)
    codes=${codes#,}
    echo "cluster: $calls calls, failed to the client: $total (codes: ${codes:-none}); blocks read back wrong: $wrong"
    echo "cluster: log appends failed and carried on in a new chunk: $appends (-12306: $seals); batches given up" \
      "after the log's time-out: $given_up"
    [[ "$total" == 0 && "$wrong" == 0 ]] || fail "calls failed or read back wrong under three busy-polling servers"
  fi
  signal_child TERM "$cluster_pid"
  wait "$cluster_pid" 2>/dev/null || true
  cluster_pid=
fi
exit "$failed"
