#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh "$@"
BUILD_DIR=${OXBRIN_BUILD_DIR:-build}
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
ctest --test-dir "$BUILD_DIR" -j "$jobs" --output-on-failure --timeout 600
