#!/usr/bin/env python3
"""Tests of check_locks.py: the tree (src/ and tools/) passes, and in a small
tree of its own the check fails on each unchecked lock, naming its file and
line, and passes what tests, comments and the checked types hold."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_locks  # noqa: E402

ARGS = None


def run_checker(root):
    return subprocess.run([sys.executable, check_locks.__file__, "--root", root], capture_output=True, text=True)


class CheckLocksTest(unittest.TestCase):
    def test_real_tree_passes(self):
        r = run_checker(ARGS.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_cases(self):
        # (path, text, the line reported, or None when the file passes)
        cases = [
            ("src/a/member.h", "class A {\n  std::mutex mu_;\n};\n", 2),
            ("src/a/global.cc", "pthread_spinlock_t g_lock;\n", 1),
            ("src/a/rw.cc", "static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;\n", 1),
            ("src/a/recursive.h", "  std::recursive_mutex mu_;\n", 1),
            ("src/a/alias.h", "using Lock = std::shared_mutex;\n", 1),
            ("src/a/guard.cc", "void F() { std::lock_guard<std::mutex> l(Mu()); }\n", 1),
            ("tools/b/bench.cc", "int x;\nstd::timed_mutex mu;\n", 2),
            ("src/a/dpdk.cc", "rte_spinlock_t g_lock = RTE_SPINLOCK_INITIALIZER;\n", 1),
            ("src/a/after_block.cc", "/* a std::mutex\n   here */\nint y;\npthread_mutex_t m;\n", 4),
            ("src/a/flag.h", "struct Q {\n  std::atomic_flag lock = ATOMIC_FLAG_INIT;\n  int n = 0;\n};\n", 2),
            ("src/a/flag_arg.cc", "void Get(uint64_t* bits, std::atomic_flag& lock);\n", 1),
            ("src/a/flag_test.cc", "std::atomic_flag spin = ATOMIC_FLAG_INIT;\n", None),
            ("src/a/spin.h", "QxSpinFlag lock;\nint n GUARDED_BY(lock) = 0;\n", None),
            ("src/a/checked.h", "common::Mutex mu_;\nint n_ GUARDED_BY(mu_);\n", None),
            ("src/a/comment.cc", "// behind a std::mutex, as the baseline\nint z;\n", None),
            ("src/a/literal.cc", 'const char* k = "std::mutex";\n', None),
            ("src/a/mutex_test.cc", "std::mutex mu;\n", None),
            ("src/a/testing/helper.h", "std::mutex mu;\n", None),
            ("src/a/my_std_mutex.h", "int my_std_mutexes;\n", None),
        ]
        for path, text, line in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(path)))
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
                r = run_checker(root)
                if line is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(f"{os.path.join(root, path)}:{line}: ", r.stderr)
                    self.assertIn("1 unchecked lock(s)", r.stderr)
                    self.assertIn("QxSpinFlag" if "flag" in path else "common/mutex.h", r.stderr)

    def test_wrappers_are_the_only_allowed_files(self):
        for rel in check_locks.ALLOWED:
            with self.subTest(rel=rel):
                self.assertTrue(os.path.isfile(os.path.join(ARGS.root, rel)), rel)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
