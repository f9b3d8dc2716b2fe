#!/usr/bin/env bash
# Sets up the machine, builds quarnode and runs it on its embedded default:
# chunks in memory (-m), slot databases in a local directory, the RPC door on
# 127.0.0.1, everything under ./run. Stop it with Ctrl-C or SIGTERM.
#
# The first run writes ./run/quarnode.conf (the server's configuration) and
# ./run/tolm_log.conf (its logging settings); later runs keep them, so edits
# stay (the full cache's small budget is added where a key is missing). Logs
# go to ./run/log, the slot databases to ./run/tolm_db_local_fs.
#
# Environment:
#   RUN_DIR       where the server runs (default ./run)
#   QN_CNTL_PORT  control (RPC) port of a newly written configuration (9050)
#   QN_DATA_PORT  data port of a newly written configuration (QN_CNTL_PORT + 1)
#   QN_NODE       node name (quarnode -n); none: the server is "quarnode"
#   SKIP_SETUP=1  do not run scripts/setup.sh; SKIP_BUILD=1 do not build
#   BUILD_DIR     build directory (default build)
#   QUARNODE_BIN  the server program (default: the one in the build directory)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
[ "${SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
[ "${SKIP_BUILD:-0}" = 1 ] || bash scripts/build.sh

build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
bin=${QUARNODE_BIN:-$build_dir/src/kv/quarnode/quarnode}
run_dir=${RUN_DIR:-$top/run}
mkdir -p "$run_dir/log"
run_dir=$(cd "$run_dir" && pwd)
cntl_port=${QN_CNTL_PORT:-9050}
data_port=${QN_DATA_PORT:-$((cntl_port + 1))}

if [ ! -f "$run_dir/tolm_log.conf" ]; then
  cat >"$run_dir/tolm_log.conf" <<EOF
[Core]
Filter="%Severity% >= info"
FileDir="$run_dir/log"
Target="$run_dir/log/old"
RotationSize=104857600
MaxSize=1073741824
AutoFlush=true
Format="[%TimeStamp%] [%Severity%] %Message%"
EOF
fi
if [ ! -f "$run_dir/quarnode.conf" ]; then
  cat >"$run_dir/quarnode.conf" <<EOF
; Written by scripts/run-server.sh; edit freely, delete to get it back.
[global]
log_config_file = $run_dir/tolm_log.conf
log_dir = $run_dir/log
cluster_network = 127.0.0.1/32

[quarnode]
qn_cntl_port = $cntl_port
qn_data_port = $data_port
; A small machine: two busy-polling I/O workers, no reserved CPUs.
qn_io_threads = 2
qn_cpu_set =
qn_signal_threads_max = 4
qn_slot_flush_worker = 2
qn_slot_io_executor = 2
qn_slot_write_worker = 2
qn_slot_copy_woker = 2
EOF
fi
# The full block-index cache's budget: its defaults (160 GiB of tables) do
# not fit a small machine, and a budget above the physical memory fails the
# start. Added to a kept configuration that lacks a key, in its [quarnode]
# section (one is appended when there is none).
full_cache_keys=(
  "qn_full_cache_rs_region_num = 64"
  "qn_full_cache_rs_table_cap = 67108864"
  "qn_full_cache_rs_slot_pool_num = 4"
  "qn_slot_full_cache_rs_region_num = 2"
  "qn_slot_full_cache_rs_table_num = 4"
)
conf="$run_dir/quarnode.conf"
missing=()
for kv in "${full_cache_keys[@]}"; do
  grep -Eq "^[[:space:]]*${kv%% *}[[:space:]]*=" "$conf" || missing+=("$kv")
done
if [ ${#missing[@]} -gt 0 ]; then
  block=$(printf '%s\n' "; The full block-index cache's budget, small for one machine." "${missing[@]}")
  section='^[[:space:]]*\[quarnode\][[:space:]]*$'
  if grep -Eq "$section" "$conf"; then
    BLOCK="$block" SECTION="$section" \
      awk '{ print } !done && $0 ~ ENVIRON["SECTION"] { print ENVIRON["BLOCK"]; done = 1 }' "$conf" >"$conf.tmp"
  else
    { cat "$conf"; printf '\n[quarnode]\n%s\n' "$block"; } >"$conf.tmp"
  fi
  mv "$conf.tmp" "$conf"
fi

args=(-m)
[ -z "${QN_NODE:-}" ] || args+=(-n "$QN_NODE")
echo "quarnode: configuration $run_dir/quarnode.conf, log $run_dir/log" >&2
cd "$run_dir"
export QUARNODE_CONFIG_FILE="$run_dir/quarnode.conf"
exec "$bin" "${args[@]}"
