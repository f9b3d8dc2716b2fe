# Sourced by the process tests: loopback ports nobody listens on.

# Local addresses listening on a port (state 0A = LISTEN), IPv4 and IPv6.
hexport() { printf '%04X' "$1"; }
listening() {
  awk -v p=":$(hexport "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p { print $2 }' /proc/net/tcp /proc/net/tcp6
}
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
# of the caller's, on a host whose users share out their ports.
pick_ports() {
  local n=$1 i ok low span fd fds dir=${QN_TEST_PORTS_DIR:-/tmp/quarnode-test-ports} base=20000
  mkdir -p "$dir"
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
      exec {fd}>"$dir/$((port + i))"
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
