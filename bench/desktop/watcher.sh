#!/usr/bin/env bash
# The main-view watcher's cost while idle: the CPU time of the desktop
# program (its own process and WebKit's processes under it) over an idle
# spell on a main-view site, beside the same program idle on the web
# application without a main view (no watcher runs there). The difference is
# what the 1.5 s watcher costs; the goal is below 1% of one core.
#
#   bench/desktop/watcher.sh [build folder] [seconds]      (default: build, 600)
#
# Needs Xvfb and the WebKitGTK runtime (tools/install-deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
secs=${2:-600}
shell_prog=$build/src/cmd/desktop/pelmar-desktop
fake=$build/src/desktop/desktop_fake_service
for f in "$shell_prog" "$fake"; do
  [ -x "$f" ] || { echo "missing: $f (build the tree)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/desktop-watcher-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.01; done
export DISPLAY=:$(head -1 "$work/display")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# User and system CPU of the process and all its descendants, in clock ticks.
ticks() {
  local sum c
  sum=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0)
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do sum=$((sum + $(ticks "$c"))); done
  echo "$sum"
}
hz=$(getconf CLK_TCK)

# The main-view site: a static page on loopback.
mkdir -p "$work/site"
echo '<!doctype html><title>Site</title><p>site</p>' >"$work/site/index.html"
site_port=$(free_port)
python3 -m http.server "$site_port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
pids+=($!)

run() { # $1: name, $2: edition.json or empty; prints the CPU seconds of the idle spell
  local inst=$work/$1 log=$work/$1.log port p t0 t1
  mkdir -p "$inst/bin" "$inst/home"
  cp "$shell_prog" "$inst/pelmar-desktop"
  cp "$fake" "$inst/bin/pelmar"
  if [ -n "$2" ]; then mkdir -p "$inst/edition" && echo "$2" >"$inst/edition/edition.json"; fi
  port=$(free_port)
  HOME=$inst/home PELMAR_PORT=$port FAKE_LOG=$log FAKE_MAIN_VIEW=1 "$inst/pelmar-desktop" >/dev/null 2>&1 &
  p=$!
  pids+=($p)
  for _ in $(seq 3000); do grep -qxF "GET /_velmont/first.js" "$log" 2>/dev/null && break; sleep 0.01; done
  sleep 10 # the page (and the site) settle before the spell
  t0=$(ticks "$p")
  sleep "$secs"
  t1=$(ticks "$p")
  kill "$p"
  wait "$p" 2>/dev/null || true
  awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }'
}

with=$(run site "{\"name\": \"Quendor\", \"main_view\": {\"url\": \"http://127.0.0.1:$site_port/\", \"account_cookie\": \"acct\"}}")
without=$(run plain "")
echo "idle CPU over $secs s (the program and its WebKit processes):"
echo "  on a main-view site (watcher every 1.5 s): $with s"
echo "  on the web application, no main view:      $without s"
awk -v w="$with" -v o="$without" -v s="$secs" 'BEGIN {
  printf "  the watcher: %.3f%% of one core (goal < 1%%); all of it: %.3f%% vs %.3f%%\n",
    100 * (w - o) / s, 100 * w / s, 100 * o / s }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
