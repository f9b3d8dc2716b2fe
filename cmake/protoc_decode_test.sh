#!/bin/sh
# A plain protoc reads schemas from the source tree and decodes wire bytes:
# each case is an import root (relative to SOURCE_ROOT), a schema file, a
# message type, the bytes as printf escapes and the text protoc must print.
# Usage: protoc_decode_test.sh PROTOC SOURCE_ROOT [ROOT FILE TYPE BYTES WANT]...
set -eu
protoc=$1
cd "$2"
shift 2
while [ $# -ge 5 ]; do
  got=$(printf "$4" | "$protoc" -I "$1" --decode="$3" "$2")
  if [ "$got" != "$5" ]; then
    printf '%s: got\n%s\nwant\n%s\n' "$3" "$got" "$5" >&2
    exit 1
  fi
  shift 5
done
if [ $# -ne 0 ]; then
  echo "protoc_decode_test.sh: a case needs five arguments" >&2
  exit 2
fi
