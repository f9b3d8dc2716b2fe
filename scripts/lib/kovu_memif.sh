# shellcheck shell=bash
# The data door over the user-space TCP stack on a memif pair, as the run
# script and the crash test set it up: each end's stack configuration in a
# directory of its own below $1 (the server's end 10.79.0.1, the client's
# 10.79.0.2, addresses that exist only on that link), and DPDK's
# arguments without hugepages, PCI or privileges. Sets kovu_server_dir,
# kovu_client_dir, kovu_server_eal and kovu_client_eal; removes a memif
# socket a killed server left (the server's end makes it).
# Both ends open kovu_queues queue pairs, whatever their stack cores: a stack
# opens one per core otherwise, and while the counts differ no channel
# connects (quarload's second job, on a stack core of its own, timed out
# every call against the server's one core). Each end steers a connection
# to the queue its tuple hashes to among that count, so the counts must be
# equal; quarload runs at most kovu_queues jobs.
kovu_queues=4
kovu_memif_setup() {
  local run=$1 side dir
  for side in server:10.79.0.1 client:10.79.0.2; do
    dir=$run/kovu-${side%%:*}
    mkdir -p "$dir"
    printf 'global = { port_min = 30720; port_max = 32767; sock_snd_seg = 65536; nb_descs = 512; max_concurrency = 256; tcp_timewait = 1; queue_num = %s; rpc = "%s/wytcp.sock"; };\n' \
      "$kovu_queues" "$dir" >"$dir/wytcp.conf"
    printf 'portinfo = ( { vlan_id = 0; ip = "%s"; prefix = 24; ifname = "net_memif0"; } );\n' "${side#*:}" \
      >"$dir/port.conf"
  done
  kovu_server_dir=$run/kovu-server
  kovu_client_dir=$run/kovu-client
  rm -f "$run/memif.sock"
  local eal="--no-huge -m 512 --no-pci --no-telemetry --no-shconf --iova-mode=va --log-level=lib.eal:error"
  local memif="socket=$run/memif.sock,socket-abstract=no"
  kovu_server_eal="$eal --vdev=net_memif0,role=server,$memif"
  kovu_client_eal="$eal --vdev=net_memif0,role=client,$memif"
}

# The CPUs this shell may run on (its affinity, which taskset or a
# container may narrow; nproc counts them but not which), into the array
# named $1, in order.
allowed_cpus() {
  local -n _cpus=$1
  local _r _ranges
  _cpus=()
  IFS=, read -ra _ranges <<<"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)"
  for _r in "${_ranges[@]}"; do
    if [[ $_r == *-* ]]; then mapfile -t -O "${#_cpus[@]}" _cpus < <(seq "${_r%-*}" "${_r#*-}"); else _cpus+=("$_r"); fi
  done
}
