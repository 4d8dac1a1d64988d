#!/usr/bin/env bash
# What loading libssl at start costs the program's start: `pelmar --version`
# run 100 times (wall time per start), beside two empty programs that the
# same libraries are linked into, one without libssl and one with it, run
# 100 times each; the sides take turns for `rounds` rounds (5 unless given),
# each round printed with the load average, then the medians. The difference
# of the two empty programs is what libssl adds to every start (mapping,
# relocation, its initialisers); the dynamic loader's own count of the
# program's start is printed once (LD_DEBUG=statistics).
#
#   bench/domain/libssl_start.sh build/src/cmd/pelmar/pelmar [rounds]
set -uo pipefail

BIN=${1:?usage: libssl_start.sh <path to the pelmar program> [rounds]}
ROUNDS=${2:-5}
[ -x "$BIN" ] || { echo "not an executable program: $BIN" >&2; exit 2; }
command -v cc >/dev/null || { echo "a C compiler is needed" >&2; exit 2; }
T=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-sslstart.XXXXXX")
trap 'rm -rf "$T"' EXIT

# The program's libraries, in its order, as linker arguments.
mapfile -t LIBS < <(readelf -d "$BIN" | sed -n 's/.*NEEDED.*\[lib\(.*\)\.so.*\]/\1/p')
WITH=() WITHOUT=()
for l in "${LIBS[@]}"; do
  case "$l" in
    c | gcc_s) continue ;;
    stdc++ | m) arg=-l$l ;;
    *) arg=-l:lib$l.so$(readelf -d "$BIN" | sed -n "s/.*NEEDED.*\[lib$l\.so\(.*\)\]/\1/p") ;;
  esac
  WITH+=("$arg")
  [ "$l" = ssl ] || WITHOUT+=("$arg")
done
printf 'int main(void) { return 0; }\n' >"$T/empty.c"
cc -O2 -o "$T/without" "$T/empty.c" -Wl,--no-as-needed "${WITHOUT[@]}" || exit 1
cc -O2 -o "$T/with" "$T/empty.c" -Wl,--no-as-needed "${WITH[@]}" || exit 1
readelf -d "$T/with" | grep -q 'libssl' || { echo "the program with libssl does not need it" >&2; exit 1; }

# per_start <program> [args]: microseconds per start over 100 starts.
per_start() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq 100); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(((end - start) / 100000))
}
echo "uptime: $(uptime)"
LD_DEBUG=statistics "$BIN" --version 2>&1 >/dev/null | sed -n 's/^ *[0-9]*: *//p' | grep -E 'total startup|relocations' | sed 's/^/  pelmar: /'
: >"$T/p"; : >"$T/a"; : >"$T/b"
for r in $(seq "$ROUNDS"); do
  p=$(per_start "$BIN" --version)
  a=$(per_start "$T/without")
  b=$(per_start "$T/with")
  echo "$p" >>"$T/p"; echo "$a" >>"$T/a"; echo "$b" >>"$T/b"
  printf '  round %d: pelmar --version %5d µs; empty program without libssl %5d µs, with it %5d µs (+%d µs); load %s\n' \
    "$r" "$p" "$a" "$b" $((b - a)) "$(cut -d' ' -f1-3 /proc/loadavg)"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mp=$(median <"$T/p") ma=$(median <"$T/a") mb=$(median <"$T/b")
printf '  median: pelmar --version %d µs; libssl adds %d µs a start (%d against %d µs)\n' "$mp" $((mb - ma)) "$mb" "$ma"
