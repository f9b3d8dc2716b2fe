#!/usr/bin/env python3
"""Checks the server's includes against its layer table.

The table (written by CMake) has one layer a line, lowest first:
"name|paths|deps|test deps". A path ending in "/" is a folder; any other path
"x" stands for the files x.h, x.cc, x_test.cc and x_bench.cc. Every source
below the root must belong to a layer, and may include headers
("kv/quarnode/...") of its own layer and of the layers below it only. Tests
may also include the test helpers' layer and the layers their test binary
links with theirs (the test deps), with what is below those.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"kv/quarnode/([^"]+)"')
TEST_SUFFIXES = ("_test.cc", "_bench.cc")


class Table:
    def __init__(self, text):
        self.order = []
        self.folders = {}  # folder -> layer
        self.stems = {}  # stem -> layer
        self.deps = {}
        self.test_deps = {}
        self.errors = []
        for n, line in enumerate(text.splitlines(), 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split("|")
            if len(parts) not in (3, 4):
                self.errors.append(f"table line {n}: expected name|paths|deps[|test deps]: {line}")
                continue
            name, paths, deps = parts[:3]
            deps = [d for d in deps.split(",") if d]
            self.test_deps[name] = [d for d in (parts[3] if len(parts) == 4 else "").split(",") if d]
            for d in deps:
                if d not in self.deps:
                    self.errors.append(f"layer {name} sits on {d}, which is not a layer declared before it")
            if name in self.deps:
                self.errors.append(f"layer {name} is declared twice")
            self.order.append(name)
            self.deps[name] = deps
            for p in (p for p in paths.split(",") if p):
                (self.folders if p.endswith("/") else self.stems)[p.rstrip("/")] = name
        self.below = {}
        for name in self.order:
            below = set()
            for d in self.deps[name]:
                if d in self.below:
                    below |= {d} | self.below[d]
            self.below[name] = below
        for name, test_deps in self.test_deps.items():
            for d in test_deps:
                if d not in self.deps:
                    self.errors.append(f"the tests of layer {name} link {d}, which is not a layer")

    def allowed(self, layer, test):
        """The layers a source of `layer` may include."""
        allowed = {layer} | self.below[layer]
        if test:
            for d in self.test_deps[layer]:
                allowed |= {d} | self.below.get(d, set())
        return allowed

    def owner(self, rel):
        """The layer a path relative to the root belongs to, or None."""
        stem = re.sub(r"\.[a-z]+$", "", rel)
        for suffix in ("_test", "_bench"):
            if stem.endswith(suffix) and stem[: -len(suffix)] in self.stems:
                stem = stem[: -len(suffix)]
        if stem in self.stems:
            return self.stems[stem]
        best = None
        for folder, layer in self.folders.items():
            if rel.startswith(folder + "/") and (best is None or len(folder) > len(best[0])):
                best = (folder, layer)
        return best[1] if best else None


def check(table, root, test_helpers):
    errors = list(table.errors)
    if errors:
        return errors
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for fname in sorted(filenames):
            if not fname.endswith((".h", ".cc")):
                continue
            path = os.path.join(dirpath, fname)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            layer = table.owner(rel)
            if layer is None:
                errors.append(f"{path}: belongs to no layer; add its folder to a qn_layer")
                continue
            test = fname.endswith(TEST_SUFFIXES)
            allowed = table.allowed(layer, test)
            if test and test_helpers:
                allowed.add(test_helpers)
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    target = table.owner(header)
                    if target is None:
                        errors.append(f'{path}:{n}: includes "kv/quarnode/{header}", which belongs to no layer')
                    elif target not in allowed and test:
                        errors.append(
                            f'{path}:{n}: includes "kv/quarnode/{header}" of {target}, '
                            f"which the test binary of {layer} does not link"
                        )
                    elif target not in allowed:
                        below = ", ".join(sorted(table.below[layer])) or "nothing"
                        errors.append(
                            f'{path}:{n}: includes "kv/quarnode/{header}" of {target}, '
                            f"but {layer} sits only on {below}"
                        )
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--test-helpers", default="", help="the layer tests may include besides their own")
    args = parser.parse_args(argv)
    with open(args.table, encoding="utf-8") as f:
        table = Table(f.read())
    errors = check(table, args.root, args.test_helpers)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"{len(errors)} include(s) against the layers of {args.table}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
