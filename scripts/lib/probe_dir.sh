# shellcheck shell=bash
# probe_dir NAME [DIR]: sets probe_dir to DIR, or to a fresh directory under
# ./run removed at exit, and refuses one that is not a writable directory.
# The disk probes time files there.
probe_dir() {
  local name=$1 top
  probe_dir=${2:-}
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ -z "$probe_dir" ]; then
    mkdir -p "$top/run"
    probe_dir=$(mktemp -d "$top/run/$name.XXXXXX")
    # shellcheck disable=SC2064 # the directory is known now
    trap "rm -rf '$probe_dir'" EXIT
  fi
  if [ ! -d "$probe_dir" ] || [ ! -w "$probe_dir" ]; then
    echo "$name: $probe_dir is no writable directory" >&2
    exit 2
  fi
}
