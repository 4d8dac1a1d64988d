#!/usr/bin/env bash
# Installs the peers of the HTTP benchmark from Debian: nginx (nginx-light)
# as the server to compare with, and wrk as the load generator. Not part of
# the test install: only bench/http/run.sh needs them. Other benchmarks name
# their own packages as arguments (bench/git/setup.sh).
set -euo pipefail
missing=()
packages=("$@")
((${#packages[@]})) || packages=(nginx-light wrk)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# nginx is only run by the benchmark, on loopback: the package's own service
# (listening on all interfaces) must not start. A policy that refuses service
# starts is put in place for the install unless one is there already.
ADDED_POLICY=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  ADDED_POLICY=1
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ -n "$ADDED_POLICY" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
