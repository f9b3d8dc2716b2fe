#!/usr/bin/env bash
# Times sources compiled alone, each with its own command from the build's
# compile_commands.json (ccache off), and prints the CPU seconds (user and
# system) each took, e.g. on an idle core with unity builds off:
#
#   cmake -S . -B build-costs -G Ninja -DQN_UNITY=OFF -DQN_OPT=-O1 -DQN_DEBUG=-g0
#   ninja -C build-costs src/kv/quarnode/CMakeFiles/qn_slotstore.dir/slot/control.cc.o
#   taskset -c 7 bash scripts/unit-time.sh src/kv/quarnode/slot/control.cc
#
# The object is written to a scratch file, so the build stays as it was; the
# precompiled headers and generated headers the source needs must be built
# already (ninja the source's object once). BUILD_DIR defaults to
# build-costs; REPEAT=N takes the least of N runs; FLAGS adds flags (say
# -ftime-report).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-costs}
python3 - "$BUILD_DIR" "$PWD" "${REPEAT:-1}" "${FLAGS:-}" "$@" <<'PY'
import json, os, resource, shlex, subprocess, sys, tempfile

build, top, repeat, extra, sources = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
with open(os.path.join(build, "compile_commands.json")) as f:
    entries = {os.path.relpath(os.path.join(e["directory"], e["file"]), top): e for e in json.load(f)}
env = dict(os.environ, CCACHE_DISABLE="1")
for src in sources:
    e = entries.get(os.path.normpath(src))
    if e is None:
        print(f"{src}: not in {build}/compile_commands.json", file=sys.stderr)
        sys.exit(1)
    args = shlex.split(e["command"])
    with tempfile.TemporaryDirectory() as tmp:
        out = args.index("-o") + 1
        args[out] = os.path.join(tmp, "unit.o")
        args = [a for a in args if a not in ("-MD",)]
        if "-MF" in args:
            i = args.index("-MF")
            del args[i:i + 2]
        args += shlex.split(extra)
        best = None
        for _ in range(repeat):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            subprocess.run(args, cwd=e["directory"], env=env, check=True)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            best = cpu if best is None else min(best, cpu)
    print(f"{src} {best:.1f}", flush=True)
PY
