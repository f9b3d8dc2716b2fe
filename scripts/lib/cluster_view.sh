# shellcheck shell=bash
# The stand-in master's view of a run-cluster.sh cluster of three servers
# with slots 1-3, as the cluster's tests and probes read it. Needs $standin
# (quarhead_standin) and $master (its ip:port). Source it.

view() { "$standin" --admin="$master" view 2>/dev/null; }
# The live server holding slot $1 READY: its RPC door.
owner_of() {
  view | awk -v s="$1" '$2 == "live=yes" {
    for (f = 3; f <= NF; f++) if ($f ~ /^slots=/) split(substr($f, 7), slots, ",")
    for (i in slots) if (slots[i] == s ":READY") print substr($1, 6)
  }'
}
all_ready() { [ -n "$(owner_of 1)" ] && [ -n "$(owner_of 2)" ] && [ -n "$(owner_of 3)" ]; }
# The number K of the server at RPC door $1 (127.0.0.K+1).
node_of() { echo $(($(cut -d: -f1 <<<"$1" | cut -d. -f4) - 1)); }
