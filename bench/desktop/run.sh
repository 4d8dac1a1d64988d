#!/usr/bin/env bash
# The desktop program's start: from its launch to the web application's first
# script request, beside WebKitGTK's own MiniBrowser loading the same page
# from the same (already running) stand-in service, each on a fresh profile
# under Xvfb; and the memory of each (the window's process, and WebKit's web
# and network processes). The service's own start (the real pelmar program,
# from its launch to its first status answer) is measured alone, since the
# goal allows the shell that much more.
#
#   bench/desktop/run.sh [build folder] [runs]      (default: build, 3)
#
# Needs Xvfb and the WebKitGTK runtime (tools/install-deps.sh test).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-3}
shell_prog=$build/src/cmd/desktop/pelmar-desktop
fake=$build/src/desktop/desktop_fake_service
service=$build/src/cmd/pelmar/pelmar
mini=$(ls /usr/lib/*/webkit2gtk-4.1/MiniBrowser 2>/dev/null | head -1)
for f in "$shell_prog" "$fake" "$service" "$mini"; do
  [ -x "$f" ] || { echo "missing: $f (build the tree; tools/install-deps.sh test)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/desktop-bench-XXXXXX)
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
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Waits (30 s at most) until the file holds the line.
wait_line() { for _ in $(seq 6000); do grep -qxF "$2" "$1" 2>/dev/null && return 0; sleep 0.005; done; return 1; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# The summed RSS of the process's descendants (WebKit's web and network processes).
children_kb() {
  local sum=0 c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do sum=$((sum + $(rss_kb "$c") + $(children_kb "$c"))); done
  echo $sum
}

mkdir -p "$work/inst/bin"
cp "$shell_prog" "$work/inst/pelmar-desktop"
cp "$fake" "$work/inst/bin/pelmar"

ours=() peer=() ours_rss=() ours_web=() peer_rss=() peer_web=() own=()
for i in $(seq "$runs"); do
  # Ours: the shell starts the stand-in service and shows it.
  home=$work/home-ours-$i
  mkdir -p "$home"
  log=$work/ours-$i.log
  port=$(free_port)
  t0=$(now_ms)
  HOME=$home PELMAR_PORT=$port FAKE_LOG=$log "$work/inst/pelmar-desktop" >/dev/null 2>&1 &
  p=$!
  pids+=($p)
  wait_line "$log" "GET /_velmont/first.js" || { echo "the shell did not load the page" >&2; exit 1; }
  ours+=($(($(now_ms) - t0)))
  sleep 1  # let the page settle before reading the memory
  ours_rss+=($(rss_kb "$p"))
  ours_web+=($(children_kb "$p"))
  kill "$p"
  wait "$p" 2>/dev/null || true

  # The peer: MiniBrowser on the same page of a running stand-in.
  home=$work/home-peer-$i
  mkdir -p "$home"
  log=$work/peer-$i.log
  port=$(free_port)
  # App mode ends when its input ends: a pipe held open here.
  mkfifo "$work/in-peer-$i"
  PELMAR_PORT=$port FAKE_LOG=$log "$work/inst/bin/pelmar" --app <"$work/in-peer-$i" >/dev/null 2>&1 &
  svc=$!
  pids+=($svc)
  exec 8>"$work/in-peer-$i"
  wait_line "$log" "args --app"
  for _ in $(seq 2000); do (exec 9<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.005; done
  t0=$(now_ms)
  HOME=$home "$mini" "http://127.0.0.1:$port/_velmont/" >/dev/null 2>&1 &
  p=$!
  pids+=($p)
  wait_line "$log" "GET /_velmont/first.js" || { echo "MiniBrowser did not load the page" >&2; exit 1; }
  peer+=($(($(now_ms) - t0)))
  sleep 1
  peer_rss+=($(rss_kb "$p"))
  peer_web+=($(children_kb "$p"))
  kill "$p"
  wait "$p" 2>/dev/null || true
  exec 8>&-
  wait "$svc" 2>/dev/null || true

  # The real service's own start, alone.
  data=$work/data-$i
  mkdir -p "$data"
  port=$(free_port)
  t0=$(now_ms)
  mkfifo "$work/in-own-$i"
  PELMAR_DIR=$data PELMAR_PORT=$port HOME=$work "$service" --app <"$work/in-own-$i" >/dev/null 2>&1 &
  svc=$!
  pids+=($svc)
  exec 8>"$work/in-own-$i"
  for _ in $(seq 6000); do
    curl -s -o /dev/null -H 'X-Pelmar: 1' "http://127.0.0.1:$port/_velmont/api/status" && break
    sleep 0.005
  done
  own+=($(($(now_ms) - t0)))
  exec 8>&-
  wait "$svc" 2>/dev/null || true
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}")
mp=$(median "${peer[@]}")
ms=$(median "${own[@]}")
echo "start to the first script (ms), $runs runs each:"
echo "  pelmar-desktop (stand-in service started by the shell): ${ours[*]}   median $mo"
echo "  MiniBrowser (service already running):                   ${peer[*]}   median $mp"
echo "  the real service's own start alone:                      ${own[*]}   median $ms"
awk -v o="$mo" -v p="$mp" -v s="$ms" 'BEGIN {
  printf "  ratio ours/MiniBrowser %.2f; goal: ours <= 1.3 x %d + %d = %.0f ms: %s\n", o / p, p, s, 1.3 * p + s,
    (o <= 1.3 * p + s) ? "met" : "missed" }'
echo "memory (MiB, median): window process / WebKit web and network processes"
awk -v a="$(median "${ours_rss[@]}")" -v b="$(median "${ours_web[@]}")" \
  'BEGIN { printf "  pelmar-desktop  %.0f / %.0f\n", a / 1024, b / 1024 }'
awk -v a="$(median "${peer_rss[@]}")" -v b="$(median "${peer_web[@]}")" \
  'BEGIN { printf "  MiniBrowser     %.0f / %.0f\n", a / 1024, b / 1024 }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
