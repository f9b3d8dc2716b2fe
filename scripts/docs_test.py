#!/usr/bin/env python3
"""The documentation's checks, run by ctest (DocsMap).

- docs/architecture.md's module map has one row per folder of src/ and tools/
  (but testing/ and testdata/ folders and what lies below them), and no row
  names a folder that is gone; the page keeps to 100 columns and about 300
  lines.
- The README keeps to about 500 lines and begins with its two commands.
- Every count of configuration keys given as "(N keys)" is the registry's.
- Every relative link of the README and docs/ names a file that exists and,
  for a page, a heading of it.
- Given the build's layer table (LAYER_TABLE, build/qn_layers.txt), the
  architecture page's section on the layers names every layer of src/ and,
  for the server's, each of its folders and files.

usage: docs_test.py [SOURCE_DIR [LAYER_TABLE]]
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
failures = []


def fail(text):
    failures.append(text)


def read(rel):
    with open(os.path.join(root, rel), encoding='utf-8') as f:
        return f.read()


def folders():
    found = set()
    for top in ('src', 'tools'):
        for dirpath, dirnames, _ in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in ('testing', 'testdata') and not d.startswith('.'))
            rel = os.path.relpath(dirpath, root)
            if rel != top:
                found.add(rel)
    return found


def check_module_map():
    arch = read('docs/architecture.md')
    lines = arch.split('\n')
    if '## Module map' not in lines:
        fail('architecture.md: no "## Module map" section')
        return
    start = lines.index('## Module map')
    rows = set()
    for line in lines[start + 1:]:
        if line.startswith('## '):
            break
        m = re.match(r'^\| `([^`]+)` \|', line)
        if m:
            if m.group(1) in rows:
                fail(f'architecture.md: the module map names {m.group(1)} twice')
            rows.add(m.group(1))
    present = folders()
    for d in sorted(present - rows):
        fail(f'architecture.md: the module map has no row for the folder {d}')
    for d in sorted(rows - present):
        fail(f'architecture.md: the module map names {d}, which is no folder of src/ or tools/')
    for n, line in enumerate(lines, 1):
        if len(line) > 100:
            fail(f'architecture.md:{n}: {len(line)} columns, more than 100')
    if len(lines) > 320:
        fail(f'architecture.md: {len(lines)} lines, more than about 300')


def check_readme():
    lines = read('README.md').split('\n')
    if len(lines) > 550:
        fail(f'README.md: {len(lines)} lines, more than about 500: move reference text to docs/')
    commands = [l.strip() for l in lines if l.startswith('    ')][:2]
    if commands != ['bash scripts/run-server.sh', 'bash scripts/test.sh']:
        fail(f'README.md: the first two commands are {commands}')


def pages():
    docs = sorted('docs/' + f for f in os.listdir(os.path.join(root, 'docs')) if f.endswith('.md'))
    return ['README.md'] + docs


def anchor(heading):
    h = re.sub(r'[`*]', '', heading.strip().lower())
    h = re.sub(r'[^\w\- ]', '', h)
    return h.replace(' ', '-')


def check_key_counts():
    keys = len(re.findall(r'^TOLM_CONFIG_KEY\(', read('src/include/config/config_keys.def'), re.M))
    for page in pages():
        for m in re.finditer(r'\((\d+) keys\)', read(page)):
            if int(m.group(1)) != keys:
                fail(f'{page}: "({m.group(1)} keys)", but config_keys.def lists {keys}')


def check_links():
    anchors = {}
    for page in pages():
        anchors[page] = {anchor(m.group(1)) for m in re.finditer(r'^#+ (.*)$', read(page), re.M)}
    for page in pages():
        for m in re.finditer(r'\]\(([^)\s]+)\)', read(page)):
            target = m.group(1)
            if re.match(r'^[a-z]+://', target):
                continue
            path, _, frag = target.partition('#')
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if path and not os.path.exists(os.path.join(root, dest)):
                fail(f'{page}: link to {target}: no such file')
                continue
            if frag and dest.endswith('.md') and frag not in anchors.get(dest, set()):
                fail(f'{page}: link to {target}: {dest} has no heading #{frag}')


def check_layer_table(table_path):
    if not os.path.exists(table_path):
        print(f'docs_test: no layer table at {table_path}: the layers section is not checked')
        return
    arch = read('docs/architecture.md')
    start = arch.find("## The server's layers")
    if start < 0:
        fail("architecture.md: no \"## The server's layers\" section")
        return
    end = arch.find('\n## ', start + 1)
    named = set(re.findall(r'`([^`]+)`', arch[start:end if end > 0 else None]))
    server = 'src/kv/quarnode/'
    with open(table_path, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or '|' not in line:
                continue
            name, paths = line.split('|')[:2]
            paths = [p for p in paths.split(',') if p]
            if not paths or not all(p.startswith('src/') for p in paths):
                continue
            if name not in named:
                fail(f"architecture.md: the layers section does not name the layer {name}")
            for p in paths:
                if p.startswith(server) and p[len(server):].rstrip('/') not in named:
                    fail(f"architecture.md: the layers section does not name {p[len(server):].rstrip('/')} "
                         f"of the layer {name}")


check_module_map()
check_layer_table(sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, 'build', 'qn_layers.txt'))
check_readme()
check_key_counts()
check_links()
for f in failures:
    print('FAIL ' + f)
print(f'docs_test: {len(failures)} failures')
sys.exit(1 if failures else 0)
