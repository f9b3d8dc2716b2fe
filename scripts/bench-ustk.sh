#!/usr/bin/env bash
# Throughput and round trips of the user-space stack over a memif pair (one
# core per process), beside kernel sockets over 127.0.0.1 with the same
# payloads, each with the ratio stack/kernel, each row's seconds and, for the
# round trips, the ratio of round trips per CPU second of the two clients
# (what a core of each does). Then the user-space TCP transport (two
# kovu_peer processes over the memif pair) beside the kernel TCP transport
# (the same program's kernel roles over 127.0.0.2), 4 KiB messages echoed
# with 1 and 16 in flight on one connection, each with the pinging
# process's round trips per CPU second. Virtual devices are not a NIC:
# the figures are for spotting regressions, not for sizing.
#
#   scripts/bench-ustk.sh [--quick]      (USTK_E2E: the ustk_e2e program,
#                                         KOVU_PEER: the kovu_peer program)
#
# KOVU_PEER_BASE=<another build's kovu_peer> adds, under each transport
# row, that build's user-space figures from the same run (a baseline of a
# change to the transport or the stack).
#
# --quick uses small payloads; the run then also checks that it left no
# process and no framework run-time directory behind (exit status 1 if so).
# QN_TEST_WAIT_SCALE (set by ctest in sanitized builds) multiplies the
# waits and the processes' own limits.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/children.sh
source src/kv/quarnode/server_main/testing/free_ports.sh
BIN=${USTK_E2E:-build/tools/ustk_e2e/ustk_e2e}
PEER=${KOVU_PEER:-build/tools/kovu_peer/kovu_peer}
STREAM=256M
# Round trips per connection: 65,536 on one connection and 8,192 on each of
# 16, so that a row runs for seconds (2,048 of them, about 50 ms, measured the
# start-up more than the stack).
RR=256M
RR16=32M
# Transport messages: with 1 in flight and with 16 (seconds either way).
MSG1=100000
MSG16=600000
QUICK=0
MISSING=0
SCALE=${QN_TEST_WAIT_SCALE:-1}
LIMITS=(--seconds $((120 * SCALE)) --idle-seconds $((10 * SCALE)))
if [[ ${1:-} == --quick ]]; then
  QUICK=1
  STREAM=8M
  RR=512K
  RR16=512K
  MSG1=2000
  MSG16=8000
fi
[[ -x $BIN ]] || { echo "no ustk_e2e at $BIN (build it, or set USTK_E2E)" >&2; exit 2; }
[[ -x $PEER ]] || { echo "no kovu_peer at $PEER (build it, or set KOVU_PEER)" >&2; exit 2; }

D=$(mktemp -d /tmp/ustk-bench.XXXXXX)
TAG=ub$$
# The runs happen inside $(...), so their servers go to a file, not to a
# variable of this shell: each as <process id>:<start time>, since by the
# clean-up a server that ended has left its id to any other process.
PIDS=$D/pids
: >"$PIDS"
pids() { cat "$PIDS" 2>/dev/null || true; }
note_server() { echo "$1:$(start_time "$1")" >>"$PIDS"; }
cleanup() {
  # shellcheck disable=SC2046 # one word per server
  signal_same KILL $(pids)
  rm -rf "$D" /var/run/dpdk/${TAG}_* 2>/dev/null || true
}
trap cleanup EXIT

mapfile -t CPUS < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
SCPU=${CPUS[-1]}
CCPU=${CPUS[-2]:-${CPUS[-1]}}

