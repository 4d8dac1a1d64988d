#!/usr/bin/env bash
# Authenticated requests: the status answer of a server deployment over a
# session cookie and over a personal access token, against the same answer of
# a single computer (no accounts), loaded by wrk with keep-alive connections
# at 16 and 128 connections. The sides take turns for `rounds` rounds (3
# unless given); each round prints requests per second of each side and the
# ratio of time per request (authenticated / single computer) with the load
# average, then the medians of the ratios. Beside it each side's processor
# time per request (the service's user and system time over the requests
# wrk made), which a machine busy with other work disturbs less. With "many" as the fourth
# argument the server deployment holds 10,000 further sessions and 10,000
# further tokens (written into its files while it is stopped), and the run
# says whether tokens.json was written while the sides were loaded.
#
#   bench/http/setup.sh                         # once: wrk from Debian
#   bench/auth/run.sh build/src/cmd/pelmar/pelmar [rounds] [seconds per run] [many]
#
# Everything listens on 127.0.0.1 and runs in a temporary folder that is
# removed at the end; the two services are stopped by their process ids.
set -uo pipefail

BIN=${1:?usage: run.sh <path to the pelmar program> [rounds] [seconds per run]}
ROUNDS=${2:-3}
SECS=${3:-5}
MANY=${4:-}
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run bench/http/setup.sh" >&2; exit 1; }
done

