#!/usr/bin/env bash
# Installs the peer of the webhook benchmark from Debian: webhook (2.8.0 on
# Debian 12), the server the inbox endpoint is compared with. Not part of the
# test install: only bench_inbox_accept needs it. The package's own service
# (listening on all interfaces) must not start: a policy that refuses service
# starts is put in place for the install unless one is there already.
set -euo pipefail
dpkg-query -W -f='${Status}' webhook 2>/dev/null | grep -q 'install ok installed' && exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
ADDED_POLICY=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  ADDED_POLICY=1
fi
$SUDO apt-get install -y -qq --no-install-recommends webhook
if [ -n "$ADDED_POLICY" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
