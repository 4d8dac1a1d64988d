#!/usr/bin/env bash
# The HTTP benchmark: the service and nginx side by side on loopback, loaded
# by wrk with keep-alive connections.
#
#   bench/http/setup.sh                      # once: nginx-light and wrk from Debian
#   bench/http/run.sh build-rel/src/cmd/pelmar/pelmar [seconds per run]
#   bench/http/run.sh build-rel/src/cmd/pelmar/pelmar upload [times]
#   bench/http/run.sh build-rel/src/cmd/pelmar/pelmar status [rounds]
#   bench/http/run.sh build-rel/src/cmd/pelmar/pelmar start [rounds]
#   bench/http/run.sh build-rel/src/cmd/pelmar/pelmar files [rounds]
#
# The upload form runs only the uploads against dd, `times` times in turn
# (3 unless given): a 200 MiB asset through POST local/upload (with the
# service's memory growth) and a 1 GiB work file, with the load average. The status form
# runs only the status answer against nginx's static answer at 16, 128 and
# 1000 connections, nginx and the service taking turns for `rounds` rounds
# (5 unless given): each round is printed with the load average, then the
# medians. The start form times start to first answer, the service's status
# answer (with a configured project that is a repository, and with a new
# project of 200 files that is not one yet) against nginx's first static
# answer, taking turns for `rounds` rounds (9 unless given), then medians.
# The files form runs only the 1 KiB work file (through /_velmont/api/work/file
# and through /_velmont/work-files/) against nginx's at 128 and 1000
# connections the same way (5 rounds unless given), each side's rate and CPU
# time per request, then the medians of the rounds' ratios of time and of CPU
# per request.
#
# nginx runs as its users set it up for static files: as many workers as
# cores, sendfile, open_file_cache.
#
# Use a Release build. The plain form prints, for the status answer and for a 1 KiB and a
# 1 MiB work file (through the API and through /_velmont/work-files/) at 1, 16,
# 128 and 1000 connections: requests per second of both sides, the ratio of
# the service's time per request to nginx's, and each side's CPU time per
# request, with as many wrk threads as nginx's rate needs to stop rising. Then a 1 GiB upload against dd with fdatasync on the same disk, and
# the service's threads and memory with 1000 idle connections and under load
# from 1000 connections. Everything listens on 127.0.0.1 and runs in a
# temporary folder that is removed at the end.
set -uo pipefail

BIN=${1:?usage: run.sh <path to a Release pelmar program> [seconds per run | upload [times] | status [rounds] | start [rounds] | files [rounds]]}
SECS=${2:-5}
UPLOADS=0
MODE=all
ROUNDS=0
case "$SECS" in
  upload)
    UPLOADS=${3:-3}
    SECS=5
    ;;
  status)
    MODE=status
    ROUNDS=${3:-5}
    SECS=5
    ;;
  start)
    MODE=start
    ROUNDS=${3:-9}
    SECS=5
    ;;
  files)
    MODE=files
    ROUNDS=${3:-5}
    SECS=5
    ;;
esac
[ -x "$BIN" ] || { echo "not an executable program: $BIN" >&2; exit 2; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: run bench/http/setup.sh" >&2; exit 2; }
done
NGINX=$(command -v nginx)

. "$(dirname "$0")/../lib.sh"
bench_temp pelmar-httpbench
chmod 755 "$T"

ticks() { # ticks <pid...>: user+system CPU ticks of the processes
  local sum=0 p t
  for p in "$@"; do
    # utime and stime: fields 14 and 15, counted after the command name.
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null) || continue
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}
HZ=$(getconf CLK_TCK)

NPROC=$(nproc)
# nginx_conf <folder> <port> <root>: a configuration for static files as its
# users would write one: a worker per core, sendfile, open_file_cache.
nginx_conf() {
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<EOF
daemon off;
worker_processes $NPROC;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=10000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_errors on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  types { application/json json; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$2;
    root $3;
    add_header Cache-Control no-store;
  }
}
EOF
}

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# --- Start to first answer ----------------------------------------------------
# first_answer <port> <path> [-u NAME | NAME=VALUE]... -- <command...>: starts
# the command in a session of its own, with the environment changed as given
# (the command itself is started, as nginx is, with no program in between),
# asks 127.0.0.1:<port><path> about every half millisecond until it answers
# 200, prints the milliseconds from just before the start, then ends the
# command's session.
first_answer() {
  python3 - "$@" <<'EOF'
import os, signal, socket, subprocess, sys, time
port, path, rest = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
env = dict(os.environ)
while rest and rest[0] != "--":
    if rest[0] == "-u":
        env.pop(rest[1], None)
        rest = rest[2:]
    else:
        name, _, value = rest[0].partition("=")
        env[name] = value
        rest = rest[1:]
cmd = rest[1:]
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\nConnection: close\r\n\r\n" % path).encode()
t0 = time.monotonic()
p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)
ms = None
while time.monotonic() - t0 < 60:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(req)
            got = s.recv(64)
            if got.startswith(b"HTTP/1.1 200"):
                ms = (time.monotonic() - t0) * 1000
                break
    except OSError:
        pass
    time.sleep(0.0005)
