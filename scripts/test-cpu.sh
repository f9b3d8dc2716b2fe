#!/usr/bin/env bash
# The CPU seconds (user and system, every process of the case included) each
# ctest case spends, from one run of the suite in a built directory:
#
#   bash scripts/test-cpu.sh [BUILD_DIR] [-- ctest arguments]
#   TOP=60 taskset -c 2-14 bash scripts/test-cpu.sh build -- -j 6 -R Pool
#
# Every case's command runs under scripts/test-cpu-wrap.py (the ctest files
# of the build directory are rewritten for the run, the GoogleTest cases'
# through their test executor, and made again by cmake afterwards), which
# logs what the command and its descendants used; orphans it adopts count
# too. Then it prints the totals and the TOP (default 40) cases by CPU, and
# keeps the table in BUILD_DIR/test_cpu.tsv (case, user s, system s, wall s,
# exit status). CPU seconds grow far less than wall times with the load of
# a shared machine, except where a thread busy-polls.
# Environment as scripts/test.sh sets it (servers' pre-fault, idle sleep).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=build
if [[ $# -gt 0 && $1 != -- ]]; then
  build=$1
  shift
fi
[[ ${1:-} == -- ]] && shift
build=$(cd "$build" && pwd)
wrap=$top/scripts/test-cpu-wrap.py
log=$build/test_cpu.log
rm -f "$log"
restore() {
  find "$build" -name '*_tests.cmake' -delete
  cmake "$build" >/dev/null
}
trap restore EXIT
find "$build" -name CTestTestfile.cmake -print0 | xargs -0 -r sed -i -E \
  "s#^(add_test\(\[=\[[^]]*\]=\] )\"#\1\"$wrap\" \"#"
find "$build" -name '*_include.cmake' -print0 | xargs -0 -r sed -i \
  "s#TEST_EXECUTOR \[==\[\]==\]#TEST_EXECUTOR [==[$wrap]==]#"
# Cases found at run time are listed again, through the wrapper.
find "$build" -name '*_tests.cmake' -delete
export QUARNODE_BUFFER_PREFAULT_BYTES=${QUARNODE_BUFFER_PREFAULT_BYTES:-$((64 << 20))}
export QUARNODE_IO_IDLE_SLEEP_US=${QUARNODE_IO_IDLE_SLEEP_US:-200}
status=0
(cd "$build" && TEST_CPU_LOG=$log ctest --output-on-failure "$@") || status=$?
python3 - "$build" "$log" "${TOP:-40}" "$wrap" <<'PY'
import json, subprocess, sys

build, log, top, wrap = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
listed = json.loads(subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True,
                                   text=True, check=True).stdout)["tests"]
by_cmd = {}
for t in listed:
    cmd = t.get("command") or []
    if cmd and cmd[0] == wrap:
        cmd = cmd[1:]
    by_cmd[tuple(cmd)] = t["name"]
rows, listing = {}, 0.0
with open(log) as f:
    for line in f:
        p = line.rstrip("\n").split("\t")
        try:
            user, system, wall, code = float(p[0]), float(p[1]), float(p[2]), int(p[3])
        except (ValueError, IndexError):
            continue  # an argument with a line break
        cmd = tuple(p[4:])
        if "--gtest_list_tests" in cmd:
            listing += user + system
            continue
        rows[by_cmd.get(cmd, " ".join(cmd))] = (user, system, wall, code)
user = sum(r[0] for r in rows.values())
system = sum(r[1] for r in rows.values())
print(f"\n{len(rows)} cases ({len(listed)} listed): {user:.0f} s user, {system:.0f} s system; "
      f"listing the GoogleTest cases {listing:.0f} s")
print(f"{'cpu s':>8} {'user':>8} {'system':>7} {'wall':>7}  case")
for name, (u, s, w, c) in sorted(rows.items(), key=lambda kv: -(kv[1][0] + kv[1][1]))[:top]:
    print(f"{u + s:8.1f} {u:8.1f} {s:7.1f} {w:7.1f}  {name}" + ("" if c == 0 else f"  (exit {c})"))
with open(f"{build}/test_cpu.tsv", "w") as f:
    for name, (u, s, w, c) in rows.items():
        f.write(f"{name}\t{u:.3f}\t{s:.3f}\t{w:.3f}\t{c}\n")
PY
exit $status
