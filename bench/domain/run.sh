#!/usr/bin/env bash
# The custom domain's benchmark, on loopback against Debian's pebble (every
# name resolving to 127.0.0.1 through pebble-challtestsrv):
#
# 1. Issuance: the time of PUT settings/domain (a new authority account, an
#    order, HTTP-01 on the service's plain port, the certificate) on a fresh
#    server deployment, against Debian's lego doing the same (`lego run`
#    with a new account, HTTP-01 on the same port) against the same pebble;
#    taking turns for `rounds` rounds, then the medians and their ratio
#    (goal: ours <= 1.5x lego's).
# 2. HTTPS against HTTP: the status answer and a 1 MiB stored asset over
#    keep-alive connections at 16 and 128 connections (wrk), through the
#    service's HTTPS and plain listeners, beside nginx (nginx-light) serving
#    the same bytes over HTTPS and HTTP with the same P-256 certificate, TLS
#    1.3; for each, the time ratio HTTPS/HTTP of both sides, then ours over
#    nginx's (goal: <= 1.5).
#
#   bench/http/setup.sh                      # once: nginx-light, wrk and lego from Debian
#   bench/domain/run.sh build/src/cmd/pelmar/pelmar [rounds] [seconds per run]
#
# The load generators run in a mount namespace of their own whose /etc/hosts
# names pelmar.test (unshare -m, as root): nothing outside it changes.
# Everything listens on 127.0.0.1 and runs in a temporary folder that is
# removed at the end; what was started is stopped by its process id. Figures
# go out with the load average.
set -uo pipefail

BIN=${1:?usage: run.sh <path to the pelmar program> [rounds] [seconds per run]}
ROUNDS=${2:-3}
SECS=${3:-5}
[ -x "$BIN" ] || { echo "not an executable program: $BIN" >&2; exit 2; }
for tool in pebble pebble-challtestsrv lego nginx wrk curl openssl python3 unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run bench/http/setup.sh and tools/install-deps.sh" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "run as root: the load generators need a mount namespace of their own" >&2; exit 2; }

