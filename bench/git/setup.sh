#!/usr/bin/env bash
# Installs the peer of the git benchmark from Debian: nginx (nginx-light) in
# front of fcgiwrap, which runs git's own http-backend, as git's users serve
# repositories over HTTP. Not part of the test install: only
# bench/git/run.sh needs them. The packages' own services are kept from
# starting, as for the HTTP benchmark's nginx.
exec "$(dirname "$0")/../http/setup.sh" nginx-light fcgiwrap git
