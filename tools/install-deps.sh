#!/usr/bin/env bash
# Installs what Pelmar needs to build, run and test, from Debian's packages and npm.
# Idempotent: packages already present are skipped; apt runs only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libpugixml-dev libsqlite3-dev libpq-dev libre2-dev
  libcli11-dev libhowardhinnant-date-dev libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev libstb-dev libgumbo-dev
  postgresql tzdata media-types xdg-utils curl python3 ripgrep
  util-linux iproute2
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Independent protocol peers of the interop tests (tests/interop), from the
# committed lock file. Node.js 20 and npm come with the machine image.
if command -v npm >/dev/null; then
  lock=tests/interop/package-lock.json
  installed=tests/interop/node_modules/.package-lock.json
  if [ ! -f "$installed" ] || [ "$lock" -nt "$installed" ]; then
    (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
  fi
elif [ "${CI:-}" = "true" ]; then
  echo "npm is missing: the interop tests need Node.js 20 and npm" >&2
  exit 1
else
  echo "warning: npm is missing; the interop tests will be skipped" >&2
fi
