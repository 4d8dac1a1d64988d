#!/usr/bin/env bash
# The HTTP benchmark: the service and nginx side by side on loopback, loaded
# by wrk with keep-alive connections.
#
#   bench/http/setup.sh                      # once: nginx-light and wrk from Debian
#   bench/http/run.sh build-rel/src/cmd/pelmar/pelmar [seconds per run]
#   bench/http/run.sh build-rel/src/cmd/pelmar/pelmar upload [times]
#
# The second form runs only the upload against dd, `times` times in turn
# (3 unless given), and prints the load average with each.
#
# Use a Release build. Prints, for the status answer and for a 1 KiB and a
# 1 MiB work file (through the API and through /_velmont/work-files/) at 1, 16,
# 128 and 1000 connections: requests per second of both sides, the ratio of
# the service's time per request to nginx's, and each side's CPU time per
# request, with as many wrk threads as nginx's rate needs to stop rising. Then a 1 GiB upload against dd with fdatasync on the same disk, and
# the service's threads and memory with 1000 idle connections and under load
# from 1000 connections. Everything listens on 127.0.0.1 and runs in a
# temporary folder that is removed at the end.
set -uo pipefail

BIN=${1:?usage: run.sh <path to a Release pelmar program> [seconds per run | upload [times]]}
SECS=${2:-5}
UPLOADS=0
if [ "$SECS" = upload ]; then
  UPLOADS=${3:-3}
  SECS=5
fi
[ -x "$BIN" ] || { echo "not an executable program: $BIN" >&2; exit 2; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed: run bench/http/setup.sh" >&2; exit 2; }
done
NGINX=$(command -v nginx)

T=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-httpbench.XXXXXX")
chmod 755 "$T"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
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
if [ "$UPLOADS" -gt 0 ]; then
  for _ in $(seq "$UPLOADS"); do upload_vs_dd " (load $(cut -d' ' -f1 /proc/loadavg))"; done
  exit 0
fi

# --- nginx with the same bytes ------------------------------------------------
NP=$(free_port)
mkdir -p "$T/nginx"
cat >"$T/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_body_temp_path $T/nginx/body;
  proxy_temp_path $T/nginx/proxy;
  fastcgi_temp_path $T/nginx/fastcgi;
  uwsgi_temp_path $T/nginx/uwsgi;
  scgi_temp_path $T/nginx/scgi;
  types { application/json json; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NP;
    root $T/www;
    add_header Cache-Control no-store;
  }
}
EOF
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

printf '\n%-34s %6s %4s %12s %12s %8s %10s %10s %8s\n' "measure" "conns" "thr" "service r/s" "nginx r/s" "ratio" "svc µs/req" "ngx µs/req" "cpu"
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
