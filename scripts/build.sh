#!/usr/bin/env bash
# Configures and builds quarnode into ./build (or $BUILD_DIR); TARGETS, when
# set, names the only targets built (space-separated). QN_OPT is the
# optimisation level of the code outside the tests (-O2), QN_DEBUG the debug
# information (-g1: line tables, for stack traces with file:line).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# clang compiles the tree in about two thirds of gcc's time. CC and CXX pick
# another compiler (CC=gcc CXX=g++); a build directory keeps the compiler it
# was first configured with.
if command -v clang++ > /dev/null; then
  export CC=${CC:-clang} CXX=${CXX:-clang++}
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DQN_WERROR=ON -DQN_OPT="${QN_OPT:--O2}" -DQN_DEBUG="${QN_DEBUG:--g1}" ${CMAKE_ARGS:-}
# shellcheck disable=SC2086 # TARGETS is a list
cmake --build "$BUILD_DIR" -j "$JOBS" ${TARGETS:+--target $TARGETS}
