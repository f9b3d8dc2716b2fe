#!/usr/bin/env python3
"""Test launcher of scripts/test-cpu.sh: runs the command given and appends to $TEST_CPU_LOG the
CPU seconds it took, a line a run:

    <user s> <TAB> <system s> <TAB> <wall s> <TAB> <exit status> <TAB> <command, a field an argument>

The command's own processes count with every descendant they waited for; descendants whose
parent left are adopted here (a child subreaper) and count once they have ended."""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36

args = sys.argv[1:]
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    try:
        os.execvp(args[0], args)
    finally:
        os._exit(127)
# ctest's time-out signals the whole group; the command gets it too.
for sig in (signal.SIGINT, signal.SIGTERM):
    signal.signal(sig, lambda s, f: os.kill(pid, s))
user = system = 0.0
code = 0
while True:
    try:
        done, status, usage = os.wait4(-1, 0)
    except InterruptedError:
        continue
    except ChildProcessError:
        break
    user += usage.ru_utime
    system += usage.ru_stime
    if done == pid:
        code = os.waitstatus_to_exitcode(status)
        break
# Adopted orphans that have ended by now.
while True:
    try:
        done, status, usage = os.wait4(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if done == 0:
        break
    user += usage.ru_utime
    system += usage.ru_stime
took = time.monotonic() - start
log = os.environ.get("TEST_CPU_LOG")
if log:
    line = "\t".join([f"{user:.3f}", f"{system:.3f}", f"{took:.3f}", str(code)] + args) + "\n"
    # One write in append mode: lines of parallel cases do not interleave.
    with open(log, "a") as f:
        f.write(line)
sys.exit(code if code >= 0 else 128 - code)
