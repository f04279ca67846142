#!/usr/bin/env bash
# Installs what is missing, builds everything (debug preset) and runs every test.
# JOBS sets how many builds and tests run at once (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
scripts/install-deps.sh
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" "$@"
