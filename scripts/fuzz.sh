#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan and UBSan in build/fuzz and runs
# one of them (or `all`, one after another) for SECONDS each, on the seed corpus in
# fuzz/corpus/TARGET. New inputs go to build/fuzz/corpus/TARGET, crashes to
# build/fuzz/findings/TARGET; a crash fails the script.
#   bash scripts/fuzz.sh TARGET SECONDS    TARGET: url encoding zstd response_head pickle all
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(url encoding zstd response_head pickle)
target=${1:-}
seconds=${2:-}
if [ -z "$target" ] || ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET SECONDS   (TARGET: ${TARGETS[*]} all)" >&2
  exit 2
fi
if [ "$target" = all ]; then
  run=("${TARGETS[@]}")
else
  found=0
  for t in "${TARGETS[@]}"; do [ "$t" = "$target" ] && found=1; done
  [ "$found" = 1 ] || { echo "unknown target $target (${TARGETS[*]} all)" >&2; exit 2; }
  run=("$target")
fi

# Clang 19 is the first Debian clang whose C++23 mode takes libstdc++'s <expected>;
# only fuzzing needs it, so ordinary builds and tests never install it.
CLANG=clang++-19
if ! command -v "$CLANG" >/dev/null || [ ! -d /usr/lib/llvm-19/lib/clang/19/lib/linux ]; then
  SUDO=""
  [ "$(id -u)" != 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
fi
bash scripts/setup.sh  # the project's own build dependencies

BUILD=build/fuzz
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON  # clang's warnings count in CI as g++'s do
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CLANG" -DQUILLVANE_FUZZ=ON -DQUILLVANE_TESTS=OFF -DQUILLVANE_WERROR=$werror \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$BUILD" -j2 --target $(printf 'fuzz_%s ' "${run[@]}")

# Names in reports (libFuzzer's NEW_FUNC lines, sanitizer stacks) need an LLVM
# symbolizer; without one (it comes with the llvm packages) they show addresses.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
fi

# Each run's libFuzzer log goes to build/fuzz/logs/TARGET.log; what is printed here is
# one line per target and, for a finding, the report itself, so that the end of a CI
# log says which target failed and why.
status=0
summary=()
mkdir -p "$BUILD/logs"
for t in "${run[@]}"; do
  corpus="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  log="$BUILD/logs/$t.log"
  mkdir -p "$corpus" "$findings"
  echo "== fuzz_$t for ${seconds}s (log: $log)"
  # The committed seeds are read, never written: new inputs land in the build dir.
  if "$BUILD/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
       -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    summary+=("$(printf '%-14s ok    %s' "$t" "$(grep -m1 -o 'number_of_executed_units: *[0-9]*' "$log" | tr -s ' ')")")
  else
    status=1
    summary+=("$(printf '%-14s FAILED, input in %s' "$t" "$findings")")
    echo "---- fuzz_$t: finding; the report:"
    # From the first line of the report to the line naming the saved input.
    sed -n '/^==[0-9]*==\|fuzz check failed\|^ERROR: libFuzzer\|runtime error:/,$p' "$log" | grep -v '^#[0-9]' | head -120
    # The inputs themselves, so that a finding on another machine can be replayed here.
    for f in "$findings"/*; do
      [ -f "$f" ] || continue
      echo "$f ($(stat -c %s "$f") bytes), base64 of its first 4 KiB:"
      head -c 4096 "$f" | base64 -w 0
      echo
    done
  fi
done
echo "== fuzz summary"
printf '   %s\n' "${summary[@]}"
exit $status
