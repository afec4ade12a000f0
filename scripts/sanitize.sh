#!/usr/bin/env bash
# Builds the project with a sanitizer and runs the test suite under it.
#
#   scripts/sanitize.sh thread|address [ctest arguments...]
#
#   thread   ThreadSanitizer, in build-tsan
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#
# e.g. `scripts/sanitize.sh thread -L teleop` runs only the teleop label.
#
# Every report fails the test it comes from, with two kinds of exception, both
# for faults of third-party code and each explained where it is made:
#   - runtime gaps and library faults fixed at the source by a small preloaded
#     shim (scripts/sanitizers/*.c), so nothing is hidden;
#   - suppression entries (scripts/sanitizers/ubsan.supp, lsan.supp), each
#     naming the function and the reason;
#   - TSan reports wholly inside Fast DDS, set aside by
#     scripts/sanitizers/tsan_triage.py (any report with an access or lock of
#     our code still fails the run).
#
# Environment: OXBRIN_SANITIZE_BUILD_DIR overrides the build directory,
# OXBRIN_SANITIZE_JOBS the build and test parallelism (default 3: the tests
# hold real-time loops, simulated arms and DDS round trips that a sanitizer
# already slows several times; more of them at once on a shared 8-core
# machine starve each other into time-outs that say nothing about the code),
# OXBRIN_SANITIZE_CMAKE_ARGS adds configure arguments and
# OXBRIN_SANITIZE_TARGETS limits the build to some targets (both split at
# blanks).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

kind=${1:-}
case "$kind" in
  thread)  default_dir=build-tsan ;;
  address) default_dir=build-asan ;;
  *) echo "usage: $0 thread|address [ctest arguments...]" >&2; exit 2 ;;
esac
shift

build_dir=${OXBRIN_SANITIZE_BUILD_DIR:-$root/$default_dir}
jobs=${OXBRIN_SANITIZE_JOBS:-3}
san=$root/scripts/sanitizers

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
read -r -a extra <<<"${OXBRIN_SANITIZE_CMAKE_ARGS:-}"

# Optimised as the real build is (the real-time tests need the speed), with
# debug information so that reports name files and lines. The benchmarks are
# left out: they measure, they test nothing.
cmake -S "$root" -B "$build_dir" -DOXBRIN_SANITIZER="$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOXBRIN_BUILD_BENCH=OFF "${launcher[@]}" "${extra[@]}" >/dev/null
read -r -a targets <<<"${OXBRIN_SANITIZE_TARGETS:-}"
cmake --build "$build_dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}

shim_dir=$build_dir/sanitizer-shims
mkdir -p "$shim_dir"
shim() {  # shim <name>: builds scripts/sanitizers/<name>.c into a preloadable library
  cc -shared -fPIC -O2 -Wall -Wextra -o "$shim_dir/lib$1.so" "$san/$1.c" -ldl -lpthread
  echo "$shim_dir/lib$1.so"
}

case "$kind" in
  thread)
    preload=$(shim tsan_clocklock)
    # Reports go to files (log_path, one per process) instead of failing the
    # test on the spot (exitcode=0); tsan_triage.py then fails the run on every
    # report that is not wholly inside Fast DDS (see there why a suppression
    # file cannot draw that line).
    # second_deadlock_stack: both stacks of each lock-order edge, for reading.
    tsan_logs=$build_dir/tsan-reports
    rm -rf "$tsan_logs"
    mkdir -p "$tsan_logs"
    export TSAN_OPTIONS="log_path=$tsan_logs/tsan:log_exe_name=1:exitcode=0:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    ;;
  address)
    preload=$(shim asan_fastdds_delete)
    # detect_stack_use_after_return=1: more checking, and it keeps GCC 12's
    #   runtime off a CHECK failure: a cancelled thread's forced unwind leaves
    #   stack redzones behind, and __asan_handle_no_return then trips over them
    #   in its own sigaltstack call ("AsanThread::GetStackFrameAccessByAddr ...
    #   kCurrentStackFrameMagic"). With fake stacks the frames are not on the
    #   thread's stack at all.
    # verify_asan_link_order=0: the Fast DDS delete shim is preloaded ahead of
    #   the runtime (that is how it takes calls from libfastrtps); it replaces
    #   nothing else.
    # Allocation stacks are taken with the fast unwinder, except in the tests
    #   that run secured links (KEYSTORE in cmake/Oxbrin.cmake), which add
    #   fast_unwind_on_malloc=0: libcrypto has no frame pointers, so the fast
    #   one stops inside it, and a leak that Fast DDS's security plugin
    #   allocated through OpenSSL could not be told from one of our own
    #   OpenSSL use (see lsan.supp). Everywhere else the full unwinder only
    #   costs: it took 40 % of a simulated box's 1 kHz tick, which then
    #   missed its period on a loaded machine and its client held the arm.
    export ASAN_OPTIONS="detect_stack_use_after_return=1:verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    # Leaks of Fast DDS's own (lsan.supp); every other leak fails its test.
    export LSAN_OPTIONS="suppressions=$san/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    # UBSan findings fail the test (by default they are only printed).
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$san/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    ;;
esac

rc=0
LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" \
  ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --timeout 900 "$@" || rc=$?
if [ "$kind" = thread ]; then
  python3 "$san/tsan_triage.py" "$tsan_logs" || rc=1
fi
exit "$rc"
