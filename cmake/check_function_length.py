#!/usr/bin/env python3
"""Checks that no function of src/ and tools/ is longer than 150 lines.

A function is a body defined at namespace or class scope: a function, a
member function, a constructor, an operator, or a body a macro heads (TEST,
TEST_F, TEST_P, MATCHER_P...). Its length runs from the line of its
parameter list's "(" (the TEST line) to the line of its closing brace, with
lambdas and local classes inside it counted as its own lines. Lambdas and
initializers at namespace scope are not functions.

Tables are data, not logic: a line that starts inside a braced initializer
list opened on an earlier line (the rows of a case table, an array or a
vector of values, the fields of a designated initializer) does not count,
so a table counts as the one line that opens it. A lambda body or a block
inside a table is code again: its lines count.

Braces are matched on the text with comments, string, character and raw
string literals and preprocessor lines blanked. Generated code (build
folders, gen/ folders, *.pb.* files) is not checked.
"""

import argparse
import os
import re
import sys

LIMIT = 150
TOPS = ("src", "tools")
SUFFIXES = (".cc", ".h")

# What is blanked: comments, literals, preprocessor lines (outside those a
# "#" only starts a directive). A quote after a word character is a digit
# separator (1'000). Each branch starts with its own character, which keeps
# the scan fast; a raw string's prefix (u8R) stays as code.
_BLANKED = re.compile(
    r"""//[^\n]*
      | /\*.*?\*/
      | R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)"
      | "(?:[^"\\\n]|\\.)*"
      | '(?<!\w')(?:[^'\\\n]|\\.)*'
      | \#(?:\\\n|[^\n])*""",
    re.S | re.X,
)
_BRACES = re.compile(r"[{}]")
_BRACKETS = re.compile(r"[(){}\[\]]")
_WORD_BEFORE = re.compile(r"(\w+)\s*$")
_TEMPLATE = re.compile(r"\btemplate\s*<")
_OPERATOR = re.compile(r"\boperator\b\s*(?:\(\)|\[\]|new\b|delete\b|[^\w\s(]+)")
_NAME = re.compile(r"((?:[\w~]+\s*::\s*)*(?:operator\b\s*(?:\(\)|\[\]|[^\w\s(]+)|~?\w+))\s*$")
# What may follow a function's parameter list (parameters and braces
# collapsed): qualifiers, a trailing return type, a requires clause, a
# constructor's initializers; annotations (EXCLUSIVE_LOCKS_REQUIRED(mu_)) among
# the qualifiers.
_TAIL = re.compile(
    r"\s*(?:(?:const|volatile|noexcept|override|final|mutable|try|throw|&&|&|\(\)|\[\[\]\]|[A-Z][A-Z0-9_]+\s*\(\))\s*)*"
    r"(?:->[^;{}=]*)?(?:requires\b[^;{}]*)?(?P<inits>:(?!:)[\s\S]*)?"
)
# Annotations of data members, whose braced initializer is no body.
_DATA_ANNOTATIONS = {"GUARDED_BY", "PT_GUARDED_BY"}
_NAMESPACE = re.compile(r"(?:\bnamespace\b[\w:\s]*|\bextern\s*\"\s*\")$")
_CLASS = re.compile(r"\b(?:class|struct|union|enum)\b")
_LOCAL_CLASS = re.compile(r"\b(?:class|struct|union)\b")
_LAMBDA_RETURN = re.compile(r"\)\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*[\w:<>,\s*&]+$")
_BLOCK_WORDS = {"else", "do", "try", "mutable", "noexcept", "const", "override", "final", "volatile"}

# The kinds of brace: a namespace or class body, a checked function's body,
# a block inside one (statements, a lambda's body, a local class), a braced
# initializer list.
NS, FUNC, BLOCK, INIT = range(4)


def _blank_match(m):
    s = m.group(0)
    kept = " " * len(s) if "\n" not in s else "\n".join(" " * len(p) for p in s.split("\n"))
    if s[0] in "R\"'":
        return s[0] + kept[1:-1] + s[-1]
    return kept


def blank(text):
    """The text with comments, literals and preprocessor lines blanked,
    its length and newlines kept."""
    return _BLANKED.sub(_blank_match, text)


def _strip_templates(head):
    """The head without its template parameter lists."""
    while True:
        m = _TEMPLATE.search(head)
        if not m:
            return head
        depth, j = 1, m.end()
        while j < len(head) and depth:
            depth += {"<": 1, ">": -1}.get(head[j], 0)
            j += 1
        head = head[: m.start()] + " " * (j - m.start()) + head[j:]


def _collapse(head):
    """The head with what is inside its parentheses and brackets dropped,
    and the offsets (in the head) of its top-level "(", one per group left."""
    out, opens, depth, last = [], [], 0, 0
    for m in _BRACKETS.finditer(head):
        j, c = m.start(), m.group(0)
        if depth == 0:
            out.append(head[last:j])
        if c in "({[":
            if depth == 0:
                out.append(c)
                if c == "(":
                    opens.append((sum(map(len, out)) - 1, j))
            depth += 1
        else:
            depth = max(depth - 1, 0)
            if depth == 0:
                out.append(c)
        last = j + 1
    if depth == 0:
        out.append(head[last:])
    return "".join(out), opens