os.killpg(p.pid, signal.SIGTERM)
p.wait()
print("%.1f" % ms if ms is not None else "timeout")
EOF
}

if [ "$MODE" = start ]; then
  mkdir -p "$T/start/www" "$T/start/home" "$T/start/edition"
  printf '{"ok":true}\n' >"$T/start/www/status.json"
  chmod -R a+rX "$T/start/www"
  SP=$(free_port)
  NP=$(free_port)
  nginx_conf "$T/start/nginx" "$NP" "$T/start/www"
  printf '{"port": %s}\n' "$SP" >"$T/start/edition/edition.json"
  # A project of 200 files (pages, functions, notes), kept as a template.
  tpl=$T/start/project
  mkdir -p "$tpl/.pelmar" "$tpl/pages" "$tpl/local" "$tpl/notes"
  printf '{"project_id":"bench","name":"Bench"}\n' >"$tpl/.pelmar/project.json"
  for i in $(seq 1 66); do
    printf 'export default function P%d() { return <p>page %d</p>; }\n' "$i" "$i" >"$tpl/pages/p$i.tsx"
    printf 'export function f%d(input: any) { return { n: %d }; }\n' "$i" "$i" >"$tpl/local/f$i.ts"
    head -c 2048 /dev/urandom | base64 >"$tpl/notes/n$i.md"
  done
  printf '# Bench\n' >"$tpl/README.md"
  # service_start <data folder>: the service's start to its first status answer.
  service_start() {
    first_answer "$SP" /_velmont/api/status -u PELMAR_PORT -u PELMAR_HOST -u PELMAR_MODE -u DATABASE_URL \
      HOME="$T/start/home" PELMAR_DIR="$1" PELMAR_EDITION="$T/start/edition" PELMAR_SYSTEM_LANGUAGE=en \
      GIT_CONFIG_GLOBAL=/dev/null NO_PROXY='*' no_proxy='*' -- "$BIN" --no-open
  }
  # The repository's data folder: the project copied once, made a repository by a first start.
  # The service makes the first commit after it answers, so it runs until that commit is there.
  mkdir -p "$T/start/repo/backends"
  cp -a "$tpl" "$T/start/repo/backends/bench"
  printf '{"backend":"bench"}\n' >"$T/start/repo/config.json"
  env -u PELMAR_PORT -u PELMAR_HOST -u PELMAR_MODE -u DATABASE_URL HOME="$T/start/home" PELMAR_DIR="$T/start/repo" \
    PELMAR_EDITION="$T/start/edition" PELMAR_SYSTEM_LANGUAGE=en GIT_CONFIG_GLOBAL=/dev/null NO_PROXY='*' no_proxy='*' \
    "$BIN" --no-open >/dev/null 2>&1 </dev/null &
  first=$!
  deadline=$((SECONDS + 30))
  until git -C "$T/start/repo/backends/bench" rev-parse -q --verify HEAD >/dev/null 2>&1 || ((SECONDS > deadline)); do
    sleep 0.1
  done
  kill "$first" 2>/dev/null
  wait "$first" 2>/dev/null
  git -C "$T/start/repo/backends/bench" rev-parse -q --verify HEAD >/dev/null ||
    { echo "the first start made no first commit of the repository project" >&2; exit 1; }
  printf '\n%-6s %12s %14s %12s %8s\n' "round" "nginx ms" "service ms" "new 200 ms" "load"
  : >"$T/start/nginx.ms"
  : >"$T/start/repo.ms"
  : >"$T/start/new.ms"
  for r in $(seq "$ROUNDS"); do
    n=$(first_answer "$NP" /status.json -- "$NGINX" -c "$T/start/nginx/nginx.conf" -p "$T/start/nginx")
    s=$(service_start "$T/start/repo")
    # A new project: its folder as the user made it, not yet a repository.
    rm -rf "$T/start/new"
    mkdir -p "$T/start/new/backends"
    cp -a "$tpl" "$T/start/new/backends/bench"
    printf '{"backend":"bench"}\n' >"$T/start/new/config.json"
    w=$(service_start "$T/start/new")
    echo "$n" >>"$T/start/nginx.ms"
    echo "$s" >>"$T/start/repo.ms"
    echo "$w" >>"$T/start/new.ms"
    printf '%-6d %12s %14s %12s %8s\n' "$r" "$n" "$s" "$w" "$(cut -d' ' -f1 /proc/loadavg)"
  done
  mn=$(median <"$T/start/nginx.ms")
  ms=$(median <"$T/start/repo.ms")
  mw=$(median <"$T/start/new.ms")
  awk -v n="$mn" -v s="$ms" -v w="$mw" 'BEGIN {
    printf "median start to first answer: nginx %.1f ms; service %.1f ms (%.2fx); with a new 200-file project %.1f ms (%.2fx)\n",
      n, s, s / n, w, w / n }'
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# --- The service, with a project and its work files --------------------------
SP=$(free_port)
mkdir -p "$T/edition" "$T/data/backends/bench/.pelmar" "$T/home"
printf '{"port": %s}\n' "$SP" >"$T/edition/edition.json"
printf '{"project_id":"bench","name":"Bench"}\n' >"$T/data/backends/bench/.pelmar/project.json"
printf '{"backend":"bench"}\n' >"$T/data/config.json"
env -u PELMAR_PORT -u PELMAR_HOST -u PELMAR_MODE -u DATABASE_URL -u PELMAR_MAX_CONNECTIONS \
  HOME="$T/home" PELMAR_DIR="$T/data" PELMAR_EDITION="$T/edition" PELMAR_SYSTEM_LANGUAGE=en \
  NO_PROXY='*' no_proxy='*' "$BIN" --no-open >"$T/service.log" 2>&1 </dev/null &