T=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start <name> [server]: starts a service in $T/<name> (a server deployment
# when asked) and sets PORT to its port and PID to its process id. Not run in a subshell, so that its
# process id reaches PIDS.
start() {
  local name=$1 port mode=()
  port=$(free_port)
  [ "${2:-}" = server ] && mode=(PELMAR_MODE=server)
  mkdir -p "$T/$name/data" "$T/$name/home"
  printf '{"language":"en"}\n' >"$T/$name/data/config.json"
  env -u DATABASE_URL -u PELMAR_MAX_CONNECTIONS -u PELMAR_MODE HOME="$T/$name/home" PELMAR_DIR="$T/$name/data" \
    PELMAR_PORT="$port" PELMAR_HOST=127.0.0.1 "${mode[@]}" PELMAR_SYSTEM_LANGUAGE=en \
    NO_PROXY='*' no_proxy='*' "$BIN" --no-open >"$T/$name/service.log" 2>&1 </dev/null &
  PID=$!
  PIDS+=($PID)
  for _ in $(seq 100); do
    curl -s --noproxy '*' -o /dev/null -H 'X-Pelmar: 1' "http://127.0.0.1:$port/_velmont/api/auth/me" && break
    sleep 0.1
  done
  PORT=$port
}

start single
LP=$PORT
LPID=$PID
start server server
SP=$PORT
SPID=$PID
L="http://127.0.0.1:$LP/_velmont/api/status"
S="http://127.0.0.1:$SP/_velmont/api"
CODE=$(cat "$T/server/data/setup-code")
COOKIE=$(curl -s --noproxy '*' -o /dev/null -D - -H 'X-Pelmar: 1' -H 'Content-Type: application/json' \
  -d "{\"name\":\"root\",\"password\":\"correct horse\",\"setup_code\":\"$CODE\"}" "$S/auth/setup" |
  sed -n 's/^Set-Cookie: \(pelmar_session=[0-9a-f]*\).*/\1/p')
PAT=$(curl -s --noproxy '*' -H 'X-Pelmar: 1' -H 'Content-Type: application/json' \
  -d '{"name":"root","password":"correct horse","label":"bench"}' "$S/auth/token" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
[ -n "$COOKIE" ] && [ -n "$PAT" ] || { echo "the server deployment gave no session or token" >&2; exit 1; }
if [ "$MANY" = many ]; then
  # Stopped, so that its files are not written meanwhile; then started again
  # on the same data folder and port.
  kill "$SPID"
  wait "$SPID" 2>/dev/null
  unset 'PIDS[-1]'
  python3 - "$T/server/data" <<'PY' || { echo "could not add the sessions and tokens" >&2; exit 1; }
import copy, hashlib, json, os, sys
d = sys.argv[1]
def load(name):
    with open(os.path.join(d, name)) as f:
        return json.load(f)
def save(name, v):
    with open(os.path.join(d, name + ".tmp"), "w") as f:
        json.dump(v, f)
    os.replace(os.path.join(d, name + ".tmp"), os.path.join(d, name))
digest = lambda i, kind: hashlib.sha256(f"bench-{kind}-{i}".encode()).hexdigest()
sessions = load("sessions.json")
one = next(iter(sessions.values()))
for i in range(10000):
    sessions[digest(i, "session")] = copy.deepcopy(one)
save("sessions.json", sessions)
tokens = load("tokens.json")
items = next(v for v in tokens.values() if isinstance(v, list)) if isinstance(tokens, dict) else tokens
first = items[0]
for i in range(10000):
    t = copy.deepcopy(first)
    t["id"] = "t%012x" % (i + 1)
    t["hash"] = digest(i, "token")
    items.append(t)
save("tokens.json", tokens)
print(f"server deployment: {len(sessions)} sessions, {len(items)} tokens")
PY
  start server server
  S="http://127.0.0.1:$PORT/_velmont/api"
  SPID=$PID
fi
for h in "Cookie: $COOKIE" "Authorization: Bearer $PAT"; do
  code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -H 'X-Pelmar: 1' -H "$h" "$S/status")
  [ "$code" = 200 ] || { echo "status with '${h%%:*}' answered $code" >&2; exit 1; }
done

TICK=$(getconf CLK_TCK)
# ticks <pid>: the process's user and system time so far, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# rate <url> <connections> <pid> [header]: requests per second, and the
# service's processor microseconds per request.
rate() {
  local out before after
  before=$(ticks "$3")
  if [ -n "${4:-}" ]; then
    out=$(wrk -t 4 -c "$2" -d "${SECS}s" -H 'X-Pelmar: 1' -H "$4" "$1" 2>&1)
  else
    out=$(wrk -t 4 -c "$2" -d "${SECS}s" -H 'X-Pelmar: 1' "$1" 2>&1)
  fi
  after=$(ticks "$3")
  if grep -q "Non-2xx" <<<"$out"; then echo "  ! non-2xx answers from $1" >&2; fi
  awk -v t="$((after - before))" -v hz="$TICK" '/^Requests\/sec:/ { rps = $2 } / requests in / { n = $1 }
    END { printf "%.0f %.2f\n", rps, (n > 0 ? t * 1e6 / hz / n : 0) }' <<<"$out"
}

TOKENS_BEFORE=$(stat -c %Y.%s "$T/server/data/tokens.json" 2>/dev/null)
declare -A RATIOS
for c in 16 128; do
  for r in $(seq "$ROUNDS"); do
    read -r base baseCPU <<<"$(rate "$L" "$c" "$LPID")"
    read -r cookie cookieCPU <<<"$(rate "$S/status" "$c" "$SPID" "Cookie: $COOKIE")"
    read -r pat patCPU <<<"$(rate "$S/status" "$c" "$SPID" "Authorization: Bearer $PAT")"
    rc=$(awk -v b="$base" -v x="$cookie" 'BEGIN { printf "%.3f", b / x }')
    rp=$(awk -v b="$base" -v x="$pat" 'BEGIN { printf "%.3f", b / x }')
    cc=$(awk -v b="$baseCPU" -v x="$cookieCPU" 'BEGIN { printf "%.3f", x / b }')
    cp=$(awk -v b="$baseCPU" -v x="$patCPU" 'BEGIN { printf "%.3f", x / b }')
    RATIOS[$c,cookie]+="$rc "
    RATIOS[$c,pat]+="$rp "
    RATIOS[$c,cookiecpu]+="$cc "
    RATIOS[$c,patcpu]+="$cp "
    printf '%4d conns, round %d: single computer %6d req/s; cookie %6d req/s (time x%s); token %6d req/s (time x%s); load %s\n' \
      "$c" "$r" "$base" "$cookie" "$rc" "$pat" "$rp" "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf '                    processor per request: single computer %s us; cookie %s us (x%s); token %s us (x%s)\n' \
      "$baseCPU" "$cookieCPU" "$cc" "$patCPU" "$cp"
  done
done
TOKENS_AFTER=$(stat -c %Y.%s "$T/server/data/tokens.json" 2>/dev/null)
if [ "$TOKENS_BEFORE" = "$TOKENS_AFTER" ]; then
  echo "tokens.json was not written while loaded"
else
  echo "tokens.json was written while loaded (a token's last use, at most once an hour)"
fi
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
for c in 16 128; do
  printf '%4d conns, median time per request against the single computer: cookie x%s, token x%s (goal <= 1.1)\n' \
    "$c" "$(median "${RATIOS[$c,cookie]}")" "$(median "${RATIOS[$c,pat]}")"
  printf '%4d conns, median processor time per request against the single computer: cookie x%s, token x%s\n' \
    "$c" "$(median "${RATIOS[$c,cookiecpu]}")" "$(median "${RATIOS[$c,patcpu]}")"
done
