#!/usr/bin/env python3
"""The documentation's checks, run by ctest (DocsMap).

- docs/architecture.md's module map has one row per folder of src/ and tools/
  (but testing/ and testdata/ folders and what lies below them), and no row
  names a folder that is gone; the page keeps to 100 columns and about 300
  lines.
- The README keeps to about 500 lines and begins with its two commands; the
  README and docs/ together keep under 2,500 lines, and docs/modules.md to
  100 columns.
- Every count of configuration keys given as "(N keys)" is the registry's.
- Every relative link of the README and docs/ names a file that exists and,
  for a page, a heading of it.
- Given the build's layer table (LAYER_TABLE, build/qn_layers.txt), the
  architecture page's section on the layers names every layer of src/ and,
  for the server's, each of its folders and files.
- The architecture page's section on seams names, at the head of its list
  items, exactly the members of NodeEnv (src/kv/quarnode/node/node_env.h):
  the seams the server object installs.
- Every "<!-- runnable -->" line of the README and docs/ comes right before
  an indented code block.

With --run (ctest DocsRunnable) it runs instead every command of those
blocks, the README's first, then the pages of docs/ by name, each block's
lines in order (a line ending in a backslash goes on), against the memory-
store stack of scripts/run-server.sh on its default ports, once it printed
its ready line, as a user of the Quick start runs them: in a directory of
its own that holds `build` (the build directory) and `run` (the stack's run
directory). The stack runs in
namespaces of its own (network, /dev/shm, processes), so no server of the
host is reached and nothing outlives the run. It fails when a command exits
otherwise than with 0. Without user namespaces it skips (status 77).

usage: docs_test.py [SOURCE_DIR [LAYER_TABLE]]
       docs_test.py --run SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

run_mode = len(sys.argv) > 1 and sys.argv[1] == '--run'
args = sys.argv[2:] if run_mode else sys.argv[1:]
root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), '..'))
failures = []
MARKER = '<!-- runnable -->'
READY_LINE = 'quarnode: ready: '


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


def check_sizes():
    total = sum(len(read(page).rstrip('\n').split('\n')) for page in pages())
    if total >= 2500:
        fail(f'README.md and docs/: {total} lines in all, 2,500 or more: a map, not a journal (the history is in git)')
    for n, line in enumerate(read('docs/modules.md').split('\n'), 1):
        if len(line) > 100:
            fail(f'modules.md:{n}: {len(line)} columns, more than 100')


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


def runnable_blocks():
    """(page, line of the marker, [commands]) of every marked block, in page order."""
    blocks = []
    for page in pages():
        lines = read(page).split('\n')
        for n, line in enumerate(lines):
            if line.strip() != MARKER:
                continue
            at = n + 1
            while at < len(lines) and not lines[at].strip():
                at += 1
            commands = []
            while at < len(lines) and (lines[at].startswith('    ') or (
                    not lines[at].strip() and at + 1 < len(lines) and lines[at + 1].startswith('    '))):
                text = lines[at].strip()
                if text:
                    if commands and commands[-1].endswith('\\'):
                        commands[-1] = commands[-1][:-1] + ' ' + text
                    else:
                        commands.append(text)
                at += 1
            blocks.append((page, n + 1, commands))
    return blocks


def check_markers():
    for page, line, commands in runnable_blocks():
        if not commands:
            fail(f'{page}:{line}: "{MARKER}" comes before no indented code block')


def wait_scale():
    try:
        return max(1, int(os.environ.get('QN_TEST_WAIT_SCALE', '1')))
    except ValueError:
        return 1


def run_blocks(build):
    """Inside the namespaces: the stack, then every marked command."""
    for step in (['ip', 'link', 'set', 'lo', 'up'], ['mount', '-t', 'tmpfs', 'tmpfs', '/dev/shm']):
        if subprocess.run(step).returncode != 0:
            fail(f'{" ".join(step)} failed')
            return
    work = tempfile.mkdtemp(prefix='docs-runnable-')
    os.symlink(build, os.path.join(work, 'build'))
    env = dict(os.environ, RUN_DIR=os.path.join(work, 'run'), QN_STORE='memory', SKIP_SETUP='1', SKIP_BUILD='1',
               BUILD_DIR=build)
    env.setdefault('QUARNODE_IO_IDLE_SLEEP_US', '200')
    env.setdefault('QUARNODE_IO_IDLE_SPIN_US', '50')
    stack_log = os.path.join(work, 'stack.log')
    with open(stack_log, 'w') as out:
        stack = subprocess.Popen(['bash', os.path.join(root, 'scripts', 'run-server.sh')], cwd=work, env=env,
                                 stdout=out, stderr=subprocess.STDOUT)
    # What the Quick start tells a user to wait for: the script's ready line,
    # every slot READY (health is fine before the master gave any slot).
    deadline = time.monotonic() + 120 * wait_scale()
    ready = False
    while not ready and stack.poll() is None and time.monotonic() < deadline:
        with open(stack_log) as f:
            ready = any(line.startswith(READY_LINE) for line in f)
        if not ready:
            time.sleep(0.2)
    try:
        if not ready:
            with open(stack_log) as f:
                fail(f'the stack never printed "{READY_LINE}": ' + f.read()[-3000:])
            return
        for page, line, commands in runnable_blocks():
            for command in commands:
                start = time.monotonic()
                try:
                    r = subprocess.run(['bash', '-c', command], cwd=work, capture_output=True, text=True,
                                       timeout=300 * wait_scale())
                    code, output = r.returncode, r.stdout + r.stderr
                except subprocess.TimeoutExpired as e:
                    code, output = 'a time-out', str(e.output or '')
                took = time.monotonic() - start
                print(f'docs_test: {page}:{line}: {command}: {code} ({took:.1f} s)')
                if code != 0:
                    fail(f'{page}:{line}: {command} exited with {code}:\n{output[-3000:]}')
    finally:
        stack.send_signal(signal.SIGTERM)
        try:
            stack.wait(timeout=30 * wait_scale())
        except subprocess.TimeoutExpired:
            fail('the stack did not stop within 30 s of SIGTERM')
        if failures:
            # Why a command failed may be the stack's: a server that stopped says why there.
            with open(stack_log, errors='replace') as f:
                print("docs_test: the stack's output, its end:\n" + f.read()[-4000:])
        shutil.rmtree(work, ignore_errors=True)


def run_mode_main():
    build = os.path.abspath(args[1])
    if os.environ.get('QN_DOCS_INSIDE') == '1':
        run_blocks(build)
    else:
        # The docs' commands use the default ports and node name: a network,
        # a /dev/shm and a process namespace of their own keep them from any
        # server of the host, and end whatever the stack leaves running.
        unshare = ['unshare', '--user', '--map-root-user', '--net', '--mount', '--pid', '--fork', '--mount-proc']
        if not shutil.which('unshare') or subprocess.run(unshare + ['true'], capture_output=True).returncode != 0:
            print('docs_test: skipped: no user namespaces here (unshare --user --net --mount --pid fails)')
            sys.exit(77)
        r = subprocess.run(unshare + [sys.executable, os.path.abspath(__file__), '--run', root, build],
                           env=dict(os.environ, QN_DOCS_INSIDE='1'))
        sys.exit(r.returncode)
    for f in failures:
        print('FAIL ' + f)
    print(f'docs_test: {len(runnable_blocks())} runnable blocks, {len(failures)} failures')
    sys.exit(1 if failures else 0)


if run_mode:
    run_mode_main()
def node_env_members():
    text = read('src/kv/quarnode/node/node_env.h')
    m = re.search(r'^struct NodeEnv \{\n(.*?)^\};', text, re.M | re.S)
    if not m:
        return None
    members = []
    decl = ''
    for line in m.group(1).split('\n'):
        line = line.strip()
        if not line or line.startswith('//'):
            continue
        decl += ' ' + line
        if decl.endswith(';'):
            name = re.search(r'(\w+)\s*(?:=[^;]*|\{[^;]*\})?;$', decl)
            if name:
                members.append(name.group(1))
            decl = ''
    return members


def check_seams():
    members = node_env_members()
    if members is None:
        fail('node_env.h: no "struct NodeEnv {"')
        return
    lines = read('docs/architecture.md').split('\n')
    heading = '## Seams and who installs them'
    if heading not in lines:
        fail(f'architecture.md: no "{heading}" section')
        return
    named = []
    for line in lines[lines.index(heading) + 1:]:
        if line.startswith('## '):
            break
        if line.startswith('- '):
            head = re.match(r'^- ((?:`\w+`(?:, )?)+):', line)
            if not head:
                fail(f'architecture.md: the seam item "{line[:40]}" does not begin with NodeEnv members')
                continue
            named += re.findall(r'`(\w+)`', head.group(1))
    for name in sorted(set(members) - set(named)):
        fail(f'architecture.md: the seams section names no NodeEnv member {name}')
    for name in sorted(set(named) - set(members)):
        fail(f'architecture.md: the seams section names {name}, which is no member of NodeEnv')


check_module_map()
check_seams()
check_layer_table(args[1] if len(args) > 1 else os.path.join(root, 'build', 'qn_layers.txt'))
check_readme()
check_sizes()
check_key_counts()
check_links()
check_markers()
for f in failures:
    print('FAIL ' + f)
print(f'docs_test: {len(failures)} failures')
sys.exit(1 if failures else 0)
