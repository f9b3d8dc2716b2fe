# Sourced by the process tests: loopback ports nobody listens on.

# Local addresses listening on a port (state 0A = LISTEN), IPv4 and IPv6.
hexport() { printf '%04X' "$1"; }
listening() {
  awk -v p=":$(hexport "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p { print $2 }' /proc/net/tcp /proc/net/tcp6
}
# Sets `port` to the first of $1 consecutive ports nobody listens on; fails
# after 50 tries.
pick_ports() {
  local n=$1 i ok
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    ok=yes
    for ((i = 0; i < n; i++)); do
      [[ -z "$(listening $((port + i)))" ]] || ok=
    done
    [[ -n "$ok" ]] && return 0
  done
  return 1
}
