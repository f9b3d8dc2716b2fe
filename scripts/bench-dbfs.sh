#!/usr/bin/env bash
# RocksDB fills (slot-index-sized records, then a flush) and random reads of
# a slot database on the stream file system (in-process stand-in fs master
# and chunk store on loopback) against the same on the local file system, in
# the same run: ops/s of each and the ratio stream/local. Fill rows: sync off
# and one writer (what the slot databases do), sync on and one writer (each
# Put durable on both sides), sync off and eight writers; then the time of
# one WAL-record-sized append to each backend, which bounds a single writer.
#
#   scripts/bench-dbfs.sh [--short]      (DBFS_BENCH: the dbfs_bench program)
#
# --short runs a few thousand records. The program fails (exit status 1)
# when a stand-in still accepts connections after its stop.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${DBFS_BENCH:-build/tools/dbfs_bench/dbfs_bench}
[[ -x $BIN ]] || { echo "no dbfs_bench at $BIN (build it, or set DBFS_BENCH)" >&2; exit 2; }
ARGS=(--keys 20000 --reads 200000)
if [[ ${1:-} == --short ]]; then
  ARGS=(--keys 5000 --reads 5000)
fi
exec "$BIN" "${ARGS[@]}"
