#!/usr/bin/env python3
"""Checks the includes of src/ and tools/ against the layer table.

The table (written by CMake) has one layer a line, lowest first:
"name|paths|deps|test deps", paths relative to the source root. A path ending
in "/" is a folder (and what lies below it that no longer path claims); any
other path "x" stands for the files x.h, x.cc, x_test.cc and x_bench.cc. Every
source below src/ and tools/ must belong to a layer, and may include headers of
its own layer and of the layers below it only. Tests (*_test.cc, *_bench.cc
and what lies in a testing/ folder) may also include the test helpers' layer
and the layers their test binary links with theirs (the test deps), with what
is below those. Nothing under src/ includes anything under tools/: the
stand-ins and tools sit above every library, tests included.

The process-wide getters are fenced as well (--getter-allowlist): a call of
the scheduler's getter may stand only in the node's folder, the program's
main, the scheduler's own files, tests, test helpers and benches, or in a
file the allowlist still names; an entry that no longer calls it fails too,
so the list only shrinks. The settings' getters likewise (--settings-allowlist),
their own files being the registry's (conf.h, conf.cc) and the metaindex
runtime's, the server object's getter (--server-allowlist), and the timer's
and the executors' (--threads-allowlist: GetTimer, GetExecutor,
GetSlotFlusher, GetSlotWriter[Count], GetCopyExecutor, GetCapacityExecutor,
GetSnapshotExecutor, GetSlotIOExecutor).

In the trees --acyclic-folders names, the folders are layers too: no
folder's code includes a header of a folder whose code includes its own,
directly or round a cycle (tests and test helpers may).

An include "x" names the first of these files that exists: x beside the
including file, src/x, src/include/x, x from the source root. One that names
none of them is a system or generated header, unless its first folder is one
of the tree's own (then it must belong to a layer).
"""

import argparse
import os
import re
import sys

# Searched for over a whole file (a pattern that starts with "#" is found
# far faster than one that starts at each line); check() keeps those that
# start a line.
INCLUDE = re.compile(r'#[ \t]*include[ \t]*"([^"]+)"')
TEST_SUFFIXES = ("_test.cc", "_bench.cc")
TOPS = ("src", "tools")
SOURCE_SUFFIXES = (".h", ".cc", ".def")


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
        self._owners = {}  # path -> layer, as owner() found it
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
        if rel in self._owners:
            return self._owners[rel]
        stem = re.sub(r"\.[a-z]+$", "", rel)
        for suffix in ("_test", "_bench"):
            if stem.endswith(suffix) and stem[: -len(suffix)] in self.stems:
                stem = stem[: -len(suffix)]
        found = self.stems.get(stem)
        folder = os.path.dirname(rel)
        while found is None and folder:
            found = self.folders.get(folder)
            folder = os.path.dirname(folder)
        self._owners[rel] = found
        return found


def is_test(rel):
    parts = rel.split("/")
    return rel.endswith(TEST_SUFFIXES) or "testing" in parts[:-1] or "testdata" in parts[:-1]


def sources(root):
    """The sources below the tree's tops, relative to the root."""
    found = []
    skip = len(os.path.join(root, ""))
    for top in TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            folder = dirpath[skip:].replace(os.sep, "/") + "/"
            found += [folder + fname for fname in sorted(filenames) if fname.endswith(SOURCE_SUFFIXES)]
    return found


def resolve(rel, header, files, own_folders):
    """The file an include of `header` in `rel` names, or None for a system
    or generated header."""
    for base in (os.path.dirname(rel), "src", "src/include", ""):
        cand = os.path.normpath(os.path.join(base, header)).replace(os.sep, "/")
        if cand in files:
            return cand
    first = header.split("/")[0]
    if "/" in header and first in own_folders:
        return header if first in TOPS else f"src/{header}"
    return None


def folder_cycles(arrows, trees):
    """Errors for the folders of `trees` whose code (tests and test helpers
    left out) includes each other, directly or round a cycle: each cycle
    once, with one include of each of its arrows."""
    graph = {}
    for (a, b), where in sorted(arrows.items()):
        if any(a == t or a.startswith(t + "/") for t in trees) and any(b == t or b.startswith(t + "/") for t in trees):
            graph.setdefault(a, []).append(b)
    index, low, stack, on, order, sccs = {}, {}, [], set(), [0], []

    def visit(v):
        index[v] = low[v] = order[0]
        order[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, []):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                sccs.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    errors = []
    for comp in sorted(sccs):
        inside = [f"{a} -> {b} ({arrows[(a, b)]})" for a in comp for b in graph.get(a, []) if b in comp]
        errors.append(f"folders that include each other: {', '.join(comp)}: " + "; ".join(inside))
    return errors


