# shellcheck shell=bash
# The reader of single_node.conf (beside this file): one server on one
# machine, its configuration's keys, the stand-ins' flags and the ports'
# roles, for run-server.sh, chaos.sh and the process tests. Source it; it
# defines functions only (and SINGLE_NODE_CONF, the file read).
#
# A value (name=value) fills the file's {name}; without one the [defaults]
# group's value does (data_port: cntl_port + 1; signal_threads: twice
# workers); a name in neither fails the call with status 2 and a
# message naming it. A value must be one line: it could not add a key then.

SINGLE_NODE_CONF=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/single_node.conf

# Puts group $1's lines (comments and blank lines left out) into the array
# _sn_lines; status 2 when the file has no such group.
_sn_group_lines() {
  local want="[$1]" line found=0 inside=0
  _sn_lines=()
  while IFS= read -r line || [[ -n $line ]]; do
    case $line in
      '' | ';'*) continue ;;
      '['*']')
        inside=0
        [[ $line == "$want" ]] && inside=1 found=1
        continue
        ;;
    esac
    ((inside)) && _sn_lines+=("$line")
  done <"$SINGLE_NODE_CONF"
  ((found)) || { echo "single_node: no group [$1] in $SINGLE_NODE_CONF" >&2; return 2; }
}

# Fills the array _sn_values from the [defaults] group, then the name=value
# arguments.
_sn_take_values() {
  local kv line
  declare -gA _sn_values=()
  _sn_group_lines defaults || return 2
  for line in "${_sn_lines[@]}"; do
    kv=${line%%=*}
    kv=${kv//[[:space:]]/}
    line=${line#*=}
    line=${line#"${line%%[![:space:]]*}"}
    _sn_values[$kv]=$line
  done
  for kv in "$@"; do
    if [[ $kv != *=* || $kv == *$'\n'* ]]; then
      echo "single_node: a value is name=value on one line, not '$kv'" >&2
      return 2
    fi
    _sn_values[${kv%%=*}]=${kv#*=}
  done
  # The data door after the RPC door, two signal threads a slot pool worker
  # (numbers only: the arithmetic would evaluate other text).
  for kv in cntl_port workers; do
    [[ -z ${_sn_values[$kv]+x} || ${_sn_values[$kv]} =~ ^[0-9]{1,9}$ ]] ||
      { echo "single_node: $kv must be a number, not '${_sn_values[$kv]}'" >&2; return 2; }
  done
  [[ -n ${_sn_values[data_port]+x} || -z ${_sn_values[cntl_port]+x} ]] ||
    _sn_values[data_port]=$((10#${_sn_values[cntl_port]} + 1))
  [[ -n ${_sn_values[signal_threads]+x} || -z ${_sn_values[workers]+x} ]] ||
    _sn_values[signal_threads]=$((2 * 10#${_sn_values[workers]}))
}

# Prints line $1 with its {name}s filled from _sn_values; other text in
# braces stays as it stands.
_sn_fill() {
  local rest=$1 out= name
  while [[ $rest =~ \{([a-z_]+)\} ]]; do
    name=${BASH_REMATCH[1]}
    if [[ -z ${_sn_values[$name]+x} ]]; then
      echo "single_node: no value for {$name} in '$1'" >&2
      return 2
    fi
    out+=${rest%%"{$name}"*}${_sn_values[$name]}
    rest=${rest#*"{$name}"}
  done
  out+=$rest
  printf '%s\n' "${out%"${out##*[![:space:]]}"}"
}

# Prints group $1's lines filled in: single_node_group GROUP [name=value ...].
single_node_group() {
  local group=$1 line text
  shift
  _sn_take_values "$@" || return 2
  _sn_group_lines "$group" || return 2
  text=
  for line in "${_sn_lines[@]}"; do
    text+=$(_sn_fill "$line")$'\n' || return 2
  done
  printf '%s' "$text"
}

# Appends group $2's lines as flags, --name=value each, to the array named
# $1: single_node_flags ARRAY "standin master" [name=value ...].
single_node_flags() {
  local -n _sn_into=$1
  local text line
  text=$(single_node_group "$2" "${@:3}") || return 2
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    _sn_into+=("--$(_sn_key "$line")=${line#*= }")
  done <<<"$text"
}

# Prints the default port of role $1 (cntl, master, chunkstore, gc, vantrel).
single_node_port() {
  local line
  _sn_group_lines ports || return 2
  for line in "${_sn_lines[@]}"; do
    [[ ${line%%=*} =~ ^$1[[:space:]]*$ ]] && { echo "${line##*= }"; return 0; }
  done
  echo "single_node: no port role '$1' in $SINGLE_NODE_CONF" >&2
  return 2
}

# Prints the server's logging settings for run directory $1.
single_node_log_conf() {
  local text
  text=$(single_node_group log run_dir="$1") || return 2
  printf '[Core]\n%s\n' "$text"
}

# The key of configuration line $1.
_sn_key() {
  local key=${1%%=*}
  printf '%s' "${key//[[:space:]]/}"
}

# Prints lines: those of the groups named in the array $1 (filled from the
# array $2), then each line of the array $3; a line of $3 takes the place of
# a group line with its key, and of an earlier line of $3 with its key.
_sn_section() {
  local -n _sn_names=$1 _sn_vals=$2 _sn_set=$3
  local group line set text= key lines
  declare -A given=()
  for line in "${_sn_set[@]}"; do given[$(_sn_key "$line")]=$line; done
  for group in "${_sn_names[@]}"; do
    lines=$(single_node_group "$group" "${_sn_vals[@]}") || return 2
    while IFS= read -r line; do
      key=$(_sn_key "$line")
      if [[ -n ${given[$key]+x} ]]; then
        text+=${given[$key]}$'\n'
        unset "given[$key]"
      else
        text+=$line$'\n'
      fi
    done <<<"$lines"
  done
  for set in "${_sn_set[@]}"; do
    key=$(_sn_key "$set")
    [[ -n ${given[$key]+x} ]] || continue
    text+=${given[$key]}$'\n'
    unset "given[$key]"
  done
  printf '%s' "$text"
}

# Prints a server configuration: [global] (the run directory's logs when
# run_dir is given, the network), [quarnode] (the doors, the budget, with
# --space the store's GC tiers), [chunkclient] (when a line is given for it)
# and [quarhead] (the master, value master=HOST:PORT). Each --global,
# --node or --chunkclient LINE ("key = value") goes into its section, in
# place of a line with its key.
#   single_node_conf [--space] [--global LINE] [--node LINE]
#                    [--chunkclient LINE] name=value ...
single_node_conf() {
  local global=() node=() chunkclient=() none=() values=() text part
  local global_groups=(network) node_groups=(doors budget) chunkclient_groups=() master_groups=(master_addr)
  while (($#)); do
    case $1 in
      --space) node_groups+=(space) ;;
      --global | --node | --chunkclient)
        [[ $# -ge 2 && $2 == *=* && $2 != *$'\n'* ]] ||
          { echo "single_node: $1 takes a line key = value, not '${2:-}'" >&2; return 2; }
        local -n _sn_extra=${1#--}
        _sn_extra+=("$2")
        unset -n _sn_extra
        shift
        ;;
      *) values+=("$1") ;;
    esac
    shift
  done
  _sn_take_values "${values[@]}" || return 2
  [[ -z ${_sn_values[run_dir]+x} ]] || global_groups=(run network)
  part=$(_sn_section global_groups values global) || return 2
  text="[global]"$'\n'$part
  part=$(_sn_section node_groups values node) || return 2
  text+=$'\n\n[quarnode]\n'$part
  if ((${#chunkclient[@]})); then
    part=$(_sn_section chunkclient_groups values chunkclient) || return 2
    text+=$'\n\n[chunkclient]\n'$part
  fi
  part=$(_sn_section master_groups values none) || return 2
  text+=$'\n\n[quarhead]\n'$part
  printf '%s\n' "$text"
}