T=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-domainbench.XXXXXX")
PIDS=()
SVC_PID=""
cleanup() {
  [ -n "$SVC_PID" ] && kill "$SVC_PID" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
load() { cut -d' ' -f1-3 /proc/loadavg; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# wait_port <port>: until something accepts on 127.0.0.1:<port> (at most 20 s).
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
printf '127.0.0.1 localhost\n127.0.0.1 pelmar.test\n' >"$T/hosts"
# named <command...>: the command where pelmar.test is 127.0.0.1.
named() { unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$T/hosts" "$@"; }

HTTP_PORT=$(free_port)
TLS_PORT=$(free_port)

# --- pebble -------------------------------------------------------------------
mkdir -p "$T/pebble"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$T/pebble/key.pem" -out "$T/pebble/cert.pem" 2>/dev/null
PP=$(free_port) PM=$(free_port) DNS=$(free_port) DM=$(free_port)
cat >"$T/pebble/pebble.json" <<EOF
{"pebble": {"listenAddress": "127.0.0.1:$PP", "managementListenAddress": "127.0.0.1:$PM",
  "certificate": "$T/pebble/cert.pem", "privateKey": "$T/pebble/key.pem",
  "httpPort": $HTTP_PORT, "tlsPort": $TLS_PORT, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
EOF
pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 "127.0.0.1:$DNS" -http01 "" -https01 "" \
  -tlsalpn01 "" -management "127.0.0.1:$DM" >"$T/pebble/dns.log" 2>&1 &
PIDS+=($!)
PEBBLE_VA_NOSLEEP=1 pebble -config "$T/pebble/pebble.json" -dnsserver "127.0.0.1:$DNS" >"$T/pebble/pebble.log" 2>&1 &
PIDS+=($!)
wait_port "$PP" && wait_port "$PM" && wait_port "$DM" || exit 1
CA="https://127.0.0.1:$PP/dir"
curl -sf --cacert "$T/pebble/cert.pem" "https://127.0.0.1:$PM/roots/0" >"$T/root.pem" || { echo "pebble gave no root" >&2; exit 1; }

# --- the service ----------------------------------------------------------------
# start_service <data folder>: a server deployment on the two ports.
start_service() {
  mkdir -p "$1" "$T/home"
  [ -f "$1/config.json" ] || printf '{"language":"en"}\n' >"$1/config.json"
  env -u DATABASE_URL -u PELMAR_MODE -u PELMAR_ACME_EMAIL HOME="$T/home" PELMAR_DIR="$1" PELMAR_MODE=server \
    PELMAR_HOST=127.0.0.1 PELMAR_PORT="$HTTP_PORT" PELMAR_TLS_PORT="$TLS_PORT" PELMAR_ACME_CA="$CA" \
    PELMAR_ACME_CA_ROOT="$T/pebble/cert.pem" NO_PROXY='*' no_proxy='*' "$BIN" --no-open >"$1/service.log" 2>&1 </dev/null &
  SVC_PID=$!
  for _ in $(seq 200); do
    curl -s --noproxy '*' -o /dev/null -H 'X-Pelmar: 1' "http://127.0.0.1:$HTTP_PORT/_velmont/api/auth/me" && return 0
    sleep 0.1
  done
  echo "the service did not start: $(cat "$1/service.log")" >&2
  return 1
}
stop_service() {
  [ -n "$SVC_PID" ] || return 0
  kill "$SVC_PID" 2>/dev/null
  wait "$SVC_PID" 2>/dev/null
  SVC_PID=""
}
# bind <data folder>: PUT settings/domain for pelmar.test; prints the milliseconds it took.
bind() {
  local cli start end code
  cli=$(tr -d '\n' <"$1/cli-token")
  start=$(now_ms)
  code=$(curl -s --noproxy '*' -o "$1/bind.json" -w '%{http_code}' -X PUT -H 'X-Pelmar: 1' -H "X-Pelmar-Token: $cli" \
    -H 'Content-Type: application/json' -d '{"domain":"pelmar.test","email":"a@b.c","force":true}' \
    "http://127.0.0.1:$HTTP_PORT/_velmont/api/settings/domain")
  end=$(now_ms)
  [ "$code" = 200 ] || { echo "the bind answered $code: $(cat "$1/bind.json")" >&2; return 1; }
  echo $((end - start))
}

# --- 1. issuance ------------------------------------------------------------------
echo "issuance of a certificate for pelmar.test against pebble (HTTP-01), a new account each time"
: >"$T/ours.ms"
: >"$T/lego.ms"
for r in $(seq "$ROUNDS"); do
  start_service "$T/issue-$r" || exit 1
  ours=$(bind "$T/issue-$r") || exit 1
  stop_service
  start=$(now_ms)
  LEGO_CA_CERTIFICATES="$T/pebble/cert.pem" lego --server "$CA" --email a@b.c --accept-tos --domains pelmar.test \
    --http --http.port "127.0.0.1:$HTTP_PORT" --path "$T/lego-$r" run >"$T/lego-$r.log" 2>&1 ||
    { echo "lego failed: $(tail -5 "$T/lego-$r.log")" >&2; exit 1; }
  end=$(now_ms)
  lego_ms=$((end - start))
  echo "$ours" >>"$T/ours.ms"
  echo "$lego_ms" >>"$T/lego.ms"
  printf '  round %d: service %5d ms; lego %5d ms; load %s\n' "$r" "$ours" "$lego_ms" "$(load)"
done
mo=$(median <"$T/ours.ms")
ml=$(median <"$T/lego.ms")
awk -v o="$mo" -v l="$ml" 'BEGIN { printf "  median: service %.0f ms; lego %.0f ms; ratio %.2f (goal <= 1.5)\n", o, l, o / l }'

# --- 2. HTTPS against HTTP --------------------------------------------------------
DATA=$T/serve
start_service "$DATA" || exit 1
bind "$DATA" >/dev/null || exit 1
CLI=$(tr -d '\n' <"$DATA/cli-token")
ASSET=0123456789abcdef0123456789abcdef
mkdir -p "$DATA/assets"
head -c 1048576 /dev/urandom >"$DATA/assets/$ASSET"
# nginx: the same certificate, the same bytes.
NGX=$T/nginx
mkdir -p "$NGX/www/_velmont/api" "$NGX/www/_velmont/uploaded"
curl -s --noproxy '*' -H 'X-Pelmar: 1' -H "X-Pelmar-Token: $CLI" "http://127.0.0.1:$HTTP_PORT/_velmont/api/status" \
  >"$NGX/www/_velmont/api/status"
cp "$DATA/assets/$ASSET" "$NGX/www/_velmont/uploaded/$ASSET"
chmod -R a+rX "$NGX/www"
chmod a+x "$T" "$NGX" # nginx's workers reach the files
NH=$(free_port)
NS=$(free_port)
cat >"$NGX/nginx.conf" <<EOF
daemon off;
worker_processes $(nproc);
pid $NGX/nginx.pid;
error_log $NGX/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=10000 inactive=60s;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_body_temp_path $NGX/body;
  proxy_temp_path $NGX/proxy;
  fastcgi_temp_path $NGX/fastcgi;
  uwsgi_temp_path $NGX/uwsgi;
  scgi_temp_path $NGX/scgi;
  default_type application/json;
  ssl_protocols TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server {
    listen 127.0.0.1:$NH;
    listen 127.0.0.1:$NS ssl;
    server_name pelmar.test;
    ssl_certificate $DATA/certs/pelmar.test.crt;
    ssl_certificate_key $DATA/certs/pelmar.test.key;
    root $NGX/www;
    add_header Cache-Control no-store;
  }
}
EOF
nginx -c "$NGX/nginx.conf" -p "$NGX" 2>"$NGX/start.log" &
PIDS+=($!)
wait_port "$NS" || { cat "$NGX/start.log" "$NGX/error.log" >&2; exit 1; }

# rate <url> <connections> [header]: requests per second (non-2xx answers are reported).
rate() {
  local out
  out=$(named wrk -t 4 -c "$2" -d "${SECS}s" -H 'X-Pelmar: 1' ${3:+-H "$3"} "$1" 2>&1)
  grep -q "Non-2xx" <<<"$out" && echo "  ! non-2xx answers from $1: $(grep Non-2xx <<<"$out")" >&2
  awk '/^Requests\/sec:/ {printf "%.0f\n", $2}' <<<"$out"
}
# The TLS version and ALPN choice, once, for the record.
for p in "$TLS_PORT" "$NS"; do
  named openssl s_client -connect "pelmar.test:$p" -servername pelmar.test -CAfile "$T/root.pem" -alpn h2,http/1.1 \
    </dev/null 2>/dev/null | grep -E '^(New,|ALPN|Verify return)' | sed "s/^/  port $p: /" | sort -u
done
# check <url> [header]: the answer is 200, with its size printed.
check() {
  local got
  got=$(named curl -s --noproxy '*' --cacert "$T/root.pem" -o /dev/null -w '%{http_code} %{size_download}' \
    -H 'X-Pelmar: 1' ${2:+-H "$2"} "$1")
  echo "  $1: $got"
  [ "${got%% *}" = 200 ] || { echo "  ! $1 answered ${got%% *}" >&2; exit 1; }
}
for path in /_velmont/api/status "/_velmont/uploaded/$ASSET"; do
  check "http://127.0.0.1:$HTTP_PORT$path" "X-Pelmar-Token: $CLI"
  check "https://pelmar.test:$TLS_PORT$path" "X-Pelmar-Token: $CLI"
  check "http://127.0.0.1:$NH$path"
  check "https://pelmar.test:$NS$path"
done
declare -A RATIOS
for what in status asset; do
  if [ "$what" = status ]; then path=/_velmont/api/status; else path=/_velmont/uploaded/$ASSET; fi
  for c in 16 128; do
    for r in $(seq "$ROUNDS"); do
      oh=$(rate "http://127.0.0.1:$HTTP_PORT$path" "$c" "X-Pelmar-Token: $CLI")
      os=$(rate "https://pelmar.test:$TLS_PORT$path" "$c" "X-Pelmar-Token: $CLI")
      nh=$(rate "http://127.0.0.1:$NH$path" "$c")
      ns=$(rate "https://pelmar.test:$NS$path" "$c")
      ro=$(awk -v h="$oh" -v s="$os" 'BEGIN { printf "%.3f", h / s }')
      rn=$(awk -v h="$nh" -v s="$ns" 'BEGIN { printf "%.3f", h / s }')
      rr=$(awk -v a="$ro" -v b="$rn" 'BEGIN { printf "%.3f", a / b }')
      RATIOS[$what,$c]+="$rr "
      printf '  %-6s %3d conns, round %d: service http %7d https %7d req/s (x%s); nginx http %7d https %7d req/s (x%s); ours/nginx %s; load %s\n' \
        "$what" "$c" "$r" "$oh" "$os" "$ro" "$nh" "$ns" "$rn" "$rr" "$(load)"
    done
  done
done
for what in status asset; do
  for c in 16 128; do
    printf '  %-6s %3d conns: median of the HTTPS/HTTP time ratio, ours over nginx'"'"'s: %s (goal <= 1.5)\n' "$what" "$c" \
      "$(tr ' ' '\n' <<<"${RATIOS[$what,$c]}" | sed '/^$/d' | median)"
  done
done
