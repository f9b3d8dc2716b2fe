#!/usr/bin/env python3
"""Checks that the code of src/ and tools/ holds only the checked lock types.

clang's lock check (-Wthread-safety) follows only locks marked as
capabilities: common::Mutex, RecursiveMutex, RwMutex, SpinLock (common/mutex.h),
SharedSpinLock and SharedMutex. A std::mutex, std::recursive_mutex,
std::shared_mutex, std::timed_mutex or a pthread mutex, read-write or spin
lock in the code is one whose data the check cannot guard, so every
mention of those types outside comments fails, but in tests (*_test.cc and
what lies in a testing/ folder) and in the files of ALLOWED, which wrap them.
"""

import argparse
import os
import re
import sys

TOPS = ("src", "tools")
SUFFIXES = (".h", ".cc")
RAW = re.compile(
    r"\b(std::(?:recursive_timed_mutex|recursive_mutex|shared_timed_mutex|shared_mutex|timed_mutex|mutex)"
    r"|pthread_(?:mutex|rwlock|spinlock)_t)\b"
)
# The files that may name the raw types, and why.
ALLOWED = {
    # The checked types themselves, over the standard and pthread locks.
    "src/common/mutex.h": "the checked lock types",
}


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
    for top in TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for fname in sorted(filenames):
                if not fname.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, fname)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if is_test(rel) or rel in ALLOWED:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    code = strip_comments(f.read())
                for n, line in enumerate(code.splitlines(), 1):
                    for m in RAW.finditer(line):
                        errors.append(f"{path}:{n}: {m.group(1)} is a lock the lock check cannot follow; "
                                      "hold a checked type of common/mutex.h with GUARDED_BY on what it guards")
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source root, which holds src/ and tools/")
    args = parser.parse_args(argv)
    errors = check(args.root)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"{len(errors)} unchecked lock(s) in src/ and tools/", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
