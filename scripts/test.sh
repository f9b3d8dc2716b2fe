#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
# A case that fails is run once more before the run fails: a rare timing
# failure on a loaded machine then shows in the log without failing the run.
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --repeat until-pass:2
