# shellcheck shell=bash
# The local console queues a killed server leaves in /dev/shm: its queue
# "tolmlocalcli-<server name>" and that queue's owner lock. Source it.

# remove_dead_console_queues <node name>...: removes the queue and owner lock
# of each node name (as given to quarnode -n) whose lock no process holds,
# waiting up to 2 s for a server just killed to be gone. The queue goes
# while the lock is held, so a server starting under the name meanwhile
# waits for it; a live server's queue stays. Prints the queues left.
remove_dead_console_queues() {
  local name q
  for name in "$@"; do
    [[ -n $name && $name != */* ]] || continue
    [[ $name == quarnode* ]] || name=quarnode.$name
    q=/dev/shm/tolmlocalcli-$name
    if [[ -e $q.owner ]]; then
      flock -w 2 "$q.owner" rm -f "$q" "$q.owner" 2>/dev/null || true
    elif [[ -e $q ]]; then
      # A live server makes its lock before its queue and removes it after.
      rm -f "$q"
    fi
    [[ ! -e $q && ! -e $q.owner ]] || echo "$q"
  done
  return 0
}
