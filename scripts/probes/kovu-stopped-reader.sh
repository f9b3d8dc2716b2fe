#!/usr/bin/env bash
# A client over the user-space TCP stack stopped (SIGSTOP) while its reads
# are in flight, beside a kernel TCP client on the same I/O worker, on
# run-server.sh's stack with QN_DATA_NET=kovu-dpdk,kernel-tcp and the memory
# store: a region of 64 MiB written, then the kernel TCP client's 4 KiB
# random reads at iodepth 32 alone (the baseline), then the same beside a
# quarload of 1 MiB reads over kovu-dpdk stopped a second after its start.
# Printed per build: the two IOPS and their ratio, and, counted with perf's
# hardware breakpoints on the worker for one second while the other client
# reads (the counting slows the worker; these figures are only compared with
# each other): the stack's runs (one a poll), the refused writes into the
# stack (ustk_writev) and the data writer's attempts (TransmitStreamData).
# With STOPPED_NET=kernel-tcp the stopped client reads over kernel TCP too
# (QN_DATA_NET=kernel-tcp), 1 MiB reads at iodepth 64, and the worker's polls of its sockets
# (PosixPollSockGroup, per domain) and socket writes (SysWritev) are counted
# instead, and then, traced with strace for a second, the sendmsg calls of
# all I/O workers and how many of them the kernel refused.
#
#   bash scripts/probes/kovu-stopped-reader.sh [BUILD_DIR ...]
#
# Each build directory (default: build) is run in turn, on the same ports
# and CPUs, so that one run prints a baseline build beside a changed one.
# Environment: STOPPED_SECONDS (5) per reading run; PROBE_PORT_BASE (free
# ports otherwise). The server's stack polls the last CPU this script may run
# on, the clients share the one before. Exit status 1 when a load failed or
# the stopped client was not stopped.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"
source "$top/scripts/lib/kovu_memif.sh"

seconds=${STOPPED_SECONDS:-5}
net=${STOPPED_NET:-kovu-dpdk}
case "$net" in
  kovu-dpdk)
    syms=(ustk::wytcp_run_stack ustk::ustk_writev ustk::TransmitStreamData)
    stuck_io=(--bs=1m --iodepth=32)
    ;;
  kernel-tcp)
    # More in flight than a stopped client's receive buffer (up to
    # tcp_rmem's 32 MiB) and the server's send buffer take together.
    syms=(transport::PosixPollSockGroup transport::posix_tcp::SysWritev)
    stuck_io=(--bs=1m --iodepth=64)
    ;;
  *) echo "kovu-stopped-reader: STOPPED_NET must be kovu-dpdk or kernel-tcp, not '$net'"; exit 1 ;;
