#!/usr/bin/env bash
# Builds the tree with precompiled headers and unity builds off, into
# build-standalone (or $BUILD_DIR): every source must compile on its own, with
# the includes it names, which the speed-ups of the normal build can hide (a
# header the PCH brings, a declaration the previous source of a batch made).
# Not part of .ci/run (time); run it after changing includes or adding files.
#
#   bash scripts/check-standalone.sh [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-standalone}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DQN_WERROR=ON \
  -DQN_PCH=OFF -DQN_UNITY=OFF ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "$JOBS" -- "$@"
