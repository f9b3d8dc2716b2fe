# Sourced by the process tests: quarnode -m beside the stand-in master, the
# waits for what they log and their clean stop. Sets `scale` (and, through
# free_ports.sh, `port` on use) and defines functions only.

source "$(dirname "${BASH_SOURCE[0]}")/free_ports.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../../../../scripts/lib/children.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../../../../scripts/lib/single_node.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../../../../scripts/lib/console_queues.sh"
# Sanitized builds run slower: their waits are this many times longer.
scale=${QN_TEST_WAIT_SCALE:-1}
# The server's own time-outs that a slowed stand-in can pass while the
# test's waits still run (an instrumented chunk store stalls for seconds),
# longer by the same scale: key=value pairs for run-server.sh's
# QN_CONF_SET. The write log's (default 3607 ms) answers a write "chunk need
# seal" once it passes. Empty unscaled: the defaults hold there.
scaled_timeouts=
((scale == 1)) || scaled_timeouts="qn_wal_io_timeout_ms=$((3607 * scale))"

# Starts a test run: `work` is a fresh directory, removed on exit after the
# programs whose process ids the variables named in $1 (space-separated)
# hold are killed, with the console queues of the node names in `run_nodes`
# (start_node and start_node_until_ready add theirs): a queue left fails the
# run. `fail` prints its message and the outputs $2 names under $work, then
# exits 1.
begin_run() {
  read -ra run_pids <<<"$1"
  read -ra run_logs <<<"$2"
  run_nodes=()
  work=$(mktemp -d)
  trap end_run EXIT
  # set -e ends the test on a failing command with no word of why.
  trap 'echo "FAIL: line $LINENO: \"$BASH_COMMAND\" ended with status $?" >&2' ERR
}
end_run() {
  local v p left
  for v in "${run_pids[@]}"; do
    p=${!v:-}
    signal_child KILL "$p"
  done
  left=$(remove_dead_console_queues "${run_nodes[@]}")
  rm -rf "$work"
  if [[ -n $left ]]; then
    echo "FAIL: console queues left in /dev/shm: ${left//$'\n'/ }" >&2
    exit 1
  fi
}
fail() {
  local f
  echo "FAIL: $*" >&2
  for f in "${run_logs[@]}"; do
    [ -e "$work/$f" ] || continue
    echo "---- $f output ----" >&2
    cat "$work/$f" >&2 || true
  done
  exit 1
}

# Runs the command after the first two words every tenth of a second, up to
# $1 tenths times the wait scale, until it succeeds: 0 then; 1 when the time
# runs out; 2 when the program with process id $2 (none when empty) ends
# first.
wait_until() {
  local tenths=$1 watch=$2 i
  shift 2
  for ((i = 0; i < tenths * scale; i++)); do
    "$@" && return 0
    if [[ -n "$watch" ]] && ! kill -0 "$watch" 2>/dev/null; then
      "$@" && return 0
      return 2
    fi
    sleep 0.1
  done
  "$@" && return 0
  return 1
}
# wait_until, failing with message $3 when the command never succeeds.
await() {
  local tenths=$1 watch=$2 what=$3 status=0
  shift 3
  wait_until "$tenths" "$watch" "$@" || status=$?
  case $status in
    0) ;;
    2) fail "$what (process $watch ended)" ;;
    *) fail "$what" ;;
  esac
}

# Writes a memory-store server's configuration to $1 (the single-node one,
# scripts/lib/single_node.conf): control port $2 (the data port follows it),
# the master at $3, $4 workers per slot pool, and then any further
# [quarnode] lines given ("key = value", in place of a line with the key).
write_node_conf() {
  local file=$1 cntl=$2 master=$3 workers=$4 line node=()
  shift 4
  for line in "$@"; do node+=(--node "$line"); done
  single_node_conf --global "thread_timeout_secs = 20" "${node[@]}" cntl_port="$cntl" workers="$workers" \
    master="$master" >"$file" || fail "no configuration for the server"
}

# Starts the stand-in master ($standin) listening on $3 with the further
# arguments given, its output in $work/$2, its process id in the variable
# named $1; returns once it listens, with its address in `master`.
start_standin() {
  local var=$1 out=$2 listen=$3
  shift 3
  "$standin" --listen="$listen" "$@" >"$work/$out" 2>&1 &
  printf -v "$var" '%s' $!
  await 100 "${!var}" "the stand-in did not listen" grep -q "^standin: listen " "$work/$out"
  master=$(sed -n 's/^standin: listen //p' "$work/$out" | sed -n 1p)
}