SPID=$!
PIDS+=("$SPID")
S="http://127.0.0.1:$SP"
for _ in $(seq 100); do
  curl -s --noproxy '*' -o /dev/null -H 'X-Pelmar: 1' "$S/_velmont/api/status" && break
  sleep 0.1
done
mkdir -p "$T/www/files"
curl -s --noproxy '*' -H 'X-Pelmar: 1' "$S/_velmont/api/status" >"$T/www/status.json"
head -c 1024 /dev/urandom >"$T/www/files/small.bin"
head -c $((1 << 20)) /dev/urandom >"$T/www/files/big.bin"
for f in small big; do
  code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -T "$T/www/files/$f.bin" -H 'X-Pelmar: 1' \
    "$S/_velmont/api/work/file?path=files/$f.bin")
  [ "$code" = 200 ] || { echo "uploading $f.bin answered $code" >&2; tail -5 "$T/service.log" >&2; exit 1; }
done
for u in "/_velmont/api/work/file?path=files/small.bin" "/_velmont/work-files/files/small.bin"; do
  cmp -s <(curl -s --noproxy '*' -H 'X-Pelmar: 1' "$S$u") "$T/www/files/small.bin" ||
    { echo "$u does not answer the file" >&2; exit 1; }
done

# --- 1 GiB upload against dd --------------------------------------------------
# upload_vs_dd [suffix]: one 1 GiB upload, then dd writing as much to the same
# disk; prints both rates and their ratio (and the suffix).
upload_vs_dd() {
  local up code secs ddout ddsecs
  head -c $((1 << 30)) /dev/zero >"$T/upload.bin"
  up=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code} %{time_total}' -T "$T/upload.bin" -H 'X-Pelmar: 1' \
    "$S/_velmont/api/work/file?path=upload.bin")
  rm -f "$T/upload.bin"
  read -r code secs <<<"$up"
  [ "$code" = 200 ] || echo "  ! the upload answered $code"
  ddout=$(dd if=/dev/zero of="$T/dd.bin" bs=1M count=1024 conv=fdatasync 2>&1 | tail -1)
  rm -f "$T/dd.bin"
  ddsecs=$(awk -F, '{ for (i = 1; i <= NF; i++) if ($i ~ / s$/) { sub(/ s$/, "", $i); print $i + 0 } }' <<<"$ddout")
  awk -v s="$secs" -v d="$ddsecs" -v x="${1:-}" 'BEGIN {
    printf "1 GiB PUT of a work file: %.0f MB/s; dd bs=1M conv=fdatasync: %.0f MB/s; upload/dd = %.2f%s\n",
      1073741824 / s / 1e6, 1073741824 / d / 1e6, d / s, x }'
}
# --- 200 MiB asset upload against dd --------------------------------------------
# asset_vs_dd [suffix]: one 200 MiB multipart POST local/upload of fresh random
# bytes (a new asset each time), then dd writing as much to the same disk;
# prints both times, their ratio, and the service's resident memory and peak
# before and after (the suffix last).
rss_kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
asset_vs_dd() {
  local up code secs ddout ddsecs rss0 hwm0 rss1 hwm1
  head -c $((200 << 20)) /dev/urandom >"$T/asset.bin"
  rss0=$(rss_kib "$SPID" VmRSS)
  hwm0=$(rss_kib "$SPID" VmHWM)
  up=$(curl -s --noproxy '*' -o "$T/asset.json" -w '%{http_code} %{time_total}' -F "file=@$T/asset.bin" \
    -H 'X-Pelmar: 1' -H 'Expect:' "$S/_velmont/api/local/upload")
  rss1=$(rss_kib "$SPID" VmRSS)
  hwm1=$(rss_kib "$SPID" VmHWM)
  rm -f "$T/asset.bin" "$T"/data/assets/[0-9a-f]*
  read -r code secs <<<"$up"
  [ "$code" = 200 ] || echo "  ! the asset upload answered $code: $(cat "$T/asset.json")"
  ddout=$(dd if=/dev/zero of="$T/dd.bin" bs=1M count=200 conv=fdatasync 2>&1 | tail -1)
  rm -f "$T/dd.bin"
  ddsecs=$(awk -F, '{ for (i = 1; i <= NF; i++) if ($i ~ / s$/) { sub(/ s$/, "", $i); print $i + 0 } }' <<<"$ddout")
  awk -v s="$secs" -v d="$ddsecs" -v r0="$rss0" -v r1="$rss1" -v h0="$hwm0" -v h1="$hwm1" -v x="${1:-}" 'BEGIN {
    printf "200 MiB POST local/upload: %.3f s; dd bs=1M conv=fdatasync: %.3f s; upload/dd time = %.2f; service RSS %+.1f MiB, peak %+.1f MiB%s\n",
      s, d, s / d, (r1 - r0) / 1024, (h1 - h0) / 1024, x }'
}
if [ "$UPLOADS" -gt 0 ]; then
  for _ in $(seq "$UPLOADS"); do asset_vs_dd " (load $(cut -d' ' -f1 /proc/loadavg))"; done
  for _ in $(seq "$UPLOADS"); do upload_vs_dd " (load $(cut -d' ' -f1 /proc/loadavg))"; done
  exit 0
