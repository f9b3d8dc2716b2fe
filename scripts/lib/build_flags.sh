# shellcheck shell=bash
# The flags of the build directory that scripts/test.sh and
# scripts/run-server.sh share (sourced by both): with one set of flags neither
# rebuilds what the other built. The code outside the tests at -O1: a quarter
# less compile time for it, a few per cent more test time. No debug
# information: 7 % less compile time, and an assertion's stack (every death
# case prints one) is read without parsing line tables; its frames keep their
# function names. QN_OPT and QN_DEBUG set in the environment win (give such a
# build a BUILD_DIR of its own, or the next run with the defaults rebuilds it).
export QN_OPT=${QN_OPT:--O1} QN_DEBUG=${QN_DEBUG:--g0}
# What a stack of scripts/run-server.sh (and scripts/run-cluster.sh) runs:
# the server, the four stand-ins, the console tool and the load tool.
QN_RUN_TARGETS="quarnode quarhead_standin chunkstore_standin gcserver_standin vantrel_standin standin_log quarcli quarload"
