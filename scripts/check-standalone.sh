#!/usr/bin/env bash
# Builds the tree with precompiled headers and unity builds off, into
# build-standalone (or $BUILD_DIR): every source must compile on its own, with
# the includes it names, which the speed-ups of the normal build can hide (a
# header the PCH brings, a declaration the previous source of a batch made).
#
#   bash scripts/check-standalone.sh [ninja targets...]   # every source, or the targets named
#   SAMPLE=8 bash scripts/check-standalone.sh             # one source in 8 (what .ci/run does)
#
# SAMPLE=N compiles the sources the last commit changed and one in N of the
# others, picked by a hash of the path and of the commit: a run of the same
# commit checks the same sources, and the commits that follow it check the
# other shares. Objects only: nothing is linked. Every failure is listed
# (ninja -k 0) before the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-standalone}
JOBS=${JOBS:-$(nproc)}
SAMPLE=${SAMPLE:-0}
# The flags of the CI build (scripts/lib/build_flags.sh): -O1 without debug
# information compiles fastest; the check is about includes, not code.
source scripts/lib/build_flags.sh
# The compiler of scripts/build.sh: clang when installed (CC, CXX pick another).
if command -v clang++ > /dev/null; then
  export CC=${CC:-clang} CXX=${CXX:-clang++}
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DQN_WERROR=ON \
  -DQN_OPT="$QN_OPT" -DQN_DEBUG="$QN_DEBUG" -DQN_PCH=OFF -DQN_UNITY=OFF ${CMAKE_ARGS:-} > /dev/null
if [ "$SAMPLE" -le 0 ]; then
  exec cmake --build "$BUILD_DIR" -j "$JOBS" -- -k 0 "$@"
fi
commit=$(git rev-parse HEAD)
changed=$(git diff-tree --no-commit-id --name-only -r HEAD 2> /dev/null || true)
python3 - "$BUILD_DIR" "$PWD" "$SAMPLE" "$commit" "$changed" > "$BUILD_DIR/sample.txt" <<'PY'
import json, os, shlex, sys, zlib
build, top, share, commit, changed = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
changed = set(changed.split())
turn = zlib.crc32(commit.encode()) % share
with open(os.path.join(build, "compile_commands.json")) as f:
    entries = json.load(f)
picked, total = [], 0
for e in entries:
    rel = os.path.relpath(os.path.join(e["directory"], e["file"]), top)
    if not rel.startswith(("src/", "tools/")):
        continue  # generated sources
    total += 1
    if rel in changed or zlib.crc32(rel.encode()) % share == turn:
        args = shlex.split(e["command"])
        picked.append(args[args.index("-o") + 1])
print(f"{len(picked)} of {total} sources (share {turn} of {share}, commit {commit[:12]})", file=sys.stderr)
for o in sorted(set(picked)):
    print(o)
PY
mapfile -t objects < "$BUILD_DIR/sample.txt"
[ ${#objects[@]} -gt 0 ] || exit 0
cmake --build "$BUILD_DIR" -j "$JOBS" -- -k 0 "${objects[@]}"
