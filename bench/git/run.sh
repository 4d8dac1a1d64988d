#!/usr/bin/env bash
# The git benchmark: `git clone` and `git push` of a repository of 20,000
# files through the git address of a server deployment of the service,
# beside nginx in front of fcgiwrap and git's own http-backend serving a copy
# of the same repository, on loopback.
#
#   bench/git/setup.sh                                  # once: nginx-light, fcgiwrap
#   bench/git/run.sh build-rel/src/cmd/pelmar/pelmar [rounds] [files]
#
# Each round clones the repository from both sides and pushes its history as
# a new branch into a fresh repository of both sides (a project of the
# service, a working repository behind nginx, both taking pushes with
# receive.denyCurrentBranch=updateInstead), the two sides taking turns; the
# service's client sends an access token through its environment. Printed:
# each round's times with the load average, then the medians of both sides
# and their ratio (the goal is 1.2 at most). nginx is set up as its users do
# for git: a worker per core, the request body passed through unbuffered,
# fcgiwrap with a child per core. Everything listens on 127.0.0.1 and runs in
# a temporary folder that is removed at the end.
set -uo pipefail

BIN=${1:?usage: run.sh <path to a Release pelmar program> [rounds] [files]}
ROUNDS=${2:-3}
FILES=${3:-20000}
BIN=$(realpath "$BIN")
for tool in nginx fcgiwrap git python3 curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "run.sh: $tool is missing (bench/git/setup.sh installs the peers)" >&2
    exit 1
  }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
FCGIWRAP=$(command -v fcgiwrap || echo /usr/sbin/fcgiwrap)
BACKEND=$(git --exec-path)/git-http-backend
NPROC=$(nproc)

T=$(mktemp -d "${TMPDIR:-/tmp}/bench-git-XXXXXX")
PIDS=()
cleanup() {
  # Each started program leads a process group of its own: the group goes.
  for p in "${PIDS[@]}"; do kill -- "-$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# git reads neither the machine's nor a user's configuration here.
export HOME="$T/home" GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.test GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.test
mkdir -p "$HOME"

# --- The repository: $FILES small files in folders of 100 -----------------------
python3 - "$T/src" "$FILES" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "pages", "d%d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%d.ts" % i), "w") as f:
        f.write("export const v%d = %d;\n// %s\n" % (i, i, "x%d " % i * 40))
EOF
git -C "$T/src" init -q && git -C "$T/src" add -A && git -C "$T/src" commit -qm "$FILES files" || exit 1

# A repository of a side: a working repository with one small commit that
# takes pushes to its checked-out branch by updating its files.
small_repo() {
  mkdir -p "$1" && printf 'first\n' >"$1/README.md"
  git -C "$1" init -q && git -C "$1" add -A && git -C "$1" commit -qm first
}
served() {
  git -C "$1" config http.receivepack true
  git -C "$1" config receive.denyCurrentBranch updateInstead
}

# --- The service: a server deployment with the repository as project c0 and a
# fresh project per push round ---------------------------------------------------------
DATA="$T/data"
mkdir -p "$DATA/backends"
printf '{"language":"en"}\n' >"$DATA/config.json"
project_json() { mkdir -p "$1/.velmont" && printf '{\n  "project_id": "%s",\n  "name": "%s"\n}\n' "$2" "$2" >"$1/.velmont/project.json"; }
git clone -q "$T/src" "$DATA/backends/c0" && project_json "$DATA/backends/c0" c0
git -C "$DATA/backends/c0" add -A && git -C "$DATA/backends/c0" commit -qm project
for ((i = 1; i <= ROUNDS; i++)); do
  project_json "$DATA/backends/p$i" "p$i"
  small_repo "$DATA/backends/p$i"
done
PP=$(free_port)
PELMAR_MODE=server PELMAR_HOST=127.0.0.1 PELMAR_PORT=$PP PELMAR_DIR="$DATA" setsid "$BIN" --no-open >"$T/service.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 600); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PP/_velmont/api/status")
  [ "$code" = 401 ] && break
  sleep 0.1
