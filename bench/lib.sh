# What the benchmark scripts share; sourced, never run.
#
# bench_temp <name>: makes the temporary folder $T (removed at exit) and the
# list PIDS of started programs, each sent TERM and waited for at exit.
bench_temp() {
  T=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
# bench_program <path>: the program the benchmark runs, as $BIN (an
# absolute path); exits 2 when it is not an executable program.
bench_program() {
  [ -x "$1" ] || { echo "not an executable program: $1" >&2; exit 2; }
  BIN=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
}
# bench_need <tool>...: exits 2 naming the first one that is not on PATH.
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
  done
}
# The load average, printed beside the figures.
load() { cut -d' ' -f1-3 /proc/loadavg; }
# A port of 127.0.0.1 free at the time of asking.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# bench_linked_nodes <server folder> <desk folder>: starts $BIN as a server
# deployment on the first data folder and as a single computer on the second,
# makes the server's first administrator (cookies in $T/cookies), and links
# the computer to the server as that administrator's node. Sets S and D (the
# two API addresses), SP (the server's port), H (the API headers) and C (the
# administrator's cookies for curl); exits when a service does not start.
bench_linked_nodes() {
  local server=$1 desk=$2
  bench_start_service() {  # data folder, port, more environment
    local dir=$1 port=$2
    shift 2
    env PELMAR_DIR="$dir" HOME="$dir" PELMAR_PORT="$port" PELMAR_HOST=127.0.0.1 "$@" "$BIN" --no-open \
      >"$dir/service.out" 2>"$dir/service.err" &
    PIDS+=($!)
  }
  SP=$(free_port)
  bench_start_service "$server" "$SP" PELMAR_MODE=server
  local dp
  dp=$(free_port)
  bench_start_service "$desk" "$dp"
  S="http://127.0.0.1:$SP/_velmont/api"
  D="http://127.0.0.1:$dp/_velmont/api"
  for _ in $(seq 300); do
    curl -sf -o /dev/null -H 'X-Pelmar: 1' "$D/status" && [ -s "$server/setup-code" ] && break
    sleep 0.1
  done
  [ -s "$server/setup-code" ] || { echo "the server did not start" >&2; cat "$server/service.err" >&2; exit 1; }
  H=(-H 'X-Pelmar: 1' -H 'Content-Type: application/json')
  local code token
  code=$(tr -d '[:space:]' <"$server/setup-code")
  curl -s "${H[@]}" -c "$T/cookies" -X POST "$S/auth/setup" \
    -d "{\"name\":\"root\",\"password\":\"correct horse\",\"setup_code\":\"$code\"}" >/dev/null
  C=(-b "$T/cookies")
  token=$(curl -s "${H[@]}" "${C[@]}" -X POST "$S/nodes/mine" -d '{"name":"Bench computer"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  curl -s "${H[@]}" -X POST "$D/settings/servers" -d "{\"url\":\"http://127.0.0.1:$SP\",\"token\":\"$token\"}" >/dev/null
  for _ in $(seq 300); do
    [ "$(curl -s "${H[@]}" "$D/settings/servers" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["servers"][0]["online"])')" = True ] && break
    sleep 0.1
  done
}
