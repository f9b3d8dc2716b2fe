#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
# Each case runs once: a case that fails only sometimes is a fault to fix.
ctest --output-on-failure -j "${JOBS:-$(nproc)}"
