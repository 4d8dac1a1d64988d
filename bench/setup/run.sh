#!/usr/bin/env bash
# The project picker's answer (GET setup) under load, beside the service's own
# status answer, with the user signed in on a fake platform (Node, loopback).
#
#   bench/http/setup.sh                      # once: wrk from Debian
#   bench/setup/run.sh build/src/cmd/pelmar/pelmar [rounds] [seconds per run]
#
# The program must be built with PELMAR_TEST_HOOKS=ON: the platform's main
# region is moved onto the fake. This computer holds 25 projects (20 made
# with POST setup from a git template of a makers' catalogue on this
# computer, 5 folders made by hand) and the fake lists 25 platform projects
# made from its template, so the picker answers 50 rows. After a warm-up answer, each round (3 unless
# given) loads GET setup and GET status in turn with wrk (16 keep-alive
# connections, 3 s each unless given) and prints both rates, the ratio of the
# picker's time per request to the status answer's (goal: at most 2) and the
# platform requests the picker's run made (goal: 0), with the load average.
# Then the platform's project list hangs for 30 s and GET setup?refresh=1 is
# timed once (goal: at most 10.5 s). Everything listens on loopback and runs
# in a temporary folder that is removed at the end.
set -uo pipefail

BIN=${1:?usage: run.sh <path to a pelmar program built with PELMAR_TEST_HOOKS=ON> [rounds] [seconds per run]}
ROUNDS=${2:-3}
SECS=${3:-3}
[ -x "$BIN" ] || { echo "not an executable program: $BIN" >&2; exit 2; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
for tool in wrk curl node git python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (wrk: bench/http/setup.sh)" >&2; exit 2; }
done

. "$(dirname "$0")/../lib.sh"
bench_temp pelmar-setupbench

# The platform requests the fake counted, control calls aside.
platform_calls() {
  curl -s "$FAKE/_fake/counters" | python3 -c 'import json,sys; print(sum(json.load(sys.stdin)["paths"].values()))'
}
fake() { # fake <control path> <JSON body>
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' "$FAKE/_fake/$1" -d "$2"
}
# Requests per second of wrk on a path of the service.
rate() { # rate <path>
  wrk -t2 -c16 -d"${SECS}s" -H 'X-Pelmar: 1' "http://127.0.0.1:$PORT/_velmont/api/$1" 2>&1 |
    awk '/^Requests\/sec:/ { print $2 }'
}

# The fake platform.
(cd "$ROOT/tests/interop" && exec node fake-lumbra.mjs --listen 127.0.0.2:0) >"$T/fake.out" 2>&1 &
PIDS+=($!)
deadline=$((SECONDS + 20))
until grep -q '^listening ' "$T/fake.out" || ((SECONDS > deadline)); do sleep 0.1; done
FAKE=$(sed -n 's/^listening //p' "$T/fake.out" | head -1)
[ -n "$FAKE" ] || { echo "the fake platform did not start: $(tail -3 "$T/fake.out")" >&2; exit 1; }

# The fake's template and 25 platform projects made from it; a personal token.
python3 - "$T/state.json" <<'EOF'
import json, sys
projects = [{"id": "pp%02d" % i, "name": "Platform %d" % i, "from_project_id": "tplbench0001",
             "created_at": "2026-02-%02dT00:00:00Z" % (i % 28 + 1), "kind": "ops_console",
             "site_list": [{"id": "ps%02d" % i, "name": "main"}]} for i in range(25)]
state = {"tokens": [{"access": "pat-bench"}], "projects": projects,
         "templates": [{"key": "shop", "project_id": "tplbench0001", "site_id": "tplsite00001",
                        "name_locales": {"en": "Shop"}}]}
json.dump(state, open(sys.argv[1], "w"))
EOF
fake state "$(cat "$T/state.json")"

# The data folder: the platform's regions on the fake, and a makers'
# catalogue of one git template on this computer.
DATA=$T/data
mkdir -p "$DATA" "$T/home"
printf '{"lumbra_regions": [{"host": "%s"}]}\n' "$FAKE" >"$T/endpoints.json"
printf '{"language": "en"}\n' >"$DATA/config.json"
CAT=$T/catalog
mkdir -p "$CAT/blank/pages"
printf '{"name": "Blank"}\n' >"$CAT/blank/pelmar.json"
printf 'export default function Home() { return <h1>Blank</h1>; }\n' >"$CAT/blank/pages/index.tsx"
git init -q "$CAT" && git -C "$CAT" add -A &&
  git -C "$CAT" -c user.name=bench -c user.email=bench@example.com commit -qm blank && git -C "$CAT" tag v1.0.0

PORT=$(free_port)
env -u PELMAR_MODE -u PELMAR_HOST -u DATABASE_URL -u PELMAR_DATABASE_URL HOME="$T/home" PELMAR_DIR="$DATA" \
  PELMAR_PORT="$PORT" PELMAR_TEST_ENDPOINTS="$T/endpoints.json" PELMAR_TEMPLATES_REPO="$CAT" \
  GIT_CONFIG_GLOBAL=/dev/null NO_PROXY='*' no_proxy='*' "$BIN" --no-open >"$T/service.out" 2>&1 </dev/null &
PIDS+=($!)
API=http://127.0.0.1:$PORT/_velmont/api
deadline=$((SECONDS + 30))
until [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Pelmar: 1' "$API/status")" = 200 ] || ((SECONDS > deadline)); do
  sleep 0.1
done
code=$(curl -s -o "$T/b" -w '%{http_code}' -X POST -H 'X-Pelmar: 1' -H 'Content-Type: application/json' \
  "$API/settings/lumbra/token" -d '{"token": "pat-bench"}')
[ "$code" = 200 ] || { echo "signing in on the fake failed ($code): $(cat "$T/b") $(tail -3 "$T/service.out")" >&2; exit 1; }

# 25 projects of this computer: 20 made from the catalogue's template as a
# user makes them, 5 folders made by hand (no repository).
for i in $(seq -w 1 5); do
  id=local-bench000000$i
  mkdir -p "$DATA/backends/$id/.pelmar"
  printf '{"project_id": "%s", "name": "By hand %s", "created_at": "2026-03-%sT00:00:00Z"}\n' "$id" "$i" "$i" \
    >"$DATA/backends/$id/.pelmar/project.json"
done
for i in $(seq 1 20); do
  code=$(curl -s -o "$T/b" -w '%{http_code}' -X POST -H 'X-Pelmar: 1' -H 'Content-Type: application/json' \
    "$API/setup" -d '{"action": "new", "template": "git:'"$CAT"'#blank", "name": "Local '"$i"'"}')
  [ "$code" = 200 ] || { echo "making a project failed ($code): $(cat "$T/b")" >&2; exit 1; }
done

# The warm-up answer, and what it holds.
curl -s -H 'X-Pelmar: 1' "$API/setup" >"$T/setup.json"
ROWS=$(python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); print(len(v["backends"]), v["logged_in"], repr(v["error"]))' "$T/setup.json")
echo "GET setup answers: rows, logged_in, error = $ROWS"

failed=0
for r in $(seq 1 "$ROUNDS"); do
  # Warm again: the platform's project list is kept for 30 s.
  curl -s -o /dev/null -H 'X-Pelmar: 1' "$API/setup"
  before=$(platform_calls)
  setup=$(rate setup)
  calls=$(($(platform_calls) - before))
  status=$(rate status)
  ratio=$(python3 -c "import sys; s, t = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print('%.2f' % (t / s if s else float('inf')))" "$setup" "$status")
  printf 'round %d: GET setup %s req/s, GET status %s req/s, time ratio %s (goal <= 2), platform calls during the setup run %d (goal 0), load %s\n' \
    "$r" "$setup" "$status" "$ratio" "$calls" "$(load)"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 2 else 1)" "$ratio" || failed=1
  ((calls == 0)) || failed=1
done

# A platform that hangs for 30 s.
fake reset '{}'
fake fault '{"path": "/api/u/project_list", "delay_ms": 30000, "times": 5}'
t0=$(date +%s.%N)
code=$(curl -s -o "$T/hung.json" -w '%{http_code}' -m 40 -H 'X-Pelmar: 1' "$API/setup?refresh=1")
secs=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$(date +%s.%N)")
err=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("error", ""))' "$T/hung.json" 2>/dev/null)
printf 'GET setup?refresh=1 with the project list hanging 30 s: %s in %s s (goal <= 10.5), error "%s", load %s\n' \
  "$code" "$secs" "$err" "$(load)"
[ "$code" = 200 ] && python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 10.5 else 1)" "$secs" || failed=1
exit "$failed"
