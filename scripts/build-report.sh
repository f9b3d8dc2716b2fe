#!/usr/bin/env bash
# What the build costs, from a finished build directory (default: build):
#   - the total compile CPU seconds (the sum of every compile step's time in .ninja_log; each
#     step runs on one core) and the link seconds;
#   - the 20 slowest translation units;
#   - the headers that weigh most: a sample of translation units (the slowest SAMPLE, default 12)
#     is preprocessed again with -H, and every header is charged the lines it brings in (its own
#     and those of the headers it is the first to include), summed over the sample; the headers
#     of a unit's PCH are left out (they cost it no parsing). Two lists: the project's own
#     headers, and the library headers project code includes directly.
# Run it after a clean build: ninja logs only what it rebuilt, so an incremental build shows
# only what changed. SAMPLE=0 skips the header pass.
# A build configured with -DQN_UNIT_CPU=ON (and run without ccache) logs the CPU seconds of
# every compile step to unit_cpu.log; the report then shows those (user time; the system time in
# the total) instead of the step times of .ninja_log, which grow with the load of the machine.
# RETIME=S compiles again, one at a time, every unit (precompiled headers included) whose
# logged time is over S seconds and prints its time on this core alone: the logged figures of a
# parallel build include the waits of a busy machine. Pin it to an idle core with taskset.
#
#   bash scripts/build-report.sh [BUILD_DIR]
#   RETIME=6 SAMPLE=0 taskset -c 3 bash scripts/build-report.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
SAMPLE=${SAMPLE:-12}
RETIME=${RETIME:-0}
[ -f "$BUILD_DIR/.ninja_log" ] || { echo "no $BUILD_DIR/.ninja_log: build first" >&2; exit 1; }
exec python3 - "$BUILD_DIR" "$SAMPLE" "$PWD" "$RETIME" <<'PY'
import json, os, re, shlex, subprocess, sys, tempfile, time
from concurrent.futures import ThreadPoolExecutor

build, sample, top, retime = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])

# Last entry per output wins (ninja appends a line each time it runs a step).
steps = {}
with open(os.path.join(build, ".ninja_log")) as f:
    for line in f:
        if line.startswith("#"):
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 5:
            continue
        steps[parts[3]] = (int(parts[1]) - int(parts[0])) / 1000.0

units = {}
try:
    with open(os.path.join(build, "compile_commands.json")) as f:
        for e in json.load(f):
            args = shlex.split(e["command"])
            if "-o" in args:
                units[args[args.index("-o") + 1]] = e
except FileNotFoundError:
    pass

compiles = {o: s for o, s in steps.items() if o.endswith((".o", ".gch"))}
if units:
    # Steps of units the build no longer has (a renamed source, a batch now packed otherwise).
    compiles = {o: s for o, s in compiles.items() if o in units}
cpu_log = os.path.join(build, "unit_cpu.log")
system = None
if os.path.exists(cpu_log):
    # The last entry per output, as for .ninja_log; steps the log lacks keep ninja's time.
    cpu = {}
    with open(cpu_log) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 4:
                cpu[parts[3]] = (float(parts[0]), float(parts[1]))
    missing = [o for o in compiles if o not in cpu]
    system = sum(cpu[o][1] for o in compiles if o in cpu)
    compiles = {o: cpu[o][0] if o in cpu else s for o, s in compiles.items()}
    print(f"CPU seconds from {cpu_log} (user time"
          + (f"; {len(missing)} steps not in it keep ninja's times" if missing else "") + ")")
links = {o: s for o, s in steps.items() if not o.endswith(".o") and not o.endswith(".a")
         and "/gen/" not in o and not o.endswith((".h", ".cc", ".txt"))}
comp_total = sum(compiles.values())
print(f"compile: {comp_total:.0f} CPU s in {len(compiles)} translation units "
      f"(about {comp_total / 2 / 60:.1f} min on 2 cores)"
      + (f", and {system:.0f} s of system time" if system is not None else ""))
print(f"link and other steps: {sum(links.values()):.0f} s in {len(links)} steps")

# Sources are shown relative to the tree the build directory was configured from.
src_top = top
try:
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                src_top = line.split("=", 1)[1].strip()
except OSError:
    pass

def source_of(out):
    e = units.get(out)
    if not e:
        return out
    path = e["file"]
    if "/Unity/unity_" in path:
        # A unity batch: name its sources.
        try:
            with open(path) as f:
                members = re.findall(r'^#include "(.*)"$', f.read(), re.M)
            return " + ".join(os.path.relpath(m, src_top) for m in members)
        except OSError:
            pass
    return os.path.relpath(path, src_top)

slow = sorted(compiles.items(), key=lambda kv: -kv[1])
print("\nslowest translation units (s):")
for out, s in slow[:20]:
    print(f"  {s:6.1f}  {source_of(out)}")
over = [o for o, s in compiles.items() if s > 10.0]
print(f"  {len(over)} over 10 s")

# GCC takes a precompiled header only as the first file a source includes, and ignores it
# silently (no -Winvalid-pch) after another forced include: such a unit parses every header of
# the PCH again.
def pch_shadowed(cmd):
    args = shlex.split(cmd)
    forced = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-include"]
    return any(f.endswith("cmake_pch.hxx") for f in forced[1:])
shadowed = [o for o, e in units.items()
            if o in compiles and not o.endswith(".gch") and pch_shadowed(e["command"])]
