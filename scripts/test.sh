#!/usr/bin/env bash
# Builds everything and runs every test: the GoogleTest suites of the core and the
# pytest suite of the Python module. Sets the machine up first (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=build/py
export PATH="$PWD/.venv/bin:$PATH"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# One build serves both the installed package and the test binaries.
.venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir="$BUILD" \
  -C cmake.define.QUILLVANE_TESTS=ON \
  -C cmake.define.QUILLVANE_WERROR=$werror \
  -C build.verbose=false \
  .

ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 600

# The build tree's package dir also holds the test-only bridge module.
PYTHONPATH="$PWD/$BUILD/pkg" .venv/bin/python -m pytest -q tests/python "$@"
