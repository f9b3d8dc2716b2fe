#!/usr/bin/env bash
# Allocations per data-door request on the memory store: the server of
# run-server.sh with QN_STORE=memory and one I/O worker (QN_IO_THREADS=1, as
# scripts/bench-door.sh runs it), its allocator's calls counted per thread by
# tools/alloc_counter (preloaded into quarnode alone, ahead of the tcmalloc it
# links). quarload --door=data fills a range of 4 KiB blocks (creating the
# region), then writes it once more and reads it back, jobs x iodepth 1x16;
# the counter is read between the passes (SIGUSR2). Printed per pass: the
# calls of operator new, and of any allocating call (new and the malloc
# family), per request on the I/O worker ("ioworker:*") and on all threads;
# the reads are the baseline row, and an idle second (no requests) shows
# what the server allocates on its own (per second).
#
#   bash scripts/probes/door-allocs.sh [RUN_DIR]
#
# Environment: ALLOCS_SIZE, the range (16MiB: 4096 requests a pass);
# ALLOCS_STACKS=1 (or write) also records the I/O worker's allocation
# stacks and prints the write pass's ALLOCS_TOP (20) most frequent,
# symbolized, per request; =read prints the read pass's, =both both
# (slower: the counts stay exact). From the existing build
# (BUILD_DIR, default build; `TARGETS=alloc_counter` builds the counter); on
# free loopback ports below RUN_DIR (default a new directory under /tmp),
# stopped at the end. Exit status 2 when the counter is missing or not built
# for this build (a sanitizer build has none), 1 when a pass fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/probe_stack.sh"

case "${ALLOCS_STACKS:-}" in
  "") ;;
  1 | write | read | both) ;;
  *) echo "door-allocs: ALLOCS_STACKS=$ALLOCS_STACKS: want 1, write, read or both" >&2; exit 1 ;;
esac

root=${1:-$(mktemp -d /tmp/door-allocs.XXXXXX)}
mkdir -p "$root"
root=$(cd "$root" && pwd)
size=${ALLOCS_SIZE:-16MiB}
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
counter=$build/tools/alloc_counter/alloc_counter.so
server=$build/src/kv/quarnode/quarnode
quarload=$build/tools/quarload/quarload
for f in "$counter" "$server" "$quarload"; do
  [ -e "$f" ] || { echo "door-allocs: $f is missing (build it; a sanitizer build has no counter): skipped" >&2; exit 2; }
done
allocator=$(ldd "$server" | grep -oE 'lib(tc|je|mi)malloc[^ ]*' | sed -n 1p)
echo "door-allocs: quarnode's allocator: ${allocator:-glibc malloc}; counted by $counter"

# quarnode through a wrapper that preloads the counter into it alone.
counts=$root/counts
wrapper=$root/quarnode
cat >"$wrapper" <<WRAP
#!/bin/sh
ALLOC_COUNT_OUT='$counts' ${ALLOCS_STACKS:+ALLOC_COUNT_STACKS=ioworker} LD_PRELOAD='$counter' exec '$server' "\$@"
WRAP
chmod +x "$wrapper"
rm -f "$counts".*

trap probe_stack_stop EXIT
# Named apart: its console queue is its own beside any other server here.
probe_stack_start "$root/run" QN_STORE=memory QN_IO_THREADS=1 QN_NODE="door-allocs-$$" QUARNODE_BIN="$wrapper" || exit 1
pid=$(pgrep -P "$PROBE_PID" -x quarnode)
[ -n "$pid" ] || { echo "door-allocs: no quarnode under run-server.sh" >&2; exit 1; }
grep -q alloc_counter "/proc/$pid/maps" || { echo "door-allocs: the counter is not loaded in quarnode $pid" >&2; exit 1; }

dumps=0
# Has the server write its counts; waits for the file.
dump() {
  kill -USR2 "$pid"
  local _
  for _ in $(seq 100); do
    [ -e "$counts.$dumps" ] && { dumps=$((dumps + 1)); return 0; }
    sleep 0.05
  done
  echo "door-allocs: no count dump from quarnode $pid" >&2
  exit 1
}

# One pass of quarload: NAME ARGS...; its summary in $root/NAME.json.
pass() {
  local name=$1
  shift
  timeout 300 "$quarload" --server="$PROBE_CNTL" --master="$PROBE_MASTER" --door=data --data_server="$PROBE_DATA" \
    --slot=1 --region=1 --bs=4k --iodepth=16 --jobs=1 --size="$size" --json "$@" >"$root/$name.json" 2>"$root/$name.err" ||
    { echo "door-allocs: the $name pass failed: $(tail -3 "$root/$name.err")" >&2; exit 1; }
}

pass fill --rw=randwrite --create
dump
pass write --rw=randwrite
dump
pass read --rw=randread --verify
dump
sleep 1
dump