fi

# --- nginx with the same bytes ------------------------------------------------
NP=$(free_port)
nginx_conf "$T/nginx" "$NP" "$T/www"
chmod -R a+rX "$T/www"
"$NGINX" -c "$T/nginx/nginx.conf" -p "$T/nginx" 2>"$T/nginx/start.log" &
NPID=$!
PIDS+=("$NPID")
N="http://127.0.0.1:$NP"
for _ in $(seq 100); do curl -s --noproxy '*' -o /dev/null "$N/status.json" && break; sleep 0.1; done
nginx_pids() { echo "$NPID" $(pgrep -P "$NPID"); }

# --- Request rates --------------------------------------------------------------
# wrk_run <url> <connections> <threads>: prints "<requests/s> <cpu µs per request>"
# for the process ids in $WATCH.
wrk_run() {
  local url=$1 c=$2 t=$3 before after out rps reqs
  before=$(ticks $WATCH)
  out=$(wrk -t "$t" -c "$c" -d "${SECS}s" -H 'X-Pelmar: 1' "$url" 2>&1)
  after=$(ticks $WATCH)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  if [ -z "$rps" ] || [ -z "$reqs" ] || [ "$reqs" = 0 ]; then
    echo "0 0"
    return
  fi
  if grep -q "Non-2xx" <<<"$out"; then echo "  ! non-2xx answers from $url" >&2; fi
  awk -v r="$rps" -v n="$reqs" -v d="$((after - before))" -v hz="$HZ" \
    'BEGIN { printf "%.0f %.1f\n", r, d / hz * 1e6 / n }'
}