# Starts the chunk store stand-in ($chunkstore) on $work/chunkstore, its
# output appended to $work/store, its process id in spid; returns once it
# has listened $1 times in all (a restart on its state takes the port it
# had), with its address in store_addr.
start_store() {
  mkdir -p "$work/chunkstore"
  "$chunkstore" --listen=127.0.0.1:0 --state_dir="$work/chunkstore" --admin_listen=none >>"$work/store" 2>&1 &
  spid=$!
  local lines=$1
  store_up() { [[ $(grep -c "^chunkstore: listen " "$work/store" || true) -ge $lines ]]; }
  await 300 "$spid" "the chunk store stand-in did not listen" store_up
  store_addr=$(sed -n 's/^chunkstore: listen //p' "$work/store" | tail -1)
}

# A durable node beside the stand-in master and chunk store: its chunk I/O
# over the RPC layer, its slot databases on the local file system, named
# $1 and its port; returns once every slot is READY, its address in host.
start_store_node() {
  start_store 1
  start_standin mpid master 127.0.0.1:0 --slots=1-4
  pick_ports 2 || fail "no two free ports"
  write_node_conf "$work/quarnode.conf" "$port" "$master" 2 "qn_use_rpc_chunk = 1" "db_fs_type = 1"
  sed -i "s/^\[global\]$/[global]\ncm_addr_list = $store_addr/" "$work/quarnode.conf"
  host="127.0.0.1:$port"
  node="$1$port"
  start_node_until_ready 600
}

# Starts quarnode -m ($bin) on configuration $2 with node name $3, its
# output in $work/$4, its process id in the variable named $1.
start_node() {
  local var=$1 conf=$2 name=$3 out=$4
  run_nodes+=("$name")
  QUARNODE_CONFIG_FILE="$conf" "$bin" -m -n "$name" >"$work/$out" 2>&1 &
  printf -v "$var" '%s' $!
}

# Every slot of 1-4 reported READY for $host in $work/master after line $1
# (the master logs a state line only on a change: after a restart the report
# is what tells).
all_slots_ready() {
  local s
  for s in 1 2 3 4; do
    tail -n +"$(($1 + 1))" "$work/master" |
      grep -Eq "^standin: report host=$host call_id=[0-9]+ slots=([1-4]:[A-Z_]+,)*$s:READY(,|$)" || return 1
  done
}

# Starts quarnode ($bin, without -m) as node $node on $work/quarnode.conf,
# its output appended to $work/out, its process id in `pid`; returns once
# every slot is READY (at most $1 tenths of a second, scaled as `await`).
start_node_until_ready() {
  local from
  from=$(wc -l <"$work/master")
  run_nodes+=("$node")
  (cd "$work" && QUARNODE_CONFIG_FILE="$work/quarnode.conf" exec "$bin" -n "$node" >>"$work/out" 2>&1) &
  pid=$!
  await "$1" "$pid" "the slots never reached READY" all_slots_ready "$from"
}

# Stops a scripts/run-server.sh stack whose script runs as $stack_pid (a
# child of this shell): the children given are killed first, then the
# script gets SIGTERM and up to 20 s, then SIGKILL goes to it and to every
# program noted in `children` that still runs (the stack's programs run in
# sessions of their own: each by its id).
stop_stack() {
  signal_child KILL "$@"
  if child_running "${stack_pid:-}"; then
    signal_child TERM "$stack_pid"
    for _ in $(seq 200); do child_running "$stack_pid" || break; sleep 0.1; done
  fi
  signal_child KILL "${stack_pid:-}"
  signal_same KILL "${children[@]}"
}

# SIGTERM to the program whose process id the variable named $1 holds: it
# must exit with status 0 (failing with $2 in the message otherwise). The
# variable is emptied.
stop_term() {
  local var=$1 who=$2 p status=0
  p=${!var}
  kill -TERM "$p"
  wait "$p" || status=$?
  printf -v "$var" '%s' ""
  [[ $status -eq 0 ]] || fail "$who: exit status $status after SIGTERM"
}
