# shellcheck shell=bash
# When a supervised server is started again, as an init system's restart on
# failure does: a server that ended by itself (it ends itself once its
# master or fs master was out of reach for its lease) or crashed comes back
# after a pause of 1 s, doubling to 30 s while it keeps ending, back to 1 s
# once it ran for a minute. The script's own stop never comes here. Source
# it; QN_RESTART=no turns restarts off (on-failure, the default).

restart_policy=${QN_RESTART:-on-failure}
restart_first_s=1
restart_max_s=30
restart_reset_s=60
restart_delay_s=0 # the last pause; 0 before the first restart
restart_count=0

# restart_policy_valid: QN_RESTART is one this knows.
restart_policy_valid() { [[ $restart_policy == on-failure || $restart_policy == no ]]; }

# restart_wanted <status>: a server that ended by itself with this status is
# started again. 0 is a clean stop asked of the server itself (a SIGTERM to
# it, not to the script); 1 a start it refused (its configuration, a port),
# which the same start meets again.
restart_wanted() {
  [ "$restart_policy" = on-failure ] && [ "$1" != 0 ] && [ "$1" != 1 ]
}

# restart_next <seconds the server ran>: the pause before its next start,
# in restart_delay_s, and the count of restarts in restart_count.
restart_next() {
  if (($1 >= restart_reset_s || restart_delay_s == 0)); then
    restart_delay_s=$restart_first_s
  else
    restart_delay_s=$((restart_delay_s * 2))
    ((restart_delay_s <= restart_max_s)) || restart_delay_s=$restart_max_s
  fi
  restart_count=$((restart_count + 1))
}
