# shellcheck shell=bash
# Signals for this shell's own children only. bash reaps a background child
# as soon as it ends, and from then on its process number may belong to any
# other process of the host: a later `kill "$pid"` (a stop, a clean-up)
# would hit that one. A process counts as ours while it runs and its parent
# is this shell ($$) or the subshell asking ($BASHPID). Source it.

# child_running <pid>: the process runs and is a child of this shell.
child_running() {
  local stat state ppid
  [[ "${1:-}" =~ ^[0-9]+$ ]] || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The command name in parentheses may hold spaces: the fields after it.
  read -r state ppid _ <<<"${stat##*) }"
  [[ "$state" != Z && ( "$ppid" == "$$" || "$ppid" == "$BASHPID" ) ]]
}

# signal_child <signal> <pid>...: the signal to each of them that is a
# running child of this shell; the others are left alone. Status 0.
signal_child() {
  local sig=$1 p
  shift
  for p in "$@"; do
    if child_running "$p"; then kill "-$sig" "$p" 2>/dev/null || true; fi
  done
  return 0
}

# start_time <pid>: the process's start time (clock ticks since boot), which
# together with its number names one process for good; empty when none runs.
start_time() {
  local stat f
  [[ "${1:-}" =~ ^[0-9]+$ ]] || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra f <<<"${stat##*) }"
  echo "${f[19]}"
}

# same_process <pid>:<start time>: the process noted so still runs.
same_process() {
  [[ "$1" == *:* && -n "${1#*:}" && "$(start_time "${1%%:*}")" == "${1#*:}" ]]
}

# signal_same <signal> <pid>:<start time>...: the signal to each process
# still the one noted (for processes that are not this shell's children).
signal_same() {
  local sig=$1 e
  shift
  for e in "$@"; do
    if same_process "$e"; then kill "-$sig" "${e%%:*}" 2>/dev/null || true; fi
  done
  return 0
}

# note_children <pid>: the programs the process runs now, in the array
# `children`, each as <id>:<start time> for signal_same. A child that ends
# between the listing and its reading is left out. Status 0.
note_children() {
  local p t
  children=()
  for p in $(pgrep -P "$1"); do
    if t=$(start_time "$p") && [[ -n $t ]]; then children+=("$p:$t"); fi
  done
  return 0
}
