# Sourced by the process tests: loopback ports nobody listens on.

# Local addresses listening on a port (state 0A = LISTEN), IPv4 and IPv6.
hexport() { printf '%04X' "$1"; }
listening() {
  awk -v p=":$(hexport "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p { print $2 }' /proc/net/tcp /proc/net/tcp6
}
# Whether $1 is a directory itself (not a symlink), this user's when $3 is
# set, that this user may make files in; one of its own is first given mode
# $2 (an earlier run made it under its umask).
usable_lock_dir() {
  [[ -d $1 && ! -L $1 ]] || return 1
  if [[ -O $1 ]]; then
    [[ $(stat -c %a "$1") == "$2" ]] || chmod "$2" "$1" || return 1
  elif [[ -n ${3:-} ]]; then
    return 1
  fi
  [[ -w $1 && -x $1 ]]
}
# Prints the lock directory: QN_TEST_PORTS_DIR, else /tmp's shared one made
# 1777, else this user's own beside it when the shared one cannot be used
# (another user's 0755, a symlink): users apart then may pick one port, and
# the second bind fails.
test_ports_dir() {
  local shared=/tmp/quarnode-test-ports own
  if [[ -n ${QN_TEST_PORTS_DIR:-} ]]; then
    mkdir -p "$QN_TEST_PORTS_DIR" && echo "$QN_TEST_PORTS_DIR"
    return
  fi
  own=$shared-$(id -u)
  mkdir -m 1777 "$shared" 2> /dev/null
  if usable_lock_dir "$shared" 1777; then
    echo "$shared"
    return
  fi
  mkdir -m 700 "$own" 2> /dev/null
  usable_lock_dir "$own" 700 own && echo "$own"
}
# Opens lock file $1 for reading on `fd` (another user's file is locked so
# too), made afresh without following a symlink; a symlink there is refused.
take_lock_file() {
  [[ -L $1 ]] && return 1
  [[ -e $1 ]] || (set -C && : > "$1") 2> /dev/null
  exec {fd}< "$1"
} 2> /dev/null
# Sets `port` to the first of $1 consecutive ports nobody listens on; fails
# after 50 tries. The ports lie below the kernel's ephemeral range: a port in
# it may be taken as the local end of any outgoing connection between the
# pick and the server's bind. Each port is also reserved with a lock on a
# file of its own, held by this shell and the processes it starts: two tests
# picking at once would otherwise both find a port free that neither had
# bound yet. The locks end with their holders, however they end. Their
# directory is the host's (QN_TEST_PORTS_DIR, else /tmp's), never $TMPDIR's:
# a run under a TMPDIR of its own would not see the others' locks.
# QN_TEST_PORT_BASE and QN_TEST_PORT_SPAN (400) keep the picks within a range
# of the caller's, on a host whose users share out their ports. The directory
# is chosen as the C++ tests choose it (TestPortsDirAt in test_ports.h).
pick_ports() {
  local n=$1 i ok low span fd fds dir base=20000
  dir=$(test_ports_dir) || return 1
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
  span=$((low - n - 20000))
  ((span > 1000)) || span=1000
  if [[ -n ${QN_TEST_PORT_BASE:-} ]]; then
    base=$QN_TEST_PORT_BASE span=$((${QN_TEST_PORT_SPAN:-400} - n + 1))
    ((span > 0)) || return 1
  fi
  for _ in $(seq 50); do
    port=$((base + RANDOM % span))
    ok=yes
    fds=()
    for ((i = 0; i < n; i++)); do
      if ! take_lock_file "$dir/$((port + i))"; then
        ok=
        break
      fi
      fds+=("$fd")
      if ! flock -n "$fd" || [[ -n "$(listening $((port + i)))" ]]; then
        ok=
        break
      fi
    done
    [[ -n "$ok" ]] && return 0
    for fd in "${fds[@]}"; do exec {fd}>&-; done
  done
  return 1
}