def read_includes(path):
    """The includes in quotes that start a line of `path`: (line, name)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    found = []
    n, counted = 1, 0
    for m in INCLUDE.finditer(text):
        start = m.start()
        if text[text.rfind("\n", 0, start) + 1 : start].strip(" \t"):
            continue
        n += text.count("\n", counted, start)
        counted = start
        found.append((n, m.group(1)))
    return found


def check(table, root, test_helpers, acyclic=(), parsed=None):
    """The errors of the tree at `root`. `parsed` (path -> includes), when
    given, keeps what each file includes across calls, and what each include
    names while the tree holds the same files: a caller that changes a file
    drops its entry."""
    errors = list(table.errors)
    if errors:
        return errors
    arrows = {}  # (folder, folder) -> the first include of that arrow
    all_sources = sources(root)
    files = set(all_sources)
    # (folder, include) -> the file it names, its folder, whether a test's
    kept = parsed.get(None) if parsed is not None else None
    resolved = kept[1] if kept is not None and kept[0] == files else {}
    if parsed is not None:
        parsed[None] = (files, resolved)
    own_folders = set(TOPS)
    for top in TOPS:
        if os.path.isdir(os.path.join(root, top)):
            own_folders |= {d for d in os.listdir(os.path.join(root, top)) if os.path.isdir(os.path.join(root, top, d))}
    own_folders |= {d for d in os.listdir(os.path.join(root, "src", "include"))} if os.path.isdir(
        os.path.join(root, "src", "include")) else set()
    for rel in all_sources:
        path = os.path.join(root, rel)
        layer = table.owner(rel)
        if layer is None:
            errors.append(f"{path}: belongs to no layer; add its folder to a qn_layer")
            continue
        test = is_test(rel)
        allowed = table.allowed(layer, test)
        if test and test_helpers:
            allowed.add(test_helpers)
        includes = parsed.get(rel) if parsed is not None else None
        if includes is None:
            includes = read_includes(path)
            if parsed is not None:
                parsed[rel] = includes
        folder = os.path.dirname(rel)
        for n, header in includes:
            key = (folder, header)
            if key not in resolved:
                found = resolve(rel, header, files, own_folders)
                resolved[key] = (found, found and os.path.dirname(found), found and is_test(found))
            target_file, target_folder, target_test = resolved[key]
            if target_file is None:
                continue
            if rel.startswith("src/") and target_file.startswith("tools/"):
                errors.append(f'{path}:{n}: includes "{header}" of tools/: src/ never includes tools/')
                continue
            target = table.owner(target_file)
            if target is None:
                errors.append(f'{path}:{n}: includes "{header}", which belongs to no layer')
            elif target not in allowed and test:
                errors.append(
                    f'{path}:{n}: includes "{header}" of {target}, '
                    f"which the test binary of {layer} does not link"
                )
            elif target not in allowed:
                below = ", ".join(sorted(table.below[layer])) or "nothing"
                errors.append(f'{path}:{n}: includes "{header}" of {target}, but {layer} sits only on {below}')
            elif not test and not target_test:
                # Folder arrows among the includes the layers allow: an
                # include against them is reported once, above.
                if folder != target_folder and (folder, target_folder) not in arrows:
                    arrows[(folder, target_folder)] = f"{rel}:{n}"
    return errors + folder_cycles(arrows, acyclic)


# (name, call, the files besides the node's and main's that may call it, what
# to do instead): the getters of process-wide state that only the node and the
# program's main may call; the others are handed what they need.
GETTERS = (
    ("GetScheduler", re.compile(r"\bGetScheduler\("),
     ("src/kv/quarnode/scheduler/scheduler.h", "src/kv/quarnode/scheduler/scheduler.cc"),
     "hand the scheduler in instead"),
    # The registry's own files and the metaindex runtime's definition.
    ("Conf::GetConf/LazyGetConf", re.compile(r"\bConf::GetConf\(|\bLazyGetConf\(|\bmeta_runtime::GetConf\("),
     ("src/kv/quarnode/conf.h", "src/kv/quarnode/conf.cc", "src/kv/quarnode/metaindex/meta_runtime.h",
      "src/kv/quarnode/metaindex/meta_runtime.cc"),
     "copy a fixed key into the module's options, read a live one through LiveSettings"),
    # Defined in the node's folder: no file of its own elsewhere.
    ("QuarNode::GetServer", re.compile(r"\bQuarNode::GetServer\(|\bGetServer\(\)"), (),
     "hand the server's objects in when the node or main builds it"),
    # The timer's and the executors' holders.
    ("timer::GetTimer/executor::GetExecutor",
     re.compile(r"\bGetTimer\(|\bGetExecutor\(|\bGetSlotFlusher\(|\bGetSlotWriter(?:Count)?\("
                r"|\bGet(?:Copy|Capacity|Snapshot|SlotIO)Executor\("),
     ("src/kv/quarnode/scheduler/timer.h", "src/kv/quarnode/scheduler/timer.cc",
      "src/kv/quarnode/scheduler/executor.h", "src/kv/quarnode/scheduler/executor.cc"),
     "take the executor::Threads the owner was built with"),
)
# Text a file must hold to call any of them: the others are not read line by line.
GETTER_MARKS = ("GetScheduler(", "GetConf(", "GetServer(", "GetTimer(", "Executor(", "GetSlotFlusher(",
                "GetSlotWriter")
GETTER_HOMES = ("src/kv/quarnode/node/", "src/kv/quarnode/server_main/")
LINE_COMMENT = re.compile(r"//.*")


def read_allowlist(path):
    """The paths an allowlist names, one a line; "#" starts a comment."""
    if not path:
        return set()
    with open(path, encoding="utf-8") as f:
        return {line.split("#", 1)[0].strip() for line in f} - {""}


def getter_calls(root, files=None):
    """getter name -> {path: the lines that call it}, over the sources that
    may not call it freely; text after // is not code."""
    found = {name: {} for name, _, _, _ in GETTERS}
    for rel in files if files is not None else sources(root):
        if is_test(rel) or rel.startswith(GETTER_HOMES):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        if not any(mark in text for mark in GETTER_MARKS):
            continue
        for n, line in enumerate(text.splitlines(), 1):
            code = LINE_COMMENT.sub("", line)
            for name, call, own, _ in GETTERS:
                if rel not in own and call.search(code):
                    found[name].setdefault(rel, []).append(n)
    return found


