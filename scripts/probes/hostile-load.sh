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
#
#   bash scripts/probes/hostile-load.sh [PROBE...]    (default: all, by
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

# --- one client's flood, a peer that stops reading, fairness on the durable
# stack (7-9): the script of each, and the environment it runs in.
probes+=(door-pushback door-nonreader fairness-durable)
declare -A probe_script=([fairness-durable]=door-fairness)
declare -A probe_env=([fairness-durable]="FAIR_STORE=standin FAIR_MODES=shared")

want=("$@")
[ ${#want[@]} -gt 0 ] || want=($(seq 1 ${#probes[@]}))
failed=0
for w in "${want[@]}"; do
  name=$w
  if [[ $w =~ ^[0-9]+$ ]] && ((w >= 1 && w <= ${#probes[@]})); then name=${probes[$((w - 1))]}; fi
  script=${probe_script[$name]:-$name}
  if [ ! -f "$here/$script.sh" ]; then
    echo "hostile-load: no probe '$w' (1-${#probes[@]} or one of: ${probes[*]})" >&2
    exit 2
  fi
  echo "=== $name ($(date +%T), run directory $root/$name)"
  start=$SECONDS
  # shellcheck disable=SC2086 # the probe's environment: NAME=value words
  if env ${probe_env[$name]:-} bash "$here/$script.sh" "$root/$name"; then
    echo "=== $name: done in $((SECONDS - start)) s"
  else
    echo "=== $name: FAILED (status $?) after $((SECONDS - start)) s"
    failed=$((failed + 1))
  fi
done
echo "hostile-load: ${#want[@]} probe(s), $failed failed; logs under $root"
exit "$failed"
