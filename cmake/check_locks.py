#!/usr/bin/env python3
"""Checks that the code of src/ and tools/ holds only the checked lock types.

clang's lock check (-Wthread-safety) follows only locks marked as
capabilities: common::Mutex, RecursiveMutex, RwMutex, SpinLock
(common/mutex.h), SharedSpinLock and SharedMutex. A std::mutex,
std::recursive_mutex, std::shared_mutex, std::timed_mutex, a pthread mutex,
read-write or spin lock or a DPDK spin or read-write lock is one whose data
the check cannot guard, so every mention of those types outside comments
fails, but in tests (*_test.cc and what lies in a testing/ folder) and in
the files of ALLOWED, which wrap them.

A std::atomic_flag fails too: held as a spin lock it guards what the check
cannot see, and what else a flag does (a one-shot latch) a std::atomic<bool>
says as well. Which use a flag has shows only in how its callers pair
test_and_set with clear, so the check refuses the type, not the use.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402  (its walk of the tree's sources)

SUFFIXES = (".h", ".cc")
RAW = re.compile(
    r"\b(std::(?:recursive_timed_mutex|recursive_mutex|shared_timed_mutex|shared_mutex|timed_mutex|mutex)"
    r"|pthread_(?:mutex|rwlock|spinlock)_t|rte_(?:spinlock|rwlock)_t|std::atomic_flag)\b"
)
# The files that may name the raw types, and why.
ALLOWED = {
    # The checked types themselves, over the standard and pthread locks.
    "src/common/mutex.h": "the checked lock types",
    # The transport's spin flag, a capability over std::atomic_flag.
    "src/network/transport/base/spin_guard.h": "the transport's checked spin flag",
}
FLAG_HINT = ("hold a QxSpinFlag (network/transport/base/spin_guard.h) or common::SpinLock with GUARDED_BY on what "
             "it guards, or a std::atomic<bool> where it is no lock")
LOCK_HINT = "hold a checked type of common/mutex.h with GUARDED_BY on what it guards"


def strip_comments(text):
    """The text with // and /* */ comments and string literals blanked,
    newlines kept (so that line numbers hold)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append('""')
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_test(rel):
    return rel.endswith("_test.cc") or "testing" in rel.split("/")[:-1]


def check(root):
    errors = []
    for rel in check_layers.sources(root):
        if not rel.endswith(SUFFIXES) or is_test(rel) or rel in ALLOWED:
            continue
        path = os.path.join(root, rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            code = strip_comments(f.read())
        for n, line in enumerate(code.splitlines(), 1):
            errors += [f"{path}:{n}: {m.group(1)} is a lock the lock check cannot follow; "
                       f"{FLAG_HINT if m.group(1) == 'std::atomic_flag' else LOCK_HINT}" for m in RAW.finditer(line)]
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source root, which holds src/ and tools/")
    errors = check(parser.parse_args(argv).root)
    print("".join(e + "\n" for e in errors), end="", file=sys.stderr)
    if errors:
        print(f"{len(errors)} unchecked lock(s) in src/ and tools/", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
