#!/bin/sh
# A plain protoc reads the schema from the source tree and decodes the wire
# bytes of a Host (127.0.0.1:9001) and of a GC version request (region 5).
# Usage: protoc_decode_test.sh PROTOC SOURCE_ROOT
set -eu
protoc=$1
cd "$2"

check() {
  if [ "$2" != "$3" ]; then
    printf '%s: got\n%s\nwant\n%s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

got=$(printf '\010\251\106\025\177\000\000\001' |
  "$protoc" -I src/kv/quarhead/proto --decode=slotmasterpb.Host slotmasterrpc.proto)
check Host "$got" "port: 9001
addr: 16777343"

got=$(printf '\010\001\020\005' |
  "$protoc" -I src/kv/quarhead/proto --decode=slotmasterpb.UpdateRegionVersionForGcRequest slotmasterrpc.proto)
check UpdateRegionVersionForGcRequest "$got" "pool_id: 1
region_sn: 5"
