#!/usr/bin/env bash
# signal_child and child_running: a running child is signalled; a child that
# ended (its number free for another process), a process that is some other
# shell's, an empty or malformed id and this shell itself are not. Then
# signal_same, for processes known by number and start time.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/children.sh"
failures=0
# Runs, a zombie not counted (another shell's child that ended stays one
# until init reaps it).
alive() {
  local s
  { read -r s <"/proc/$1/stat"; } 2>/dev/null || return 1
  s=${s##*) }
  [[ ${s%% *} != Z ]]
}
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

sleep 30 &
live=$!
sleep 0 &
ended=$!
sleep 30 &
live2=$!
wait "$ended"
# A process of another shell: started by a shell that then exits, so it
# runs with another parent, as a reused number would.
foreign=$(bash -c 'sleep 30 >/dev/null 2>&1 & echo $!')
# A subshell's own child counts for the subshell.
sub=$( (sleep 30 & s=$!; if child_running "$s"; then echo yes; else echo no; fi; kill -KILL "$s") )

# case, pid, whether child_running holds
cases=(
  "live $live 0"
  "ended $ended 1"
  "foreign $foreign 1"
  "self $$ 1"
  "empty '' 1"
  "word abc 1"
  "path ../1 1"
)
for row in "${cases[@]}"; do
  read -r name pid want <<<"$row"
  [[ $pid == "''" ]] && pid=
  got=0
  child_running "$pid" || got=1
  [[ $got == "$want" ]] || fail "child_running $name ($pid): status $got, not $want"
done
[[ $sub == yes ]] || fail "a subshell's child was not counted as the subshell's"

signal_child TERM "$foreign" "$ended" "" "$live"
status=0
wait "$live" || status=$?
[[ $status == 143 ]] || fail "the live child ended with status $status, not 143 (SIGTERM)"
sleep 0.2
alive "$foreign" || fail "another shell's process was signalled"

# signal_same: a process still the one noted is signalled, whoever its
# parent; a number whose start time differs (another process by now) and a
# malformed entry are not.
other=$(bash -c 'sleep 30 >/dev/null 2>&1 & echo $!')
noted="$other:$(start_time "$other")"
wrong="$foreign:1"
foreign2=$(bash -c 'sleep 30 >/dev/null 2>&1 & echo $!')
signal_same KILL "$wrong" "$foreign2" "$foreign2:" "" "$noted"
for _ in $(seq 50); do alive "$other" || break; sleep 0.1; done
alive "$other" && fail "the noted process was not signalled"
alive "$foreign2" || fail "an entry without its start time was signalled"
alive "$foreign" || fail "a number noted with another start time was signalled"
kill -KILL "$foreign" "$foreign2" 2>/dev/null || true
for _ in $(seq 50); do [[ -n "$(start_time "$other")" ]] || break; sleep 0.1; done
[[ -z "$(start_time "$other")" ]] || fail "start_time of an ended process is not empty"

# note_children under set -e: a child listed that ended before its reading
# (a stack's short sleeps do) is left out; the caller goes on.
# (A shell of its own: set -e does not hold in a command left of ||.)
noted=$(bash -ec 'source "$1"; a=$2 b=$3; pgrep() { printf "%s\n" "$a" "$b"; }; note_children 1; echo "${children[*]}"' \
  _ "$(dirname "${BASH_SOURCE[0]}")/children.sh" "$live2" "$ended") ||
  fail "note_children ended a set -e caller when a listed child had ended"
[[ $noted == "$live2:$(start_time "$live2")" ]] || fail "note_children noted '$noted', not the live child alone"
kill -KILL "$live2" 2>/dev/null || true

if ((failures > 0)); then
  echo "children: $failures failure(s)" >&2
  exit 1
fi
echo "children: all cases passed"
