#!/usr/bin/env bash
# The demo: sets the machine up, builds and installs quillvane into .venv (the same
# build as scripts/test.sh, so one compile serves both), starts the local exchange
# simulator and runs the example bot against it for about 20 seconds. No outside
# network is used after set-up. Extra arguments go to examples/demo.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=build/py
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

echo "Building and installing quillvane (the first build takes a few minutes)..."
.venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir="$BUILD" \
  -C cmake.define.QUILLVANE_TESTS=ON \
  -C cmake.define.QUILLVANE_WERROR=$werror \
  -C build.verbose=false \
  .

ready=$(mktemp)
rm -f "$ready"
.venv/bin/python examples/exchange_sim.py --port 0 --ready-file "$ready" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$ready"' EXIT

for _ in $(seq 100); do
  [ -s "$ready" ] && break
  kill -0 "$sim" 2>/dev/null || { echo "the exchange simulator failed to start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ready" ] || { echo "the exchange simulator did not start in time" >&2; exit 1; }

# The installed package is the one imported: a script run puts its own directory, not the
# working directory, on sys.path.
.venv/bin/python examples/demo.py --exchange "$(cat "$ready")" --expect-reconnect "$@"
