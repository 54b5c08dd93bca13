#!/usr/bin/env bash
# Builds (installing what is missing) and runs every test.
#   scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/setup.sh "$@"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
