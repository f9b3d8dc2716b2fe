#!/usr/bin/env bash
# The time a protocol client waits for the outcome of requests that reach a
# server with no idle reply head (over kernel TCP on loopback, against
# network_echo_peer --role server --hold-heads): requests that wait and are
# served once heads are idle, those past the waiting bound answered "try
# again", and those with no head at all, dropped and ended by the client's
# time-out (what every such request met before); each case beside plain
# round trips with heads idle, measured in the same run. Log level info.
#
#   bash scripts/probes/reply-heads.sh [--hold-ms MS]
#
# From the existing build (BUILD_DIR, default build; never rebuilt here).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
probe=$build/tools/network_echo_peer/head_shortage_probe
[ -x "$probe" ] || { echo "no $probe: build the head_shortage_probe target" >&2; exit 1; }
exec taskset -c "${QN_TEST_CPUS:-0-12}" "$probe" "$@"