if shadowed:
    print(f"\n{len(shadowed)} units include another file before their PCH, which GCC then ignores:")
    for o in sorted(shadowed)[:10]:
        print(f"  {source_of(o)}")

def compile_alone(out):
    # The step's own command, its output and dependency file sent elsewhere.
    p = subprocess.run(["ninja", "-C", build, "-t", "commands", out], capture_output=True, text=True)
    cmds = [c for c in p.stdout.splitlines() if c.strip()]
    if p.returncode != 0 or not cmds:
        return None
    args = shlex.split(cmds[-1].split(" && ")[-1])
    if "-o" not in args:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        i = args.index("-o")
        args[i + 1] = os.path.join(tmp, os.path.basename(out))
        args = [a for j, a in enumerate(args)
                if a not in ("-MD", "-MMD") and not (j > 0 and args[j - 1] in ("-MF", "-MT", "-MQ"))
                and a not in ("-MF", "-MT", "-MQ")]
        env = dict(os.environ, CCACHE_DISABLE="1")
        start = time.monotonic()
        r = subprocess.run(args, cwd=build, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = time.monotonic() - start
    return took if r.returncode == 0 else None

if retime > 0:
    again = [(o, s) for o, s in slow if s > retime]
    print(f"\ncompiled again one at a time ({len(again)} units logged over {retime:g} s):")
    worst = []
    for out, s in again:
        took = compile_alone(out)
        if took is None:
            print(f"  {'failed':>6}  {source_of(out)}")
            continue
        worst.append(took)
        print(f"  {took:6.1f}  (logged {s:5.1f})  {source_of(out)}", flush=True)
    print(f"  {sum(1 for t in worst if t > 10.0)} over 10 s alone")

if sample <= 0 or not units:
    sys.exit(0)

src_roots = (os.path.join(src_top, "src") + "/", os.path.join(src_top, "tools") + "/",
             os.path.abspath(os.path.join(build, "gen")) + "/")

def ours(path):
    return os.path.abspath(path).startswith(src_roots)

line_cache = {}
def lines_of(path):
    if path not in line_cache:
        try:
            with open(path, "rb") as f:
                line_cache[path] = f.read().count(b"\n")
        except OSError:
            line_cache[path] = 0
    return line_cache[path]

def header_tree(out):
    e = units[out]
    args = shlex.split(e["command"])
    i = args.index("-o")
    del args[i:i + 2]
    args = [a for a in args if a != "-c" and not a.startswith(("-MD", "-MF", "-MT", "-MQ"))]
    p = subprocess.run(args + ["-E", "-H", "-o", os.devnull], cwd=e["directory"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    tree = []
    pch_depth = None
    for line in p.stderr.splitlines():
        m = re.match(r"^(\.+) (\S.*)$", line)
        if m:
            depth, path = len(m.group(1)), os.path.normpath(os.path.join(e["directory"], m.group(2)))
            # The headers of the unit's PCH cost it no parsing: left out.
            if pch_depth is not None and depth > pch_depth:
                continue
            pch_depth = None
            if path.endswith("cmake_pch.hxx"):
                pch_depth = depth
                continue
            tree.append((depth, path))
    return tree

picked = [o for o, _ in slow if o in units][:sample]
with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    trees = list(pool.map(header_tree, picked))

weight_ours, weight_lib, count_ours, count_lib = {}, {}, {}, {}
total_lines = 0
for tree in trees:
    # Subtree weight of each entry: its own lines and those of everything below it.
    sub = [0] * len(tree)
    for i in range(len(tree) - 1, -1, -1):
        depth, path = tree[i]
        w = lines_of(path)
        j = i + 1
        while j < len(tree) and tree[j][0] > depth:
            if tree[j][0] == depth + 1:
                w += sub[j]
            j += 1
        sub[i] = w
    total_lines += sum(sub[i] for i in range(len(tree)) if tree[i][0] == 1)
    parent_ours = {0: True}
    seen_ours, seen_lib = set(), set()
    for i, (depth, path) in enumerate(tree):
        mine = ours(path)
        parent_ours[depth] = mine
        if mine:
            weight_ours[path] = weight_ours.get(path, 0) + sub[i]
            seen_ours.add(path)
        elif parent_ours.get(depth - 1, True):
            weight_lib[path] = weight_lib.get(path, 0) + sub[i]
            seen_lib.add(path)
    for p in seen_ours:
        count_ours[p] = count_ours.get(p, 0) + 1
    for p in seen_lib:
        count_lib[p] = count_lib.get(p, 0) + 1

def short(path):
    for r in src_roots:
        if path.startswith(r):
            return os.path.relpath(path, os.path.dirname(r.rstrip("/")))
    m = re.search(r"/include/(.*)$", path)
    return m.group(1) if m else path

n = len(trees)
print(f"\nheaders by weight over {n} of the slowest units, those of their PCHs left out "
      f"(average {total_lines / max(n, 1):,.0f} header lines per unit beyond its PCH):")
print("  our headers (lines brought in, summed; units including it):")
for p, w in sorted(weight_ours.items(), key=lambda kv: -kv[1])[:10]:
    print(f"  {w:>10,}  {count_ours[p]:>3}  {short(p)}")
print("  library headers our code includes (lines brought in, summed; units):")
for p, w in sorted(weight_lib.items(), key=lambda kv: -kv[1])[:10]:
    print(f"  {w:>10,}  {count_lib[p]:>3}  {short(p)}")
PY
