#!/usr/bin/env bash
# Builds the tree with precompiled headers and unity builds off, into
# build-standalone (or $BUILD_DIR): every source must compile on its own, with
# the includes it names, which the speed-ups of the normal build can hide (a
# header the PCH brings, a declaration the previous source of a batch made).
#
#   bash scripts/check-standalone.sh [ninja targets...]   # every source, or the targets named
#   SAMPLE=16 bash scripts/check-standalone.sh            # one source in 16 (what .ci/run does)
#
# SAMPLE=N compiles the sources the last commit changed and one in N of the
# others, picked by a hash of the path and of the commit: a run of the same
# commit checks the same sources, and the commits that follow it check the
# other shares: each checked with its own command (-fsyntax-only) once the
# generated headers are made, nothing else built or linked. Either way every failure
# is listed before the script fails.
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
# The generated headers first (protoc's); an object's own ninja step would
# build every library its target links before it.
mapfile -t headers < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([^/][^:]*\.h\): CUSTOM_COMMAND$/\1/p')
[ ${#headers[@]} -eq 0 ] || cmake --build "$BUILD_DIR" -j "$JOBS" -- "${headers[@]}"
exec python3 - "$BUILD_DIR" "$PWD" "$SAMPLE" "$commit" "$changed" "$JOBS" <<'PY'
import json, os, subprocess, sys, zlib
from concurrent.futures import ThreadPoolExecutor
build, top, share, commit, changed, jobs = sys.argv[1:7]
share, jobs, changed = int(share), int(jobs), set(changed.split())
turn = zlib.crc32(commit.encode()) % share
with open(os.path.join(build, "compile_commands.json")) as f:
    entries = json.load(f)
picked, seen, total = [], set(), 0
for e in entries:
    rel = os.path.relpath(os.path.join(e["directory"], e["file"]), top)
    if not rel.startswith(("src/", "tools/")):
        continue  # generated sources
    total += 1
    if (rel in changed or zlib.crc32(rel.encode()) % share == turn) and e["command"] not in seen:
        seen.add(e["command"])
        picked.append((rel, e))
print(f"{len(picked)} of {total} sources (share {turn} of {share}, commit {commit[:12]})", flush=True)

def compile_alone(item):
    rel, e = item
    # Its own command, checked only (-fsyntax-only): includes and templates
    # are resolved alike, and no object code is made (a third of the time).
    r = subprocess.run(e["command"] + " -fsyntax-only", shell=True, cwd=e["directory"], capture_output=True,
                       text=True)
    return rel, r.returncode, r.stdout + r.stderr

failed = []
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for rel, rc, out in pool.map(compile_alone, picked):
        if rc != 0:
            failed.append(rel)
            print(f"FAILED: {rel}\n{out}", flush=True)
if failed:
    print(f"{len(failed)} of {len(picked)} sources do not compile on their own:", *failed, sep="\n  ")
    sys.exit(1)
print(f"all {len(picked)} compile on their own")
PY
