#!/usr/bin/env bash
# quarnode_bench logs at the server's default level, info: a data-path case
# writes no debug or trace line, unless --qn_log_level asks for them; an
# unknown level is refused.
# Usage: bench_main_test.sh <quarnode_bench>
set -euo pipefail
bench=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
filter='^BM_RegionWrite4KInFlight64/'

"$bench" --benchmark_filter="$filter" >"$out" 2>&1 || { cat "$out"; echo "FAIL: the default run failed"; exit 1; }
grep -q "^BM_RegionWrite4KInFlight64/iterations:" "$out" || { cat "$out"; echo "FAIL: the case did not run"; exit 1; }
if grep -Eq '\[(trace|debug)\]' "$out"; then
  grep -Em3 '\[(trace|debug)\]' "$out"
  echo "FAIL: debug lines at the default level ($(grep -Ec '\[(trace|debug)\]' "$out") of them)"
  exit 1
fi

"$bench" --qn_log_level=debug --benchmark_filter="$filter" >"$out" 2>&1 || {
  cat "$out"
  echo "FAIL: the debug run failed"
  exit 1
}
grep -q '\[debug\]' "$out" || { echo "FAIL: --qn_log_level=debug wrote no debug line"; exit 1; }

status=0
"$bench" --qn_log_level=loud --benchmark_filter="$filter" >"$out" 2>&1 || status=$?
[[ $status -ne 0 ]] && grep -q "unknown level in --qn_log_level=loud" "$out" || {
  cat "$out"
  echo "FAIL: an unknown level was taken (status $status)"
  exit 1
}
echo PASS
