#!/usr/bin/env bash
# Installs the dependencies, builds and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${OXBRIN_BUILD_DIR:-build}
exec "$BUILD_DIR/bin/stream_circle" "$@"