esac
builds=("$@")
((${#builds[@]})) || builds=(build)
cpus=()
allowed_cpus cpus
((${#cpus[@]} >= 2)) || { echo "kovu-stopped-reader: needs two CPUs"; exit 1; }
client_cpu=${cpus[-2]}
stuck=
cleanup() {
  [ -z "$stuck" ] || signal_child KILL "$stuck"
  [ -z "$stuck" ] || wait "$stuck" 2>/dev/null
  probe_stack_stop
}
trap cleanup EXIT
# counts BINARY PID: per second on the worker, one count per entry of syms.
counts() {
  local bin=$1 pid=$2 worker load sym at ev=()
  command -v perf >/dev/null || { echo "n/a n/a n/a"; return; }
  worker=$(ps -L -o tid=,comm= -p "$pid" | awk '/ioworker:0/ && !f {print $1; f = 1}')
  load=$(grep -m1 " ${bin}$" "/proc/$pid/maps" | cut -d- -f1)
  for sym in "${syms[@]}"; do
    at=$(nm -C "$bin" | awk -v s=" T zelbo::tolm::network::$sym(" 'index($0, s) && !f {print $1; f = 1}')
    ev+=(-e "mem:$(printf '0x%x' $((0x$load + 0x$at))):x")
  done
  perf stat -x, "${ev[@]}" -t "$worker" -- sleep 1 2>&1 | awk -F, '/mem:/ {printf "%s ", $1} END {print ""}'
}
# refused PID: "calls errors" of the I/O workers' sendmsg in a second of
# strace (all of them: a client's channels may be on any).
refused() {
  local at=()
  command -v strace >/dev/null || { echo "n/a n/a"; return; }
  mapfile -t at < <(ps -L -o tid=,comm= -p "$1" | awk '/ioworker:/ {print "-p"; print $1}')
  timeout -s INT 1 strace -c -q -e trace=sendmsg "${at[@]}" 2>&1 |
    awk '$NF == "sendmsg" {print $4, (NF == 6 ? $5 : 0); f = 1} END {if (!f) print "0 0"}'
}

status=0
for b in "${builds[@]}"; do
  export BUILD_DIR=$b
  run=$(mktemp -d /tmp/kovu-stopped-reader.XXXXXX)
  if [ "$net" = kernel-tcp ]; then
    probe_stack_start "$run" QN_SLOTS=1 QN_NODE="kovustop$$" QN_STORE=memory QN_DATA_NET=kernel-tcp || exit 1
  else
    probe_stack_start "$run" QN_SLOTS=1 QN_NODE="kovustop$$" QN_STORE=memory QN_DATA_NET=kovu-dpdk,kernel-tcp \
      QN_KOVU_CPU="${cpus[-1]}" || exit 1
  fi
  quarload=$PROBE_BUILD/tools/quarload/quarload
  base=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" --slot=1 --region=1 --json)
  kernel=(--door=data --transport=kernel-tcp --data_server="$PROBE_DATA")
  door=("${kernel[@]}")
  if [ "$net" = kovu-dpdk ]; then
    mapfile -t door <"$run/data-door.args"
    door[-1]=--kovu_cpus=$client_cpu
  fi
  server=$(pgrep -P "$PROBE_PID" -x quarnode)
  # Over kernel TCP the server's workers are not pinned: left on both CPUs,
  # the one of the clients' connection shared theirs in some runs, and the
  # two took turns of a time slice (about 4,200 IOPS instead of 190,000).
  [ "$net" != kernel-tcp ] || taskset -a -pc "${cpus[-1]}" "$server" >/dev/null
  reads=(--rw=randread --bs=4k --iodepth=32 --size=64MiB --runtime="$seconds")
  taskset -c "$client_cpu" "$quarload" "${base[@]}" "${kernel[@]}" --create --region_size=1g --rw=write --bs=1m \
    --iodepth=8 --size=64MiB >"$run/fill.json" 2>&1 || { echo "the fill failed: $(tail -n 2 "$run/fill.json")"; exit 1; }
  taskset -c "$client_cpu" "$quarload" "${base[@]}" "${kernel[@]}" "${reads[@]}" >"$run/alone.json" 2>&1
  taskset -c "$client_cpu" "$quarload" "${base[@]}" "${door[@]}" --rw=randread "${stuck_io[@]}" --size=64MiB \
    --runtime=$((2 * seconds + 60)) >"$run/stuck.json" 2>&1 &
  stuck=$!
  sleep 1
  signal_child STOP "$stuck"
  sleep 2
  stuck_state=$(sed -n 's/^[0-9]* (\(.*\)) \([A-Za-z]\) .*/\1 \2/p' "/proc/$stuck/stat" 2>/dev/null)
  taskset -c "$client_cpu" "$quarload" "${base[@]}" "${kernel[@]}" "${reads[@]}" >"$run/beside.json" 2>&1
  taskset -c "$client_cpu" "$quarload" "${base[@]}" "${kernel[@]}" "${reads[@]}" >/dev/null 2>&1 &
  load=$!
  sleep 1
  read -r runs writes transmits <<<"$(counts "$PROBE_BUILD/src/kv/quarnode/quarnode" "$server")"
  [ "$net" = kernel-tcp ] && read -r sends errors <<<"$(refused "$server")"
  wait "$load"
  signal_child KILL "$stuck"
  wait "$stuck" 2>/dev/null
  stuck=
  alone=$(quarload_field "$run/alone.json" iops)
  beside=$(quarload_field "$run/beside.json" iops)
  echo "kovu-stopped-reader: $b: 4 KiB random reads over kernel TCP at iodepth 32, $seconds s, memory store"
  printf '  %-52s %9.0f IOPS, failed calls %s\n' "alone" "$alone" "$(quarload_field "$run/alone.json" errors)"
  printf '  %-52s %9.0f IOPS, failed calls %s\n' "beside a $net client stopped (${stuck_state:-gone})" \
    "$beside" "$(quarload_field "$run/beside.json" errors)"
  python3 -c "import sys; a, b = map(float, sys.argv[1:]); print(f'  ratio beside / alone: {b / a if a else 0:.3f}')" \
    "$alone" "$beside"
  if [ "$net" = kernel-tcp ]; then
    echo "  on the worker, a second: socket polls $runs, socket writes $writes"
    echo "  on the I/O workers, a second of strace: sendmsg calls $sends, refused $errors"
  else
    echo "  on the worker, a second: stack runs $runs, refused writes $writes, data writer attempts $transmits"
  fi
  [ "$stuck_state" = "quarload T" ] && [ "$(quarload_field "$run/alone.json" errors)" = 0 ] &&
    [ "$(quarload_field "$run/beside.json" errors)" = 0 ] || status=1
  probe_stack_stop
  rm -rf "$run"
done
exit $status
