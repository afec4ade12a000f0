#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs all tests. The tests
# and benchmarks are turned on explicitly: scripts/run.sh turns them off in
# the same build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DOXBRIN_BUILD_TESTS=ON -DOXBRIN_BUILD_BENCH=ON "$@"
BUILD_DIR=${OXBRIN_BUILD_DIR:-build}
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
ctest --test-dir "$BUILD_DIR" -j "$jobs" --output-on-failure --timeout 600
