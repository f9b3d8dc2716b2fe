#!/usr/bin/env bash
# erasure_code_bench: with --benchmark_format=json standard output is JSON
# alone (log lines go to standard error); given another build's program in
# QN_EC_BENCH_BASE (here the program itself) each row also carries that
# build's figures; a base that cannot run leaves the rows without them and
# says why.
# Usage: bench_json_test.sh <erasure_code_bench>
set -euo pipefail
bench=$1
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
run() {
  "$bench" --benchmark_filter='^BM_DecodeVsIsal/k:4/m:2/stripe:4096/lost:2$' --benchmark_min_time=0.01 \
    --benchmark_format=json >"$out" 2>"$err" || { cat "$err"; echo "FAIL: the bench failed"; exit 1; }
}
# Checks the one row of $out: its ratio, and the base figures present ($1 = 1)
# or absent ($1 = 0).
check() {
  python3 - "$out" "$1" <<'PY' || { cat "$out"; echo "FAIL: standard output is not the expected JSON"; exit 1; }
import json, sys
doc = json.load(open(sys.argv[1]))
rows = doc["benchmarks"]
assert len(rows) == 1, rows
row = rows[0]
assert row["ratio"] > 0 and row["ours_GBps"] > 0 and row["isal_GBps"] > 0, row
assert doc["context"]["log_level"] == "info", doc["context"]
base = ("base_GBps", "base_ratio", "vs_base")
if sys.argv[2] == "1":
    assert all(row.get(k, 0) > 0 for k in base), row
else:
    assert not any(k in row for k in base), row
PY
}

unset QN_EC_BENCH_BASE
run
check 0
grep -q "plugin_name is isa" "$err" || { cat "$err"; echo "FAIL: the codec's log line is not on standard error"; exit 1; }

QN_EC_BENCH_BASE=$bench run
check 1

QN_EC_BENCH_BASE=/nonexistent/erasure_code_bench run
check 0
grep -q "QN_EC_BENCH_BASE: cannot run /nonexistent/erasure_code_bench" "$err" || {
  cat "$err"
  echo "FAIL: a base that cannot run was not named"
  exit 1
}
echo PASS
