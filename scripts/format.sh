#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format and ./.clang-format.
#   scripts/format.sh           rewrite every tracked .cc and .h in place
#   scripts/format.sh --check   change nothing; list the files that differ, exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
mode=fix
case "${1:-}" in
  --check) mode=check ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cc' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 32 "$CLANG_FORMAT" -i --style=file
  exit 0
fi
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 32 "$CLANG_FORMAT" --style=file --dry-run 2>&1 \
  | sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "Not formatted (run scripts/format.sh):"
  echo "$bad"
  exit 1
fi
echo "format: ${#files[@]} files clean"