done
[ "$code" = 401 ] || { echo "run.sh: the service did not start: $(cat "$T/service.log")" >&2; exit 1; }
CLI=$(cat "$DATA/cli-token")
api() { curl -s -X POST -H 'X-Pelmar: 1' -H "X-Pelmar-Token: $CLI" -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$PP/_velmont/api/$1"; }
api auth/setup '{"name":"bench","password":"bench password"}' >/dev/null
TOKEN=$(api auth/token '{"name":"bench","password":"bench password"}' | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
[ -n "$TOKEN" ] || { echo "run.sh: no access token" >&2; exit 1; }
OURS="http://127.0.0.1:$PP/_pelmar/git"
# The service's client: the token in git's environment, as a clone keeps it.
ours_git() { GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http.extraHeader GIT_CONFIG_VALUE_0="Authorization: Bearer $TOKEN" git "$@"; }

# --- The peer: nginx, fcgiwrap and git http-backend on copies -----------------------------
NG="$T/nginx"
mkdir -p "$NG/repos"
git clone -q "$T/src" "$NG/repos/c0" && served "$NG/repos/c0"
for ((i = 1; i <= ROUNDS; i++)); do small_repo "$NG/repos/p$i" && served "$NG/repos/p$i"; done
setsid "$FCGIWRAP" -c "$NPROC" -s "unix:$NG/fcgiwrap.sock" &
PIDS+=($!)
NP=$(free_port)
cat >"$NG/nginx.conf" <<EOF
daemon off;
user root;
worker_processes $NPROC;
pid $NG/nginx.pid;
error_log $NG/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $NG/body;
  proxy_temp_path $NG/proxy;
  fastcgi_temp_path $NG/fastcgi;
  uwsgi_temp_path $NG/uwsgi;
  scgi_temp_path $NG/scgi;
  server {
    listen 127.0.0.1:$NP;
    location ~ ^/git/([^/]+)\.git(/.*)$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_request_buffering off;
      fastcgi_buffering off;
      fastcgi_param SCRIPT_FILENAME $BACKEND;
      fastcgi_param GIT_PROJECT_ROOT $NG/repos;
      fastcgi_param GIT_HTTP_EXPORT_ALL "";
      fastcgi_param REMOTE_USER bench;
      fastcgi_param PATH_INFO /\$1/.git\$2;
      fastcgi_pass unix:$NG/fcgiwrap.sock;
    }
  }
}
EOF
setsid "$NGINX" -c "$NG/nginx.conf" -e "$NG/error.log" &
PIDS+=($!)
PEER="http://127.0.0.1:$NP/git"
for _ in $(seq 1 100); do
  git ls-remote "$PEER/c0.git" >/dev/null 2>&1 && break
  sleep 0.1
done

# Both sides have each repository open before any is timed (the service opens
# a project on its first request).
for r in c0 $(seq -f 'p%g' 1 "$ROUNDS"); do
  ours_git ls-remote "$OURS/$r.git" >/dev/null || { echo "run.sh: $OURS/$r.git: no answer" >&2; exit 1; }
  git ls-remote "$PEER/$r.git" >/dev/null || { echo "run.sh: $PEER/$r.git: no answer" >&2; exit 1; }
done

printf 'git clone and push of %d files, %d rounds, on %d cores\n' "$FILES" "$ROUNDS" "$NPROC"
: >"$T/times"
for ((i = 1; i <= ROUNDS; i++)); do
  rm -rf "$T/co-ours" "$T/co-peer"
  t=$(now); ours_git clone -q "$OURS/c0.git" "$T/co-ours" || exit 1; oc=$(since "$t")
  t=$(now); git clone -q "$PEER/c0.git" "$T/co-peer" || exit 1; pc=$(since "$t")
  t=$(now); ours_git -C "$T/src" push -q "$OURS/p$i.git" HEAD:refs/heads/bench || exit 1; op=$(since "$t")
  t=$(now); git -C "$T/src" push -q "$PEER/p$i.git" HEAD:refs/heads/bench || exit 1; pp=$(since "$t")
  printf 'round %d: clone %ss, peer %ss; push %ss, peer %ss; load %s\n' "$i" "$oc" "$pc" "$op" "$pp" "$(load)"
  echo "$oc $pc $op $pp" >>"$T/times"
done
oc=$(cut -d' ' -f1 "$T/times" | median)
pc=$(cut -d' ' -f2 "$T/times" | median)
op=$(cut -d' ' -f3 "$T/times" | median)
pp=$(cut -d' ' -f4 "$T/times" | median)
awk -v oc="$oc" -v pc="$pc" -v op="$op" -v pp="$pp" -v l="$(load)" 'BEGIN {
  printf "median clone: ours %.3fs, nginx+fcgiwrap %.3fs, ratio %.2f (goal <= 1.2)\n", oc, pc, oc / pc
  printf "median push:  ours %.3fs, nginx+fcgiwrap %.3fs, ratio %.2f (goal <= 1.2)\n", op, pp, op / pp
  printf "load average: %s\n", l
}'
