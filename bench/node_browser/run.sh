#!/usr/bin/env bash
# The remote browser: two built services on loopback, a server deployment
# and a computer linked to it as its member's node, whose headless Chromium
# serves the server's pages.
#
#   1,000 page.eval steps (Runtime.evaluate in the page) of a function run on
#   the server, each one browser call through the node, beside the same
#   steps of the same function run on the computer itself. Only the steps
#   are timed (the script's Date.now()), not the page's opening. Goal: at
#   most 3x. Figures are the median of the rounds.
#
#   bench/node_browser/run.sh build/src/cmd/pelmar/pelmar [rounds]
#
# Everything listens on 127.0.0.1 and runs in a temporary folder that is
# removed at the end; the load average is printed with the figures.
set -uo pipefail

BIN=${1:?usage: run.sh <path to the pelmar program> [rounds]}
ROUNDS=${2:-5}
. "$(dirname "$0")/../lib.sh"
bench_program "$BIN"
bench_need curl python3
bench_temp pelmar-nodebrowser
json() { python3 -c "import json,sys; v=json.load(sys.stdin); print($1)"; }

# The same function in the server's project and in the computer's own.
project() {  # data folder, project id
  local p="$1/backends/$2"
  mkdir -p "$p/local" "$p/.velmont"
  echo "{\"language\":\"en\",\"backend\":\"$2\"}" >"$1/config.json"
  echo "{\"project_id\":\"$2\",\"name\":\"Bench\"}" >"$p/.velmont/project.json"
  cat >"$p/local/bench.ts" <<'TS'
export async function evals(input: any, ctx: any) {
  const page = await ctx.browser.open({ profile: 'bench' });
  await page.setContent('<h1>Bench</h1>');
  let sum = 0;
  const t0 = Date.now();
  for (let i = 0; i < 1000; i++) sum += await page.eval(`${i} + 1`);
  const ms = Date.now() - t0;
  await page.close();
  return { ms, sum };
}
TS
}
project "$T/server" local-aaaaaaaaaaaa
project "$T/desk" local-bbbbbbbbbbbb

bench_linked_nodes "$T/server" "$T/desk"

# The value of a run's result event (or its error's data).
run() {  # service API, more curl arguments
  local api=$1
  shift
  curl -s "${H[@]}" "$@" -X POST "$api/local/run" -d '{"fn":"bench.evals","input":{}}' |
    python3 -c '
import json, sys
for line in sys.stdin:
    if line.startswith("data: "):
        e = json.loads(line[6:])
        if e["type"] in ("result", "error"):
            print(json.dumps(e["data"].get("value", e["data"])))'
}
check() {
  [ "$(json 'v.get("sum")' <<<"$1")" = 500500 ] || { echo "unexpected answer: $1" >&2; exit 1; }
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=()
peer=()
for _ in $(seq "$ROUNDS"); do
  out=$(run "$S" "${C[@]}")
  check "$out"
  ours+=("$(json 'v["ms"]' <<<"$out")")
  out=$(run "$D")
  check "$out"
  peer+=("$(json 'v["ms"]' <<<"$out")")
done
O=$(printf '%s\n' "${ours[@]}" | median)
R=$(printf '%s\n' "${peer[@]}" | median)
printf '1,000 page.eval steps, median of %d rounds\n' "$ROUNDS"
printf '  ours  through the node (server run)   %8d ms  (%.3f ms a step)\n' "$O" "$(awk -v o="$O" 'BEGIN {print o / 1000}')"
printf '  peer  on the computer itself          %8d ms  (%.3f ms a step)\n' "$R" "$(awk -v o="$R" 'BEGIN {print o / 1000}')"
printf '  ratio %.2f (goal <= 3)\n' "$(awk -v o="$O" -v p="$R" 'BEGIN {print o / (p > 0 ? p : 1)}')"
printf '  load average %s\n' "$(load)"
