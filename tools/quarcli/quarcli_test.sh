#!/usr/bin/env bash
# quarcli's answers to command lines that reach no server: each names what is
# wrong and shows the usage, never a bare error of the console channel.
# usage: quarcli_test.sh QUARCLI
set -uo pipefail
quarcli=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# A node name no server on this host runs under.
absent=quarclitest$$x
# One whose server was killed: its console channel and owner lock are left,
# naming a process that has ended.
left=quarclitest$$y
sh -c 'exit 0' &
ended=$!
wait "$ended"
channel=/dev/shm/tolmlocalcli-quarnode.$left
(umask 077 && : >"$channel" && echo "$ended" >"$channel.owner")
# Held by this shell (the pid is what quarcli reads): a server's start on the
# host meanwhile takes an unheld lock for a dead owner's and removes both.
exec 8<"$channel.owner"
flock -n 8
trap 'rm -rf "$work" "$channel" "$channel.owner"' EXIT
# name | arguments | exit status | text expected on stderr (grep -F), one per |
cases=(
  "no words||22|usage: quarcli <node>"
  "node only|quarnode|22|usage: quarcli <node>"
  "node left out|slot --list|22|'slot' is a console command, not a node|usage: quarcli <node>|quarcli quarnode slot --list"
  "node left out, health|health|22|usage: quarcli <node>"
  "no such server|$absent health|1|no server 'quarnode.$absent' runs on this host|usage: quarcli <node>"
  "channel left by a killed server|$left health|1|no server 'quarnode.$left' runs on this host (its console channel $channel was left by process $ended, which has ended)|usage: quarcli <node>"
  "unknown command|$absent nosuchcmd --x|22|'nosuchcmd' is not a console command (health, config|usage: quarcli <node>"
  "unknown command, rpc|--server=127.0.0.1:1 nosuchcmd|22|'nosuchcmd' is not a console command|usage: quarcli <node>"
)
# A malformed --server: one line naming it, before any channel is made.
for address in 127.0.0.1 127.0.0.1: :9050 1.2.3.4:5:6 127.0.0.1:99999 127.0.0.1:0 127.0.0.1:9050x; do
  cases+=("bad server address $address|--server=$address health|1|quarcli: bad server address '$address'")
done
for c in "${cases[@]}"; do
  IFS='|' read -r -a f <<<"$c"
  name=${f[0]}
  read -r -a args <<<"${f[1]}"
  want=${f[2]}
  timeout 30 "$quarcli" "${args[@]}" >"$work/out" 2>"$work/err"
  got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL [$name]: exit $got, expected $want"; cat "$work/err"; failed=1; continue
  fi
  for text in "${f[@]:3}"; do
    grep -qF -- "$text" "$work/err" || { echo "FAIL [$name]: stderr lacks '$text':"; cat "$work/err"; failed=1; }
  done
  if grep -q 'Send command to node' "$work/err"; then
    echo "FAIL [$name]: the console channel's error reached the user:"; cat "$work/err"; failed=1
  fi
  [[ -s "$work/out" ]] && { echo "FAIL [$name]: stdout not empty:"; cat "$work/out"; failed=1; }
  if [[ $name == "bad server address"* && $(wc -l <"$work/err") != 1 ]]; then
    echo "FAIL [$name]: more than one line:"; cat "$work/err"; failed=1
  fi
done
[[ $failed == 0 ]] && echo "quarcli_test: all cases passed"
exit $failed
