#!/usr/bin/env bash
# What clang's lock check (-Wthread-safety, on in every clang build) adds to
# the compile: a sample of the build's own compile steps (every STEP-th one
# of build/compile_commands.json, default 8), each front end run
# (-fsyntax-only, without the PCH) once without the check (the baseline) and
# once with it, alternating, on two CPUs (taskset -c 0,1). Prints both
# totals and the share the check adds.
#
#   bash scripts/probes/lock-check-cost.sh [STEP]
#
# From the existing build directory (BUILD_DIR, default build), which must
# have been configured with clang.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
step=${1:-8}
python3 - "$build/compile_commands.json" "$step" <<'EOF'
import json, shlex, subprocess, sys, time

every = json.load(open(sys.argv[1]))
entries = every[::int(sys.argv[2])]


def front_end(entry, check):
    args = shlex.split(entry["command"])
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT"):
            i += 2
            continue
        if a == "-Xclang" and i + 3 < len(args) and args[i + 1] == "-include-pch":
            i += 4
            continue
        if a in ("-c", "-MD", entry["file"]) or a == "-Wthread-safety" or a.startswith("-Winvalid-pch"):
            i += 1
            continue
        out.append(a)
        i += 1
    # The ccache wrapper goes: the compiler runs itself.
    while out and "clang" not in out[0]:
        out.pop(0)
    if not out or "clang" not in out[0]:
        return None
    return out + ["-fsyntax-only"] + (["-Wthread-safety"] if check else ["-Wno-thread-safety"]) + [entry["file"]]


totals = {False: 0.0, True: 0.0}
steps = 0
for entry in entries:
    if not entry["file"].endswith((".cc", ".cxx")):
        continue
    for check in (False, True):
        cmd = front_end(entry, check)
        if cmd is None:
            sys.exit("not a clang build: " + entry["command"][:80])
        start = time.monotonic()
        subprocess.run(["taskset", "-c", "0,1"] + cmd, cwd=entry["directory"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        totals[check] += time.monotonic() - start
    steps += 1
base, checked = totals[False], totals[True]
print(f"compile steps sampled: {steps} of {len(every)}")
print(f"front end without the lock check (baseline): {base:.1f} s")
print(f"front end with the lock check:               {checked:.1f} s")
print(f"the check adds: {checked - base:+.1f} s ({(checked - base) / base * 100:+.1f} %)")
EOF
