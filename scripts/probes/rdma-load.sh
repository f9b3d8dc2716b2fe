#!/usr/bin/env bash
# The data door over RDMA under real loads, beside kernel TCP as the
# baseline, each on a fresh run-server.sh stack (from the existing build, on
# free loopback ports, log level info; RDMA on the software verbs device
# where the host has no adapter):
#
#   bash scripts/probes/rdma-load.sh [RUN_DIR]
#
# Over rdma XRC, rdma RC and kernel-tcp in turn: per block size of 4 KiB,
# 64 KiB, 256 KiB and 1 MiB a region written whole (16, 64, 128 and 256 MiB),
# then verified random writes and verified random reads of it at iodepth 1,
# 16 and 4 jobs x 256 (each run PROBE_SECONDS / 72 s: 10 minutes of load in
# all), then KILLS (20) quarload clients killed (-9) mid-load, then one more
# verified load, then the 4 x 256 runs once more; each call may take 30 s
# (4 x 256 requests of 1 MiB in flight queue for seconds). Per transport it
# prints a line per run (IOPS, MiB/s, p99, errors), then what the server
# looked like idle before the loads and after the kills: its RSS (also after
# the loads and after the second round, beside the transport's buffer
# memory: a pool whose pages stay resident once touched, so RSS grows by
# what the loads touched, within idle plus the pool, and a second round
# adds only pages of the pool not touched before), the
# transport's receive counts (received and returned, summed over its
# workers' domains and over its receive queues' records: even when every
# buffer came back), its endpoints (connections) in the transport's dump
# that the data door accepted (the server's own client connections, to the
# chunk store say, open at its first load and stay) and the data door's
# open connections, how long it took to get back to idle after the kills,
# and whether it is still up. The last lines compare the transports.
#
# PROBE_SECONDS (600) is the load time in all, KILLS the clients killed per
# transport, PROBE_RC_MEM the RC transport's memory (qn_rc_mem, 4 GiB), and
# TRANSPORTS (xrc rc kernel-tcp) which run. Exit status 0 when every run had
# 0 errors, every count came back even, the endpoints back to idle and the
# server up; 1 otherwise; 2 when a stack did not start.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

