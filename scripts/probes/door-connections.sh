#!/usr/bin/env bash
# The data door under a storm of bare connections, against run-server.sh's
# durable stack (from the existing build, on free loopback ports, log level
# info):
#
#   scripts/probes/door-connections.sh [RUN_DIR]
#
# Opens BARE connections (default 1500; every other one sends one byte of a
# header and then nothing) from 8 loopback addresses, and 300 more from one
# address (over its cap of connections per peer), holds them all, and
# prints: the connections the door holds right after (the baseline: all
# that were opened), a good client's verified writes and reads through the
# data door meanwhile, the connections still held once the handshake limit
# has passed, the log bytes the storm wrote, and the server's health line.
# The stack's limits are the defaults unless QN_CONF_SET names others
# (e.g. QN_CONF_SET="qn_data_handshake_timeout_ms=2000").
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"
run=${1:-$(mktemp -d /tmp/door-connections.XXXXXX)}
bare=${BARE:-1500}
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
quarcli=$build/tools/quarcli/quarcli
quarload=$build/tools/quarload/quarload
for b in "$quarcli" "$quarload"; do
  [ -x "$b" ] || { echo "door-connections: $b is not built" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

source "$top/scripts/lib/storm_holder.sh"
trap 'storm_stop; probe_stack_stop' EXIT
# A node name of its own: other servers of the host keep theirs.
probe_stack_start "$run" QN_NODE="door-probe-$$" ${QN_CONF_SET:+QN_CONF_SET="$QN_CONF_SET"}

conf_value() { "$quarcli" --server="$PROBE_CNTL" config get "--$1" | sed -n "s/^$1=//p"; }
# The answer whatever the state: quarcli exits 1 while the server is unhealthy.
health() { "$quarcli" --server="$PROBE_CNTL" health || true; }
log_bytes() { du -sb "$PROBE_RUN/log" | cut -f1; }
longest_line() { cat "$PROBE_RUN"/log/* 2>/dev/null | awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }'; }
line() { printf '%-38s: %s\n' "$1" "$2"; }
# A good client: verified writes, then reads, through the data door.
good() {
  "$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data --data_server="$PROBE_DATA" --slot=1 \
    --region=7 "$@" \
    --bs=4k --iodepth=8 --size=8MiB --verify --json 2>/dev/null
}
iops() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(int(d.get("iops", 0)))' 2>/dev/null || echo "?"; }
good_run() {
  local w r wst=0 rst=0
  w=$(good "$@" --rw=randwrite) || wst=$?
  r=$(good --rw=randread) || rst=$?
  echo "randwrite exit $wst, $(iops <<<"$w") IOPS; randread exit $rst, $(iops <<<"$r") IOPS (verified)"
}

handshake_ms=$(conf_value qn_data_handshake_timeout_ms)
idle_ms=$(conf_value qn_data_idle_timeout_ms)
per_peer=$(conf_value qn_data_max_conns_per_peer)
max_conns=$(conf_value qn_data_max_connections)
data_port=${PROBE_DATA##*:}
echo "door-connections: data door $PROBE_DATA; handshake limit $handshake_ms ms, idle limit $idle_ms ms," \
  "$per_peer per peer, $max_conns in all; log level info; run $PROBE_RUN"

# The storm: a Python holder of the sockets (scripts/lib/storm_holder.sh).
good_alone=$(good_run --create)
log_before=$(log_bytes)
storm_start '
port, bare = int(sys.argv[1]), int(sys.argv[2])
started = time.monotonic()
socks = []
def connect(src, one_byte):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        if one_byte:
            s.send(b"Q")
    except OSError:
        s.close()
        return
    s.setblocking(False)
    socks.append(s)
for i in range(300):
    connect("127.0.0.50", False)
for i in range(bare):
    connect("127.0.0.%d" % (60 + i % 8), i % 2 == 1)
serve(socks, started)' "$data_port" "$bare" || exit 1
opened=$(storm_opened | cut -d' ' -f1)
took=$(storm_opened | cut -d' ' -f3)
sleep 0.5
look() { storm_look; }
held_now=$(look)
health_now=$(health)
line "held right after opening" "$held_now of $opened opened in $took s (baseline: $opened)"
line "health then" "$health_now"

good_during=$(good_run)
line "good client during the storm" "$good_during (baseline, alone before it: $good_alone)"

wait_s=$(((handshake_ms + 2999) / 1000 + 1))
sleep "$wait_s"
held_after=$(look)
health_after=$(health)
log_after=$(log_bytes)
line "held ${wait_s} s later (handshake limit)" "$held_after of $opened opened (baseline: $held_now held right after)"
line "health then" "$health_after"
log_written=$((log_after - log_before))
line "log written meanwhile" "$log_written bytes for $opened connections ($((log_written / (opened > 0 ? opened : 1))) a \
connection, the good client's included); longest log line $(longest_line) bytes"
storm_stop
