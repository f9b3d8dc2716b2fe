#!/usr/bin/env bash
# What one force of a stand-in journal record costs on this disk, and why:
# a record of SIZE bytes written at the end of a file (pwrite) and forced
# (fdatasync), the way the stand-in chunk store's vdisk journals grow now
# ("grow", the baseline), beside the same record written over blocks that
# were written and forced before ("in-place": the file neither grows nor
# takes new blocks, so the force has only the data to write). Each once for
# one journal and once for FILES journals forced at the same time, one
# thread each (the vdisks of an erasure-coded append's shards, which sit on
# one disk here). The modes alternate within each repetition, so that the
# disk's moods fall on all of them.
#
#   bash scripts/probes/journal-force.sh [DIR]
#
# DIR (default: a fresh directory under ./run, where the run script keeps
# the stand-in's journals) must be on the file system measured; the files
# go at the end. SIZES (16384 32768 65536), COUNT (200 records a run),
# REPEAT (3) and FILES (3) shape it. Prints p50 and p90 of the force (write
# and fdatasync) per mode and the ratio of the in-place p50 over the
# grown one; the figures are printed, never checked.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:-}
if [ -z "$dir" ]; then
  mkdir -p "$top/run"
  dir=$(mktemp -d "$top/run/journal-force.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
fi
if [ ! -d "$dir" ] || [ ! -w "$dir" ]; then
  echo "journal-force: $dir is no writable directory" >&2
  exit 2
fi
echo "journal-force: $(df -T "$dir" | awk 'NR == 2 { print $1 ", " $2 }') under $dir; $(uptime)"
python3 - "$dir" "${SIZES:-16384 32768 65536}" "${COUNT:-200}" "${REPEAT:-3}" "${FILES:-3}" <<'EOF'
import os, statistics, sys, threading, time

where, sizes, count, repeat, files = sys.argv[1], [int(s) for s in sys.argv[2].split()], *map(int, sys.argv[3:])


def run(mode, size, nfiles):
    """Forces of `count` records into each of nfiles files: their times (us)."""
    fds = []
    for i in range(nfiles):
        path = os.path.join(where, f"journal-{i}")
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
        if mode == "in-place":
            # Every block the records take, written and forced first.
            os.pwrite(fd, bytes(size * count), 0)
            os.fsync(fd)
        fds.append(fd)
    record = os.urandom(size)
    times = []
    lock = threading.Lock()

    def force(fd, n):
        t = time.perf_counter()
        os.pwrite(fd, record, n * size)
        os.fdatasync(fd)
        with lock:
            times.append((time.perf_counter() - t) * 1e6)

    for n in range(count):
        if nfiles == 1:
            force(fds[0], n)
            continue
        threads = [threading.Thread(target=force, args=(fd, n)) for fd in fds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for i, fd in enumerate(fds):
        os.close(fd)
        os.unlink(os.path.join(where, f"journal-{i}"))
    return times


got = {}
for _ in range(repeat):
    for size in sizes:
        for nfiles in (1, files):
            for mode in ("grow", "in-place"):
                got.setdefault((size, nfiles, mode), []).extend(run(mode, size, nfiles))


def q(xs, f):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * f))]


print(f"{'bytes':>7} {'journals':>8}  {'grow p50/p90 us':>16}  {'in-place p50/p90 us':>20}  in-place/grow p50")
for size in sizes:
    for nfiles in (1, files):
        g, p = got[(size, nfiles, "grow")], got[(size, nfiles, "in-place")]
        print(f"{size:>7} {nfiles:>8}  {q(g, .5):>7.0f} /{q(g, .9):>7.0f}  {q(p, .5):>10.0f} /{q(p, .9):>7.0f}"
              f"  {q(p, .5) / q(g, .5):.2f}x")
EOF
