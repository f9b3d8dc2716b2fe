#!/usr/bin/env bash
# What one force of a stand-in journal record costs on this disk, and why:
# a record of SIZE bytes written at the end of a file (pwrite) and forced
# (fdatasync), the way the stand-in chunk store's vdisk journals grow now
# ("grow", the baseline), beside the same record written over blocks that
# were written and forced before ("in-place": the file neither grows nor
# takes new blocks, so the force has only the data to write), and as the
# journal's main file keeps them now ("zone": a thread of its own writes
# zeroes ahead of the last record, ZONE bytes (2 MiB) whenever less than
# half is left, and forces them, beside the timed forces). Each once for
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
# and fdatasync) per mode and the ratios of the in-place and the zone p50
# over the grown one; the figures are printed, never checked.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/scripts/lib/probe_dir.sh"
probe_dir journal-force "${1:-}"
dir=$probe_dir
echo "journal-force: $(df -T "$dir" | awk 'NR == 2 { print $1 ", " $2 }') under $dir; $(uptime)"
python3 - "$dir" "${SIZES:-16384 32768 65536}" "${COUNT:-200}" "${REPEAT:-3}" "${FILES:-3}" "${ZONE:-2097152}" <<'EOF'
import os, statistics, sys, threading, time

where, sizes, count, repeat, files, zone = sys.argv[1], [int(s) for s in sys.argv[2].split()], *map(int, sys.argv[3:])
PIECE = 128 << 10


class Zone:
    """Zeroes written and forced ahead of a file's end by a thread of its own."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR)
        self.end = 0  # the file's records end here
        self.zone_end = 0
        self.cv = threading.Condition()
        self.stop = False
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def wrote(self, end):
        with self.cv:
            self.end = end
            if self.zone_end - end < zone // 2:
                self.cv.notify()

    def loop(self):
        zeroes = bytes(PIECE)
        while True:
            with self.cv:
                self.cv.wait_for(lambda: self.stop or self.zone_end - self.end < zone // 2)
                if self.stop:
                    return
                goal = self.end + zone
            # The timed thread writes only below zone_end, so no lock here.
            while True:
                with self.cv:
                    start = max(self.zone_end, self.end)
                n = min(PIECE, goal - start)
                if n <= 0:
                    break
                os.posix_fallocate(self.fd, start, n)
                os.pwrite(self.fd, zeroes[:n], start)
                with self.cv:
                    self.zone_end = start + n
            os.fdatasync(self.fd)

    def close(self):
        with self.cv:
            self.stop = True
            self.cv.notify()
        self.thread.join()
        os.close(self.fd)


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
    zones = [Zone(os.path.join(where, f"journal-{i}")) for i in range(nfiles)] if mode == "zone" else []
    if zones:
        # The first zone written before the first record, as a journal's
        # start writes it.
        while any(z.zone_end < zone for z in zones):
            time.sleep(0.01)
    record = os.urandom(size)
    times = []
    lock = threading.Lock()

    def force(fd, n):
        t = time.perf_counter()
        os.pwrite(fd, record, n * size)
        os.fdatasync(fd)
        with lock:
            times.append((time.perf_counter() - t) * 1e6)
        if zones:
            zones[fds.index(fd)].wrote((n + 1) * size)

    for n in range(count):
        if nfiles == 1:
            force(fds[0], n)
            continue
        threads = [threading.Thread(target=force, args=(fd, n)) for fd in fds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for z in zones:
        z.close()
    for i, fd in enumerate(fds):
        os.close(fd)
        os.unlink(os.path.join(where, f"journal-{i}"))
    return times


got = {}
for _ in range(repeat):
    for size in sizes:
        for nfiles in (1, files):
            for mode in ("grow", "in-place", "zone"):
                got.setdefault((size, nfiles, mode), []).extend(run(mode, size, nfiles))


def q(xs, f):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * f))]


print(f"{'bytes':>7} {'journals':>8}  {'grow p50/p90 us':>16}  {'in-place p50/p90 us':>20}"
      f"  {'zone p50/p90 us':>16}  in-place/grow  zone/grow (p50)")
for size in sizes:
    for nfiles in (1, files):
        g, p, z = (got[(size, nfiles, m)] for m in ("grow", "in-place", "zone"))
        print(f"{size:>7} {nfiles:>8}  {q(g, .5):>7.0f} /{q(g, .9):>7.0f}  {q(p, .5):>10.0f} /{q(p, .9):>7.0f}"
              f"  {q(z, .5):>7.0f} /{q(z, .9):>7.0f}  {q(p, .5) / q(g, .5):>12.2f}x  {q(z, .5) / q(g, .5):>8.2f}x")
EOF
