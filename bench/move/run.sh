#!/usr/bin/env bash
# A project move over loopback: the built service as a team server and as a
# computer linked to it, a project of N MiB (default 1024) moved with
# POST setup/move and followed until done, split into its pack, upload and
# import phases; GET setup/move is asked every 5 ms meanwhile, and its p99
# while packing is reported (goal: at most 5 ms). Beside it, the three phases
# run alone: `bsdtar -cf` of the same project folder, bench_chunkup for the
# same size, and bench_import's own figure for a bundle of that size. Goal:
# the move's total at most 1.2x their sum. Prints both, the ratio and the
# load average.
#
#   bench/move/run.sh <build folder> [MiB]
#
# Everything listens on loopback and runs in a temporary folder that is
# removed at the end (it needs about four times N of free disk).
set -uo pipefail

BUILD=${1:?usage: run.sh <build folder> [MiB]}
MIB=${2:-1024}
BIN=$BUILD/src/cmd/pelmar/pelmar
CHUNKUP=$BUILD/bench/chunkup/bench_chunkup
IMPORT=$BUILD/bench/import/bench_import
for p in "$BIN" "$CHUNKUP" "$IMPORT"; do
  [ -x "$p" ] || { echo "not built: $p" >&2; exit 2; }
done
for tool in bsdtar python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")

. "$(dirname "$0")/../lib.sh"
bench_temp pelmar-movebench

SPORT=$(free_port)
DPORT=$(free_port)
mkdir -p "$T/server" "$T/desk" "$T/home"
echo '{"language":"en"}' >"$T/server/config.json"
PELMAR_MODE=server PELMAR_DIR="$T/server" HOME="$T/home" PELMAR_PORT=$SPORT PELMAR_HOST=127.0.0.1 \
  "$BIN" --no-open >"$T/server.out" 2>"$T/server.err" &
PIDS+=($!)

python3 "$(dirname "$0")/move.py" prepare "$T" "$SPORT" "$MIB" || { tail -5 "$T/server.err" >&2; exit 1; }
PELMAR_DIR="$T/desk" HOME="$T/home" PELMAR_PORT=$DPORT PELMAR_HOST=127.0.0.1 \
  "$BIN" --no-open >"$T/desk.out" 2>"$T/desk.err" &
PIDS+=($!)
OURS=$(python3 "$(dirname "$0")/move.py" move "$T" "$DPORT" "$MIB") || { tail -5 "$T/desk.err" >&2; exit 1; }

# The three phases alone.
now() { date +%s.%N; }
t0=$(now)
bsdtar -cf "$T/peer.tar" -C "$T/desk/backends/local-bbbbbbbbbbbb" . || exit 1
t1=$(now)
rm -f "$T/peer.tar"
PACK=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", (b - a) * 1000}')
UPLOAD=$(TMPDIR="$T" "$CHUNKUP" "$MIB" | sed -n 's/^client: .* in \([0-9.]*\) s.*/\1/p' | awk '{printf "%.0f", $1 * 1000}')
IMPORTMS=$(TMPDIR="$T" "$IMPORT" --mib "$MIB" --rows 1000 --sqlite-only | sed -n 's/^  ours *\([0-9.]*\) ms.*/\1/p' | head -1)
[ -n "$UPLOAD" ] && [ -n "$IMPORTMS" ] || { echo "a peer gave no figure" >&2; exit 1; }

read -r TOTAL P_PACK P_UPLOAD P_IMPORT P99 <<<"$OURS"
SUM=$(awk -v a="$PACK" -v b="$UPLOAD" -v c="$IMPORTMS" 'BEGIN {printf "%.0f", a + b + c}')
echo "move of a $MIB MiB project over loopback"
printf '  ours: total %6d ms   pack %6d ms  upload %6d ms  import %6d ms\n' "$TOTAL" "$P_PACK" "$P_UPLOAD" "$P_IMPORT"
printf '  alone: sum  %6d ms   bsdtar -cf %6d ms  bench_chunkup %6d ms  bench_import %6.0f ms\n' \
  "$SUM" "$PACK" "$UPLOAD" "$IMPORTMS"
awk -v a="$TOTAL" -v b="$SUM" 'BEGIN {printf "  ratio %.2fx (goal <= 1.2x)\n", a / b}'
printf '  GET setup/move while packing: p99 %s ms (goal <= 5 ms)\n' "$P99"
echo "  load average $(load)"
