#!/usr/bin/env bash
# chatlog-drive against the echo agent: one turn whose words arrive as one
# merged update, the question answered, the turn ended; then a stop right
# after a send rolls the message back.
set -euo pipefail
drive=$1 agent=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$drive" --agent "$agent" --file "$dir/chat.events.jsonl" --send "one two three" > "$dir/state.json"
kinds=$(python3 -c 'import json,sys; print(" ".join(json.loads(l)["kind"] for l in open(sys.argv[1])))' "$dir/chat.events.jsonl")
want="user turn_start update ask ask_done update turn_end"
[ "$kinds" = "$want" ] || { echo "kinds: $kinds (want $want)"; exit 1; }
python3 - "$dir/chat.events.jsonl" <<'PY'
import json, sys
ev = [json.loads(l) for l in open(sys.argv[1])]
assert ev[2]["update"]["content"]["text"] == "one two three", ev[2]
assert ev[5]["update"]["content"]["text"] == "\nanswer: yes", ev[5]
assert ev[6]["stopReason"] == "end_turn", ev[6]
PY
[ "$(stat -c %a "$dir/chat.events.jsonl")" = 600 ] || { echo "mode $(stat -c %a "$dir/chat.events.jsonl")"; exit 1; }
grep -q '"status":"idle"' "$dir/state.json" || { echo "state: $(cat "$dir/state.json")"; exit 1; }
"$drive" --agent "$agent" --file "$dir/stop.jsonl" --send "hold" --stop > "$dir/stop.out"
head -1 "$dir/stop.out" | grep -q '^{"content":\[{"type":"text","text":"hold"}\],"rolledBack":true}$' ||
  { echo "stop: $(cat "$dir/stop.out")"; exit 1; }
[ ! -s "$dir/stop.jsonl" ] || { echo "the stopped message stayed: $(cat "$dir/stop.jsonl")"; exit 1; }
echo ok
