#!/usr/bin/env python3
"""Splits one protoc-generated X.pb.cc into several translation units.

usage: split_pb_cc.py SOURCE OUT0 [OUT1 ...]

A large schema's generated source is the slowest unit of the build; its
message classes are independent of one another, so they can compile in
parallel. OUT0 keeps everything file-level (default instances, descriptor
tables, enum descriptors, arena factories) and the first share of the
message and service classes; the other parts hold the rest. The three
file-level objects the classes reach (their metadata, the service
descriptors, the descriptors' once flag) lose their internal linkage so
that the other parts can name them.

The layout read here is protoc 3.21's. Anything unexpected fails the build
rather than splitting wrongly.
"""

import os
import re
import sys

SEPARATORS = ("// " + "=" * 67, "// " + "-" * 67)
# File-level objects with internal linkage that message or service classes
# use: (pattern of the definition, declaration for the other parts).
SHARED = (
    (re.compile(r"^static (::_pb::Metadata (file_level_metadata_\w+)\[\d+\];)$"), "extern {0}"),
    (re.compile(r"^static (const ::_pb::ServiceDescriptor\* (file_level_service_descriptors_\w+)\[\d+\];)$"),
     "extern {0}"),
    (re.compile(r"^static (::_pbi::once_flag (descriptor_table_\w+_once);)$"), "extern {0}"),
)
GETTER = re.compile(r"^PROTOBUF_ATTRIBUTE_WEAK (const ::_pbi::DescriptorTable\* descriptor_table_\w+_getter\(\)) \{$")
NS_CLOSE = re.compile(r"^}  // namespace (\w+)$")


def fail(source, why):
    sys.exit(f"split_pb_cc.py: {source}: {why}")


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def split(source, outs):
    with open(source, encoding="utf-8") as f:
        lines = f.read().split("\n")
    parts = len(outs)
    name = os.path.basename(source)

    try:
        head_end = lines.index("namespace _pbi = _pb::internal;") + 1
        tail = len(lines) - 1 - lines[::-1].index("PROTOBUF_NAMESPACE_OPEN")
    except ValueError:
        fail(source, "not the generated layout this script knows")
    # The namespace of the package closes just before the arena factories.
    close = tail
    namespaces = []
    while close > 0 and NS_CLOSE.match(lines[close - 1]):
        close -= 1
        namespaces.append(NS_CLOSE.match(lines[close]).group(1))
    if not namespaces:
        fail(source, "no package namespace before the arena factories")
    namespaces.reverse()
    starts = [i for i in range(head_end, close) if lines[i] in SEPARATORS]
    if not starts:
        fail(source, "no message classes found")
    body = starts[0]

    declarations = []
    for i in range(head_end, body):
        for pattern, form in SHARED:
            m = pattern.match(lines[i])
            if m:
                lines[i] = m.group(1)
                declarations.append(form.format(m.group(1)))
        m = GETTER.match(lines[i])
        if m:
            declarations.append(m.group(1) + ";")

    # Cut at class separators so that each part holds about the same share
    # of the lines: a line of the file-level tables that the first part keeps
    # costs about as much as one of the classes.
    cuts = [body]
    kept = (body - head_end) + (len(lines) - close)
    share = (len(lines) - head_end) / parts
    for k in range(1, parts):
        target = body + share * k - kept
        after = [s for s in starts if s >= target and s > cuts[-1]]
        cuts.append(after[0] if after else close)
    cuts.append(close)

    head = lines[:head_end]
    opens = [f"namespace {n} {{" for n in namespaces]
    closes = [f"}}  // namespace {n}" for n in reversed(namespaces)]
    texts = ["\n".join(lines[:cuts[1]] + lines[close:])]
    for k in range(1, parts):
        chunk = lines[cuts[k]:cuts[k + 1]]
        text = [f"// Part {k + 1} of {parts} of {name}, split from it by split_pb_cc.py."] + head + [""]
        text += declarations + [""] + opens + chunk + closes
        text += ["", "#include <google/protobuf/port_undef.inc>", ""]
        texts.append("\n".join(text))
    for path, text in zip(outs, texts):
        write(path, text)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    split(sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    main()
