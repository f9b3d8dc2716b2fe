#!/usr/bin/env bash
# What the layer check costs its test (QnLayerCheck checks the tree once a
# case): ROUNDS rounds (default 3) on two CPUs (taskset -c 0,1), each timing
# CASES checks of the source tree (default 26) one after another, first as
# they ran before the check kept what it read (every check reads every file:
# the baseline), then sharing what the first read (each check drops one
# file's entry, as a case that changed it does). With REV (a commit), also
# times CASES checks with REV's script, which reads every file each time.
#
#   bash scripts/probes/layer-check-time.sh [REV]
#
# Needs the layer table of the existing build directory (BUILD_DIR, default
# build).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
rev=${1:-}
old=""
if [ -n "$rev" ]; then
  old=$(mktemp -d)
  trap 'rm -rf "$old"' EXIT
  git -C "$top" show "$rev:cmake/check_layers.py" > "$old/check_layers_rev.py"
fi
taskset -c 0,1 python3 - "$top" "$build/qn_layers.txt" "${ROUNDS:-3}" "${CASES:-26}" "$old" <<'EOF'
import importlib, os, sys, time

sys.dont_write_bytecode = True
top, table_file, rounds, cases, old = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sys.path[:0] = [os.path.join(top, "cmake")] + ([old] if old else [])
now = importlib.import_module("check_layers")
before = importlib.import_module("check_layers_rev") if old else None
text = open(table_file, encoding="utf-8").read()
files = now.sources(top)
for r in range(1, rounds + 1):
    row = []
    if before is not None:
        table = before.Table(text)
        start = time.monotonic()
        for _ in range(cases):
            before.check(table, top, "qn_testing", ["src"])
        row.append(f"rev {time.monotonic() - start:.2f} s")
    table = now.Table(text)
    start = time.monotonic()
    for _ in range(cases):
        now.check(table, top, "qn_testing", ["src"])
    row.append(f"reading every file {time.monotonic() - start:.2f} s")
    table = now.Table(text)
    parsed = {}
    start = time.monotonic()
    for i in range(cases):
        parsed.pop(files[i * 61 % len(files)], None)
        now.check(table, top, "qn_testing", ["src"], parsed)
    row.append(f"sharing what was read {time.monotonic() - start:.2f} s")
    print(f"round {r}, {cases} checks of {len(files)} files: " + ", ".join(row), flush=True)
EOF
