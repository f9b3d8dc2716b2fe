#!/usr/bin/env bash
# The default scripts/run-server.sh stack (master, chunk store, GC server,
# quarnode without -m) on free loopback ports; a 64 MiB region overwritten
# ten times with quarload --verify, GC jobs started over the server's RPC
# door between the passes (the idle and normal triggers take minutes) and
# run to their end; then the chunk store's state is at most 3x the live
# bytes and a full randread --verify finds no mismatch. The region is then
# deleted through the console: its chunks go and the server drops it.
#
# With "kill" the GC server is killed (-9) in the middle of a job and
# started again; no block is lost or changed, the console shows the cut job
# failed (not running) and the next job finishes.
#
# With "stream" the slot databases are on the stream file system
# (QN_DB_FS=stream, the fs stand-in beside the chunk store): the region
# written, half of it again, one job that moves blocks (read from the slot
# database over the stream file system by the GC server's helper), then a
# verified read of the region.
#
# With "full" the chunk store is small (QN_STORE_BYTES=512M) and its GC
# slow (each task a second later): sequential overwrites of the region fill
# it until writes fail with -12107 ("chunk disk is full"); no job is asked
# for by hand, the server's GC starts them from the store's fill (through
# the master, which asks the chunk store); once a job freed space, writes
# succeed again, and the console shows the fill.
#
# With "flushfail" a job's index flush fails: once the server wrote the
# job's records (the chunks it released among them) the slot database's
# directory is made immutable (chattr +i), so that the flush 11 s later
# cannot make its files; then the server is killed (-9) and the run script
# starts it over what the disk holds. Every acknowledged block reads back,
# and the next job finishes and deletes the released chunk. Needs root and
# a file system that takes the flag: skipped (77) otherwise.
#
# With "fullrand" the same small store holds a region of 128 MiB written
# whole and then overwritten at random, 1 MiB at a time, in its first half,
# until a pass writes nothing or twelve passes ran: every chunk the store
# fills with holds some live blocks. Once the writes stop the server's own
# GC frees the store, and every acknowledged block reads back.
#
# The writes follow the region's version at the master (quarload's default,
# --version=0); in the bound run a GC job starts in the middle of pass 7
# and the writers follow its version rise with no error. Reads check each
# block at the version the last full pass wrote (the job's version plus one
# from the GC server's log, every job running between passes).
# Usage: gc_run_test.sh <build dir> [bound|kill|stream|full|fullrand|flushfail]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/src/kv/quarnode/server_main/testing/standin_node.sh"
build=$(cd "$1" && pwd)
mode=${2:-bound}
quarload=$build/tools/quarload/quarload
quarcli=$build/tools/quarcli/quarcli
gcserver=$build/tools/gcserver_standin/gcserver_standin
region_bytes=$((64 << 20))

stack_pid=
gc2_pid=
p7_pid=
children=()
immutable=
stop_all() {
  [[ -z $immutable ]] || chattr -i "$immutable" || true
  stop_stack "$gc2_pid" "$p7_pid"
}
begin_run "" "out run/gcserver.log run/standin.log run/chunkstore.log run/vantrel.log"
trap 'stop_all; end_run' EXIT
run=$work/run
if [[ $mode == flushfail ]]; then
  mkdir "$work/probe"
  if ! chattr +i "$work/probe" 2>/dev/null; then
    echo "SKIP: chattr +i is refused here (needs root and a file system that takes it)"
    exit 77
  fi
  taken=0
  touch "$work/probe/f" 2>/dev/null || taken=1
  chattr -i "$work/probe"
  ((taken)) || { echo "SKIP: an immutable directory still takes new files here"; exit 77; }
fi

# The kill's wait below is scaled for slow (sanitized) builds: the delay
# between tasks is scaled alike, so that the kill still lands mid-job.
[[ $mode == kill ]] && GC_ARGS=${GC_ARGS:---task_delay_ms=$((1500 * scale))}
store_bytes=8G
if [[ $mode == full ]]; then
  GC_ARGS=${GC_ARGS:---task_delay_ms=$((1000 * scale))}
  store_bytes=512M
fi
[[ $mode == fullrand ]] && store_bytes=512M
pick_ports 6 || fail "no free ports"
cntl=$port master=$((port + 2)) store=$((port + 3)) gc=$((port + 4))
db_fs=local
[[ $mode == stream ]] && db_fs=stream
run_nodes+=("gcrun$port")
QN_DB_FS=$db_fs QN_VANTREL_PORT=$((port + 5)) QN_STORE_BYTES=$store_bytes \
  RUN_DIR=$run TASKSET= SKIP_SETUP=1 SKIP_BUILD=1 BUILD_DIR=$build QN_CNTL_PORT=$cntl QN_MASTER_PORT=$master \
  QN_CHUNKSTORE_PORT=$store QN_GC_PORT=$gc QN_SLOTS=1 QN_NODE=gcrun$port \
  QN_GC_ARGS="--normal_rate=0.3 ${GC_ARGS:-}" \
  QN_CONF_SET=$scaled_timeouts \
  bash "$top/scripts/run-server.sh" >"$work/out" 2>&1 &
