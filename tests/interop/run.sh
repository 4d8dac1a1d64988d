#!/usr/bin/env bash
# Runs one interop script against a program of the build:
#   tests/interop/run.sh <script.mjs> <program>
# Without node or the installed SDK (tools/install-deps.sh installs it) the
# check is skipped (exit 77), except under CI, where a missing peer fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=""
command -v node >/dev/null || missing="node is not installed"
[ -z "$missing" ] && [ ! -f "$here/node_modules/@agentclientprotocol/sdk/package.json" ] &&
  missing="the SDK is not installed (run tools/install-deps.sh)"
if [ -n "$missing" ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: $missing" >&2
    exit 1
  fi
  echo "skipped: $missing" >&2
  exit 77
fi
cd "$here" && exec node "$1" "$2"