def _namespace_brace(head):
    """What a "{" at namespace or class scope opens: (FUNC, offset of its
    parameter list's "(" in the head, name), or (NS or INIT, None, None)."""
    if "template" in head:
        head = _strip_templates(head)
    flat, opens = _collapse(head)
    if ("namespace" in flat or "extern" in flat) and _NAMESPACE.search(flat.rstrip()):
        return NS, None, None
    for at, offset in opens:
        pre, tail = flat[:at], flat[at + 2 :]
        tail_match = _TAIL.fullmatch(tail)
        if not tail_match:
            continue
        if tail_match.group("inits") is not None and flat.rstrip()[-1:] not in (")", "}"):
            continue  # a member's braced initializer, the body still to come
        window = pre[-300:]
        found = _NAME.search(window)
        if not found or "=" in (_OPERATOR.sub(" ", pre) if "operator" in pre else pre):
            continue
        name = re.sub(r"\s+", "", found.group(1))
        first = not window[: found.start()].strip() and len(window) == len(pre)
        if name in _DATA_ANNOTATIONS:
            continue
        if first and re.fullmatch(r"[A-Z][A-Z0-9_]+", name):  # a macro: its arguments tell which
            depth, j = 0, offset
            while j < len(head):
                depth += {"(": 1, ")": -1}.get(head[j], 0)
                if depth == 0:
                    break
                j += 1
            name += re.sub(r"\s+", " ", head[offset : j + 1])
        else:
            name += "()"
        return FUNC, offset, name
    if _CLASS.search(flat) and "=" not in flat:
        return NS, None, None
    return INIT, None, None


def _inner_brace(code, i, head, enclosing, parens):
    """What a "{" at code[i] inside a function opens: BLOCK or INIT."""
    before = code[max(i - 2000, 0) : i].rstrip()
    prev = before[-1:] if before else ""
    if prev == ")":
        return BLOCK
    if prev == "]":
        depth, j = 0, len(before) - 1
        while j >= 0:
            depth += {"]": 1, "[": -1}.get(before[j], 0)
            if depth == 0:
                break
            j -= 1
        ahead = before[:j].rstrip()[-1:]
        return INIT if ahead and (ahead.isalnum() or ahead in "_])") else BLOCK
    word = _WORD_BEFORE.search(before[-40:])
    if word and word.group(1) in _BLOCK_WORDS and before.endswith(word.group(1)):
        return BLOCK
    if "->" in head[-300:] and _LAMBDA_RETURN.search(head[-300:]):
        return BLOCK
    if enclosing != INIT and parens == 0 and _LOCAL_CLASS.search(head):
        flat, _ = _collapse(_strip_templates(head))
        if _LOCAL_CLASS.search(flat) and "=" not in flat:
            return BLOCK
    if enclosing == INIT or parens > 0:
        return INIT
    return BLOCK if prev in ("", ";", "{", "}", ":") else INIT


def functions(text):
    """(line, name, length) of each function of the C++ source `text`."""
    code = blank(text)
    found = []
    # Per open brace: [kind, where its current statement may start (after
    # its "{" or a closed block), parentheses open, counted up to].
    stack = [[NS, 0, 0, 0]]
    func = None  # [start line, name, depth, table lines, inside a table since]
    line, last = 1, 0
    for m in _BRACES.finditer(code):
        i = m.start()
        line += code.count("\n", last, i)
        last = i
        top = stack[-1]
        if code[i] == "{":
            top[2] += code.count("(", top[3], i) - code.count(")", top[3], i)
            top[3] = i
            start = max(top[1], code.rfind(";", top[1], i) + 1)
            head = code[start:i]
            if func is None:
                inside = top[2] > 0 or top[0] == INIT
                kind, offset, name = (INIT, None, None) if inside else _namespace_brace(head)
                if kind == FUNC:
                    func = [line - code.count("\n", start + offset, i), name, len(stack), 0, None]
            else:
                kind = _inner_brace(code, i, head, top[0], top[2])
                if func[4] is not None:
                    func[3] += code.count("\n", func[4], i)
                    func[4] = None
                if kind == INIT:
                    func[4] = i + 1
            stack.append([kind, i + 1, 0, i + 1])
        else:
            if len(stack) == 1:
                continue  # unbalanced (a preprocessor branch): keep going
            kind = stack.pop()[0]
            top = stack[-1]
            top[3] = i + 1
            if kind != INIT:
                top[1] = i + 1
            if func is not None:
                if func[4] is not None:
                    func[3] += code.count("\n", func[4], i)
                    func[4] = None
                if len(stack) == func[2]:
                    found.append((func[0], func[1], line - func[0] + 1 - func[3]))
                    func = None
                elif top[0] == INIT:
                    func[4] = i + 1
    return found


def sources(root):
    """The sources below src/ and tools/, relative to the root, generated
    code left out."""
    found = []
    skip = len(os.path.join(root, ""))
    for top in TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(
                d for d in dirnames if not d.startswith(".") and d != "gen" and not d.startswith("build")
            )
            folder = dirpath[skip:].replace(os.sep, "/") + "/"
            found += [
                folder + f for f in sorted(filenames) if f.endswith(SUFFIXES) and ".pb." not in f
            ]
    return found


def check(root, limit=LIMIT):
    """(path, line, name, length) of each function over the limit."""
    over = []
    for rel in sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            over += [(rel, line, name, n) for line, name, n in functions(f.read()) if n > limit]
    return over


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source root, which holds src/ and tools/")
    parser.add_argument("--limit", type=int, default=LIMIT, help="the most lines a function may have")
    parser.add_argument("--longest", type=int, default=0, help="also print the N longest functions")
    args = parser.parse_args(argv)
    if args.longest:
        for rel, line, name, n in sorted(check(args.root, 0), key=lambda f: -f[3])[: args.longest]:
            print(f"{n:5} {rel}:{line} {name}")
    over = check(args.root, args.limit)
    for rel, line, name, n in over:
        print(f"{os.path.join(args.root, rel)}:{line}: {name} is {n} lines, over {args.limit}; "
              "split it where a reader would name the parts", file=sys.stderr)
    if over:
        print(f"{len(over)} function(s) over {args.limit} lines in src/ and tools/", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
