#!/usr/bin/env bash
# The data door and the durable stack under hostile and heavy load, each
# probe on a stack of its own (scripts/run-server.sh's durable default, from
# the existing build, on free loopback ports), one after the other, their
# figures printed as they come and each beside its baseline of the same run:
#
#   1. large reads      big-reads.sh: 4 MiB and 64 MiB data-door reads and an
#                       8 MiB direct read answered or refused, the server up
#                       (baseline: a 1 MiB read); quarload 3 x 64 x 1 MiB
#   2. store memory     chunkstore-memory.sh: the chunk store's RSS and disk
#                       after 8 GiB of overwrites with GC (baseline: at start)
#   3. a store that fills  store-fill.sh: writes after 4x the store's size
#                       written as overwrites (baseline: the first pass)
#   4. GC during a full pass  gc-full-pass.sh: when GC of the overwritten
#                       region starts during a full pass (baseline: alone)
#   5. fairness         door-fairness.sh: a 4 KiB peer's IOPS alone and
#                       beside three 1 MiB peers (baseline: limits unshared)
#   6. connection storm door-connections.sh: connections held after the
#                       handshake limit (baseline: right after opening)
#   7. one client's flood  door-pushback.sh: the server up after 384 MiB and
#                       1 GiB of 1 MiB writes in flight from one client, its
#                       writes pushed back, none failed for memory (baseline:
#                       16 MiB in flight)
#   8. a peer that stops reading  door-nonreader.sh: a reading peer's IOPS
#                       beside a peer that never reads its replies (baseline:
#                       alone; target at least half)
#   9. fairness, durable  door-fairness.sh on the durable stack, shared
#                       (FAIR_STORE=standin FAIR_MODES=shared): the 4 KiB
#                       peer's share beside three 1 MiB peers (target at
#                       least 0.5; baseline: alone, and beside spinners)
#  10. worker ports     (below) the server's descriptors and the connections
#                       it holds after 3,000 bare connections to a worker's
#                       data port, right after and once the handshake limit
#                       has passed (baseline: before the storm)
#  11. full door        (below) a good client's first call while 2,048
#                       silent handshaken connections hold the data door
#                       (baseline: the same call before them)
#
#   bash scripts/probes/hostile-load.sh [PROBE...]    (default: all, by
#                                                      number or name)
#
# Each probe's run directory and logs stay under RUN_ROOT (default a new
# directory under /tmp). The whole run takes about 35 minutes and writes
# some 50 GiB (the store probes); the probes' own settings pass through
# (see each script's head). Exit status: the number of probes that failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${RUN_ROOT:-$(mktemp -d /tmp/hostile-load.XXXXXX)}
mkdir -p "$root"
probes=(big-reads chunkstore-memory store-fill gc-full-pass door-fairness door-connections)

# --- one client's flood, a peer that stops reading, fairness on the durable
# stack (7-9): the script of each, and the environment it runs in.
probes+=(door-pushback door-nonreader fairness-durable)
declare -A probe_script=([fairness-durable]=door-fairness)
declare -A probe_env=([fairness-durable]="FAIR_STORE=standin FAIR_MODES=shared")

