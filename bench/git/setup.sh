#!/usr/bin/env bash
# Installs the peer of the git benchmark from Debian: nginx (nginx-light) in
# front of fcgiwrap, which runs git's own http-backend, as git's users serve
# repositories over HTTP. Not part of the test install: only
# bench/git/run.sh needs them.
set -euo pipefail
missing=()
for p in nginx-light fcgiwrap git; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The peers are only run by the benchmark, on loopback: the packages' own
# services must not start. A policy that refuses service starts is put in
# place for the install unless one is there already.
ADDED_POLICY=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  ADDED_POLICY=1
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ -n "$ADDED_POLICY" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
