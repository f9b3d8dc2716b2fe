#!/usr/bin/env python3
"""Tests of check_layers.py: the tree (src/ and tools/) passes, and an
include against the layers, injected into a copy of it, fails the check
naming the file and the include."""

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# Imported from the source tree: leave no bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

CHECKER = check_layers.__file__
ARGS = None
ACYCLIC = []
# The server's folder: the injected cases name paths below it.
Q = "src/kv/quarnode/"


@contextlib.contextmanager
def injected(root, rel, text):
    """Appends `text` to `rel` below `root` (a new file if none) and yields
    its path; the file is put back as it was afterwards."""
    path = os.path.join(root, rel if rel.startswith(check_layers.TOPS) else Q + rel)
    before = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            before = f.read()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)
    try:
        yield path
    finally:
        if before is None:
            os.remove(path)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(before)


def run_checker(table, root, test_helpers, acyclic="", getters="", extra=(), settings="", server="", threads=""):
    return subprocess.run(
        [sys.executable, CHECKER, "--table", table, "--root", root, "--test-helpers", test_helpers,
         "--acyclic-folders=" + acyclic] + (["--getter-allowlist", getters] if getters else []) +
        (["--settings-allowlist", settings] if settings else []) +
        (["--server-allowlist", server] if server else []) +
        (["--threads-allowlist", threads] if threads else []) + list(extra),
        capture_output=True,
        text=True,
    )


class CheckLayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "tree")
        for top in check_layers.TOPS:
            shutil.copytree(os.path.join(ARGS.root, top), os.path.join(cls.root, top),
                            ignore=shutil.ignore_patterns(".*"))
        with open(ARGS.table, encoding="utf-8") as f:
            cls.table = check_layers.Table(f.read())
        # What the copy's files include, read once: each case drops the
        # entry of the file it changes.
        cls.parsed = {}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_real_tree_passes(self):
        r = run_checker(ARGS.table, ARGS.root, ARGS.test_helpers, ARGS.acyclic_folders, ARGS.getter_allowlist,
                        ["--report"], ARGS.settings_allowlist, ARGS.server_allowlist, ARGS.threads_allowlist)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        # Every getter is fenced: nothing is left only to count.
        self.assertEqual(r.stdout, "")

    def test_getter_calls_outside_the_node_fail(self):
        allowlist = check_layers.read_allowlist(ARGS.getter_allowlist)
        call = "void F() { scheduler::GetScheduler()->Stop(); }\n"
        # (file injected into the copy, its text, fails, text the error must hold)
        cases = [
            ("service/region_service_impl.cc", call, True,
             "service/region_service_impl.cc:"),
            ("cli/injected.h", "#pragma once\n" + call, True, "cli/injected.h:2: calls GetScheduler( (line 2)"),
            ("src/common/injected.cc", "int x = GetScheduler();\n", True, "src/common/injected.cc:1"),
            ("tools/quarhead_standin/injected.cc", call, True, "calls GetScheduler("),
            # A mention in a comment is no call; a name that only ends alike is another.
            ("service/injected.cc", "// GetScheduler() is not called here\nint IdleGcScheduler(int);\n", False, ""),
            # The node, the program's main, the getter's own files, tests,
            # test helpers and benches may call it.
            ("node/injected.cc", call, False, ""),
            ("server_main/injected.cc", call, False, ""),
            ("scheduler/scheduler.cc", call, False, ""),
            ("cli/injected_test.cc", call, False, ""),
            ("testing/injected.cc", call, False, ""),
            ("slot/injected_bench.cc", call, False, ""),
            # So may a file the allowlist still names: it is the one place
            # its folder falls back to the process's scheduler.
            ("space/space_cache.cc", call, "src/kv/quarnode/space/space_cache.cc" not in allowlist, ""),
        ]
        self.check_injected(cases, "hand the scheduler in instead")

    def test_settings_getter_calls_outside_the_node_fail(self):
        allowlist = check_layers.read_allowlist(ARGS.settings_allowlist)
        call = "int F() { return Conf::GetConf()->qn_cntl_port; }\n"
        cases = [
            ("region/region_write.cc", call, True, "region/region_write.cc:"),
            ("wal/injected.cc", "auto d = Conf::LazyGetConf(kConfRefreshMs);\n", True, "wal/injected.cc:1"),
            ("slot/injected.cc", "auto m = meta_runtime::LazyGetConf(5);\n", True, "calls Conf::GetConf/LazyGetConf("),
            ("slot/injected.cc", "auto m = meta_runtime::GetConf();\n", True, "calls Conf::GetConf/LazyGetConf("),
            # A comment, another name that ends alike and the live snapshot
            # are no calls of them.
            ("region/injected.cc", "// Conf::GetConf() is not called\nint x = LiveSettings::Get().qn_wal_buffer_full;\n",
             False, ""),
            ("slot/injected.cc", "auto m = BaseConf::GetConf();\n", False, ""),
            # The node, main, the registry's and the metaindex runtime's own
            # files, tests, test helpers and benches may.
            ("node/injected.cc", call, False, ""),
            ("server_main/injected.cc", call, False, ""),
            ("conf.cc", call, False, ""),
            ("metaindex/meta_runtime.cc", call, False, ""),
            ("wal/injected_test.cc", call, False, ""),
            ("testing/injected.cc", call, False, ""),
            ("scheduler/injected_bench.cc", call, False, ""),
            ("service/config_command.cc", call, Q + "service/config_command.cc" not in allowlist, ""),
        ]
        self.check_injected(cases, "read a live one through LiveSettings")

    def test_server_getter_calls_outside_the_node_fail(self):
        call = "void F() { QuarNode::GetServer().Stop(); }\n"
        cases = [
            ("cli/health.cc", call, True, "cli/health.cc:"),
            ("service/injected.h", "#pragma once\n" + call, True,
             "service/injected.h:2: calls QuarNode::GetServer( (line 2)"),
            ("cli/injected.cc", "Cluster* c = GetServer().cluster();\n", True, "cli/injected.cc:1"),
            ("tools/quarhead_standin/injected.cc", call, True, "calls QuarNode::GetServer("),
            # A comment is no call, nor a getter of another name or with
            # arguments.
            ("service/injected.cc",
             "// QuarNode::GetServer() is not called\nint MyGetServer();\nauto* s = door.GetServer(port);\n", False, ""),
            # The node, main, tests, test helpers and benches may.
            ("node/injected.cc", call, False, ""),
            ("server_main/injected.cc", call, False, ""),
            ("cli/injected_test.cc", call, False, ""),
            ("testing/injected.cc", call, False, ""),
            ("service/injected_bench.cc", call, False, ""),
        ]
        self.check_injected(cases, "hand the server's objects in")

    def test_threads_getter_calls_outside_the_node_fail(self):
        name = "timer::GetTimer/executor::GetExecutor"
        cases = [
            ("wal/append.cc", "auto* t = timer::GetTimer();\n", True, "wal/append.cc:"),
            ("region/injected.h", "#pragma once\nauto* e = executor::GetExecutor();\n", True,
             "region/injected.h:2: calls " + name + "( (line 2)"),
            ("slot/injected.cc", "auto* f = executor::GetSlotFlusher();\n", True, "slot/injected.cc:1"),
            ("gc/injected.cc", "auto* w = executor::GetSlotWriter();\n", True, "gc/injected.cc:1"),
            ("slot/injected.cc", "int n = executor::GetSlotWriterCount();\n", True, "slot/injected.cc:1"),
            ("region/injected.cc", "auto* c = executor::GetCopyExecutor();\n", True, "region/injected.cc:1"),
            ("region/injected.cc", "auto* c = executor::GetCapacityExecutor();\n", True, "region/injected.cc:1"),
            ("region/injected.cc", "auto* s = executor::GetSnapshotExecutor();\n", True, "region/injected.cc:1"),
            ("slot/injected.cc", "auto* p = executor::GetSlotIOExecutor();\n", True, "slot/injected.cc:1"),
            ("tools/quarhead_standin/injected.cc", "auto* t = timer::GetTimer();\n", True, "calls " + name + "("),
            # A comment and names that only end alike are no calls of them.
            ("region/injected.cc",
             "// timer::GetTimer() is not called\n// executor::GetCopyExecutor() nor this\n"
             "int MyGetTimer();\nauto* p = MyGetSlotIOExecutor();\n", False, ""),
            # The node, main, the holders' own files, tests, test helpers and
            # benches may.
            ("node/injected.cc", "auto* t = timer::GetTimer();\n", False, ""),
            ("server_main/injected.cc", "auto* e = executor::GetExecutor();\n", False, ""),
            ("scheduler/timer.cc", "auto* t = GetTimer();\n", False, ""),
            ("scheduler/executor.cc", "auto* e = GetExecutor();\n", False, ""),
            ("wal/injected_test.cc", "auto* t = timer::GetTimer();\n", False, ""),
            ("testing/injected.cc", "auto* e = executor::GetExecutor();\n", False, ""),
            ("wal/injected_bench.cc", "auto* t = timer::GetTimer();\n", False, ""),
        ]
        self.check_injected(cases, "take the executor::Threads the owner was built with")

    def check_injected(self, cases, instead):
        allowlists = check_layers.allowlists_of(ARGS.getter_allowlist, ARGS.settings_allowlist, ARGS.server_allowlist,
                                                ARGS.threads_allowlist)
        for rel, text, fails, want in cases:
            with self.subTest(file=rel, text=text):
                with injected(self.root, rel, text):
                    errors, report = check_layers.check_getters(self.root, allowlists)
                self.assertEqual(bool(errors), fails, errors)
                if fails:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertIn(want, errors[0])
                    self.assertIn(instead, errors[0])
                self.assertEqual(report, [])

    def test_getter_allowlist_only_shrinks(self):
        # An entry whose file no longer calls the getter (or is gone) fails,
        # so the list cannot keep a file that was mended.
        allowlist = check_layers.read_allowlist(ARGS.getter_allowlist) | {
            Q + "service/gc_service_impl.cc", Q + "gone/missing.cc"}
        errors, _ = check_layers.check_getters(self.root, {"GetScheduler": allowlist})
        self.assertEqual(sorted(errors), [
            Q + "gone/missing.cc: named by the GetScheduler allowlist but no longer calls it: remove it from the list",
            Q + "service/gc_service_impl.cc: named by the GetScheduler allowlist but no longer calls it: "
            "remove it from the list",
        ])
        # The timer's and executors' list likewise: wal/append.cc takes the
        # timer its log meta hands it.
        name = "timer::GetTimer/executor::GetExecutor"
        allowlist = check_layers.read_allowlist(ARGS.threads_allowlist) | {Q + "wal/append.cc"}
        errors, _ = check_layers.check_getters(self.root, {name: allowlist})
        self.assertEqual(errors, [
            Q + f"wal/append.cc: named by the {name} allowlist but no longer calls it: remove it from the list"])

    def test_program_fails_naming_file_and_include(self):
        path = os.path.join(self.root, "src/kv/quarnode/scheduler", "injected.cc")
        with open(path, "w", encoding="utf-8") as f:
            f.write('#include "kv/quarnode/service/rpc_frame.h"\n')
        try:
            r = run_checker(ARGS.table, self.root, ARGS.test_helpers, ARGS.acyclic_folders)
        finally:
            os.remove(path)
        self.assertEqual(r.returncode, 1)
        self.assertIn(
            f'{path}:1: includes "kv/quarnode/service/rpc_frame.h" of qn_doors, but qn_sched sits only on', r.stderr
        )

    def test_injected_include(self):
        # (file injected into a copy of the tree, its text, fails, text the error must hold)
        cases = [
            ("scheduler/injected.cc", '#include "kv/quarnode/service/rpc_frame.h"\n', True,
             'scheduler/injected.cc:1: includes "kv/quarnode/service/rpc_frame.h" of qn_doors'),
            # Only an include that starts a line counts, and it is named by
            # its own line.
            ("scheduler/injected.cc",
             '// one\n// #include "kv/quarnode/service/rpc_frame.h"\n \t# include "kv/quarnode/service/rpc_frame.h"\n',
             True, 'scheduler/injected.cc:3: includes "kv/quarnode/service/rpc_frame.h" of qn_doors'),
            # The worker index is below the counters; the worker itself is not.
            ("perf/reducer.cc", '#include "kv/quarnode/scheduler/io_worker.h"\n', True,
             'includes "kv/quarnode/scheduler/io_worker.h" of qn_sched'),
            ("perf/reducer.cc", '#include "kv/quarnode/worker_index.h"\n', False, ""),
            ("slot/injected.h", '#pragma once\n#include "kv/quarnode/message/io_message.h"\n', True,
             'slot/injected.h:2: includes "kv/quarnode/message/io_message.h" of qn_node'),
            # Layers below the one below count too.
            ("service/injected.cc", '#include "kv/quarnode/conf.h"\n#include "kv/quarnode/slot/slot_db.h"\n',
             False, ""),
            # Root files belong to the layer that names them.
            ("conf_injected.cc", "", True, "conf_injected.cc: belongs to no layer"),
            ("peer_allowlist.cc", '#include "kv/quarnode/node/quarnode.h"\n', True,
             'includes "kv/quarnode/node/quarnode.h" of qn_node, but qn_base sits only on tolm_common, tolm_config'),
            # Tests may use the shared test helpers; the code under test may not.
            ("slot/injected_test.cc", '#include "kv/quarnode/testing/slot_db_env.h"\n', False, ""),
            ("slot/injected.cc", '#include "kv/quarnode/testing/slot_db_env.h"\n', True,
             'slot/injected.cc:1: includes "kv/quarnode/testing/slot_db_env.h" of qn_testing'),
            # A test may include what its binary links besides its own layer.
            ("perf/reducer_test.cc", '#include "kv/quarnode/scheduler/io_worker.h"\n', False, ""),
            ("scheduler/injected_test.cc", '#include "kv/quarnode/service/rpc_frame.h"\n', True,
             "of qn_doors, which the test binary of qn_sched does not link"),
            # Nor may the program.
            ("server_main/injected.cc", '#include "kv/quarnode/testing/fake_slot_io.h"\n', True,
             "of qn_testing"),
            ("newfolder/injected.cc", "", True, "newfolder/injected.cc: belongs to no layer"),
            ("cli/injected.cc", '#include "kv/quarnode/newfolder/x.h"\n', True,
             '"kv/quarnode/newfolder/x.h", which belongs to no layer'),
            # src/ never includes tools/, nor do its tests or test helpers.
            ("src/store/client/injected.cc", '#include "tools/chunkstore_standin/standin_chunk_store.h"\n', True,
             'src/store/client/injected.cc:1: includes "tools/chunkstore_standin/standin_chunk_store.h" of tools/'),
            ("cluster/injected_test.cc", '#include "tools/quarhead_standin/standin_master.h"\n', True,
             "src/ never includes tools/"),
            ("src/kv/communal/testing/injected.cc", '#include "tools/standin_common/files.h"\n', True,
             "src/ never includes tools/"),
            # The tools sit on the libraries.
            ("tools/quarhead_standin/injected.cc", '#include "kv/communal/chunk/memchunk.h"\n', False, ""),
            ("tools/tsc_rate/injected.cc", '#include "kv/quarnode/node/quarnode.h"\n', True,
             'includes "kv/quarnode/node/quarnode.h" of qn_node, but tsc_rate sits only on'),
            # The modules below the server keep their order too.
            ("src/common/injected.cc", '#include "network/network.h"\n', True,
             'includes "network/network.h" of tolm_network, but tolm_common sits only on tolm_config'),
            ("src/network/injected.cc", '#include "common/error.h"\n', False, ""),
            ("src/store/injected.h", '#include "kv/communal/chunk/memchunk.h"\n', True, "of communal, but store_client"),
            ("tools/newtool/injected.cc", "", True, "tools/newtool/injected.cc: belongs to no layer"),
            # The server's folders are layers too (a cycle is reported with
            # each of its arrows): region sits below slot in the same
            # library, and a folder's tests may include any.
            ("region/injected.cc", '#include "kv/quarnode/slot/slot_db.h"\n', True,
             "src/kv/quarnode/region -> src/kv/quarnode/slot (src/kv/quarnode/region/injected.cc:1)"),
            ("region/injected_test.cc", '#include "kv/quarnode/slot/slot_db.h"\n', False, ""),
            # So are those of the modules: a folder's own files sit below
            # its subfolders, and the stack's layers keep their order.
            ("src/common/injected.cc", '#include "common/buffer/ioslice.h"\n', True,
             "src/common -> src/common/buffer (src/common/injected.cc:1)"),
            ("src/network/ustk/device/injected.cc", '#include "network/ustk/tcp/flow.h"\n', True,
             "src/network/ustk/device -> src/network/ustk/tcp (src/network/ustk/device/injected.cc:1)"),
            ("src/network/ustk/tcp/injected.cc", '#include "network/ustk/device/flow_rules.h"\n', False, ""),
        ]
        for rel, text, fails, want in cases:
            with self.subTest(file=rel, text=text):
                with injected(self.root, rel, text) as path:
                    changed = os.path.relpath(path, self.root).replace(os.sep, "/")
                    self.parsed.pop(changed, None)
                    try:
                        errors = check_layers.check(self.table, self.root, ARGS.test_helpers, ACYCLIC, self.parsed)
                    finally:
                        self.parsed.pop(changed, None)
                self.assertEqual(bool(errors), fails, errors)
                if fails:
                    self.assertEqual(len(errors), 1, errors)
                    self.assertIn(want, errors[0])

    def test_table_must_be_declared_lowest_first(self):
        # (table text, text the error must hold)
        cases = [
            ("low|a/|\nhigh|b/|low\n", None),
            ("high|b/|low\nlow|a/|\n", "layer high sits on low, which is not a layer declared before it"),
            ("a|a/|b\nb|b/|a\n", "layer a sits on b, which is not a layer declared before it"),
            ("a|a/|\na|b/|\n", "layer a is declared twice"),
            ("a|a/\n", "table line 1: expected name|paths|deps"),
        ]
        for text, want in cases:
            with self.subTest(table=text), tempfile.TemporaryDirectory() as tmp:
                os.makedirs(os.path.join(tmp, "a"))
                os.makedirs(os.path.join(tmp, "b"))
                with open(os.path.join(tmp, "b", "x.cc"), "w", encoding="utf-8") as f:
                    f.write('#include "kv/quarnode/a/y.h"\n')
                table = os.path.join(tmp, "layers.txt")
                with open(table, "w", encoding="utf-8") as f:
                    f.write(text)
                r = run_checker(table, tmp, "")
                self.assertEqual(r.returncode != 0, want is not None, r.stderr)
                if want:
                    self.assertIn(want, r.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--test-helpers", default="")
    parser.add_argument("--acyclic-folders", default="")
    parser.add_argument("--getter-allowlist", default="")
    parser.add_argument("--settings-allowlist", default="")
    parser.add_argument("--server-allowlist", default="")
    parser.add_argument("--threads-allowlist", default="")
    ARGS, rest = parser.parse_known_args()
    ACYCLIC = [t for t in ARGS.acyclic_folders.split(",") if t]
    unittest.main(argv=[sys.argv[0]] + rest)
