#!/usr/bin/env bash
# Builds everything and runs every test: the GoogleTest suites of the core and the
# pytest suite of the Python module, after checking the C++ formatting. Sets the
# machine up first (idempotent).
#
# By default only the main interpreter (the machine's python3: .venv, build/py).
# QV_FULL=1 (CI sets it) runs the whole matrix:
#   - the pytest suite on every other CPython from 3.11 up the machine has (pyenv's or
#     on PATH), each with its own venv (.venv-3.X) and build dir (build/py3.X);
#   - scripts/sanitize.sh (ASan+UBSan and TSan builds);
#   - scripts/wheel.sh (the repaired wheel and its check in a fresh venv);
#   - scripts/fuzz.sh (each libFuzzer target for 30 seconds).
# Extra arguments go to every pytest run.
set -euo pipefail
cd "$(dirname "$0")/.."
t_start=$SECONDS
bash scripts/setup.sh

BUILD=build/py
export PATH="$PWD/.venv/bin:$PATH"
# The interpreter-independent objects (every core library, the GoogleTest suites)
# come from the cache in the second and later interpreter builds.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
full=${QV_FULL:-0}
[ "$full" = 1 ] || [ "$full" = 0 ] || { echo "QV_FULL must be 0 or 1" >&2; exit 2; }

timings=()
stage_t0=0
begin() { stage_t0=$SECONDS; echo "== $1"; }
end() { timings+=("$(printf '%-34s %5d s' "$1" $((SECONDS - stage_t0)))"); }

begin "format check"
bash scripts/format.sh --check
end "format check"

begin "build (python3, $BUILD)"
# One build serves both the installed package and the test binaries.
.venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir="$BUILD" \
  -C cmake.define.QUILLVANE_TESTS=ON \
  -C cmake.define.QUILLVANE_WERROR=$werror \
  -C build.verbose=false \
  .
end "build python3"

begin "ctest ($BUILD)"
ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 600
end "ctest"

begin "pytest (python3)"
# The build tree's package dir also holds the test-only bridge module.
PYTHONPATH="$PWD/$BUILD/pkg" QV_BUILD_DIR="$BUILD" .venv/bin/python -m pytest -q tests/python "$@"
end "pytest python3"

# The newest patch release of CPython $1 (3.X): pyenv's first, then PATH.
find_python() {
  local v=$1 root=${PYENV_ROOT:-$HOME/.pyenv} p
  for p in $(ls -d "$root"/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V -r) \
           "$(command -v "python$v" 2>/dev/null || true)"; do
    [ -n "$p" ] && [ -x "$p" ] || continue
    # A pyenv shim for a version that is not installed fails here.
    if [ "$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$v" ]; then
      echo "$p"; return 0
    fi
  done
  return 1
}

main_v=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
missing=()
if [ "$full" = 1 ]; then
  for v in 3.11 3.12 3.13; do
    [ "$v" = "$main_v" ] && continue
    if ! py=$(find_python "$v"); then
      echo "== MISSING: CPython $v is not on this machine (pyenv or PATH): its build and tests are SKIPPED"
      missing+=("$v")
      continue
    fi
    venv=.venv-$v
    bdir=build/py$v
    begin "build (CPython $v: $py, $bdir)"
    [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q -r requirements-dev.txt
    # Only the module and the test bridge: the GoogleTest suites do not depend on the
    # interpreter and ran above.
    "$venv/bin/python" -m pip install -q --no-build-isolation \
      -C build-dir="$bdir" \
      -C cmake.define.QUILLVANE_TESTS=ON \
      -C cmake.define.QUILLVANE_WERROR=$werror \
      -C build.targets="quillvane;_quillvane_testbridge" \
      -C build.verbose=false \
      .
    end "build CPython $v"
    begin "pytest (CPython $v)"
    PYTHONPATH="$PWD/$bdir/pkg" QV_BUILD_DIR="$bdir" "$venv/bin/python" -m pytest -q tests/python "$@"
    end "pytest CPython $v"
  done

  begin "sanitizers"
  bash scripts/sanitize.sh all
  end "sanitize.sh"

  begin "wheel"
  bash scripts/wheel.sh
  end "wheel.sh"

  begin "fuzz"
  bash scripts/fuzz.sh all 30
  end "fuzz.sh"
fi

echo "== stage times"
printf '   %s\n' "${timings[@]}"
printf '   %-34s %5d s\n' "total" $((SECONDS - t_start))
if [ "$full" = 0 ]; then
  echo "== quick run: main interpreter only; QV_FULL=1 adds the other interpreters, sanitizers, the wheel and fuzzing"
fi
for v in "${missing[@]}"; do echo "== MISSING: CPython $v was skipped"; done