# --- worker ports and a full door (10-11): functions of this script, below.
probes+=(worker-ports full-door)
want=("$@")
[ ${#want[@]} -gt 0 ] || want=($(seq ${#probes[@]}))
top=$(cd "$here/../.." && pwd)

# ---- worker ports and a full door (the functions the probe list names) ----

source "$top/scripts/lib/probe_stack.sh"
source "$top/scripts/lib/storm_holder.sh"
# In a probe's subshell: the stack in run directory $1 under a node name of
# its own ($2), stopped with the storm on the way out.
storm_stack_start() {
  trap 'storm_stop; probe_stack_stop' EXIT
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  probe_stack_start "$1" QN_NODE="$2-$$"
}
# The server's process and its open descriptors.
server_pid_of() { ss -ltnpH "sport = :${PROBE_CNTL##*:}" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | sed -n 1p; }
descriptors() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# The workers' data ports as health counts them: open, refused per peer,
# closed at the handshake limit.
port_counts() {
  "$PROBE_BUILD/tools/quarcli/quarcli" --server="$PROBE_CNTL" health |
    sed -n "s/.*workers' data ports: open connections: \([0-9]*\), refused: \([0-9]*\) per peer, closed: \([0-9]*\).*/\1 \2 \3/p"
}
conf_value() { "$PROBE_BUILD/tools/quarcli/quarcli" --server="$PROBE_CNTL" config get "--$1" | sed -n "s/^$1=//p"; }
line() { printf '%-44s: %s\n' "$1" "$2"; }

# 3,000 bare connections from one address to a worker's own data port: the
# server's descriptors and what it holds right after and once the handshake
# limit has passed, beside its descriptors before the storm.
probe_worker_ports() (
  storm_stack_start "$1" worker-ports || exit 1
  local pid port handshake_ms per_peer before after n
  pid=$(server_pid_of)
  # A worker's port: the server's listeners other than its doors.
  port=$(ss -ltnpH | grep "pid=$pid," | awk '{print $4}' | sed 's/.*://' | sort -n | awk '$1 >= 65408' | sed -n 1p)
  [ -n "$pid" ] && [ -n "$port" ] || { echo "worker-ports: no server or no worker port" >&2; exit 1; }
  handshake_ms=$(conf_value qn_data_handshake_timeout_ms)
  per_peer=$(conf_value qn_data_max_conns_per_peer)
  sleep 1
  before=$(descriptors "$pid")
  storm_start '
port = int(sys.argv[1])
started = time.monotonic()
# All at once, without blocking: a connect the listen queue holds back is
# retried by the kernel while the others go on.
pending = []
waiting = select.poll()
for i in range(3000):
    s = socket.socket()
    s.bind(("127.0.0.70", 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    pending.append(s)
    waiting.register(s, select.POLLOUT)
done = set()
while len(done) < len(pending) and time.monotonic() - started < 60:
    for fd, ev in waiting.poll(200):
        done.add(fd)
        waiting.unregister(fd)
socks = [s for s in pending if s.fileno() in done and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0]
serve(socks, started)' "$port" || exit 1
  # The worker takes them as fast as its listen queue lets them in (a
  # connect it holds back is retried by the kernel): until it has seen them
  # all, the most it held.
  local peak_fd=0 peak_open=0 n_open n_refused n_closed seen=0 _
  for _ in $(seq 240); do
    read -r n_open n_refused n_closed < <(port_counts)
    n=$(descriptors "$pid")
    [ "$n" -gt "$peak_fd" ] && peak_fd=$n
    [ "$n_open" -gt "$peak_open" ] && peak_open=$n_open
    seen=$((n_open + n_refused + n_closed))
    [ "$seen" -ge 3000 ] && break
    sleep 0.25
  done
  echo "worker-ports: worker port $port; handshake limit $handshake_ms ms, $per_peer per peer; $(storm_opened)"
  line "server descriptors before the storm" "$before (baseline)"
  line "while the worker took the 3,000" "at most $peak_fd descriptors and $peak_open connections held ($seen seen)"
  sleep $(((handshake_ms + 999) / 1000 + 2))
  after=$(descriptors "$pid")
  read -r n_open n_refused n_closed < <(port_counts)
  line "$(((handshake_ms + 999) / 1000 + 2)) s after the last (handshake limit)" \
    "$after descriptors, $n_open connections held (baseline: $before); refused $n_refused per peer, closed $n_closed"
  line "health" "$("$PROBE_BUILD/tools/quarcli/quarcli" --server="$PROBE_CNTL" health)"
  [ "$n_open" = 0 ] && [ "$after" -le $((before + 8)) ]
)

# 2,048 silent connections that made the transport's handshake hold the data
# door, 256 from each of 127.0.0.20-28; then a good client's first call (a
# verified 4 KiB write and its read), beside the same call before them.
probe_full_door() (
  storm_stack_start "$1" full-door || exit 1
  local max_conns evict_ms data_port alone during held
  max_conns=$(conf_value qn_data_max_connections)
  evict_ms=$(conf_value qn_data_full_evict_idle_ms)
  data_port=${PROBE_DATA##*:}
  first_call() {
    local start rc=0 out
    start=$(date +%s%N)
    out=$("$PROBE_BUILD/tools/quarload/quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data \
      --data_server="$PROBE_DATA" --slot=1 --region=9 "$@" --rw=write --bs=4k --iodepth=1 --size=4k --verify 2>&1) || rc=$?
    printf 'exit %d in %d ms (%s)' "$rc" $((($(date +%s%N) - start) / 1000000)) \
      "$(echo "$out" | grep -o 'errors=[0-9]* mismatches=[0-9]*' | tail -1)"
  }
  alone=$(first_call --create)
  storm_start '
port = int(sys.argv[1])
def hello(src):
    part = bytearray(452)
    part[0] = 3
    part[2:4] = struct.pack("<H", 452)
    part[4:8] = socket.inet_aton(src)
    part[260 + 4:260 + 6] = struct.pack("<H", 1)
    body = bytearray(24)
    body[0:8] = b"QXCTRL1\0"
    body[8:12] = struct.pack("<I", 0)
    body[12:16] = struct.pack("<I", 24 + 452)
    body[16:18] = struct.pack("<H", 8)
    body[18:20] = struct.pack("<H", 1 << 3)
    # Kernel TCP, two domains (as the server has), one device, one worker.
    body[20], body[21], body[22], body[23] = 3, 2, 1, 1
    return bytes(body + part)
socks = []
started = time.monotonic()
for host in range(20, 29):
    src = "127.0.0.%d" % host
    for i in range(256):
        s = socket.socket()
        s.bind((src, 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(hello(src))
            answer = s.recv(65536)
            # The server answers with its own handshake (type 0), or refuses.
            if len(answer) < 24 or struct.unpack("<I", answer[8:12])[0] != 0:
                raise OSError("no handshake")
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        socks.append(s)
serve(socks, started)' "$data_port" || exit 1
  sleep $(((evict_ms + 999) / 1000 + 1))
  held=$(storm_look)
  echo "full-door: data door $PROBE_DATA, at most $max_conns connections, idle $evict_ms ms makes room;" \
    "$(storm_opened) handshaken"
  line "silent handshaken connections held" "$held"
  during=$(first_call)
  line "a good client's first call, the door full" "$during (baseline, before them: $alone)"
  line "held after it" "$(storm_look)"
  line "health" "$("$PROBE_BUILD/tools/quarcli/quarcli" --server="$PROBE_CNTL" health)"
  [[ $during == "exit 0 "* ]]
)

# ---- end of worker ports and a full door ----

failed=0
for w in "${want[@]}"; do
  name=$w
  if [[ $w =~ ^[0-9]+$ ]] && [ "$w" -ge 1 ] && [ "$w" -le ${#probes[@]} ]; then name=${probes[$((w - 1))]}; fi
  fn=probe_${name//-/_}
  script=${probe_script[$name]:-$name}
  if ! declare -F "$fn" >/dev/null && [ ! -f "$here/$script.sh" ]; then
    echo "hostile-load: no probe '$w' (1-${#probes[@]} or one of: ${probes[*]})" >&2
    exit 2
  fi
  echo "=== $name ($(date +%T), run directory $root/$name)"
  start=$SECONDS
  rc=0
  if declare -F "$fn" >/dev/null; then
    "$fn" "$root/$name" || rc=$?
  else
    # shellcheck disable=SC2086 # the probe's environment: NAME=value words
    env ${probe_env[$name]:-} bash "$here/$script.sh" "$root/$name" || rc=$?
  fi
  if [ "$rc" = 0 ]; then
    echo "=== $name: done in $((SECONDS - start)) s"
  else
    echo "=== $name: FAILED (status $rc) after $((SECONDS - start)) s"
    failed=$((failed + 1))
  fi
done
echo "hostile-load: ${#want[@]} probe(s), $failed failed; logs under $root"
exit "$failed"