conf() { # dir ip
  mkdir -p "$1"
  echo "global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; nb_descs = 512; max_concurrency = 256; tcp_timewait = 1; rpc = \"$1/wytcp.sock\"; };" >"$1/wytcp.conf"
  echo "portinfo = ( { vlan_id = 0; ip = \"$2\"; prefix = 24; ifname = \"net_memif0\"; } );" >"$1/port.conf"
}
eal() { # cpu prefix role
  echo "-l $1 --no-huge -m 512 --no-pci --no-telemetry --log-level=lib.eal:error --file-prefix=$2 --vdev=net_memif0,role=$3,socket=$D/memif.sock,socket-abstract=no"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2" | tail -n 1; }

# The figure ($1: mib_per_s or round_trips_per_s) of one client run over
# the stack pair; the client's arguments follow.
stack_run() {
  local what=$1 n
  n=$(($(wc -l <"$PIDS") + 1))
  shift
  conf "$D/s$n" 10.77.0.1
  conf "$D/c$n" 10.77.0.2
  # The server's link comes up only once the client connects, after it
  # listens: its start does not wait for the link.
  "$BIN" --eal "$(eal "$SCPU" "${TAG}_s$n" server)" --conf-dir "$D/s$n" "${LIMITS[@]}" --link-wait-ms 0 server \
    --ip 10.77.0.1 --port 30800 --echo >"$D/s$n.out" 2>&1 &
  local spid=$!
  note_server "$spid"
  for _ in $(seq $((300 * SCALE))); do grep -qs listening "$D/s$n.out" && break; sleep 0.1; done
  "$BIN" --eal "$(eal "$CCPU" "${TAG}_c$n" client)" --conf-dir "$D/c$n" "${LIMITS[@]}" client --connect 10.77.0.1:30800 "$@" \
    >"$D/c$n.out" 2>&1 || { echo "stack client failed: $(tail -n 3 "$D/c$n.out")" >&2; }
  signal_child TERM "$spid"
  wait "$spid" || true
  echo "$(field "$what" "$D/c$n.out") $(field seconds "$D/c$n.out") $(field round_trips_per_cpu_s "$D/c$n.out")"
}

# The kernel pair on a loopback port nobody else uses (another run of this
# script, a test beside it).
kernel_run() {
  local what=$1 n=k$RANDOM
  shift
  pick_ports 1 || { echo "kernel run: no free loopback port" >&2; return 0; }
  # shellcheck disable=SC2154 # pick_ports sets port
  "$BIN" "${LIMITS[@]}" kpeer server --listen "127.0.0.1:$port" --echo >"$D/$n.s" 2>&1 &
  local spid=$!
  note_server "$spid"
  for _ in $(seq $((100 * SCALE))); do grep -qs listening "$D/$n.s" && break; sleep 0.05; done
  "$BIN" "${LIMITS[@]}" kpeer client --connect "127.0.0.1:$port" "$@" >"$D/$n.c" 2>&1 ||
    echo "kernel client failed: $(tail -n 3 "$D/$n.c" "$D/$n.s")" >&2
  signal_child TERM "$spid"
  wait "$spid" || true
  echo "$(field "$what" "$D/$n.c") $(field seconds "$D/$n.c") $(field round_trips_per_cpu_s "$D/$n.c")"
}

# The user-space transport's ping ($1 messages, $2 in flight) against its
# echo over a fresh memif pair: "msgs_per_s seconds round_trips_per_cpu_s".
transport_stack_run() {
  local count=$1 inflight=$2 peer=${3:-$PEER} n
  n=$(($(wc -l <"$PIDS") + 1))
  conf "$D/ts$n" 10.77.0.1
  conf "$D/tc$n" 10.77.0.2
  pick_ports 1 || { echo "transport run: no free loopback port" >&2; return 0; }
  local cport=$port
  "$peer" --eal "$(eal "$SCPU" "${TAG}_ts$n" server)" --conf-dir "$D/ts$n" --stack-ip 10.77.0.1 --link-wait-ms 0 \
    --role echo --ctrl 127.0.0.2 --port "$cport" --seconds $((120 * SCALE)) >"$D/ts$n.out" 2>&1 &
  local spid=$!
  note_server "$spid"
  for _ in $(seq $((300 * SCALE))); do grep -qs listening "$D/ts$n.out" && break; sleep 0.1; done
  "$peer" --eal "$(eal "$CCPU" "${TAG}_tc$n" client)" --conf-dir "$D/tc$n" --stack-ip 10.77.0.2 --role ping \
    --ctrl 127.0.0.2 --port "$cport" --count "$count" --in-flight "$inflight" --size 4096 --seconds $((100 * SCALE)) \
    >"$D/tc$n.out" 2>&1 || echo "transport stack ping failed: $(tail -n 3 "$D/tc$n.out")" >&2
  signal_child TERM "$spid"
  wait "$spid" || true
  transport_figures "$D/tc$n.out"
}

# The same over the kernel TCP transport on loopback, on the same CPUs.
transport_kernel_run() {
  local count=$1 inflight=$2 n=tk$RANDOM
  pick_ports 1 || { echo "transport run: no free loopback port" >&2; return 0; }
  local cport=$port
  taskset -c "$SCPU" "$PEER" --role kernel-echo --ctrl 127.0.0.2 --port "$cport" --seconds $((120 * SCALE)) \
    >"$D/$n.s" 2>&1 &
  local spid=$!
  note_server "$spid"
  for _ in $(seq $((100 * SCALE))); do grep -qs listening "$D/$n.s" && break; sleep 0.05; done
  taskset -c "$CCPU" "$PEER" --role kernel-ping --local 127.0.0.1 --ctrl 127.0.0.2 --port "$cport" --count "$count" \
    --in-flight "$inflight" --size 4096 --seconds $((100 * SCALE)) >"$D/$n.c" 2>&1 ||
    echo "transport kernel ping failed: $(tail -n 3 "$D/$n.c")" >&2
  signal_child TERM "$spid"
  wait "$spid" || true
  transport_figures "$D/$n.c"
}

transport_figures() { # ping output
  local rate cpu cpu_rate secs=
  rate=$(field msgs_per_s "$1")
  cpu=$(field cpu_s "$1")
  cpu_rate=$(field round_trips_per_cpu_s "$1")
  local got
  got=$(field received "$1")
  [[ -n $rate && -n $got && ${rate%.*} -gt 0 ]] && secs=$(python3 -c "print('%.1f' % ($got / $rate))")
  echo "$rate $secs $cpu_rate $cpu"
}

transport_row() { # label count in_flight
  local s k ss ks sc kc _
  read -r s ss sc _ <<<"$(transport_stack_run "$2" "$3")"
  read -r k ks kc _ <<<"$(transport_kernel_run "$2" "$3")"
  [[ -n $s && -n $k ]] || MISSING=1
  printf '%-34s %14s %14s %12s %16s %14s\n' "$1" "${s:--}" "${k:--}" "$(ratio "$s" "$k")" "${ss:--} / ${ks:--}" \
    "$(ratio "$sc" "$kc")"
  printf '%-34s %14s %14s\n' "  round trips per CPU s" "${sc:--}" "${kc:--}"
  if [[ -n ${KOVU_PEER_BASE:-} ]]; then
    local b bs bc
    read -r b bs bc _ <<<"$(transport_stack_run "$2" "$3" "$KOVU_PEER_BASE")"
    printf '%-34s %14s %14s %12s %16s %14s\n' "  base build (KOVU_PEER_BASE)" "${b:--}" "${k:--}" "$(ratio "$b" "$k")" \
      "${bs:--} / ${ks:--}" "$(ratio "$bc" "$kc")"
    printf '%-34s %14s\n' "  base round trips per CPU s" "${bc:--}"
  fi
}

ratio() { python3 -c "import sys; a,b=sys.argv[1:]; print('%.2f' % (float(a)/float(b)) if a and b and float(b) > 0 else '-')" "${1:-0}" "${2:-0}"; }

row() { # label what args...
  local label=$1 what=$2
  shift 2
  local s k ss ks sc kc per_cpu=-
  read -r s ss sc <<<"$(stack_run "$what" "$@")"
  read -r k ks kc <<<"$(kernel_run "$what" "$@")"
  [[ -n $s && -n $k ]] || MISSING=1
  [[ $what == round_trips_per_s ]] && per_cpu=$(ratio "$sc" "$kc")
  printf '%-34s %14s %14s %12s %16s %14s\n' "$label" "${s:--}" "${k:--}" "$(ratio "$s" "$k")" "${ss:--} / ${ks:--}" \
    "$per_cpu"
}

printf '%-34s %14s %14s %12s %16s %14s\n' "case" "stack (memif)" "kernel (lo)" "stack/kernel" "seconds (s / k)" \
  "per client CPU"
row "stream MiB/s, echo $STREAM" mib_per_s --bytes "$STREAM" --verify
row "4 KiB round trips/s, 1 conn" round_trips_per_s --bytes "$RR" --rr
row "4 KiB round trips/s, 16 conns" round_trips_per_s --bytes "$RR16" --rr --conns 16
transport_row "transport 4 KiB msgs/s, 1 in flight" "$MSG1" 1
transport_row "transport 4 KiB msgs/s, 16 in fl." "$MSG16" 16
echo "note: memif and loopback are virtual devices, not a NIC; the figures are for regressions only."
echo "note: per client CPU = (stack round trips per CPU second of its client) / (the kernel client's): the stack's"
echo "      core busy-polls, so on a machine whose cores are shared it gets a share of its core, which the"
echo "      round trips per second count against it and the per-CPU figure does not."
echo "note: transport rows: kovu_peer ping/echo, user-space over memif beside kernel TCP over 127.0.0.2; per CPU ="
echo "      messages echoed per CPU second of the pinging process (its busy-polling worker, which runs the stack,"
echo "      and every other thread), from the connection's start to the last reply."

if [[ $QUICK == 1 ]]; then
  left=$MISSING
  [[ $MISSING == 0 ]] || echo "a figure of the table is missing" >&2
  [[ -s $PIDS ]] || { echo "no server process was recorded" >&2; left=1; }
  for p in $(pids); do
    if same_process "$p"; then
      echo "process ${p%%:*} still runs" >&2
      left=1
    fi
  done
  if compgen -G "/var/run/dpdk/${TAG}_*" >/dev/null; then echo "run-time directories left: /var/run/dpdk/${TAG}_*" >&2; left=1; fi
  exit $left
fi
