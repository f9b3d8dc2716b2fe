#!/usr/bin/env python3
"""Tests of split_pb_cc.py over a real generated source: every line of it
lands in exactly one part, cuts fall between classes, the parts are of about
one size, and a layout the script does not know fails instead of splitting."""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import unittest

SPLITTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "split_pb_cc.py")
SEPARATORS = ("// " + "=" * 67, "// " + "-" * 67)
ARGS = None


def run_splitter(source, outs):
    return subprocess.run([sys.executable, SPLITTER, source] + outs, capture_output=True, text=True)


class SplitTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        with open(ARGS.source, encoding="utf-8") as f:
            self.original = f.read().split("\n")

    def tearDown(self):
        self.tmp.cleanup()

    def split(self, parts):
        outs = [os.path.join(self.tmp.name, f"p{k}.cc") for k in range(parts)]
        r = run_splitter(ARGS.source, outs)
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = []
        for path in outs:
            with open(path, encoding="utf-8") as f:
                texts.append(f.read().split("\n"))
        return texts

    def test_every_line_lands_once(self):
        head_end = self.original.index("namespace _pbi = _pb::internal;") + 1
        for parts in (2, 3, 5):
            with self.subTest(parts=parts):
                texts = self.split(parts)
                # The first part is the original itself, less the classes the
                # others took and with three objects given external linkage.
                first = texts[0]
                self.assertEqual(len([l for l in first if l.startswith("extern ")]), 0)
                made_shared = [l for l in self.original if l.startswith("static ") and
                               ("file_level_metadata_" in l or "file_level_service_descriptors_" in l or
                                l.endswith("_once;"))]
                self.assertGreaterEqual(len(made_shared), 2)
                for l in made_shared:
                    self.assertNotIn(l, first)
                    self.assertIn(l[len("static "):], first)
                # Each later part: the original's head, the declarations, then
                # whole classes from a separator on.
                moved = collections.Counter()
                for text in texts[1:]:
                    self.assertEqual(text[1:1 + head_end], self.original[:head_end])
                    body = next(i for i, l in enumerate(text) if l in SEPARATORS)
                    decls = [l for l in text[:body] if l.startswith("extern ")]
                    self.assertEqual(sorted(decls), sorted("extern " + l[len("static "):] for l in made_shared))
                    end = max(i for i, l in enumerate(text) if l.startswith("}  // namespace "))
                    while text[end - 1].startswith("}  // namespace "):
                        end -= 1
                    moved.update(text[body:end])
                kept = collections.Counter(first)
                whole = collections.Counter(
                    l[len("static "):] if l in made_shared else l for l in self.original)
                self.assertEqual(kept + moved, whole)
                # About one size each (classes are cut whole).
                sizes = [len(t) for t in texts]
                mean = sum(sizes) / parts
                for s in sizes:
                    self.assertLess(abs(s - mean), 0.35 * mean, sizes)

    def test_unknown_layout_fails(self):
        for name, text in (("empty", ""),
                           ("no classes", "namespace _pbi = _pb::internal;\n}  // namespace x\n"
                                          "PROTOBUF_NAMESPACE_OPEN\n"),
                           ("no package", "namespace _pbi = _pb::internal;\n" + SEPARATORS[0] +
                                          "\nPROTOBUF_NAMESPACE_OPEN\n")):
            with self.subTest(layout=name):
                src = os.path.join(self.tmp.name, "odd.pb.cc")
                with open(src, "w", encoding="utf-8") as f:
                    f.write(text)
                outs = [os.path.join(self.tmp.name, "o1.cc"), os.path.join(self.tmp.name, "o2.cc")]
                r = run_splitter(src, outs)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("odd.pb.cc", r.stderr)
                self.assertFalse(any(os.path.exists(o) for o in outs))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="a protoc-generated .pb.cc")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
