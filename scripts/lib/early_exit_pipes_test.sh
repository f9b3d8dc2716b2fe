#!/usr/bin/env bash
# No script pipes into a grep that stops reading early (-q, -m, -l) or into
# head: once it has its match or its lines it exits, the writer still
# writing gets SIGPIPE, and under pipefail (most scripts here, and every one
# that sources a library) the found match counts as a failure, or `set -e`
# ends the script at `x=$(cmd | head -1)`. A test's `echo "$out" | grep -q
# "errors=0"` failed a CI run that way: bash writes an echo line by line, and
# the match was in the first of the progress lines. Such a grep reads a
# here-string or a process substitution instead: `grep -q x <<<"$out"`,
# `grep -q x < <(tail ...)`; `sed -n 1p` reads all its input where head did not.
# Usage: early_exit_pipes_test.sh [top]
set -uo pipefail
top=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
# A pipe (not ||) into grep whose options hold q, m or l, or --quiet,
# --max-count, --files-with-matches; or into head.
pattern='(^|[^|])\|[[:space:]]*(grep([[:space:]]+-[[:alnum:]-]*)*[[:space:]]+(-[[:alpha:]]*[qml]|--quiet|--max-count|--files-with-matches)|head\b)'
# Comment lines say what is refused; they run nothing.
hits() { grep -nE "$pattern" "$1" | grep -vE '^[0-9]+:[[:space:]]*#'; }

# The fault itself: the writer's second line comes after grep or head has left.
for reader in "grep -q hit" "head -1"; do
  if (echo hit; sleep 0.3; echo more) | $reader >/dev/null; then
    echo "FAIL: a pipe into $reader under pipefail held; this check's reason is gone" >&2
    exit 1
  fi
done
# The pattern's cases: the refused lines first, then lines it lets through.
cases=$(mktemp)
trap 'rm -f "$cases"' EXIT
cat >"$cases" <<'CASES'
echo "$out" | grep -q "errors=0"
tail -n +3 "$log" 2>/dev/null | grep -Eqs "^ready"
view | grep "^host=a" | grep -Eq ' slots=1'
make_lines |grep -m1 x
make_lines | grep -E --quiet x
make_lines | grep -l x
x=$(ls -t logs/*.log | head -1)
CASES
refused=$(wc -l <"$cases")
cat >>"$cases" <<'CASES'
grep -q "errors=0" <<<"$out"
grep -q x < <(tail -n +3 "$log")
a || grep -q x file
make_lines | grep -c x
make_lines | grep -E x | tail -1
x=$(ls -t logs/*.log | sed -n 1p)
head -3 file
  # echo "$out" | grep -q x (a comment)
CASES
got=$(hits "$cases" | cut -d: -f1 | tr '\n' ' ')
if [[ $got != "$(seq -s ' ' 1 "$refused") " ]]; then
  echo "FAIL: the pattern refused lines $got of its cases, not 1-$refused" >&2
  exit 1
fi

scripts() {
  find "$top/scripts" "$top/tools" "$top/src" "$top/.ci" -name '*.sh' -type f 2>/dev/null
  [[ -f $top/.ci/run ]] && echo "$top/.ci/run"
}
found=0
while read -r f; do
  # This file's own cases are refused on purpose.
  [[ $f -ef ${BASH_SOURCE[0]} ]] && continue
  while IFS= read -r hit; do
    echo "$hit"
    found=$((found + 1))
  done < <(hits "$f" | sed "s|^|${f#"$top"/}:|")
done < <(scripts)
if ((found > 0)); then
  echo "FAIL: $found pipe(s) into a grep or head that exits early (read a here-string or <(...), or sed -n, instead)" >&2
  exit 1
fi
echo PASS
