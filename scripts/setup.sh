#!/usr/bin/env bash
# Idempotent set-up for a fresh Debian 12 or 13 machine: system packages, then the
# project's .venv with the package and the test tools. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

pkgs=(build-essential g++ cmake ninja-build pkg-config ccache
      libssl-dev libcurl4-openssl-dev libnghttp2-dev libzstd-dev libicu-dev
      libgtest-dev libgmock-dev ca-certificates nginx python3-venv python3-dev
      clang-format-19)

# Debian 12 ships Boost 1.81 as a versioned package; Debian 13 ships 1.83 as libboost-dev.
boost_pkg() {
  local v
  for v in 1.83 1.81; do
    if apt-cache show "libboost${v}-dev" >/dev/null 2>&1; then echo "libboost${v}-dev"; return; fi
  done
  echo libboost-dev
}

need_apt=0
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || { need_apt=1; break; }
done
[ -f /usr/include/boost/beast.hpp ] || need_apt=1

if [ "$need_apt" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # nginx is only a test and benchmark peer, started on loopback by the tests
  # themselves: keep its package from starting the system service on port 80.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ "$had_policy" = 0 ]; then
    trap '$SUDO rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${pkgs[@]}" "$(boost_pkg)" >/dev/null
  if [ "$had_policy" = 0 ]; then
    $SUDO rm -f "$policy"
    trap - EXIT
  fi
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q -r requirements-dev.txt
