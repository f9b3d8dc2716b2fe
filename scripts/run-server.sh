#!/usr/bin/env bash
# Sets up the machine, builds quarnode and runs it on its embedded default.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec "${BUILD_DIR:-build}/src/kv/quarnode/quarnode" --version
