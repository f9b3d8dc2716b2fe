#!/usr/bin/env bash
# The data door over one transport, against the durable stack as the README
# starts it (scripts/run-server.sh with QN_DATA_NET): quarload writes a
# region through the data door with --verify and reads every block back,
# 0 errors and 0 mismatches each way, over each transport the server takes
# (over the user-space stack also with two jobs, two stack cores);
# after the stop nothing of the run is left (no process, no DPDK run
# directory, no software device socket). The server's worker takes 16
# requests in flight at most: the 64 KiB reads go once more 64 deep, so that
# the worker sits at its limit while their replies (by rendezvous over RDMA)
# complete.
# Usage: data_door_test.sh <build dir> kernel-tcp|rdma|kovu-dpdk|rdma,kernel-tcp|kovu-dpdk,kernel-tcp
# Exit status 77 (a skip) when DPDK cannot start here, naming why.
set -uo pipefail
build=$1
net=$2
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/data-door.XXXXXX)
export BUILD_DIR=$build
source "$top/scripts/lib/probe_stack.sh"
source "$top/scripts/lib/kovu_memif.sh"
quarload=$build/tools/quarload/quarload
cleanup() {
  probe_stack_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tail -n 20 "$work/run/run-server.out" 2>/dev/null
  grep -hE '\[(warning|error|fatal)\]' "$work"/run/log/quarnode_*.log "$work"/run/log/old/quarnode_*.log 2>/dev/null | grep -v 'DB:' | tail -n 20
  exit 1
}

extra=(QN_CONF_SET="qn_fc_thread_inflight_io=16")
if [[ $net == kovu-dpdk* ]]; then
  # The server's stack and the client's each poll a CPU of their own.
  allowed_cpus cpus
  ((${#cpus[@]} >= 2)) || { echo "SKIP: the user-space stack's two ends need two CPUs"; exit 77; }
  server_cpu=${cpus[-1]}
  client_cpu=${cpus[-2]}
  extra+=(QN_KOVU_CPU="$server_cpu")
fi
# A node name of its own: the local console queue is named after it.
if ! probe_stack_start "$work/run" QN_DATA_NET="$net" QN_NODE="quarnode.datadoor$$" "${extra[@]}"; then
  # A stopped server's file is in log/old.
  logs=("$work"/run/log/quarnode_*.log "$work"/run/log/old/quarnode_*.log)
  if grep -qs 'DPDK did not start' "${logs[@]}"; then
    echo "SKIP: DPDK cannot start here: $(grep -hs 'DPDK did not start' "${logs[@]}" | sed -n 1p)"
    exit 77
  fi
  fail "the stack did not start over $net"
fi
mapfile -t door < "$work/run/data-door.args"
[[ $net != kovu-dpdk* ]] || door[-1]=--kovu_cpus=$client_cpu
# Each transport the server takes: the one of the args file, and kernel TCP
# beside RDMA or the user-space stack.
runs=("${door[*]}")
[[ $net != *,kernel-tcp ]] || runs+=("--door=data --transport=kernel-tcp")
# Over the user-space stack also two jobs, each on a stack core of its own
# against the server's one.
[[ $net != kovu-dpdk* ]] || ((${#cpus[@]} < 3)) || runs+=(jobs=2)
region=10
for r in "${runs[@]}"; do
  jobs=1
  if [[ $r == "${door[*]}" ]]; then
    args=("${door[@]}")
  elif [[ $r == jobs=2 ]]; then
    jobs=2
    args=("${door[@]:0:${#door[@]}-1}" --jobs=2 --kovu_cpus="${cpus[-3]},$client_cpu")
  else
    read -ra args <<<"$r"
    args+=(--data_server="$PROBE_DATA")
  fi
  # 4 KiB blocks travel whole; 64 KiB ones by rendezvous over RDMA.
  for shape in 4k:4m:1024 64k:16m:256; do
    IFS=: read -r bs size blocks <<<"$shape"
    region=$((region + 1))
    base=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=$region
      --size="$size" --bs="$bs" --verify --timeout_ms=20000)
    runs_of=(write:8 read:8)
    [[ $bs != 64k ]] || runs_of+=(read:64)
    for run in "${runs_of[@]}"; do
      IFS=: read -r rw depth <<<"$run"
      out=$work/$region-$rw-$depth.out
      create=()
      [[ $rw == read ]] || create=(--create)
      what="quarload --rw=$rw --bs=$bs --iodepth=$depth over ${args[*]}"
      timeout 120 "$quarload" "${base[@]}" "${args[@]}" --rw=$rw --iodepth="$depth" "${create[@]}" >"$out" 2>&1 ||
        fail "$what: status $?: $(tail -n 5 "$out")"
      grep -q '^  errors=0 mismatches=0$' "$out" || fail "$what: $(tail -n 5 "$out")"
      grep -Eq "(reads|writes)=$blocks( |$)" "$out" || fail "$what: not $blocks blocks: $(tail -n 5 "$out")"
      echo "$net: $rw $bs at $jobs x $depth over $(grep -m1 -- '^--transport=' <<<"$(printf '%s\n' "${args[@]}")"): $(grep -E '^  iops=' "$out")"
    done
  done
done
pid=$(pgrep -f "^$build/src/kv/quarnode/quarnode" -P "$PROBE_PID" | sed -n 1p)
probe_stack_stop
# What the server made for its transports went with it.
[[ -z $pid || ! -e /var/run/dpdk/quarnode_pid$pid ]] || fail "DPDK's run directory of quarnode $pid is left"
if [[ -d $work/run/softverbs ]]; then
  left=$(find "$work/run/softverbs" -mindepth 1 | sed -n 1,3p)
  [[ -z $left ]] || fail "the software device left $left"
fi
for p in /proc/[0-9]*; do
  grep -qF -- "$work/run" < <(tr '\0' ' ' 2>/dev/null <"$p/cmdline") && fail "process ${p#/proc/} of the run left"
done
echo PASS
