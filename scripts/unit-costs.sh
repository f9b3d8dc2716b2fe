#!/usr/bin/env bash
# Measures what each source costs compiled alone (precompiled headers on,
# unity builds off) and writes cmake/unit_costs.txt, from which the build
# packs its unity batches. Builds into build-costs (or $BUILD_DIR) without
# ccache, each step's CPU seconds (user and system) logged (QN_UNIT_CPU), so
# a busy machine gives the figures of an idle one; one job per core, e.g.
#
#   taskset -c 0-3 env JOBS=4 bash scripts/unit-costs.sh
#
# Run it again when build-report.sh shows a batch over its budget, or after
# adding many sources: a source missing from the table counts a default cost.
# KEEP=1 goes on with the build directory of an interrupted run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-costs}
JOBS=${JOBS:-$(nproc)}
[ "${KEEP:-0}" = 1 ] || rm -rf "$BUILD_DIR"
# The compiler of the builds the table is for (scripts/build.sh's choice).
if command -v clang++ > /dev/null; then
  export CC=${CC:-clang} CXX=${CXX:-clang++}
fi
# The CI build's levels (scripts/test.sh) unless QN_OPT and QN_DEBUG say otherwise.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DQN_WERROR=ON \
  -DQN_OPT="${QN_OPT:--O1}" -DQN_DEBUG="${QN_DEBUG:--g0}" -DQN_UNITY=OFF -DQN_UNIT_CPU=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${CMAKE_ARGS:-}
CCACHE_DISABLE=1 cmake --build "$BUILD_DIR" -j "$JOBS"
python3 - "$BUILD_DIR" "$PWD" > cmake/unit_costs.txt.new <<'PY'
import json, os, shlex, sys

build, top = sys.argv[1], sys.argv[2]
steps = {}
with open(os.path.join(build, ".ninja_log")) as f:
    for line in f:
        parts = line.rstrip("\n").split("\t")
        if line.startswith("#") or len(parts) < 5:
            continue
        steps[parts[3]] = (int(parts[1]) - int(parts[0])) / 1000.0
# The CPU seconds of each step, where logged, in place of its wall time.
cpu_log = os.path.join(build, "unit_cpu.log")
if os.path.exists(cpu_log):
    with open(cpu_log) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 4 and parts[3] in steps:
                steps[parts[3]] = float(parts[0]) + float(parts[1])
costs = {}
with open(os.path.join(build, "compile_commands.json")) as f:
    for e in json.load(f):
        args = shlex.split(e["command"])
        out = args[args.index("-o") + 1] if "-o" in args else None
        rel = os.path.relpath(os.path.join(e["directory"], e["file"]), top)
        if out in steps and rel.startswith(("src/", "tools/")) and rel.endswith(".cc"):
            costs[rel] = max(costs.get(rel, 0.0), steps[out])
print("# CPU seconds each source takes compiled alone (PCH on, unity off),")
print("# written by scripts/unit-costs.sh; the build packs unity batches by them.")
for rel in sorted(costs):
    print(f"{rel} {costs[rel]:.1f}")
PY
mv cmake/unit_costs.txt.new cmake/unit_costs.txt
echo "cmake/unit_costs.txt: $(grep -vc '^#' cmake/unit_costs.txt) sources"
