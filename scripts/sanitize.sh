#!/usr/bin/env bash
# Sanitizer runs; any finding fails the script.
#   asan: AddressSanitizer + UBSan build (build/asan) of everything; runs ctest, then the
#         pytest suite with the sanitizer runtime preloaded into the uninstrumented python.
#   tsan: ThreadSanitizer build (build/tsan) of the threaded native suites (HTTP and
#         WebSocket, which drive the runtime's workers); runs them through ctest.
# Usage: scripts/sanitize.sh [asan|tsan|all] [extra pytest args]   (default: all)
# Expects the project's .venv (scripts/setup.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
[ $# -gt 0 ] && shift
case "$which" in asan|tsan|all) ;; *) echo "usage: $0 [asan|tsan|all] [pytest args]" >&2; exit 2 ;; esac

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export PATH="$PWD/.venv/bin:$PATH"
PY="$PWD/.venv/bin/python"
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  # RelWithDebInfo: optimised like the release build, with the line numbers that make
  # a report readable. No -Werror: the sanitizers' instrumentation makes g++ 12 emit
  # flow warnings of its own; the plain build keeps the warnings gate.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$PY" -DQUILLVANE_TESTS=ON -DQUILLVANE_WERROR=OFF "$@" >/dev/null
}

timed() {  # label, command...
  local label=$1 t0=$SECONDS; shift
  echo "== sanitize: $label"
  "$@"
  echo "== sanitize: $label took $((SECONDS - t0)) s"
}

run_asan() {
  local dir=build/asan
  configure $dir -DQUILLVANE_SANITIZE=ON
  timed "asan build" cmake --build $dir -j"$JOBS"

  # halt_on_error/abort: the first finding ends the process with a failure status.
  # detect_leaks stays on for the native tests, whose every allocation is ours.
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0"
  timed "asan ctest" ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 900

  # python itself is not instrumented: the runtime must be loaded first, and libstdc++
  # with it, so that the first C++ throw finds ASan's interceptor of __cxa_throw bound.
  # The interpreter keeps its objects to the end by design, so leak detection is off
  # here; the native suites above cover our allocations.
  local asan_rt stdcxx
  asan_rt=$(g++ -print-file-name=libasan.so)
  stdcxx=$(g++ -print-file-name=libstdc++.so)
  # The packaging test builds and installs a release wheel: nothing to sanitize there.
  timed "asan pytest" env \
    LD_PRELOAD="$(readlink -f "$asan_rt"):$(readlink -f "$stdcxx")" \
    ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}" \
    PYTHONPATH="$PWD/$dir/pkg" PYTHONMALLOC=malloc QV_BUILD_DIR="$dir" \
    "$PY" -m pytest -q -p no:cacheprovider --ignore=tests/python/test_wheel.py tests/python "$@"
}

run_tsan() {
  local dir=build/tsan
  configure $dir -DQUILLVANE_TSAN=ON
  timed "tsan build" cmake --build $dir -j"$JOBS" --target test_http test_websocket
  export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/sanitizers/tsan.supp"
  # Only the suites built above: ctest lists the others as not built.
  timed "tsan ctest" ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 900 -E '_NOT_BUILT'
}

case "$which" in
  asan) run_asan "$@" ;;
  tsan) run_tsan ;;
  all) run_asan "$@"; run_tsan ;;
esac
echo "== sanitize: $which clean"
