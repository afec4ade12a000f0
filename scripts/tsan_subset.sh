#!/usr/bin/env bash
# The ThreadSanitizer run that CI makes (.ci/run): builds only the tests of our
# own concurrency whose verdict hangs neither on DDS nor on the machine's speed
# (those registered with TSAN: target tsan_subset, ctest label `tsan`) and runs
# them under scripts/sanitize.sh thread, with its report triage. The whole
# suite under ThreadSanitizer stays `scripts/sanitize.sh thread`.
#
#   scripts/tsan_subset.sh [ctest arguments...]
#
# Environment: as scripts/sanitize.sh (build directory, jobs, cmake arguments).
set -euo pipefail
cd "$(dirname "$0")/.."
OXBRIN_SANITIZE_TARGETS="tsan_subset" exec bash scripts/sanitize.sh thread -L tsan "$@"
