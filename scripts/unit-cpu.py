#!/usr/bin/env python3
"""Compiler launcher of QN_UNIT_CPU builds: runs the compile command given after the log file
and appends the CPU seconds it took (user and system, the compiler's own processes included)
and its output file to the log, a line a step:

    <user s> <TAB> <system s> <TAB> <wall s> <TAB> <output>

Unlike the step times in .ninja_log, the CPU seconds of a unit do not grow while the machine is
busy with other work, so builds on a shared machine compare. scripts/build-report.sh reads the
log when the build directory has one."""
import os
import sys
import time

log, args = sys.argv[1], sys.argv[2:]
start = time.monotonic()
pid = os.fork()
if pid == 0:
    try:
        os.execvp(args[0], args)
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
took = time.monotonic() - start
out = args[args.index("-o") + 1] if "-o" in args else "?"
# One write in append mode: lines of parallel steps do not interleave.
with open(log, "a") as f:
    f.write(f"{usage.ru_utime:.3f}\t{usage.ru_stime:.3f}\t{took:.3f}\t{out}\n")
code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
