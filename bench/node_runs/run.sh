#!/usr/bin/env bash
# Function runs on a node: two built services on loopback, a server
# deployment and a computer linked to it as its member's node.
#
#   1. A 20 MiB ctx.file('work:big.bin') read by a function on the node (the
#      file comes from the server in 8 MiB Base64 chunks), beside curl of the
#      same work file from the server (GET work/file). Goal: at least 0.5x
#      curl's rate. Rates are the median of the rounds.
#   2. ctx.db.get of one row through a node callback, beside the same call in
#      a run on the server: p50 per call (each sample is the mean of 10
#      calls, timed with the script's Date.now(); 100 samples).
#
#   bench/node_runs/run.sh build/src/cmd/pelmar/pelmar [rounds]
#
# Everything listens on 127.0.0.1 and runs in a temporary folder that is
# removed at the end; the load average is printed with the figures.
set -uo pipefail

BIN=${1:?usage: run.sh <path to the pelmar program> [rounds]}
ROUNDS=${2:-5}
. "$(dirname "$0")/../lib.sh"
bench_program "$BIN"
bench_need curl python3
bench_temp pelmar-noderuns
json() { python3 -c "import json,sys; v=json.load(sys.stdin); print($1)"; }

PROJECT=local-aaaaaaaaaaaa
P="$T/server/backends/$PROJECT"
mkdir -p "$P/local" "$P/tables" "$P/.velmont" "$T/desk"
echo "{\"language\":\"en\",\"backend\":\"$PROJECT\"}" >"$T/server/config.json"
echo "{\"project_id\":\"$PROJECT\",\"name\":\"Bench\"}" >"$P/.velmont/project.json"
echo '{"name":"Orders","json_schema":{"type":"object","properties":{"code":{"type":"string"}}}}' >"$P/tables/orders.json"
cat >"$P/local/bench.ts" <<'TS'
export const node = ['bigNode', 'getsNode'];
function read(ctx: any) {
  const t0 = Date.now();
  const f = ctx.file('work:big.bin');
  return { ms: Date.now() - t0, size: f.size };
}
async function gets(ctx: any, id: string) {
  const samples: number[] = [];
  for (let i = 0; i < 100; i++) {
    const t0 = Date.now();
    for (let j = 0; j < 10; j++) await ctx.db.get('orders', id);
    samples.push((Date.now() - t0) / 10);
  }
  samples.sort((a, b) => a - b);
  return { p50: samples[50] };
}
export function bigNode(input: any, ctx: any) { return read(ctx); }
export async function getsNode(input: any, ctx: any) { return gets(ctx, input.id); }
export async function getsHere(input: any, ctx: any) { return gets(ctx, input.id); }
export async function row(input: any, ctx: any) { return (await ctx.db.insert('orders', { code: 'B1' })).id; }
TS
echo '{"language":"en"}' >"$T/desk/config.json"

bench_linked_nodes "$T/server" "$T/desk"

# The work file, and one row to read.
head -c $((20 << 20)) /dev/urandom >"$T/big.bin"
curl -sf "${H[@]}" "${C[@]}" -X PUT --data-binary @"$T/big.bin" "$S/work/file?path=big.bin" >/dev/null ||
  { echo "could not write the work file" >&2; exit 1; }
# The value of a run's result event.
run() {
  curl -s "${H[@]}" "${C[@]}" -X POST "$S/local/run" -d "{\"fn\":\"$1\",\"input\":${2:-{\}}}" |
    python3 -c '
import json, sys
for line in sys.stdin:
    if line.startswith("data: "):
        e = json.loads(line[6:])
        if e["type"] in ("result", "error"):
            print(json.dumps(e["data"].get("value", e["data"])))'
}
ID=$(run bench.row | json 'v')

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
ours=()
peer=()
for _ in $(seq "$ROUNDS"); do
  out=$(run bench.bigNode)
  [ "$(json 'v["size"]' <<<"$out")" = $((20 << 20)) ] || { echo "unexpected answer: $out" >&2; exit 1; }
  ours+=("$(json '20 / max(v["ms"], 1) * 1000' <<<"$out")")
  t0=$(now)
  curl -sf "${H[@]}" "${C[@]}" -o "$T/copy.bin" "$S/work/file?path=big.bin"
  t1=$(now)
  cmp -s "$T/big.bin" "$T/copy.bin" || { echo "curl read another file" >&2; exit 1; }
  peer+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print 20 / (b - a)}')")
done
O=$(printf '%s\n' "${ours[@]}" | median)
R=$(printf '%s\n' "${peer[@]}" | median)
NODE=$(run bench.getsNode "{\"id\":\"$ID\"}" | json 'v["p50"]')
HERE=$(run bench.getsHere "{\"id\":\"$ID\"}" | json 'v["p50"]')
printf 'a 20 MiB work file, median of %d rounds\n' "$ROUNDS"
printf '  ours  ctx.file through the node     %8.1f MiB/s\n' "$O"
printf '  peer  curl GET work/file            %8.1f MiB/s\n' "$R"
printf '  ratio %.2f (goal >= 0.5)\n' "$(awk -v o="$O" -v p="$R" 'BEGIN {print o / p}')"
printf 'ctx.db.get of one row, p50 per call\n'
printf '  ours  through a node callback       %8.3f ms\n' "$NODE"
printf '  peer  in a run on the server        %8.3f ms\n' "$HERE"
printf '  load average %s\n' "$(load)"