# nginx_peak <url> <connections>: the load threads at which nginx's rate
# stops rising, as "<threads> <requests/s> <cpu µs per request>" of the best
# count. It has stopped when two counts in a row give under 3% more than the
# best so far: on a shared machine one count alone can fall short by chance.
# wrk with too few threads cannot load nginx, and the figure would then be
# wrk's own.
nginx_peak() {
  local url=$1 c=$2 t best=0 bt=1 bcpu=0 r cpu short=0
  WATCH=$(nginx_pids)
  for t in 1 2 4 8 12 16 24 32; do
    [ "$t" -gt "$c" ] && break
    [ "$t" -gt "$(nproc)" ] && break
    read -r r cpu <<<"$(wrk_run "$url" "$c" "$t")"
    if awk -v r="$r" -v b="$best" 'BEGIN { exit !(r > b * 1.03) }'; then
      best=$r bt=$t bcpu=$cpu short=0
    else
      short=$((short + 1))
      [ "$short" -ge 2 ] && break
    fi
  done
  echo "$bt $best $bcpu"
}

compare() { # compare <name> <service path> <nginx path>
  local name=$1 sp=$2 np=$3 c s n t
  for c in 1 16 128 1000; do
    read -r t n ncpu <<<"$(nginx_peak "$N$np" "$c")"
    WATCH=$SPID
    read -r s scpu <<<"$(wrk_run "$S$sp" "$c" "$t")"
    awk -v name="$name" -v c="$c" -v t="$t" -v s="$s" -v n="$n" -v sc="$scpu" -v nc="$ncpu" 'BEGIN {
      ratio = (s > 0) ? n / s : 0
      cpu = (nc > 0) ? sc / nc : 0
      printf "%-34s %6d %4d %12d %12d %7.2fx %10.1f %10.1f %7.2fx\n", name, c, t, s, n, ratio, sc, nc, cpu }'
  done
}
# The status form: rounds in turn, then medians.
if [ "$MODE" = status ]; then
  declare -A threads
  for c in 16 128 1000; do
    read -r t _ _ <<<"$(nginx_peak "$N/status.json" "$c")"
    threads[$c]=$t
  done
  printf '\n%-6s %6s %4s %12s %12s %8s %8s\n' "round" "conns" "thr" "service r/s" "nginx r/s" "ratio" "load"
  for r in $(seq "$ROUNDS"); do
    for c in 16 128 1000; do
      t=${threads[$c]}
      WATCH=$(nginx_pids)
      read -r n _ <<<"$(wrk_run "$N/status.json" "$c" "$t")"
      WATCH=$SPID
      read -r sv _ <<<"$(wrk_run "$S/_velmont/api/status" "$c" "$t")"
      echo "$c $sv $n" >>"$T/status.rounds"
      awk -v r="$r" -v c="$c" -v t="$t" -v s="$sv" -v n="$n" -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
        printf "%-6d %6d %4d %12d %12d %7.2fx %8s\n", r, c, t, s, n, (s > 0) ? n / s : 0, l }'
    done
  done
  for c in 16 128 1000; do
    ms=$(awk -v c="$c" '$1 == c { print $2 }' "$T/status.rounds" | median)
    mn=$(awk -v c="$c" '$1 == c { print $3 }' "$T/status.rounds" | median)
    mr=$(awk -v c="$c" '$1 == c && $2 > 0 { print $3 / $2 }' "$T/status.rounds" | median)
    printf 'median at %4d connections: service %.0f r/s, nginx %.0f r/s, ratio of the rounds %.2fx\n' "$c" "$ms" "$mn" "$mr"
  done
  echo "ratio: the service's time per request over nginx's. Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
