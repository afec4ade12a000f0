#!/usr/bin/env bash
# Installs the dependencies, builds and runs the main job: transparent
# teleoperation with force feedback from Python, on two simulated robots.
# Arguments go to the script (e.g. a duration in seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${OXBRIN_BUILD_DIR:-build}
exec "$BUILD_DIR/bin/oxbrin-python" examples/transparent_teleop_lan.py "$@"
