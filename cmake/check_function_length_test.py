#!/usr/bin/env python3
"""Tests of check_function_length.py: the tree (src/ and tools/) passes; the
functions of small sources are found with their first line, name and
length, whatever braces their literals and comments hold, with a table's
rows left out; in a small tree of its own the check fails on a function one
line over the limit only, and leaves generated code alone."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_function_length  # noqa: E402

ARGS = None


def run_checker(root):
    return subprocess.run(
        [sys.executable, check_function_length.__file__, "--root", root], capture_output=True, text=True
    )


def body(name, lines):
    """A function `name` of `lines` lines in all."""
    return f"void {name}() {{\n" + "  Step();\n" * (lines - 2) + "}\n"


class CheckFunctionLengthTest(unittest.TestCase):
    def test_real_tree_passes(self):
        r = run_checker(ARGS.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_functions_found(self):
        # (what, source, [(first line, name, length)])
        cases = [
            ("a function", "void F() {\n  a();\n  b();\n}\n", [(1, "F()", 4)]),
            ("a test names its suite and case", "TEST_F(Suite, Case) {\n  x();\n}\n",
             [(1, "TEST_F(Suite, Case)", 3)]),
            ("one-line bodies", "int A() { return 1; }\nint B() { return 2; }\n", [(1, "A()", 1), (2, "B()", 1)]),
            ("braces in literals and comments",
             'void F() {\n  const char* s = "}{\\"}";  // }\n  /* { */ char c = \'}\';\n'
             '  auto r = R"x( } )" { )x";\n  char q = \'\\\'\';\n}\nvoid G() {}\n',
             [(1, "F()", 6), (7, "G()", 1)]),
            ("a raw string over lines", 'void F() {\n  auto s = R"(\n}\n}\n)";\n}\nvoid G() {}\n',
             [(1, "F()", 6), (7, "G()", 1)]),
            ("a comment over lines", "void F() {\n  /* {\n  { */\n}\n", [(1, "F()", 4)]),
            ("digit separators and character literals",
             "int F() {\n  int n = 1'000'000;\n  char c = '{';\n  return n;\n}\n", [(1, "F()", 5)]),
            ("preprocessor lines", "#define OPEN {\n#define X(a) \\\n  { a }\nvoid F() {\n}\n", [(4, "F()", 2)]),
            ("counted from the parameter list", "template <typename T>\nstd::string\nLong(int a,\n     int b) {\n}\n",
             [(3, "Long()", 3)]),
            ("lambdas and blocks are the function's own lines",
             "int F(int x) {\n  auto g = [&](int y) {\n    return y;\n  };\n  if (x) {\n    return g(x);\n  }\n"
             "  return 0;\n}\n", [(1, "F()", 9)]),
            ("a local class is the function's too", "void F() {\n  struct P {\n    int a;\n    int b;\n  };\n}\n",
             [(1, "F()", 6)]),
            ("a case table counts as its first line",
             "TEST(T, Table) {\n  const Row rows[] = {\n      {1, 2},\n      {3, 4},\n  };\n"
             "  for (const Row& r : rows) Check(r);\n}\n", [(1, "TEST(T, Table)", 4)]),
            ("values returned or passed in braces are a table too",
             "std::vector<int> F() {\n  Use({\n      1,\n      2});\n  return {\n      3,\n      4};\n}\n",
             [(1, "F()", 4)]),
            ("a lambda in a table is code",
             'void F() {\n  const Case cases[] = {\n      {"a", [] {\n         Do();\n         return 1;\n       }},\n'
             "  };\n}\n", [(1, "F()", 6)]),
            ("classes, constructors and operators",
             "namespace a::b {\nclass C : public B {\n public:\n  C() : v_{1, 2}, w_(3) {\n    Init();\n  }\n"
             "  int Get() const override { return 1; }\n  bool operator==(const C& o) const {\n    return true;\n  }\n"
             "  std::vector<int> v_{\n      1,\n      2};\n};\n}  // namespace a::b\n",
             [(4, "C()", 3), (7, "Get()", 1), (8, "operator==()", 3)]),
            ("lock annotations",
             "class C {\n  void F() EXCLUSIVE_LOCKS_REQUIRED(mu_) {\n    n_ = 1;\n  }\n  int n_ GUARDED_BY(mu_){0};\n};\n",
             [(2, "F()", 3)]),
            ("out-of-class members", "auto Store::Get(int k) const -> Value {\n  return {};\n}\n",
             [(1, "Store::Get()", 3)]),
            ("tables, lambdas and test parameters at namespace scope are no functions",
             "const int kRows[] = {\n    1,\n    2};\nauto kF = [](int x) {\n  return x;\n};\n"
             "INSTANTIATE_TEST_SUITE_P(A, B, Values(Row{1}, Row{[] { return 2; }}));\nstruct S {\n  int a;\n};\n", []),
        ]
        for what, source, want in cases:
            with self.subTest(what):
                self.assertEqual(check_function_length.functions(source), want)

    def test_limit_and_generated_code(self):
        limit = check_function_length.LIMIT
        # (path, source, reported or not)
        cases = [
            ("src/a/at_limit.cc", body("AtLimit", limit), False),
            ("src/a/over.cc", "\n" + body("Over", limit + 1), True),
            ("tools/b/over_test.cc", "TEST(T, Long) {\n" + "  Step();\n" * (limit - 1) + "}\n", True),
            ("tools/b/long_table.cc",
             "void Table() {\n  const int rows[] = {\n" + "      1,\n" * limit + "  };\n}\n", False),
            ("src/a/gen/over.cc", body("Generated", limit + 1), False),
            ("src/a/over.pb.cc", body("Generated", limit + 1), False),
            ("src/build/over.cc", body("Generated", limit + 1), False),
        ]
        for path, source, reported in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(path)))
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(source)
                r = run_checker(root)
                if not reported:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    continue
                self.assertEqual(r.returncode, 1)
                line = 2 if path.endswith("over.cc") else 1
                self.assertIn(f"{os.path.join(root, path)}:{line}: ", r.stderr)
                self.assertIn(f"is {limit + 1} lines, over {limit}", r.stderr)
                self.assertIn("1 function(s) over", r.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
