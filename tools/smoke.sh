#!/usr/bin/env bash
# HTTP smoke test of a built `pelmar` program: starts real services in
# temporary data folders and checks them from outside with curl.
#
#   tools/smoke.sh build/src/cmd/pelmar/pelmar
#
# Builds nothing. Prints one mark line per check and ends with "N passed, M
# failed"; the exit status is non-zero when any check failed. Every service
# runs on a port found free at the time (never the usual 7799), with its own
# data folder and home folder, and is stopped on the way out.
set -uo pipefail

BIN=${1:?usage: smoke.sh <path to the pelmar program>}
[ -x "$BIN" ] || { echo "not an executable program: $BIN" >&2; exit 2; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 2; }
command -v git >/dev/null || { echo "git is needed" >&2; exit 2; }

T=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-smoke.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); echo "  ok    $1"; }
fail() { FAILED=$((FAILED + 1)); echo "  FAIL  $1${2:+: $2}"; }
check() { # check <name> <condition...>
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

# Environment of one service: its own data folder, home folder and edition,
# English messages, no proxy. Sets ENV_ARGS for `env "${ENV_ARGS[@]}" cmd`, so
# that a service started in the background is the shell's own child and $!
# is its process id.
env_for() { # env_for <data dir> <edition dir>
  ENV_ARGS=(-u PELMAR_PORT -u VELMONT_PORT -u PELMAR_MODE -u VELMONT_MODE -u PELMAR_HOST -u VELMONT_HOST
    -u DATABASE_URL -u PELMAR_DATABASE_URL -u VELMONT_DATABASE_URL
    HOME="$T/home" PELMAR_DIR="$1" PELMAR_EDITION="$2" PELMAR_SYSTEM_LANGUAGE=en
    NO_PROXY='*' no_proxy='*')
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# An edition folder whose default port is the given one, so the port search
# is deterministic.
make_edition() { # make_edition <dir> <port>
  mkdir -p "$1"
  printf '{"port": %s}\n' "$2" >"$1/edition.json"
}

# curl against a service: prints the status code; headers and body land in
# $T/h and $T/b.
req() { # req <url> [curl options...]
  local url=$1; shift
  curl -s --noproxy '*' --max-time 5 -o "$T/b" -D "$T/h" -w '%{http_code}' "$@" "$url"
}
header() { # header <name>: its value in $T/h, carriage return removed
  grep -i "^$1:" "$T/h" | head -1 | cut -d: -f2- | tr -d '\r' | sed 's/^ *//'
}

# Waits up to 20 s for a service to answer its status at the port.
wait_status() { # wait_status <port> <pid>
  local deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    if [ "$(req "http://127.0.0.1:$1/_velmont/api/status" -H 'X-Pelmar: 1')" = 200 ]; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Waits up to <seconds> for a process to end; its exit status goes to $T/rc.<pid>.
wait_exit() { # wait_exit <pid> <seconds>
  local deadline=$((SECONDS + $2))
  while ((SECONDS <= deadline)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"; echo $? >"$T/rc.$1"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

mode_of() { stat -c '%a' "$1" 2>/dev/null; }

echo "smoke test of $BIN"
mkdir -p "$T/home"

# --- Version line ------------------------------------------------------------
for flag in --version -v; do
  env_for "$T/none" ""
  out=$(env "${ENV_ARGS[@]}" "$BIN" "$flag" 2>&1); rc=$?
  check "$flag prints one version line" \
    test "$rc" = 0 -a "$(printf '%s\n' "$out" | wc -l)" = 1 -a "${out#pelmar version }" != "$out"
done

# --- A service on its edition's default port ---------------------------------
PA=$(free_port)
make_edition "$T/edition-a" "$PA"
env_for "$T/data-a" "$T/edition-a"
env "${ENV_ARGS[@]}" "$BIN" --no-open >"$T/a.out" 2>&1 </dev/null &
PID_A=$!
PIDS+=("$PID_A")
if wait_status "$PA" "$PID_A"; then
  pass "service answers on its default port $PA"
else
  fail "service answers on its default port $PA" "$(tail -5 "$T/a.out")"
fi
BASE="http://127.0.0.1:$PA"

for prefix in _velmont _pelmar; do
  code=$(req "$BASE/$prefix/api/status" -H 'X-Pelmar: 1')
  check "/$prefix/api/status answers 200" test "$code" = 200
  check "/$prefix/api/status carries X-Velmont and X-Pelmar" \
    test -n "$(header X-Velmont)" -a -n "$(header X-Pelmar)"
  check "/$prefix/api/status is Cache-Control: no-store" test "$(header Cache-Control)" = no-store
  check "/$prefix/api/status says setup_required" grep -q '"setup_required":true' "$T/b"
  check "/$prefix/api/status names the product" grep -q '"product":"Pelmar"' "$T/b"
done

code=$(req "$BASE/_velmont/api/status")
check "API request without X-Pelmar is refused (403)" test "$code" = 403
code=$(req "$BASE/_velmont/api/status" -X OPTIONS -H 'X-Pelmar: 1')
check "preflight OPTIONS is refused (403)" test "$code" = 403
code=$(req "$BASE/_velmont/api/status" -H 'X-Pelmar: 1' -H 'Origin: http://evil.example')
check "foreign Origin is refused (403)" test "$code" = 403
code=$(req "$BASE/_velmont/api/status" -H 'X-Pelmar: 1' -H 'Host: my-pc.lan:7799')
check "foreign Host is refused (421)" test "$code" = 421
code=$(req "$BASE/_velmont/api/db/orders" -H 'X-Pelmar: 1')
check "table data without a project answers 409" \
  test "$code" = 409 -a "$(cat "$T/b")" = '{"error":"No project selected yet","setup_required":true}'

check "data folder is mode 700" test "$(mode_of "$T/data-a")" = 700
check "port file is mode 600" test "$(mode_of "$T/data-a/port")" = 600
check "port file holds the port" test "$(cat "$T/data-a/port" 2>/dev/null)" = "$PA"

# A second start while the first serves.
out=$(env "${ENV_ARGS[@]}" timeout 20 "$BIN" --no-open 2>&1 </dev/null); rc=$?
check "second start fails with status 1" test "$rc" = 1
check "second start says Pelmar is already running" \
  grep -qF "  ✗ Pelmar is already running at 127.0.0.1:$PA" <<<"$out"

# A second start in app mode reuses the running service.
out=$(env "${ENV_ARGS[@]}" timeout 20 "$BIN" --app 2>&1 </dev/null); rc=$?
check "second --app start reuses the running service (status 0)" \
  test "$rc" = 0 -a -n "$(grep -F "127.0.0.1:$PA" <<<"$out")"

# --- A port held by another program ------------------------------------------
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$T/holder.port" &
PID_HOLD=$!
PIDS+=("$PID_HOLD")
deadline=$((SECONDS + 10))
while [ ! -s "$T/holder.port" ] && ((SECONDS < deadline)); do sleep 0.1; done
PH=$(cat "$T/holder.port")
make_edition "$T/edition-b" "$PH"
env_for "$T/data-b" "$T/edition-b"
env "${ENV_ARGS[@]}" "$BIN" --no-open >"$T/b.out" 2>&1 </dev/null &
PID_B=$!
PIDS+=("$PID_B")
deadline=$((SECONDS + 20))
while [ ! -s "$T/data-b/port" ] && ((SECONDS < deadline)) && kill -0 "$PID_B" 2>/dev/null; do sleep 0.1; done
PB=$(cat "$T/data-b/port" 2>/dev/null)
check "held default port moves the service to a later port" \
  test -n "$PB" -a "${PB:-0}" -gt "$PH" -a "${PB:-0}" -le $((PH + 99))
check "held default port prints the notice" grep -qF "  ! 端口 $PH 被别的程序占用，改用 $PB" "$T/b.out"
check "moved service answers on its new port" wait_status "${PB:-0}" "$PID_B"
kill -TERM "$PID_B" 2>/dev/null
wait_exit "$PID_B" 10 >/dev/null
kill -TERM "$PID_HOLD" 2>/dev/null

# --- App mode with standard input already closed -----------------------------
PC=$(free_port)
env_for "$T/data-c" ""
env "${ENV_ARGS[@]}" PELMAR_PORT="$PC" "$BIN" --app >"$T/c.out" 2>&1 </dev/null &
PID_C=$!
PIDS+=("$PID_C")
if wait_exit "$PID_C" 20; then
  check "--app with closed input exits with status 0" test "$(cat "$T/rc.$PID_C")" = 0
else
  fail "--app with closed input exits with status 0" "still running after 20 s"
fi
check "--app writes the logs/app.log header" \
  grep -qE '^==== [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2}) Pelmar .+ ====$' \
  "$T/data-c/logs/app.log"
check "--app copies its printed output into logs/app.log" grep -qF "  ✓ Pelmar" "$T/data-c/logs/app.log"
check "--app output still reaches standard error" grep -qF "  ✓ Pelmar" "$T/c.out"
check "--app writes no port file for a fixed port" test ! -e "$T/data-c/port"

# --- The configured project, the web files and the return page -------------
# An edition named Acme on its own port, a configured project "shop" and the
# web files of a --web folder.
PD=$(free_port)
mkdir -p "$T/edition-d" "$T/data-d/backends/shop/.pelmar" "$T/web-d/assets"
printf '{"name":"Acme","port":%s}\n' "$PD" >"$T/edition-d/edition.json"
printf '{"project_id":"shop","name":"Shop"}\n' >"$T/data-d/backends/shop/.pelmar/project.json"
printf '{"backend":"shop"}\n' >"$T/data-d/config.json"
printf '<html><head><title>Pelmar</title></head><body>app</body></html>' >"$T/web-d/index.html"
printf 'console.log(1)\n' >"$T/web-d/assets/app.js"
env_for "$T/data-d" "$T/edition-d"
env "${ENV_ARGS[@]}" "$BIN" --no-open --web "$T/web-d" >"$T/d.out" 2>&1 </dev/null &
PID_D=$!
PIDS+=("$PID_D")
if wait_status "$PD" "$PID_D"; then
  pass "edition service answers on the edition's port $PD"
else
  fail "edition service answers on the edition's port $PD" "$(tail -5 "$T/d.out")"
fi
BD="http://127.0.0.1:$PD"
check "banner shows the project's work folder" grep -qF "    工作目录  $T/data-d/backends/shop" "$T/d.out"

code=$(req "$BD/_velmont/api/status" -H 'X-Pelmar: 1')
check "status names the configured project" \
  test "$code" = 200 -a -n "$(grep -F '"backend":{"project_id":"shop"' "$T/b")"
check "status of the configured project needs no setup" test -z "$(grep -F setup_required "$T/b")"
check "status names the edition's product" grep -qF '"product":"Acme"' "$T/b"
req "$BD/_velmont/api/status" -H 'X-Pelmar: 1' -H 'X-Pelmar-Project: nope' >/dev/null
check "a header naming a missing project gives no project" grep -qF '"setup_required":true' "$T/b"
req "$BD/_velmont/api/status" -H 'X-Pelmar: 1' -H "Host: shop.localhost:$PD" >/dev/null
check "a project host picks its project" grep -qF '"project_id":"shop"' "$T/b"

code=$(req "$BD/_velmont/settings?tab=llm" -H 'Sec-Fetch-Dest: document')
check "navigation to a web-app page goes to the root address" \
  test "$code" = 302 -a "$(header Location)" = '/?settings&tab=llm'
code=$(req "$BD/_velmont/missing.js")
check "a missing web file answers 404" test "$code" = 404 -a "$(cat "$T/b")" = '404 page not found'
code=$(req "$BD/_velmont/anything")
check "a web-app path gets the page with the edition's title" \
  test "$code" = 200 -a -n "$(grep -F '<title>Acme</title><meta name="pelmar-product" content="Acme">' "$T/b")"
code=$(req "$BD/_velmont/assets/app.js")
check "an asset is served for a year" \
  test "$code" = 200 -a "$(header Cache-Control)" = 'public, max-age=31536000, immutable'
code=$(req "$BD/_velmont/open?project=shop&path=/orders%3Fid%3D7")
check "the return page sends the browser to the project's origin" \
  test "$code" = 303 -a "$(header Location)" = "http://shop.localhost:$PD/orders?id=7"
for bad in '//x.com' '/a/../b'; do
  code=$(req "$BD/_velmont/open?project=shop" --data-urlencode "path=$bad" -G)
  check "the return page refuses the path $bad (400)" test "$code" = 400
done
kill -TERM "$PID_D" 2>/dev/null
wait_exit "$PID_D" 10 >/dev/null

# --- The former data folder moves -------------------------------------------
# A home folder with only ~/.velmont: the service moves it to ~/.pelmar and
# leaves a link at the former path.
PE=$(free_port)
mkdir -p "$T/home-e/.velmont/backends/old"
printf '{"language":"en"}\n' >"$T/home-e/.velmont/config.json"
env -u PELMAR_DIR -u VELMONT_DIR -u PELMAR_EDITION -u VELMONT_EDITION -u PELMAR_MODE -u VELMONT_MODE \
  -u PELMAR_HOST -u VELMONT_HOST -u DATABASE_URL -u PELMAR_DATABASE_URL -u VELMONT_DATABASE_URL \
  HOME="$T/home-e" PELMAR_PORT="$PE" PELMAR_SYSTEM_LANGUAGE=en NO_PROXY='*' no_proxy='*' \
  "$BIN" --no-open >"$T/e.out" 2>&1 </dev/null &
PID_E=$!
PIDS+=("$PID_E")
check "service with a former data folder answers" wait_status "$PE" "$PID_E"
check "the former data folder moved to ~/.pelmar" \
  test -d "$T/home-e/.pelmar/backends/old" -a ! -L "$T/home-e/.pelmar" -a -f "$T/home-e/.pelmar/config.json"
check "a link is left at ~/.velmont" \
  test -L "$T/home-e/.velmont" -a "$(readlink -f "$T/home-e/.velmont")" = "$(readlink -f "$T/home-e/.pelmar")"
kill -TERM "$PID_E" 2>/dev/null
wait_exit "$PID_E" 10 >/dev/null

# --- Texts before the configuration is read follow the computer's language ---
printf 'not a folder\n' >"$T/home/file"
# case: <LANG> <expected text> <command...>
while IFS='|' read -r lang want args; do
  out=$(env -u PELMAR_SYSTEM_LANGUAGE -u VELMONT_SYSTEM_LANGUAGE -u LC_ALL -u LC_MESSAGES -u PELMAR_PORT \
    -u VELMONT_PORT HOME="$T/home" PELMAR_DIR="$T/data-lang" LANG="$lang" $args 2>&1 </dev/null)
  check "with LANG=$lang the program says: $want" grep -qF -- "$want" <<<"$out"
done <<EOF
en_US.UTF-8|--input isn't valid JSON|$BIN run x --input {bad
zh_CN.UTF-8|--input 不是合法 JSON|$BIN run x --input {bad
en_US.UTF-8|PELMAR_PORT="abc" is not a port number|env PELMAR_PORT=abc $BIN
zh_CN.UTF-8|PELMAR_PORT="abc" 不是端口号|env PELMAR_PORT=abc $BIN
en_US.UTF-8|Can't create the data folder $T/home/file|env PELMAR_DIR=$T/home/file $BIN
EOF

# --- Help -----------------------------------------------------------------------
env_for "$T/none" ""
help=$(env "${ENV_ARGS[@]}" "$BIN" --help 2>&1)
for setting in PELMAR_DIR PELMAR_PORT PELMAR_HOST PELMAR_SYSTEM_LANGUAGE PELMAR_FETCH_ALLOW_PRIVATE PELMAR_ESBUILD \
  X-Pelmar-Project "Data folder: $T/none"; do
  check "--help names $setting" grep -qF -- "$setting" <<<"$help"
done
undescribed=$(awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ && NF < 2 { print $1 }' <<<"$help")
check "--help describes every subcommand${undescribed:+ (not: $undescribed)}" test -z "$undescribed"

# --- A project file without its id -------------------------------------------
PF=$(free_port)
mkdir -p "$T/data-f/backends/shop/.pelmar"
printf '{}\n' >"$T/data-f/backends/shop/.pelmar/project.json"
printf '{"backend":"shop"}\n' >"$T/data-f/config.json"
env_for "$T/data-f" ""
env "${ENV_ARGS[@]}" PELMAR_PORT="$PF" "$BIN" --no-open >"$T/f.out" 2>&1 </dev/null &
PID_F=$!
PIDS+=("$PID_F")
check "service with a project file without project_id answers" wait_status "$PF" "$PID_F"
check "the banner names no folder for it" test -z "$(grep -F "工作目录" "$T/f.out")"
check "the log says why the project did not open" \
  grep -qF "The project in $T/data-f/backends/shop did not open: .velmont/project.json has no project_id" "$T/f.out"
kill -TERM "$PID_F" 2>/dev/null
wait_exit "$PID_F" 10 >/dev/null

# --- The README's walk ----------------------------------------------------------
# The walk's lines are taken from README.md as they stand and run against a
# service of their own, with the fake model provider in place of Anthropic's.
README=$(dirname "$0")/../README.md
FAKE_LLM=$(dirname "$BIN")/../../hoxel/fakellm/fake-llm
walk=$(awk '/^### A first walk with curl/ { on = 1 } on && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit } inside { print }' "$README")
if [ -z "$walk" ]; then
  fail "the README's walk is found" "no sh block under '### A first walk with curl'"
elif [ ! -x "$FAKE_LLM" ]; then
  fail "the README's walk runs" "no fake model provider at $FAKE_LLM"
else
  "$FAKE_LLM" --listen 127.0.0.1:0 >"$T/llm.out" 2>&1 &
  PIDS+=("$!")
  deadline=$((SECONDS + 10))
  until grep -q 'listening on' "$T/llm.out" || ((SECONDS > deadline)); do sleep 0.1; done
  LLM_URL=$(sed -n 's/^fake-llm listening on //p' "$T/llm.out")
  # The makers' template catalogue, one template tagged v1.0.0, on this computer in place of the
  # public one: the walk's project is made from it.
  CAT=$T/catalog
  mkdir -p "$CAT/blank/pages"
  printf '{"name": "Blank"}\n' >"$CAT/blank/pelmar.json"
  printf 'export default function Home() { return <h1>Blank</h1>; }\n' >"$CAT/blank/pages/index.tsx"
  git init -q "$CAT" && git -C "$CAT" add -A &&
    git -C "$CAT" -c user.name=smoke -c user.email=smoke@example.com commit -qm blank && git -C "$CAT" tag v1.0.0
  PW=$(free_port)
  env_for "$T/data-w" ""
  env "${ENV_ARGS[@]}" PELMAR_PORT="$PW" PELMAR_FETCH_ALLOW_PRIVATE=1 GIT_CONFIG_GLOBAL=/dev/null \
    PELMAR_TEMPLATES_REPO="$CAT" "$BIN" --no-open >"$T/w.out" 2>&1 </dev/null &
  PID_W=$!
  PIDS+=("$PID_W")
  if wait_status "$PW" "$PID_W"; then
    env "${ENV_ARGS[@]}" PELMAR_PORT="$PW" PROVIDER_URL="$LLM_URL" ANTHROPIC_API_KEY=sk-smoke \
      timeout 120 bash -c "$walk" >"$T/walk.out" 2>&1 </dev/null
    check "the walk's lines run to their end" test "$?" = 0
    # What each step answers, in the walk's order.
    ID=$(sed -n 's/^project //p' "$T/walk.out" | head -1)
    check "the walk's project has a new local id" grep -qE '^local-[0-9a-f]{12}$' <<<"$ID"
    check "the walk's project is made from the template" \
      grep -qF '"name": "Blank"' "$T/data-w/backends/$ID/pelmar.json"
    check "the walk's project is named Demo" grep -qF '"name": "Demo"' "$T/data-w/backends/$ID/.velmont/project.json"
    expect=(
      '"backend":{"project_id":"'"$ID"'"'
      '"id":"p1"'
      '"id":"m1"'
      '{"messageId":"u1"}'
      '"agent_message_chunk"'
      '"turn_end"'
      '"type":"result"'
      '"text":"Hello, Ada"'
      '<script type="module"'
    )
    at=1
    for e in "${expect[@]}"; do
      line=$(tail -n +"$at" "$T/walk.out" | grep -nF -m1 -- "$e" | cut -d: -f1)
      if [ -n "$line" ]; then
        at=$((at + line - 1))
        pass "the walk's answers hold $e"
      else
        fail "the walk's answers hold $e" "$(tail -n +"$at" "$T/walk.out" | head -c 600)"
      fi
    done
    check "the walk's chat turn ended well" grep -q '"stopReason":"end_turn"' "$T/walk.out"
    # The stream may carry the answer in pieces; the chat holds it whole.
    req "http://127.0.0.1:$PW/_velmont/api/agent/acp/hello" -H 'X-Pelmar: 1' -H "X-Pelmar-Project: $ID" >/dev/null
    check "the walk's chat holds the provider's answer" grep -qF '"text":"echo: Say hello"' "$T/b"
  else
    fail "the walk's service answers" "$(tail -5 "$T/w.out")"
  fi
  kill -TERM "$PID_W" 2>/dev/null
  wait_exit "$PID_W" 10 >/dev/null
fi

# --- SIGTERM -----------------------------------------------------------------
kill -TERM "$PID_A" 2>/dev/null
if wait_exit "$PID_A" 4; then
  check "SIGTERM stops the service with status 0" test "$(cat "$T/rc.$PID_A")" = 0
else
  fail "SIGTERM stops the service with status 0" "still running after 4 s"
fi
code=$(req "$BASE/_velmont/api/status" -H 'X-Pelmar: 1')
check "stopped service no longer answers" test "$code" = 000

echo "$PASSED passed, $FAILED failed"
((FAILED == 0))
