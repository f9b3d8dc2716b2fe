#!/usr/bin/env bash
# Writes cmake/test_costs.txt from the cost data ctest keeps in a build
# directory (the argument, or $BUILD_DIR, default build; run the whole suite
# there first): every test ctest lists now, with its mean time over the runs
# ctest remembers.
# scripts/test.sh hands the table to a build that has no cost data yet, so
# that a clean run starts its longest tests first instead of last.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
data=$BUILD_DIR/Testing/Temporary/CTestCostData.txt
[ -s "$data" ] || { echo "no cost data in $BUILD_DIR: run ctest there first" >&2; exit 1; }
(cd "$BUILD_DIR" && ctest -N) | sed -n 's/^ *Test *#[0-9]*: //p' | sort -u > "$BUILD_DIR/test_names.txt"
python3 - "$data" "$BUILD_DIR/test_names.txt" cmake/test_costs.txt <<'PY'
import sys
data, names, out = sys.argv[1:]
keep = set(open(names).read().splitlines())
rows = []
for line in open(data, errors="replace"):
    # The failed tests follow "---": an old failure must not reorder a clean run.
    if line.startswith("---"):
        break
    # A typed test's name holds spaces: the last two fields are the numbers.
    name, _, cost = line.rstrip("\n").rsplit(" ", 2)
    if name in keep:
        rows.append(f"{name} 1 {float(cost):.3f}\n")
with open(out, "w") as f:
    f.write("# ctest cost data: test, runs, mean seconds (scripts/test-costs.sh writes it).\n")
    f.writelines(sorted(rows))
PY
echo "cmake/test_costs.txt: $(($(wc -l < cmake/test_costs.txt) - 1)) of the $(wc -l < "$BUILD_DIR/test_names.txt") tests"