def check_getters(root, allowlists):
    """(errors, report lines) of the getter fence; `allowlists` maps a
    getter's name to the files that may still call it. A getter it does not
    name is only counted."""
    errors, report = [], []
    calls = getter_calls(root)
    for name, _, _, instead in GETTERS:
        where = calls[name]
        if name not in allowlists:
            count = sum(len(v) for v in where.values())
            report.append(f"{name}: {count} call(s) in {len(where)} file(s) outside the node and main (not enforced)")
            continue
        allowlist = allowlists[name]
        for rel in sorted(where):
            if rel not in allowlist:
                lines = ", ".join(str(n) for n in where[rel])
                errors.append(f"{os.path.join(root, rel)}:{where[rel][0]}: calls {name}( (line {lines}): "
                              f"only the node and the program's main may; {instead}")
        for rel in sorted(allowlist - set(where)):
            errors.append(f"{rel}: named by the {name} allowlist but no longer calls it: remove it from the list")
    return errors, report


def allowlists_of(scheduler, settings, server="", threads=""):
    """The allowlists check_getters takes, from the files' paths (empty: that
    getter is only counted)."""
    out = {}
    if threads:
        out["timer::GetTimer/executor::GetExecutor"] = read_allowlist(threads)
    if scheduler:
        out["GetScheduler"] = read_allowlist(scheduler)
    if settings:
        out["Conf::GetConf/LazyGetConf"] = read_allowlist(settings)
    if server:
        out["QuarNode::GetServer"] = read_allowlist(server)
    return out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", required=True)
    parser.add_argument("--root", required=True, help="the source root, which holds src/ and tools/")
    parser.add_argument("--test-helpers", default="", help="the layer tests may include besides their own")
    parser.add_argument("--acyclic-folders", default="",
                        help="trees (relative to the root) whose folders may not include each other round a cycle")
    parser.add_argument("--report", action="store_true", help="print the counts of the getters not yet fenced")
    parser.add_argument("--getter-allowlist", default="",
                        help="the files that may still call the scheduler's process-wide getter")
    parser.add_argument("--settings-allowlist", default="",
                        help="the files that may still call the settings' process-wide getters")
    parser.add_argument("--server-allowlist", default="",
                        help="the files that may still call the server object's process-wide getter")
    parser.add_argument("--threads-allowlist", default="",
                        help="the files that may still call the timer's and the executors' process-wide getters")
    args = parser.parse_args(argv)
    with open(args.table, encoding="utf-8") as f:
        table = Table(f.read())
    errors = check(table, args.root, args.test_helpers, [t.rstrip("/") for t in args.acyclic_folders.split(",") if t])
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"{len(errors)} include(s) against the layers of {args.table}", file=sys.stderr)
    getter_errors = []
    if args.getter_allowlist or args.settings_allowlist or args.server_allowlist or args.threads_allowlist:
        getter_errors, report = check_getters(
            args.root, allowlists_of(args.getter_allowlist, args.settings_allowlist, args.server_allowlist,
                                     args.threads_allowlist))
        for line in report if args.report else []:
            print(line)
        for e in getter_errors:
            print(e, file=sys.stderr)
        if getter_errors:
            print(f"{len(getter_errors)} process-wide getter call(s) against the allowlists", file=sys.stderr)
    return 1 if errors or getter_errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
