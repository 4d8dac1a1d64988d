#!/usr/bin/env bash
# The projects of the linked team servers: the built service on loopback,
# linked to five fake team servers that each answer remote/projects after
# 1 s, lists them with GET settings/servers/projects; beside it, curl asks
# the five addresses one after the other, as a user would without the
# service. Median of the rounds, the ratio (goal: at most 0.3, the servers
# are asked all at once) and the load average.
#
#   bench/team_servers/run.sh build/src/cmd/pelmar/pelmar [rounds]
#
# Everything listens on loopback and runs in a temporary folder that is
# removed at the end.
set -uo pipefail

BIN=${1:?usage: run.sh <path to the pelmar program> [rounds]}
ROUNDS=${2:-5}
. "$(dirname "$0")/../lib.sh"
bench_program "$BIN"
bench_need curl python3
bench_temp pelmar-teambench

# A team server that takes 1 s for every answer.
cat >"$T/slow.py" <<'PY'
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(1)
        body = b'{"projects":[{"id":"local-aaaaaaaaaaaa","name":"Shop"}]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
URLS=()
for _ in 1 2 3 4 5; do
  p=$(free_port)
  python3 "$T/slow.py" "$p" &
  PIDS+=($!)
  URLS+=("http://127.0.0.1:$p")
done

mkdir -p "$T/data"
python3 - "$T/data/config.json" "${URLS[@]}" <<'PY'
import json, sys
nodes = [{"url": u, "token": "pelmar_node_bench", "enabled": True} for u in sys.argv[2:]]
json.dump({"language": "en", "nodes": nodes}, open(sys.argv[1], "w"))
PY
PORT=$(free_port)
PELMAR_DIR="$T/data" HOME="$T" PELMAR_PORT=$PORT PELMAR_HOST=127.0.0.1 "$BIN" --no-open >"$T/service.out" 2>"$T/service.err" &
PIDS+=($!)
API="http://127.0.0.1:$PORT/_velmont/api"
for _ in $(seq 300); do
  curl -sf -o /dev/null -H 'X-Pelmar: 1' "$API/status" && break
  sleep 0.1
done
curl -sf -o /dev/null -H 'X-Pelmar: 1' "$API/status" || { echo "the service did not start" >&2; exit 1; }
for u in "${URLS[@]}"; do
  until curl -sf -o /dev/null "$u/"; do sleep 0.1; done
done

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=()
peer=()
for _ in $(seq "$ROUNDS"); do
  t0=$(now)
  out=$(curl -s -H 'X-Pelmar: 1' "$API/settings/servers/projects")
  t1=$(now)
  [ "$(grep -o '"Shop"' <<<"$out" | wc -l)" = 5 ] || { echo "unexpected answer: $out" >&2; exit 1; }
  ours+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  t0=$(now)
  for u in "${URLS[@]}"; do
    curl -s -o /dev/null -H 'X-Pelmar: 1' -H 'X-Pelmar-Node-Token: pelmar_node_bench' "$u/_pelmar/api/remote/projects"
  done
  t1=$(now)
  peer+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
done
O=$(printf '%s\n' "${ours[@]}" | median)
P=$(printf '%s\n' "${peer[@]}" | median)
printf 'projects of 5 linked servers (each 1 s), median of %d rounds\n' "$ROUNDS"
printf '  ours  GET settings/servers/projects  %.3f s\n' "$O"
printf '  peer  curl of the 5 in turn          %.3f s\n' "$P"
printf '  ratio %.3f (goal <= 0.3)\n' "$(awk -v o="$O" -v p="$P" 'BEGIN {print o / p}')"
printf '  load average %s\n' "$(load)"