# The files form: rounds in turn, then medians; the same 1 KiB file through
# the API (api/work/file) and through /work-files/, each against nginx's.
if [ "$MODE" = files ]; then
  declare -A fthreads
  for c in 128 1000; do
    read -r t _ _ <<<"$(nginx_peak "$N/files/small.bin" "$c")"
    fthreads[$c]=$t
  done
  printf '\n%-6s %6s %4s %10s %10s %10s %9s %9s %9s %7s %7s %7s %7s %6s\n' "round" "conns" "thr" "nginx r/s" "api r/s" \
    "files r/s" "ngx µs" "api µs" "files µs" "api t" "api cpu" "files t" "fl cpu" "load"
  for r in $(seq "$ROUNDS"); do
    for c in 128 1000; do
      t=${fthreads[$c]}
      WATCH=$(nginx_pids)
      read -r n ncpu <<<"$(wrk_run "$N/files/small.bin" "$c" "$t")"
      WATCH=$SPID
      read -r a acpu <<<"$(wrk_run "$S/_velmont/api/work/file?path=files/small.bin" "$c" "$t")"
      read -r sv scpu <<<"$(wrk_run "$S/_velmont/work-files/files/small.bin" "$c" "$t")"
      echo "$c $sv $n $scpu $ncpu $a $acpu" >>"$T/files.rounds"
      awk -v r="$r" -v c="$c" -v t="$t" -v s="$sv" -v n="$n" -v a="$a" -v sc="$scpu" -v nc="$ncpu" -v ac="$acpu" \
        -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
        printf "%-6d %6d %4d %10d %10d %10d %9.1f %9.1f %9.1f %6.2fx %6.2fx %6.2fx %6.2fx %6s\n", r, c, t, n, a, s, nc, ac,
          sc, (a > 0) ? n / a : 0, (nc > 0) ? ac / nc : 0, (s > 0) ? n / s : 0, (nc > 0) ? sc / nc : 0, l }'
    done
  done
  for c in 128 1000; do
    mr=$(awk -v c="$c" '$1 == c && $2 > 0 { print $3 / $2 }' "$T/files.rounds" | median)
    mc=$(awk -v c="$c" '$1 == c && $5 > 0 { print $4 / $5 }' "$T/files.rounds" | median)
    ar=$(awk -v c="$c" '$1 == c && $6 > 0 { print $3 / $6 }' "$T/files.rounds" | median)
    ac=$(awk -v c="$c" '$1 == c && $5 > 0 { print $7 / $5 }' "$T/files.rounds" | median)
    printf 'median at %4d connections: api/work/file time %.2fx, CPU %.2fx; /work-files/ time %.2fx, CPU %.2fx\n' \
      "$c" "$ar" "$ac" "$mr" "$mc"
  done
  echo "ratio: the service's over nginx's per request, 1 KiB file. Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
printf '\n%-34s %6s %4s %12s %12s %8s %10s %10s %8s\n' "measure" "conns" "thr" "service r/s" "nginx r/s" "ratio" "svc µs/req" "ngx µs/req" "cpu"
compare "status answer" "/_velmont/api/status" "/status.json"
compare "1 KiB work file (api)" "/_velmont/api/work/file?path=files/small.bin" "/files/small.bin"
compare "1 KiB work file (work-files)" "/_velmont/work-files/files/small.bin" "/files/small.bin"
compare "1 MiB work file (api)" "/_velmont/api/work/file?path=files/big.bin" "/files/big.bin"
compare "1 MiB work file (work-files)" "/_velmont/work-files/files/big.bin" "/files/big.bin"
echo "ratio: the service's time per request over nginx's (nginx r/s over service r/s); cpu: the service's"
echo "  CPU time per request over nginx's; thr: wrk's threads, as many as it took for nginx's rate to stop"
echo "  rising (its best figure is printed), the same for the service. Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- 1 GiB upload against dd --------------------------------------------------
echo
upload_vs_dd
asset_vs_dd

# --- Threads and memory ------------------------------------------------------------
status_of() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$SPID/status"; }
echo
echo "service at rest: $(status_of Threads) threads, $(( $(status_of VmRSS) / 1024 )) MB resident"
python3 - "$SP" "$SPID" <<'EOF'
import socket, sys
port, pid = int(sys.argv[1]), sys.argv[2]
req = b"GET /_velmont/api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\n\r\n"
conns = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
# All 1000 answered once and now idle on keep-alive.
st = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
print("1000 idle keep-alive connections: %s threads, %d MB resident"
      % (st["Threads"].strip(), int(st["VmRSS"].split()[0]) // 1024))
EOF
( sleep $((SECS / 2 + 1)); echo "under load from 1000 connections: $(status_of Threads) threads, $(( $(status_of VmRSS) / 1024 )) MB resident" ) &
wrk -t 4 -c 1000 -d "${SECS}s" -H 'X-Pelmar: 1' "$S/_velmont/api/status" >/dev/null 2>&1
wait $!
echo "after the load: $(status_of Threads) threads, $(( $(status_of VmRSS) / 1024 )) MB resident"
