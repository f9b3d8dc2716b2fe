#!/bin/sh
# A plain protoc reads the schemas from the source tree, each under its bare
# name with the schema directory as the import root, and decodes wire bytes:
# a heartbeat of client 5 with file systems 1 and 2 (packed), a close of
# inode 5 opened for writing whose header holds an inode-shard version 0
# (an empty record), and a map.
# Usage: protoc_decode_test.sh PROTOC SOURCE_ROOT
set -eu
protoc=$1
cd "$2"
dir=src/vantrel/common

decode() {  # TYPE FILE: decodes standard input
  "$protoc" -I "$dir" --decode="vantrel.$1" "$dir/$2"
}

expect() {  # NAME GOT WANT
  [ "$2" = "$3" ] && return 0
  printf '%s: got\n%s\nwant\n%s\n' "$1" "$2" "$3" >&2
  exit 1
}

expect heartbeat "$(printf '\010\005\022\002\001\002' | decode ClientHeartbeatRequest master_client.proto)" \
"client_id: 5
fsid_list: 1
fsid_list: 2"

expect close "$(printf '\012\004\020\003\062\000\020\005\040\001' | decode CloseFileRequest mds_client.proto)" \
"info {
  mds_id: 3
  shard_ver {
  }
}
inode_no: 5
mode: MODE_RW"

expect fsmap "$(printf '\012\003fs1\060\007' | decode FsMapInfo vantrel_type.proto)" \
"fs_name: \"fs1\"
map_version: 7"