base=${1:-$(mktemp -d /tmp/rdma-load.XXXXXX)}
mkdir -p "$base"
seconds=${PROBE_SECONDS:-600}
kills=${KILLS:-20}
rc_mem=${PROBE_RC_MEM:-4294967296}
read -ra transports <<<"${TRANSPORTS:-xrc rc kernel-tcp}"
sizes=(4k 64k 256k 1m)
declare -A range_of=([4k]=16MiB [64k]=64MiB [256k]=128MiB [1m]=256MiB)
shapes=(1x1 16x1 256x4)  # iodepth x jobs
runs=$((${#transports[@]} * ${#sizes[@]} * ${#shapes[@]} * 2))
per=$((seconds * ${#transports[@]} / 3 / runs))
((per >= 2)) || per=2
trap probe_stack_stop EXIT

node_pid() { pgrep -P "$PROBE_PID" -x quarnode | sed -n 1p; }
server_up() { [ -n "$(node_pid)" ] && echo up || echo DOWN; }
rss_mib() {
  local p
  p=$(node_pid)
  [ -n "$p" ] && awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$p/status" 2>/dev/null || echo "?"
}
# The console's answers, 15 s at most each (a server gone answers nothing).
quarcli() { timeout 15 "$PROBE_BUILD/tools/quarcli/quarcli" "$PROBE_NODE" "$@" 2>/dev/null; }
net_dump() { quarcli perf --net; }
# "R T A F E C": received and returned over the workers' domain lines, all
# the receive records' descriptors and those back (freed or posted), the
# endpoints in the dump the data door accepted (local address the door's),
# the data door's open connections.
counts() {
  local dump door
  dump=$(net_dump)
  if [ -z "$dump" ]; then
    echo "? ? ? ? ? ?"  # no server, or it does not answer
    return
  fi
  door=$(quarcli health | sed -n 's/.*data door: open connections: \([0-9]*\).*/\1/p')
  awk -v door="${door:-?}" -v at="$PROBE_DATA" '
    /^domain [0-9]+ stat_tx/ {
      for (i = 1; i < NF; i++) { if ($i == "received") r += $(i + 2); if ($i == "returned") t += $(i + 2) }
    }
    /wr stat: all/ {
      s = $0; sub(/.*wr stat: all /, "", s); split(s, v, /[(,) ]+/)
      all += v[1]; back += v[3] + v[5]
    }
    /^=== ep / { if ($5 == at) eps++ }
    END { printf "%d %d %d %d %d %s\n", r, t, all, back, eps, door }' <<<"$dump"
}
describe() {  # counts
  local r t all back eps door
  read -r r t all back eps door <<<"$1"
  if [ "$r" = "?" ]; then
    printf 'no counts: the server does not answer'
    return
  fi
  printf 'received %s returned %s (%s); receive records %s, back %s (%s); endpoints %s, data door connections %s' \
    "$r" "$t" "$([ "$r" = "$t" ] && echo even || echo "UNEVEN by $((r - t))")" "$all" "$back" \
    "$([ "$all" = "$back" ] && echo even || echo "$((all - back)) out")" "$eps" "$door"
}
even() {  # counts
  local r t all back
  read -r r t all back _ <<<"$1"
  [ "$r" != "?" ] && [ "$r" = "$t" ] && [ "$all" = "$back" ]
}

# One verified run: load REGION RANGE BS SHAPE RW; its line, its errors
# and mismatches added to $errors.
load() {
  local region=$1 range=$2 bs=$3 shape=$4 rw=$5 out code e m line iops mib p99
  local depth=${shape%x*} jobs=${shape#*x}
  if [ "$(server_up)" != up ]; then
    printf '  %-10s %4s %6s %-9s not run: the server is down\n' "$t" "$bs" "$shape" "$rw"
    errors=$((errors + 1))
    return
  fi
  out=$(timeout $((per + 120)) "$PROBE_BUILD/tools/quarload/quarload" "${common[@]}" --region="$region" \
    --size="$range" --rw="$rw" --bs="$bs" --iodepth="$depth" --jobs="$jobs" --runtime="$per" 2>"$run/load.err")
  code=$?
  e=$(grep -o '"errors":[0-9]*' <<<"$out" | cut -d: -f2)
  m=$(grep -o '"mismatches":[0-9]*' <<<"$out" | cut -d: -f2)
  e=${e:-1}
  m=${m:-0}
  ((code == 0)) || ((e + m > 0)) || e=1
  errors=$((errors + e + m))
  line=$(sed -n 's/.*"iops":\([0-9.]*\),"mib_per_s":\([0-9.]*\),"lat_us":{"p50":[0-9]*,"p99":\([0-9]*\).*/\1 \2 \3/p' <<<"$out")
  read -r iops mib p99 <<<"${line:-0 0 ?}"
  printf '  %-10s %4s %6s %-9s iops %9.0f  MiB/s %8.1f  p99 %8s us  errors %s mismatches %s\n' "$t" "$bs" \
    "$shape" "$rw" "$iops" "$mib" "$p99" "$e" "$m"
  [ "$code" = 0 ] || tail -n 3 "$run/load.err" | sed 's/^/      /'
  # What failed, by kind.
  ((e + m == 0)) || grep -o '"error_kinds":\[[^]]*\]' <<<"$out" | sed 's/^/      /'
}

status=0
declare -A summary
for t in "${transports[@]}"; do
  run=$base/$t
  net=rdma
  conf=
  pool_key=$t
  case $t in
    xrc) ;;
    rc) conf="rdma_transport_mode=RC qn_rc_mem=$rc_mem" ;;
    kernel-tcp) net=kernel-tcp pool_key=tcp ;;
    *) echo "rdma-load: TRANSPORTS: '$t' is not xrc, rc or kernel-tcp" >&2; exit 2 ;;
  esac
  PROBE_NODE="rdmaload$$-$t"
  if ! probe_stack_start "$run" QN_NODE="$PROBE_NODE" QN_DATA_NET="$net" ${conf:+QN_CONF_SET="$conf"}; then
    echo "rdma-load: the stack over $t did not start (see $run)" >&2
    exit 2
  fi
  mapfile -t door <"$run/data-door.args"
  [ "$t" != rc ] || door=("${door[@]/--rdma_mode=xrc/--rdma_mode=rc}")
  common=(--server="$PROBE_CNTL" --master="$PROBE_MASTER" "${door[@]}" --slot=1
    --verify --json --timeout_ms=30000)
  echo "== $t: data door $PROBE_DATA (${door[*]}), log level info, run $run"
  before=$(counts)
  rss_before=$(rss_mib)
  errors=0
  region=10
  for bs in "${sizes[@]}"; do
    region=$((region + 1))
    # Written whole first (a verified read of a block never written
    # fails): 4096 blocks of 4 KiB up to 256 of 1 MiB.
    range=${range_of[$bs]}
    "$PROBE_BUILD/tools/quarload/quarload" "${common[@]}" --region=$region --create --rw=write --bs="$bs" \
      --size="$range" --iodepth=16 >"$run/fill.out" 2>&1 || { echo "  $t $bs: the fill failed: $(tail -c 300 "$run/fill.out")"; status=1; }
    for shape in "${shapes[@]}"; do
      depth=${shape%x*}
      jobs=${shape#*x}
      for rw in randwrite randread; do load "$region" "$range" "$bs" "$shape" "$rw"; done
    done
  done
  rss_loaded=$(rss_mib)
  # Clients killed (-9) mid-load: each once its load runs.
  for ((k = 1; k <= kills; k++)); do
    [ "$(server_up)" = up ] || { echo "  the kills not run: the server is down"; break; }
    bs=${sizes[k % ${#sizes[@]}]}
    "$PROBE_BUILD/tools/quarload/quarload" "${common[@]}" --region=$((11 + k % ${#sizes[@]})) --rw=randrw \
      --size="${range_of[$bs]}" --bs="$bs" --iodepth=16 --runtime=60 >"$run/killed.out" 2>&1 &
    victim=$!
    for _ in $(seq 100); do
      grep -q '^\[ *1s\]' "$run/killed.out" 2>/dev/null && break
      sleep 0.1
    done
    sleep "0.$((RANDOM % 9 + 1))"
    kill -9 "$victim" 2>/dev/null
    wait "$victim" 2>/dev/null
  done
  # Back to idle: the dead clients' endpoints go, their buffers come back
  # (up to two minutes).
  began=$SECONDS
  after=$(counts)
  until { [ "$(cut -d' ' -f5 <<<"$after")" = "$(cut -d' ' -f5 <<<"$before")" ] && even "$after"; } ||
    ((SECONDS - began >= 120)) || [ "$(server_up)" != up ]; do
    sleep 1
    after=$(counts)
  done
  waited=$((SECONDS - began))
  rss_after=$(rss_mib)
  # The server still serves.
  final=$("$PROBE_BUILD/tools/quarload/quarload" "${common[@]}" --region=12 --size=64MiB --rw=randread --bs=64k \
    --iodepth=16 --runtime=3 2>/dev/null)
  final_e=$(grep -o '"errors":[0-9]*' <<<"$final" | cut -d: -f2)
  # The deepest loads once more: memory the first round took and kept is
  # taken again, not added to.
  region=10
  for bs in "${sizes[@]}"; do
    region=$((region + 1))
    for rw in randwrite randread; do load "$region" "${range_of[$bs]}" "$bs" 256x4 "$rw"; done
  done
  rss_again=$(rss_mib)
  up=$(server_up)
  pool=$(sed -n "s/^qn_${pool_key}_mem *= *\([0-9]*\).*/\1/p" "$run/quarnode.run.conf" | sed -n 1p)
  pool_mib=$((${pool:-0} / 1048576))
  echo "  idle before the loads:   RSS ${rss_before} MiB; $(describe "$before")"
  echo "  idle after $kills kills:     RSS ${rss_after} MiB; $(describe "$after") (after ${waited} s)"
  echo "  RSS: idle ${rss_before}, after the loads ${rss_loaded}, after the kills ${rss_after}, after the deepest" \
    "loads again ${rss_again} MiB; the transport's buffer memory (qn_${pool_key}_mem) ${pool_mib} MiB"
  echo "  errors in the loads: $errors; a load after the kills: errors ${final_e:-none}; server $up"
  eps=$(cut -d' ' -f5 <<<"$after")
  eps0=$(cut -d' ' -f5 <<<"$before")
  ok=ok
  if ((errors != 0)) || [ "${final_e:-1}" != 0 ] || ! even "$after" || [ "$eps" != "$eps0" ] || [ "$up" != up ]; then
    ok=FAULT
    status=1
  fi
  evenness=UNEVEN
  even "$after" && evenness=even
  [ "$(cut -d' ' -f1 <<<"$after")" != "?" ] || evenness=unknown
  summary[$t]="errors $errors, receive counts $evenness, endpoints $eps0 -> $eps, RSS $rss_before -> $rss_loaded -> $rss_after -> $rss_again MiB (buffers $pool_mib), server $up: $ok"
  probe_stack_stop
done
echo "== summary (kernel-tcp is the baseline)"
for t in "${transports[@]}"; do printf '  %-10s %s\n' "$t" "${summary[$t]}"; done
exit $status
