#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang and runs each for a bounded
# time, then prints one line per harness: seconds run, executions, coverage.
#
#   scripts/fuzz.sh SECONDS [harness...]
#
# Corpora: seeds written by fuzz_seeds, the committed seeds and regression
# inputs under fuzz/corpus/<harness>/ (the seeds as fuzz_seeds writes them:
# regenerate with `<build>/bin/fuzz_seeds fuzz/corpus` when a message or a
# reader changes; add a crash's input there once it is fixed), and a working
# corpus per harness in the build directory that grows from run to run. A crash leaves its input under
# <build>/artifacts/ and fails the script; re-run it with
#   <build>/bin/<harness> <input>
#
# Environment: OXBRIN_FUZZ_BUILD_DIR (default build-fuzz), OXBRIN_FUZZ_JOBS
# (harnesses run side by side, default 2; the build uses twice as many),
# CLANG_CXX / CLANG_CC (default clang++-14 / clang-14, else clang++ / clang).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS [harness...]" >&2
  exit 2
fi
shift

build_dir=${OXBRIN_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${OXBRIN_FUZZ_JOBS:-2}
pick() { for c in "$@"; do command -v "$c" >/dev/null && { echo "$c"; return; }; done; }
cxx=${CLANG_CXX:-$(pick clang++-14 clang++)}
cc=${CLANG_CC:-$(pick clang-14 clang)}
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz.sh: clang is needed (apt-get install clang)" >&2
  exit 2
fi

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DOXBRIN_BUILD_FUZZ=ON \
  -DOXBRIN_BUILD_TESTS=OFF -DOXBRIN_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "$((2 * jobs))" --target fuzz_all

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  mapfile -t harnesses < <(grep -v '^$' "$build_dir/fuzz_harnesses.txt")
fi

seeds=$build_dir/fuzz-seeds
rm -rf "$seeds"
"$build_dir/bin/fuzz_seeds" "$seeds"
mkdir -p "$build_dir/artifacts" "$build_dir/fuzz-logs"

# ASan: report leaks too; UBSan stops at the first finding (also compiled in).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local h=$1
  local corpus=$build_dir/fuzz-corpus/$h
  local log=$build_dir/fuzz-logs/$h.log
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "$seeds/$h" ] && dirs+=("$seeds/$h")
  [ -d "$root/fuzz/corpus/$h" ] && dirs+=("$root/fuzz/corpus/$h")
  local start end rc=0
  start=$(date +%s)
  # -timeout: one input may take 10 s at most (a hang is a finding);
  # -rss_limit_mb / -malloc_limit_mb: a payload that makes a decoder reserve
  # gigabytes is a finding too.
  "$build_dir/bin/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$h-" \
    "${dirs[@]}" >"$log" 2>&1 || rc=$?
  end=$(date +%s)
  local last runs cov ft
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo "?")
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo "?")
  local verdict=ok
  [ "$rc" -ne 0 ] && verdict="FAILED (exit $rc, log $log)"
  printf '%-46s %5ss  runs %-10s cov %-6s ft %-6s %s\n' "$h" "$((end - start))" "$runs" "$cov" "$ft" "$verdict"
  return "$rc"
}

results=$build_dir/fuzz-logs/summary.txt
: >"$results"
for h in "${harnesses[@]}"; do
  if [ ! -x "$build_dir/bin/$h" ]; then
    echo "fuzz.sh: no harness $h" >&2
    exit 2
  fi
  run_one "$h" >>"$results" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait
sort "$results"
failed=$(grep -c FAILED "$results" || true)
echo "fuzz: ${#harnesses[@]} harnesses, $seconds s each, $failed failed"
[ "$failed" -eq 0 ]
