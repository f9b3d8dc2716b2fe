#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The flags scripts/run-server.sh builds with too (scripts/lib/build_flags.sh).
source scripts/lib/build_flags.sh
bash scripts/build.sh
top=$PWD
cd "${BUILD_DIR:-build}"
# Each case runs once: a case that fails only sometimes is a fault to fix.
# Three jobs per CPU: most cases spend much of their time waiting (on timers,
# sockets, child processes), so one per CPU leaves a third of the CPU idle.
# A whole-stack case takes one of the "stacks" this resource file offers, one
# per CPU: three stacks on two cores starved each other's chunk stores past
# their time-outs, while light cases beside two stacks fill what the stacks
# leave idle. (A stack counting as three jobs instead waited behind the light
# cases, which took every job as it came free.)
# Servers started by process tests fault in a small share of their message
# buffers, not the production default: many run at once.
export QUARNODE_BUFFER_PREFAULT_BYTES=${QUARNODE_BUFFER_PREFAULT_BYTES:-$((64 << 20))}
# Their I/O workers sleep 200 us a turn once idle for 50 us, instead of
# busy-polling: a few servers at once would otherwise keep every core busy.
# The tests' light loads leave gaps of a fraction of a millisecond between
# calls, which the workers polled through: a third of a restart case's CPU.
export QUARNODE_IO_IDLE_SLEEP_US=${QUARNODE_IO_IDLE_SLEEP_US:-200}
export QUARNODE_IO_IDLE_SPIN_US=${QUARNODE_IO_IDLE_SPIN_US:-50}
# Every process of the server's libraries calibrates its clock at start,
# spinning for about a third of a second, and a transport's connection thread
# spins beside it, waiting for the lock the start holds: a seventh of the
# suite's CPU. Given the rate one calibration found, each process checks it
# in a few milliseconds instead.
if [ -z "${QUARNODE_TSC_CYCLES_PER_MSEC:-}" ] && rate=$(tools/tsc_rate/tsc_rate); then
  export QUARNODE_TSC_CYCLES_PER_MSEC=$rate
fi
# The whole-stack cases keep their stacks' state and logs under TMPDIR, some
# 2.5 GiB at once with 15 CPUs' worth of cases running. A full disk fails
# them with errors that do not name the disk.
need_mib=2560
avail_mib=$(df -Pm "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $4 }')
if [ "${avail_mib:-0}" -lt "$need_mib" ]; then
  echo "test.sh: ${TMPDIR:-/tmp} has ${avail_mib} MiB free and the suite needs about ${need_mib} MiB:" \
    "cases may fail for want of disk" >&2
fi
cpus=$(nproc)
source "$top/scripts/lib/stacks_resource.sh"
write_stacks_resource Testing/stacks.json "$cpus"
ctest --output-on-failure --resource-spec-file Testing/stacks.json -j "${CTEST_JOBS:-$((cpus * 3))}"
