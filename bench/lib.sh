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
# The load average, printed beside the figures.
load() { cut -d' ' -f1-3 /proc/loadavg; }
# A port of 127.0.0.1 free at the time of asking.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
