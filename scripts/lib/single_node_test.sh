#!/usr/bin/env bash
# The shell reader of scripts/lib/single_node.conf beyond a group's lines
# (those the C++ test compares with its own reader): a whole configuration
# with lines set in place of the file's, the stand-ins' flags, the ports'
# roles, and what it refuses.
set -uo pipefail
source "$(dirname "$0")/single_node.sh"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Lines of section $2 of configuration text $1.
section() { awk -v want="[$2]" '/^\[/ { inside = ($0 == want); next } inside && NF' <<<"$1"; }

# A line given for a section takes the place of the file's line with its key
# (a later one of an earlier); a key the file lacks is added; no key is in a
# section twice, which the server's INI reader refuses.
conf=$(single_node_conf --space cntl_port=20000 master=127.0.0.1:5 run_dir=/r \
  --node "qn_io_threads = 1" --node "db_fs_type = 1" --node "db_fs_type = 0" \
  --global "cm_addr_list = 127.0.0.1:6" --chunkclient "cc_fc_use_rdma = false") || fail "conf: status $?"
node=$(section "$conf" quarnode)
for row in "qn_io_threads|1" "db_fs_type|0" "qn_data_port|20001" "qn_signal_threads_max|4" \
  "gc_space_avail_rate_shift1|40" "data_network_addr|127.0.0.1"; do
  key=${row%%|*} want=${row#*|}
  got=$(sed -n "s/^$key = //p" <<<"$node")
  [[ $got == "$want" ]] || fail "conf: [quarnode] $key is '$got', not '$want'"
done
[[ $(sed -n 1p <<<"$node") == "qn_cntl_port = 20000" ]] || fail "conf: the file's order is not kept: $node"
[[ $(section "$conf" global) == $'log_config_file = /r/tolm_log.conf\nlog_dir = /r/log\ncluster_network = 127.0.0.1/32\ncm_addr_list = 127.0.0.1:6' ]] ||
  fail "conf: [global] is $(section "$conf" global)"
[[ $(section "$conf" chunkclient) == "cc_fc_use_rdma = false" ]] || fail "conf: no [chunkclient]"
[[ $(section "$conf" quarhead) == "qh_addr_list = 127.0.0.1:5" ]] || fail "conf: [quarhead] is $(section "$conf" quarhead)"
for s in global quarnode quarhead; do
  dup=$(section "$conf" "$s" | sed 's/ *=.*//' | sort | uniq -d)
  [[ -z $dup ]] || fail "conf: [$s] has $dup twice"
done
# Without run_dir no log keys, without --space no GC tiers, without a
# chunk client line no [chunkclient].
conf=$(single_node_conf cntl_port=1 master=m)
! grep -q 'log_dir\|gc_space_avail\|chunkclient' <<<"$conf" || fail "bare conf: $conf"

# Refused, status 2 and nothing printed: the call, what the message names.
refused=(
  "no master|{master}|single_node_conf cntl_port=1"
  "a value on two lines|one line|single_node_conf cntl_port=1 master=$'m\nqn_cpu_set=0'"
  "a count that is no number|workers|single_node_conf cntl_port=1 master=m workers=2x"
  "a line without a key|key = value|single_node_conf --node qn_io_threads cntl_port=1 master=m"
  "no such group|[nope]|single_node_group nope"
  "no such stand-in|[standin nope]|single_node_flags flags 'standin nope'"
  "no such port role|'nope'|single_node_port nope"
)
for row in "${refused[@]}"; do
  IFS='|' read -r what names call <<<"$row"
  flags=()
  out=$(eval "$call" 2>"${TMPDIR:-/tmp}/single_node_test.$$")
  status=$?
  err=$(cat "${TMPDIR:-/tmp}/single_node_test.$$")
  [[ $status == 2 && -z $out ]] || fail "$what: status $status, output '$out'"
  [[ $err == *"$names"* ]] || fail "$what: the message does not name $names: $err"
done
rm -f "${TMPDIR:-/tmp}/single_node_test.$$"

# The stand-ins' flags in the file's order, after what the array held.
flags=(--first)
single_node_flags flags "standin gcserver" gc_port=7 chunkstore_port=8 || fail "flags: status $?"
[[ ${flags[*]} == "--first --listen=127.0.0.1:7 --chunkstore=127.0.0.1:8" ]] || fail "flags: ${flags[*]}"
[[ $(single_node_port gc) == 9300 ]] || fail "port gc: $(single_node_port gc)"

if ((failures)); then
  echo "single-node configuration: $failures failure(s)" >&2
  exit 1
fi
echo "single-node configuration: all cases passed"
