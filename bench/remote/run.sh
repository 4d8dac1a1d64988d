#!/usr/bin/env bash
# Tunnelled requests beside direct ones: the built service on loopback with
# remote access switched on, its platform host the Go tunnel peer, which
# passes what is not the tunnel on to the fake platform (Node). The peer sends the
# same GET requests through the tunnel (one stream each, as an approved
# device) and straight to the service (one connection each): the status
# answer one after the other (p50; goal: the tunnel adds at most 1 ms), then
# rounds of 50 at once of a 1 MiB stored asset, tunnel and direct in turn so
# that both see the same load (MB/s; goal: the tunnel at least 0.5 of the
# direct rate). In the same turns the peer answers the same bytes itself,
# Go on both ends (its own WebSocket and yamux as the service's far side, and
# straight): the rate one WebSocket carries with the peer's stack alone,
# beside ours. Figures go out with the load average.
#
#   bench/remote/run.sh build/src/cmd/pelmar/pelmar [requests] [parallel]
#
# The tunnel peer is build/tests/peers/tunnel-peer (built with the tree when
# Go is installed). Everything listens on loopback and runs in a temporary
# folder that is removed at the end.
set -uo pipefail

BIN=${1:?usage: run.sh <path to the pelmar program> [requests] [parallel]}
N=${2:-500}
PAR=${3:-50}
[ -x "$BIN" ] || { echo "not an executable program: $BIN" >&2; exit 2; }
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PEER=$(cd "$(dirname "$BIN")/../../.." && pwd)/tests/peers/tunnel-peer
[ -x "$PEER" ] || { echo "the Go tunnel peer is not built: $PEER" >&2; exit 2; }
for tool in curl node python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done

. "$(dirname "$0")/../lib.sh"
bench_temp pelmar-remotebench
# first_line <file>: waits (at most 20 s) for the file's first line.
first_line() {
  for _ in $(seq 200); do
    [ -s "$1" ] && { head -n1 "$1"; return 0; }
    sleep 0.1
  done
  echo "no first line in $1" >&2
  return 1
}
TOKEN=pat-remote-bench

node "$ROOT/tests/interop/fake-lumbra.mjs" --listen 127.0.0.2:0 >"$T/fake.out" 2>"$T/fake.err" &
PIDS+=($!)
FAKE=$(first_line "$T/fake.out" | sed 's/^listening //') || exit 1
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' "$FAKE/_fake/state" -d "{
  \"system_info\": {\"data\": {\"capabilities\": {\"remote_tunnel\": {}, \"pat\": {}}}},
  \"tokens\": [{\"access\": \"$TOKEN\"}]}" || { echo "the fake platform took no state" >&2; exit 1; }
# The peer is the platform host: the tunnel itself, the rest passed on to the fake.
mkfifo "$T/peer.in"
"$PEER" -token "$TOKEN" -platform "$FAKE" <"$T/peer.in" >"$T/peer.out" 2>"$T/peer.err" &
PIDS+=($!)
exec 3>"$T/peer.in" # the peer ends when its input ends
PEER_URL=$(first_line "$T/peer.out") || exit 1

DATA=$T/data
mkdir -p "$DATA/assets" "$T/home"
# One project, open (the device routes answer with a project open).
mkdir -p "$DATA/backends/local-0123456789ab/.pelmar"
printf '{"project_id":"local-0123456789ab","name":"Bench"}\n' >"$DATA/backends/local-0123456789ab/.pelmar/project.json"
printf '{"language":"en","lumbra":"%s","backend":"local-0123456789ab"}\n' "$PEER_URL" >"$DATA/config.json"
ASSET=0123456789abcdef0123456789abcdef
head -c 1048576 /dev/urandom >"$DATA/assets/$ASSET"
PORT=$(free_port)
PELMAR_DIR=$DATA PELMAR_PORT=$PORT PELMAR_HOST=127.0.0.1 HOME=$T/home "$BIN" --no-open >"$T/svc.out" 2>"$T/svc.err" &
PIDS+=($!)
SVC=http://127.0.0.1:$PORT
api() { # api <method> <path> [body]
  curl -s -X "$1" -H 'X-Pelmar: 1' -H 'Content-Type: application/json' "$SVC/_velmont/api/$2" ${3:+-d "$3"}
}
for _ in $(seq 300); do api GET status >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 300); do
  api GET settings/remote/tunnel | grep -q '"available":true' && break
  sleep 0.1
done
api POST settings/lumbra/token "{\"token\":\"$TOKEN\"}" >/dev/null
api PUT settings/remote/tunnel '{"enabled":true}' >/dev/null
for _ in $(seq 300); do
  api GET settings/remote/tunnel | grep -q '"online":true' && break
  sleep 0.1
done
api GET settings/remote/tunnel | grep -q '"online":true' || { echo "the tunnel did not come up" >&2; cat "$T/svc.err" >&2; exit 1; }

# The device is seen once, then approved on the computer.
RELAY=$'X-Pelmar-Remote-User: bench\r\nX-Pelmar-Remote-Device: bench-device\r\n'
curl -s -o /dev/null -X POST "$PEER_URL/control/request" \
  --data-binary "GET /_velmont/api/status HTTP/1.1"$'\r\n'"Host: 127.0.0.1:$PORT"$'\r\n'"X-Pelmar: 1"$'\r\n'"$RELAY"$'Connection: close\r\n\r\n'
if ! api POST remote/devices/bench-device/approve | grep -q '"ok":true'; then
  echo "approving the device failed" >&2
  exit 1
fi

echo "load average before: $(load)"
OUT=$(curl -s -X POST "$PEER_URL/control/compare?addr=127.0.0.1:$PORT&small=/_velmont/api/status&big=/_velmont/uploaded/$ASSET&n=$N&parallel=$PAR" --data-binary "$RELAY")
python3 - "$OUT" "$(load)" "$N" "$PAR" <<'PY'
import json, sys
try:
    v = json.loads(sys.argv[1])
except ValueError:
    print("the peer's comparison failed:", sys.argv[1]); sys.exit(1)
n, par = sys.argv[3], sys.argv[4]
added = v["tunnel_p50_ms"] - v["direct_p50_ms"]
ratio = v["tunnel_mb_s"] / v["direct_mb_s"]
print(f"status, {n} one after the other: tunnel p50 {v['tunnel_p50_ms']:.3f} ms, direct p50 {v['direct_p50_ms']:.3f} ms, added {added:.3f} ms (goal <= 1 ms)")
print(f"1 MiB asset, {par} at once x 4: tunnel {v['tunnel_mb_s']:.1f} MB/s, direct {v['direct_mb_s']:.1f} MB/s, ratio {ratio:.2f} (goal >= 0.5)")
go = v["go_tunnel_mb_s"] / v["go_direct_mb_s"]
print(f"the same answer from Go on both ends, in the same turns: tunnel {v['go_tunnel_mb_s']:.1f} MB/s, direct {v['go_direct_mb_s']:.1f} MB/s, ratio {go:.2f}")
print(f"load average after: {sys.argv[2]}")
PY