stack_pid=$!
ready() { grep -q "slot=1 state=READY" "$run/standin.log" 2>/dev/null; }
await 600 "$stack_pid" "the stack never got slot 1 ready" ready
note_children "$stack_pid"

version=1
# The version the last GC job left the region at.
gc_version() {
  local v
  v=$(grep -Eo "^gcserver: job region=1 slot=1 version=[0-9]+" "$run/gcserver.log" | tail -1 | grep -Eo "[0-9]+$" || true)
  [[ -n "$v" ]] && echo $((v + 1)) || echo 1
}
pass() {
  local rw=$1 extra=${2:-} out at=$version
  # Writes follow the master; reads check the version given.
  [[ $rw == randwrite ]] && at=0
  out=$("$quarload" --server=127.0.0.1:$cntl --master=127.0.0.1:$master --slot=1 --region=1 --region_size=64m \
    --rw="$rw" --bs=64k --iodepth=8 --verify --version="$at" $extra 2>&1) || true
  echo "$out" | tail -3
  summary_clean "$out" || fail "$rw at version $at: $(tail -4 <<<"$out")"
  last_out=$out
}
# The run's summary, not a progress line (each counts the errors so far),
# says no error and no mismatch.
summary_clean() { grep -q "^  errors=0 mismatches=0$" <<<"$1"; }
finished() { [[ $(grep -c "^gcserver: finish region=1" "$run/gcserver.log" || true) -ge $1 ]]; }
ended_badly() { ! grep -q "^gcserver: job region=1 ended" "$run/gcserver.log"; }
server_finishes() {
  [[ $(grep -h "ProcessFinishJob()] region:1" "$run"/log/*.log 2>/dev/null | wc -l) -ge $1 ]]
}
jobs_done=0
gc_job() {
  local want=$((jobs_done + 1)) host=${1:-127.0.0.1:$gc}
  "$gcserver" --new_gc=127.0.0.1:$cntl --gc_host="$host" --slot=1 --region=1 >/dev/null ||
    fail "NewGc refused"
  await 900 "" "GC job $want never finished" finished "$want"
  ended_badly || fail "a GC job ended with an error"
  await 300 "" "the server never logged FinishJob $want" server_finishes "$want"
  jobs_done=$want
  version=$(gc_version)
  grep "^gcserver: finish region=1" "$run/gcserver.log" | tail -1
}

if [[ $mode == bound ]]; then
  for i in $(seq 10); do
    extra=
    [[ $i -eq 1 ]] && extra=--create
    if [[ $i -eq 7 ]]; then
      # A job raises the version while the pass writes. The pass goes over
      # the region until its writes follow the rise (a progress line shows
      # the new version), then SIGINT ends it with its summary: a pass of
      # one region's size ended before the job's rise, on a loaded machine
      # and on a fast one.
      p7=$work/pass7
      "$quarload" --server=127.0.0.1:$cntl --master=127.0.0.1:$master --slot=1 --region=1 --region_size=64m \
        --rw=randwrite --bs=64k --iodepth=8 --verify --version=0 --runtime=$((600 * scale)) >"$p7" 2>&1 &
      p7_pid=$!
      # The version each progress line of the pass names.
      p7_versions() { grep -E "^\[ *[0-9]+s\] .* version=[0-9]+$" "$p7" | grep -Eo "[0-9]+$" || true; }
      started() { [[ -n $(p7_versions) ]]; }
      await 300 "$p7_pid" "pass 7 did not start: $(tail -3 "$p7")" started
      first=$(p7_versions | sed -n 1p)
      "$gcserver" --new_gc=127.0.0.1:$cntl --gc_host=127.0.0.1:$gc --slot=1 --region=1 >/dev/null ||
        fail "NewGc during pass 7 refused"
      followed() { grep -Eqvx "$first" <<<"$(p7_versions)"; }
      await 3000 "$p7_pid" "pass 7 never followed the job's rise: $(tail -3 "$p7")" followed
      kill -INT "$p7_pid"
      p7_status=0
      wait "$p7_pid" || p7_status=$?
      p7_pid=
      last_out=$(cat "$p7")
      echo "$last_out" | tail -3
      ((p7_status == 0)) || fail "pass 7 ended with status $p7_status: $(echo "$last_out" | tail -4)"
      summary_clean "$last_out" || fail "pass 7: $(tail -4 <<<"$last_out")"
      grep -Eq "^  version=[0-9]+ version_moves=[1-9]" <<<"$last_out" || fail "pass 7 moved no version: $last_out"
      await 900 "" "GC job $((jobs_done + 1)) never finished" finished $((jobs_done + 1))
      jobs_done=$((jobs_done + 1))
      version=$(gc_version)
      continue
    fi
    pass randwrite "$extra"
    last_written=$version
    if [[ $i -eq 10 ]]; then gc_job; fi
  done
  # The checkpoint moved with the last job: one more collects what it left.
  gc_job
  grep "^gcserver: plan region=1" "$run/gcserver.log" | tail -1
  # The chunk store rewrites its journals after the purges that call for
  # it, in the background: the state shrinks a little after the job.
  within_3x() {
    state=$(du -sb "$run/chunkstore" | cut -f1)
    ((state <= 3 * region_bytes))
  }
  state=0
  await 600 "" "chunk store state above 3x the live bytes" within_3x
  # A journal rewrite may rename a file mid-listing: the listing only shows.
  ls -l "$run/chunkstore" || true
  ratio=$(awk -v s="$state" -v l="$region_bytes" 'BEGIN { printf "%.2f", s / l }')
  echo "chunk store state: $state bytes for $region_bytes live bytes: ${ratio}x"
  version=$last_written
  pass randread
  # The region deleted through the console: the server starts a delete-level
  # job, the GC server deletes the region's chunks and the server removes the
  # region for good.
  "$quarcli" --server=127.0.0.1:$cntl region --delete=1 --slot=1 || fail "region --delete refused"
  deleted_job() { grep -q "^gcserver: finish region=1 delete_region" "$run/gcserver.log"; }
  await 900 "" "the delete-level job never finished" deleted_job
  grep "^gcserver: finish region=1 delete_region" "$run/gcserver.log"
  # The server logs the delete once the region has left every table: from
  # then on no listing shows it (checked below, once).
  removed() { grep -qh "delete region=1, slot=1: worker=" "$run"/log/*.log 2>/dev/null; }
  await 300 "" "the server never removed region 1" removed
  shrunk() {
    after=$(du -sb "$run/chunkstore" | cut -f1)
    ((after * 4 < state))
  }
  after=0
  await 600 "" "chunk store state not below a quarter of $state after the delete" shrunk
  echo "chunk store state after the delete: $after bytes (was $state)"
  regions=$("$quarcli" --server=127.0.0.1:$cntl region --list --slot=1 2>&1) || fail "region --list: $regions"
  grep -Eq "^ *0 regions," <<<"$regions" || fail "region 1 still listed: $regions"
elif [[ $mode == full ]]; then
  store_line() { "$quarcli" --server=127.0.0.1:$cntl perf --store 2>&1 | grep -o 'store: .*' || true; }
  # One overwrite of the region; its summary (the codes of its errors among
  # the lines). Errors do not end the pass.
  overwrite() {
    "$quarload" --server=127.0.0.1:$cntl --master=127.0.0.1:$master --slot=1 --region=1 --region_size=64m \
      --rw=write --bs=1m --iodepth=8 --timeout_ms=$((20000 * scale)) "$@" 2>&1 || true
  }
  out=$(overwrite --create)
  grep -q "^  errors=0 " <<<"$out" || fail "the first pass: $(tail -4 <<<"$out")"
  full=0
  for i in $(seq 2 24); do
    out=$(overwrite)
    echo "pass $i: $(echo "$out" | grep -E '^  (iops|errors)' | tr '\n' ' ') $(store_line)"
    if grep -q -- "-12107" <<<"$out"; then
      full=$i
      break
    fi
  done
  ((full > 0)) || fail "24 overwrites of 64 MiB never filled a store of 512 MiB: $(store_line)"
  echo "pass $full: the store full: $(grep -m1 -- "-12107" <<<"$out")"
  # The server's own GC (no job asked for here) frees the garbage: a job
  # finishes and a third of the store is free again.
  freed() {
    finished 1 && [[ $(store_line) =~ ([0-9]+)%\ free ]] && ((BASH_REMATCH[1] >= 30))
  }
  await 1200 "" "the server's GC never freed the store: $(store_line)" freed
  grep -m2 "^gcserver: finish region=1" "$run/gcserver.log"
  grep -rqs "space short of free space: gc of region=1" "$run/log" || fail "no GC started for the free space"
  # A job that fell short gives its garbage back, and the next one may start
  # at once: the pass below waits until every job started has ended, as its
  # copies take the room the pass is to write into.
  settled() {
    local started ended
    started=$(grep -c "^gcserver: job region=1 slot=" "$run/gcserver.log" || true)
    ended=$(grep -cE "^gcserver: (finish region=1 |job region=1 ended)" "$run/gcserver.log" || true)
    ((started == ended))
  }
  await 600 "" "a GC job never ended: $(tail -1 "$run/gcserver.log")" settled
  echo "after GC: $(store_line)"
  out=$(overwrite)
  echo "$out" | tail -4
  grep -q "^  errors=0 " <<<"$out" || fail "writes failed after GC freed the store: $(tail -4 <<<"$out")"
  grep -q "; store: " <<<"$("$quarcli" --server=127.0.0.1:$cntl health)" || fail "health shows no store fill"
elif [[ $mode == fullrand ]]; then
  store_line() { "$quarcli" --server=127.0.0.1:$cntl perf --store 2>&1 | grep -o 'store: .*' || true; }
  acks=$work/acks
  write128() {
    "$quarload" --server=127.0.0.1:$cntl --master=127.0.0.1:$master --slot=1 --region=1 --region_size=128m \
      --bs=1m --iodepth=8 --timeout_ms=$((20000 * scale)) --ack_log="$acks" "$@" 2>&1 || true
  }
  out=$(write128 --create --rw=write)
  grep -q "^  errors=0 " <<<"$out" || fail "the first pass: $(tail -4 <<<"$out")"
  full=0
  for i in $(seq 2 13); do
    out=$(write128 --rw=randwrite --size=64m)
    echo "pass $i: $(grep -E '^  errors' <<<"$out") $(store_line)"
    grep -q -- "-12107" <<<"$out" && ((full == 0)) && full=$i
    grep -q "^  errors=64 " <<<"$out" && break
  done
  ((full > 0)) || fail "random overwrites never filled a store of 512 MiB: $(store_line)"
  freed() { [[ $(store_line) =~ ([0-9]+)%\ free ]] && ((BASH_REMATCH[1] >= 30)); }
  await 1800 "" "the store stayed full after the writes stopped (was: $(store_line))" freed
  echo "after GC: $(store_line)"
  out=$("$quarload" --server=127.0.0.1:$cntl --master=127.0.0.1:$master --check_log="$acks" 2>&1) || true
  echo "$out" | tail -2
  grep -Eq "^  blocks=[0-9]+ ok=[0-9]+ unknown=0 missing=0 changed=0 read_errors=0$" <<<"$out" ||
    fail "acknowledged blocks did not read back: $(tail -3 <<<"$out")"
elif [[ $mode == flushfail ]]; then
  acks=$work/acks
  load() {
    "$quarload" --server=127.0.0.1:$cntl --master=127.0.0.1:$master --slot=1 --region=1 --region_size=64m \
      --verify --ack_log="$acks" "$@" 2>&1 || true
  }
  check() {
    local out
    out=$("$quarload" --server=127.0.0.1:$cntl --master=127.0.0.1:$master --check_log="$acks" 2>&1) || true
    echo "$1: $(tail -1 <<<"$out")"
    grep -Eq "^  blocks=[0-9]+ ok=[0-9]+ unknown=0 missing=0 changed=0 read_errors=0$" <<<"$out" ||
      fail "$1: acknowledged blocks did not read back: $(tail -3 <<<"$out")"
  }
  out=$(load --create --rw=write --bs=64k --iodepth=8)
  summary_clean "$out" || fail "the first pass: $(tail -4 <<<"$out")"
  out=$(load --rw=randwrite --bs=4k --iodepth=16 --size=32m)
  summary_clean "$out" || fail "the overwrite: $(tail -4 <<<"$out")"
  db_dir=$(ls -d "$run"/tolm_db_local_fs/*/*/index-1)
  records() { grep -hc "write GcLast chunkList" "$run"/log/*.log 2>/dev/null | awk '{ n += $1 } END { exit n < 1 }'; }
  "$gcserver" --new_gc=127.0.0.1:$cntl --gc_host=127.0.0.1:$gc --slot=1 --region=1 >/dev/null || fail "NewGc refused"
  await 900 "" "the job never wrote its index-flush records" records
  chattr +i "$db_dir"
  immutable=$db_dir
  flush_failed() { grep -q "^gcserver: job region=1 ended: FlushDataIndex failed" "$run/gcserver.log"; }
  await 600 "" "the job's index flush never failed: $(tail -2 "$run/gcserver.log")" flush_failed
  chattr -i "$db_dir"
  immutable=
  grep "^gcserver: job region=1 ended" "$run/gcserver.log"
  finished 1 && fail "a job finished with its index flush failed"
  # Killed over what its disk holds; the run script starts it again.
  server_pid=$(awk '$1 == "server" { print $2 }' "$run/stack.pids")
  [[ -n $server_pid ]] || fail "no server in the stack's pids"
  kill -KILL "$server_pid" 2>/dev/null || echo "the server had ended already: $(tail -2 "$work/out")"
  ready_again() { [[ $(grep -c "^quarnode: ready: " "$work/out") -ge 2 ]]; }
  await 1200 "$stack_pid" "the server never came back: $(tail -3 "$work/out")" ready_again
  check "after the restart"
  "$gcserver" --new_gc=127.0.0.1:$cntl --gc_host=127.0.0.1:$gc --slot=1 --region=1 >/dev/null || fail "NewGc refused"
  await 900 "" "the next job never finished: $(tail -2 "$run/gcserver.log")" finished 1
  grep "^gcserver: finish region=1" "$run/gcserver.log"
  grep -Eq "^gcserver: finish region=1 .* deleted=[1-9]" "$run/gcserver.log" ||
    fail "the next job deleted no released chunk"
  grep "keeps released" "$run/gcserver.log" || true
  check "after the next job"
elif [[ $mode == stream ]]; then
  # More than a chunk: the first one is a candidate, half of it garbage.
  pass randwrite --create
  pass randwrite "--size=32m"
  last_written=$version
  gc_job
  grep -q "^gcserver: job region=1 ended" "$run/gcserver.log" && fail "a job ended with an error"
  grep -Eq "^gcserver: finish region=1 collected=\[[0-9]" "$run/gcserver.log" || fail "the job collected no chunk"
  grep -Eq "^gcserver: finish region=1 .* moved=[1-9]" "$run/gcserver.log" || fail "the job moved no block"
  version=$last_written
  pass randread
else
  pass randwrite --create
  pass randwrite
  pass randwrite "--size=32m"
  last_written=$version
  # Slow tasks: the kill lands between two of them.
  "$gcserver" --new_gc=127.0.0.1:$cntl --gc_host=127.0.0.1:$gc --slot=1 --region=1 >/dev/null || fail "NewGc refused"
  planned() { grep -q "^gcserver: plan region=1" "$run/gcserver.log"; }
  await 600 "" "the GC job never planned" planned
  # Tasks 1.5 s apart (times the scale): some of the job's index changes
  # are answered by now.
  sleep $((8 * scale))
  gc_pid=$(pgrep -f -P "$stack_pid" gcserver_standin || true)
  [[ -n "$gc_pid" ]] || fail "no GC server under the stack"
  kill -KILL "$gc_pid"
  finished 1 && fail "the job finished before the kill"
  echo "killed the GC server in the middle of its job after: $(tail -1 "$run/gcserver.log")"
  version=$last_written
  pass randread
  # Its stream ended with no finish: the console must not show it running.
  cur_status() {
    "$quarcli" --server=127.0.0.1:$cntl gc --info --pool=1 --slot=1 --region=1 2>/dev/null |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["cur_info"].get("status", ""))' 2>/dev/null || true
  }
  cut_short() { [[ $(cur_status) == error ]]; }
  await 300 "" "the killed job still reads as \"$(cur_status)\"" cut_short
  echo "the killed job reads as: $(cur_status)"
  # Started again on its port; the server's client of the dead job times
  # out, and the next job runs on the new one.
  "$gcserver" --listen=127.0.0.1:$gc --db_root="$run/tolm_db_local_fs" --chunkstore=127.0.0.1:$store \
    --normal_rate=0.3 >"$work/gc2.log" 2>&1 &
  gc2_pid=$!
  started() { grep -q "^gcserver: listen" "$work/gc2.log"; }
  await 100 "$gc2_pid" "the GC server did not start again" started
  sleep 11
  run_gc2() {
    "$gcserver" --new_gc=127.0.0.1:$cntl --gc_host=127.0.0.1:$gc --slot=1 --region=1 >/dev/null || return 1
    wait_until 900 "$gc2_pid" grep -q "^gcserver: finish region=1" "$work/gc2.log"
  }
  run_gc2 || fail "the next job never finished: $(tail -5 "$work/gc2.log")"
  grep -q "^gcserver: job region=1 ended" "$work/gc2.log" && fail "the next job ended with an error"
  grep "^gcserver: finish" "$work/gc2.log"
  version=$last_written
  pass randread
fi
echo "PASS"
