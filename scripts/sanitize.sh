#!/usr/bin/env bash
# Builds the tree with sanitizers in a build directory of its own and runs the
# whole suite there. Slow (a full build plus a slower run): not part of CI.
#   scripts/sanitize.sh            AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
#   scripts/sanitize.sh --thread   ThreadSanitizer (build-tsan)
# BUILD_DIR, JOBS (compile jobs), CTEST_JOBS (parallel cases; JOBS when unset)
# and extra ctest arguments (after --) override the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=address
ctest_args=()
skip_cases=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --thread) mode=thread ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: $0 [--thread] [-- ctest arguments]" >&2; exit 2 ;;
  esac
  shift
done
if [[ $mode == thread ]]; then
  build_dir=${BUILD_DIR:-build-tsan}
  # The distribution's gRPC, abseil, protobuf and OpenSSL are not
  # built for TSan: their internal synchronisation is invisible to it. The
  # suppressions cover only what those libraries do themselves (see the file),
  # so every report left is in the project's own code.
  # history_size=7: the longest access history TSan keeps, so that the other
  # side of a report can be named (and matched by the suppressions).
  export TSAN_OPTIONS="suppressions=$root/scripts/sanitizers/tsan.supp halt_on_error=0 second_deadlock_stack=1 history_size=7 exitcode=66 ${TSAN_OPTIONS:-}"
  # Left out of this run only: readers look keys up in RocksDB's memtable
  # while a compaction inserts thousands of keys into it. The reader's frame
  # is RocksDB's unnamed bytewise comparator, and the insert (a suppressed
  # RocksDB frame) is often too far back for TSan to name, so a race inside
  # the library cannot be told from one of ours by a suppression. The case
  # runs in every other build.
  skip_cases='^VersionedDbTest\.ConcurrentReadersSeeTheCompactedAnswer$'
  # Also left out here only: the RDMA ping-pong between two processes moves
  # a fixed count of messages through polling loops that, instrumented on
  # both sides, took over ten minutes on a loaded machine (seconds in every
  # other build). Time, not synchronisation.
  skip_cases+='|^QxRdma(Rc|Xrc)\.TwoProcessPingPong$'
  echo "sanitize.sh: skipping VersionedDbTest.ConcurrentReadersSeeTheCompactedAnswer (a race inside RocksDB TSan cannot tell from ours)" >&2
  echo "sanitize.sh: skipping QxRdmaRc.TwoProcessPingPong and QxRdmaXrc.TwoProcessPingPong (too slow instrumented)" >&2
else
  build_dir=${BUILD_DIR:-build-asan}
  export ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=0 ${ASAN_OPTIONS:-}"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
fi
# Sanitizer builds use gcc, which their suppressions were written for; the
# other builds use clang, so the tree stays warning-free under both.
CC=${CC:-gcc} CXX=${CXX:-g++} BUILD_DIR=$build_dir BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  CMAKE_ARGS="-DQN_SANITIZE=$mode -DQN_BUILD_BENCH=OFF ${CMAKE_ARGS:-}" bash scripts/build.sh
cd "$build_dir"
# Sanitized code is several times slower: give each test more time, and run
# one whole-stack case per three jobs at most (the "stacks" resource).
jobs=${CTEST_JOBS:-${JOBS:-$(nproc)}}
source "$root/scripts/lib/stacks_resource.sh"
write_stacks_resource Testing/stacks.json $(((jobs + 2) / 3))
ctest --output-on-failure --resource-spec-file Testing/stacks.json -j "$jobs" --timeout 900 \
  ${skip_cases:+-E "$skip_cases"} "${ctest_args[@]}"
