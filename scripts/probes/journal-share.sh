#!/usr/bin/env bash
# Whether one journal shared by a process's vdisks pays on this disk: the
# shards of one erasure-coded append (FILES, 3) each written as a record of
# SIZE bytes into a journal of its own and forced at the same time, one
# thread each ("apart", as the stand-in's vdisks sync now), beside the same
# records written one after another into one journal and forced by one
# fdatasync ("shared"), and one record alone in one journal ("one", the
# floor). The journals' blocks are written and forced before the timed
# records, as the stand-in's zone of zeroes keeps them. The modes alternate
# within each repetition, so that the disk's moods fall on all of them.
#
#   bash scripts/probes/journal-share.sh [DIR]
#
# DIR (default: a fresh directory under ./run) must be on the file system
# measured. SIZES (4096 16384 65536), COUNT (200 appends a run), REPEAT (3)
# and FILES (3) shape it. Prints p50 and p90 of one append's forces (the
# time until every shard is synced) per mode and the ratio of shared over
# apart; the figures are printed, never checked.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/lib/probe_dir.sh"
probe_dir journal-share "${1:-}"
dir=$probe_dir
echo "journal-share: $(df -T "$dir" | awk 'NR == 2 { print $1 ", " $2 }') under $dir; $(uptime)"
python3 - "$dir" "${SIZES:-4096 16384 65536}" "${COUNT:-200}" "${REPEAT:-3}" "${FILES:-3}" <<'EOF'
import concurrent.futures, os, sys, time

where, sizes, count, repeat, files = sys.argv[1], [int(s) for s in sys.argv[2].split()], *map(int, sys.argv[3:])


def journal(i, length):
    path = os.path.join(where, f"journal-{i}")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    os.pwrite(fd, bytes(length), 0)
    os.fsync(fd)
    return path, fd


def run(mode, size):
    """`count` appends of `files` shards each: the time (us) until each append is synced."""
    shards = 1 if mode == "one" else files
    nfiles = files if mode == "apart" else 1
    per_file = size * count * (shards if mode == "shared" else 1)
    opened = [journal(i, per_file) for i in range(nfiles)]
    record = os.urandom(size)
    times = []

    def force(fd, offset):
        os.pwrite(fd, record, offset)
        os.fdatasync(fd)

    def force_all(fd, first, n):
        for s in range(n):
            os.pwrite(fd, record, (first + s) * size)
        os.fdatasync(fd)

    for n in range(count):
        t = time.perf_counter()
        # Every mode hands its forces to the same waiting threads, so that
        # the hand-off costs all of them alike.
        if mode == "apart":
            waits = [pool.submit(force, fd, n * size) for _, fd in opened]
        else:
            waits = [pool.submit(force_all, opened[0][1], n * shards, shards)]
        for w in waits:
            w.result()
        times.append((time.perf_counter() - t) * 1e6)
    for path, fd in opened:
        os.close(fd)
        os.unlink(path)
    return times


pool = concurrent.futures.ThreadPoolExecutor(max_workers=files)
got = {}
modes = ("apart", "shared", "one")
for _ in range(repeat):
    for size in sizes:
        for mode in modes:
            got.setdefault((size, mode), []).extend(run(mode, size))
pool.shutdown()


def q(xs, f):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * f))]


print(f"{'bytes':>7} {'shards':>6}  {'apart p50/p90 us':>17}  {'shared p50/p90 us':>18}  {'one p50/p90 us':>15}"
      f"  shared/apart (p50)")
for size in sizes:
    a, s, o = (got[(size, m)] for m in modes)
    print(f"{size:>7} {files:>6}  {q(a, .5):>8.0f} /{q(a, .9):>7.0f}  {q(s, .5):>9.0f} /{q(s, .9):>7.0f}"
          f"  {q(o, .5):>6.0f} /{q(o, .9):>7.0f}  {q(s, .5) / q(a, .5):>17.2f}x")
EOF
