#!/usr/bin/env bash
# Installs the dependencies, builds what the main job needs and runs it:
# transparent teleoperation with force feedback from Python, on two simulated
# robots. The tests and benchmarks are left out of the build
# (OXBRIN_BUILD_TESTS=OFF, OXBRIN_BUILD_BENCH=OFF in the build directory's
# cache; scripts/test.sh turns them on again).
# Arguments go to the script (e.g. a duration in seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DOXBRIN_BUILD_TESTS=OFF -DOXBRIN_BUILD_BENCH=OFF
BUILD_DIR=${OXBRIN_BUILD_DIR:-build}
exec "$BUILD_DIR/bin/oxbrin-python" examples/transparent_teleop_lan.py "$@"
