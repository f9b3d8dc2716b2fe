#!/usr/bin/env python3
"""Prints the median round trip, in microseconds, of one byte between two
processes, each pinned to one of the first two CPUs of a list ("2-5",
"2,4"), then between two processes on the first CPU alone:
"<two CPUs> <one CPU>".

A call through a server costs a few thread wake-ups on other CPUs. On a
virtual machine whose host is short of CPUs, waking a halted virtual CPU can
take a hundred microseconds or more while each CPU computes at full speed;
benchmark figures taken then are not comparable with other runs, and this
probe tells such a run apart.
Usage: wake_probe.py CPUS [ROUNDS]
"""
import os
import statistics
import sys
import time


def cpus_of(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            lo, hi = part.split("-")
            out.extend(range(int(lo), int(hi) + 1))
        elif part:
            out.append(int(part))
    return out


def round_trip_us(cpu_a, cpu_b, rounds):
    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(to_child_w)
            os.close(to_parent_r)
            os.sched_setaffinity(0, {cpu_b})
            for _ in range(rounds):
                os.read(to_child_r, 1)
                os.write(to_parent_w, b"x")
        finally:
            os._exit(0)
    # Each side keeps only its own ends: a child that ends early is then an
    # end of file here, not a wait for ever.
    os.close(to_child_r)
    os.close(to_parent_w)
    times = []
    try:
        os.sched_setaffinity(0, {cpu_a})
        for _ in range(rounds):
            t0 = time.perf_counter_ns()
            os.write(to_child_w, b"x")
            if not os.read(to_parent_r, 1):
                raise OSError(f"the process on CPU {cpu_b} ended early")
            times.append(time.perf_counter_ns() - t0)
    finally:
        os.close(to_child_w)
        os.close(to_parent_r)
        os.waitpid(pid, 0)
    # The first rounds warm the pipes and the caches up.
    return statistics.median(times[rounds // 10:]) / 1e3


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: wake_probe.py CPUS [ROUNDS]")
    # Pinning may leave the caller's own CPU set (as taskset does): only
    # CPUs that exist count.
    cpus = [c for c in cpus_of(sys.argv[1]) if c < os.cpu_count()]
    if not cpus:
        sys.exit(f"wake_probe.py: none of the CPUs {sys.argv[1]} exists here")
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 1000
    try:
        two = round_trip_us(cpus[0], cpus[1], rounds) if len(cpus) > 1 else float("nan")
        one = round_trip_us(cpus[0], cpus[0], rounds)
    except OSError as e:
        sys.exit(f"wake_probe.py: {e}")
    print(f"{two:.1f} {one:.1f}")


if __name__ == "__main__":
    main()
