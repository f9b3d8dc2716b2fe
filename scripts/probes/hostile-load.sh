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
#
#   bash scripts/probes/hostile-load.sh [PROBE...]    (default: all six, by
#                                                      number or name)
#
# Each probe's run directory and logs stay under RUN_ROOT (default a new
# directory under /tmp). The whole run takes about 25 minutes and writes
# some 50 GiB (the store probes); the probes' own settings pass through
# (see each script's head). Exit status: the number of probes that failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${RUN_ROOT:-$(mktemp -d /tmp/hostile-load.XXXXXX)}
mkdir -p "$root"
probes=(big-reads chunkstore-memory store-fill gc-full-pass door-fairness door-connections)
want=("$@")
[ ${#want[@]} -gt 0 ] || want=(1 2 3 4 5 6)
failed=0
for w in "${want[@]}"; do
  name=$w
  if [[ $w =~ ^[1-6]$ ]]; then name=${probes[$((w - 1))]}; fi
  if [ ! -x "$here/$name.sh" ] && [ ! -f "$here/$name.sh" ]; then
    echo "hostile-load: no probe '$w' (1-6 or one of: ${probes[*]})" >&2
    exit 2
  fi
  echo "=== $name ($(date +%T), run directory $root/$name)"
  start=$SECONDS
  if bash "$here/$name.sh" "$root/$name"; then
    echo "=== $name: done in $((SECONDS - start)) s"
  else
    echo "=== $name: FAILED (status $?) after $((SECONDS - start)) s"
    failed=$((failed + 1))
  fi
done
echo "hostile-load: ${#want[@]} probe(s), $failed failed; logs under $root"
exit "$failed"
