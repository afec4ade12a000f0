#!/usr/bin/env bash
# Configures and builds the project (Release) into ./build.
# OXBRIN_SKIP_SETUP=1 skips the package installation; extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${OXBRIN_SKIP_SETUP:-0}" != "1" ]; then
  bash scripts/setup.sh
fi
BUILD_DIR=${OXBRIN_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