python3 - "$counts" "$root" "${ALLOCS_TOP:-20}" "${ALLOCS_STACKS:-}" <<'PY'
import collections, json, os, subprocess, sys

counts, root, top, stacks_on = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def load(i):
    threads, stacks, maps = {}, collections.Counter(), []
    for line in open(f"{counts}.{i}"):
        f = line.split()
        if f[0] == "thread":
            threads[(f[1], f[2])] = [int(x) for x in f[3:]]
        elif f[0] == "stack":
            stacks[tuple(f[2:])] += int(f[1])
        elif f[0] == "map":
            maps.append(f[1:])
    return threads, stacks, maps

dumps = [load(i) for i in range(4)]
ALLOC = [0, 1, 2, 3, 4]  # new malloc calloc realloc aligned

def delta(a, b, worker_only):
    new = alloc = 0
    for key, after in b.items():
        if worker_only and not key[1].startswith("ioworker:"):
            continue
        before = a.get(key, [0] * len(after))
        d = [x - y for x, y in zip(after, before)]
        new += d[0]
        alloc += sum(d[k] for k in ALLOC)
    return new, alloc

def calls(name, kind):
    s = json.loads(next(l for l in open(f"{root}/{name}.json") if l.startswith('{"rw":')))
    return s[kind]

rows = [("write 4 KiB", 0, 1, calls("write", "writes")), ("read 4 KiB (baseline)", 1, 2, calls("read", "reads")),
        ("idle 1 s (per second)", 2, 3, 1)]
print(f"{'pass':<24}{'requests':>9}  {'worker new/req':>14}{'worker all/req':>15}  {'server new/req':>14}{'server all/req':>15}")
for name, a, b, n in rows:
    wn, wa = delta(dumps[a][0], dumps[b][0], True)
    sn, sa = delta(dumps[a][0], dumps[b][0], False)
    print(f"{name:<24}{n:>9}  {wn / n:>14.2f}{wa / n:>15.2f}  {sn / n:>14.2f}{sa / n:>15.2f}")

def stacks(label, first, last, reqs):
    diff = dumps[last][1] - dumps[first][1]
    maps = []
    for m in dumps[last][2]:
        if len(m) >= 6 and "x" in m[1]:
            lo, hi = (int(x, 16) for x in m[0].split("-"))
            maps.append((lo, hi, m[5]))
    base = {}
    for m in dumps[last][2]:
        if len(m) >= 6:
            lo = int(m[0].split("-")[0], 16)
            if m[5] not in base or lo < base[m[5]]:
                base[m[5]] = lo
    def where(a):
        a = int(a, 16) - 1
        for lo, hi, path in maps:
            if lo <= a < hi:
                return path, a - base[path]
        return None, a
    wanted = collections.defaultdict(set)
    for st, _ in diff.most_common(top):
        for a in st:
            p, off = where(a)
            if p:
                wanted[p].add(off)
    names = {}
    for path, offs in wanted.items():
        offs = sorted(offs)
        try:
            out = subprocess.run(["llvm-symbolizer", "--obj=" + path, "--demangle", "--no-inlines"] +
                                 [hex(o) for o in offs], capture_output=True, text=True, timeout=120).stdout
        except (OSError, subprocess.TimeoutExpired) as e:
            print(f"door-allocs: no names for {path} (llvm-symbolizer: {e}); addresses stand as ?")
            out = ""
        blocks = [b.splitlines() for b in out.strip().split("\n\n")] if out.strip() else []
        for o, b in zip(offs, blocks):
            names[(path, o)] = b[0] if b else "?"
    def short(n):
        # The function's name without its namespaces' common prefix, its
        # parameters and the arguments of nested templates (a container's
        # run to screens).
        n = n.replace("zelbo::tolm::", "")
        depth = 0
        for i, ch in enumerate(n):
            depth += ch in "<("
            depth -= ch in ">)"
            if ch == "(" and depth == 1 and i > 0 and not n.startswith("std::_Function_handler"):
                n = n[:i]
                break
        else:
            return n[:90]
        out, angle = [], 0
        for ch in n:
            angle -= ch == ">"
            if angle < 2:
                out.append(ch)
            angle += ch == "<"
            if ch == "<" and angle == 2:
                out.append("..")
        return "".join(out)
    print(f"\nthe I/O worker's {top} most frequent allocation stacks in the {label} pass, per {label}"
          " (the allocating function first, then its callers):")
    for st, c in diff.most_common(top):
        frames = []
        for a in st:
            p, off = where(a)
            n = names.get((p, off), "?")
            if p and "alloc_counter" in p:
                continue
            frames.append(short(n))
        print(f"{c / reqs:6.2f}  " + " < ".join(frames[:4]))

if stacks_on in ("1", "write", "both"):
    stacks("write", 0, 1, calls("write", "writes"))
if stacks_on in ("read", "both"):
    stacks("read", 1, 2, calls("read", "reads"))
PY
