#!/usr/bin/env bash
# Folder sync from the command line against the service on this computer:
#   1. `pelmar fs push` inside a pulled folder of 10,000 small files that are
#      all in sync (a no-op: one manifest, one scan, the copy report), against
#      `rsync -a --dry-run` of the same folder onto an identical copy;
#   2. `pelmar fs push` of 1,000 changed small files, against the same 1,000
#      conditional PUTs sent by one curl process (keep-alive) to the same
#      service.
# Each side runs `rounds` times (3 unless given), taking turns; the medians
# and their ratio (ours / peer) are printed with the load average.
#
#   bench/http/setup.sh rsync                   # once: rsync from Debian
#   bench/fsync/run.sh build/src/cmd/pelmar/pelmar [rounds]
#
# Everything listens on 127.0.0.1 and runs in a temporary folder that is
# removed at the end; the service is stopped by its process id (bench/lib.sh).
set -uo pipefail

BIN=$(realpath "${1:?usage: run.sh <path to the pelmar program> [rounds]}")
ROUNDS=${2:-3}
for tool in rsync curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run bench/http/setup.sh rsync" >&2; exit 1; }
done

. "$(dirname "$0")/../lib.sh"
bench_temp pelmar-fsyncbench

PORT=$(free_port)
P=local-aaaaaaaaaaaa
mkdir -p "$T/data/backends/$P/.pelmar" "$T/home" "$T/work"
printf '{"language":"en","backend":"%s"}\n' "$P" >"$T/data/config.json"
printf '{"project_id":"%s","name":"Bench"}\n' "$P" >"$T/data/backends/$P/.pelmar/project.json"
export HOME="$T/home" PELMAR_DIR="$T/data" PELMAR_PORT="$PORT" PELMAR_HOST=127.0.0.1 NO_PROXY='*' no_proxy='*'
unset PELMAR_SERVER PELMAR_SERVER_TOKEN PELMAR_PROJECT PELMAR_PROGRESS
"$BIN" --no-open >"$T/service.log" 2>&1 </dev/null &
PIDS+=($!)
for _ in $(seq 100); do
  curl -s --noproxy '*' -o /dev/null -H 'X-Pelmar: 1' "http://127.0.0.1:$PORT/_velmont/api/status" && break
  sleep 0.1
done
API="http://127.0.0.1:$PORT/_velmont/api"

# The time in seconds, read in the shell: starting a program for it would add
# its start-up to both sides of every figure.
now() { echo "${EPOCHREALTIME/,/.}"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# record <round> <ours start> <ours end> <peer start> <peer end> <peer name>
record() {
  ours+=("$(echo "$3 - $2" | bc -l)"); peer+=("$(echo "$5 - $4" | bc -l)")
  printf '  round %d: pelmar %.3f  %s %.3f\n' "$1" "${ours[-1]}" "$6" "${peer[-1]}"
}
# summary <peer name> <goal>
summary() {
  local mo mp
  mo=$(printf '%s\n' "${ours[@]}" | median); mp=$(printf '%s\n' "${peer[@]}" | median)
  printf '  median: pelmar %.3f  %s %.3f  ratio %.2f (goal <= %s)  load %s\n' "$mo" "$1" "$mp" \
    "$(echo "$mo / $mp" | bc -l)" "$2" "$(load)"
}

# The folder: 10,000 files of 100 bytes in 100 sub-folders, pushed once.
python3 - "$T/work/big" <<'PY'
import os, sys
top = sys.argv[1]
for d in range(100):
    os.makedirs(f"{top}/d{d:03}", exist_ok=True)
    for f in range(100):
        with open(f"{top}/d{d:03}/f{f:03}.txt", "w") as fh:
            fh.write(f"{d} {f} ".ljust(100, "x"))
PY
(cd "$T/work" && "$BIN" fs push big bench/big >/dev/null 2>"$T/first.log") || { cat "$T/first.log"; exit 1; }
rsync -a "$T/work/big/" "$T/copy/"

echo "fs push, nothing changed, 10,000 files (s)"
ours=(); peer=()
for r in $(seq "$ROUNDS"); do
  a=$(now); (cd "$T/work/big" && "$BIN" fs push 2>"$T/noop.log"); b=$(now)
  grep -q 'Already in sync' "$T/noop.log" || { cat "$T/noop.log"; exit 1; }
  c=$(now); rsync -a --dry-run "$T/work/big/" "$T/copy/"; d=$(now)
  record "$r" "$a" "$b" "$c" "$d" rsync
done
summary "rsync -a --dry-run" 3

echo "1,000 changed small files (s)"
ours=(); peer=()
for r in $(seq "$ROUNDS"); do
  # Ours: the first 10 sub-folders changed, then pushed.
  for d in $(seq -f '%03g' 0 9); do for f in "$T/work/big/d$d"/*.txt; do printf 'round %s\n' "$r" >>"$f"; done; done
  # Each side starts with nothing left to write out: the service syncs every
  # file it stores, and would otherwise write the changes (or the other
  # side's leftovers) out inside a figure.
  sync
  a=$(now); (cd "$T/work/big" && "$BIN" fs push 2>"$T/push.log"); b=$(now)
  [ "$(grep -c '  ↑ ' "$T/push.log")" = 1000 ] || { head "$T/push.log"; exit 1; }
  # The peer: the same files as PUTs from one curl, which like ours waits for
  # no "100 Continue" before it sends a body.
  : >"$T/curl.cfg"
  for d in $(seq -f '%03g' 0 9); do for f in "$T/work/big/d$d"/*.txt; do
    n=${f#"$T/work/big/"}
    printf 'url = "%s/work/file?path=bench%%2Fpeer%%2F%s"\nupload-file = "%s"\nheader = "X-Pelmar: 1"\nheader = "Expect:"\noutput = /dev/null\nnext\n' \
      "$API" "${n//\//%2F}" "$f" >>"$T/curl.cfg"
  done; done
  sed -i '$d' "$T/curl.cfg"  # no empty request after the last
  sync
  c=$(now); curl -s --noproxy '*' -K "$T/curl.cfg"; d=$(now)
  record "$r" "$a" "$b" "$c" "$d" curl
done
summary "curl PUTs" 1.2
