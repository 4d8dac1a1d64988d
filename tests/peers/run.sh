#!/usr/bin/env bash
# The real Claude Code and Codex programs as peers of the adapters, and of the
# service's chats:
#   tests/peers/run.sh <build folder>
# Takes the two programs from build/peers, where the install step put the
# versions pinned in this folder's package.json (tools/install-deps.sh; no
# install script run), then runs peers.py inside new network, process and mount
# namespaces: the only interface is loopback, whatever the checks start ends
# with them, and /proc is the namespace's own. Where unshare cannot make them
# (a container, a chroot) the checks run without, with the programs' offline
# settings and their proxies pointed at a closed loopback port. The programs
# get an environment made here, with no key or token of the caller's. Outside
# CI a part that is missing (the programs, python3) prints "SKIP: <reason>" and
# exits 0; under CI it fails.
# Prints a line per check and "N passed, N failed". PEERS_ONLY="claude turns,codex
# extras" runs only the checks named (peers.py's list); PEERS_KEEP keeps the run's files.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build folder>}" && pwd)
installed=$(cd "$here/../.." && pwd)/build/peers

skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: $1"
    exit 1
  fi
  echo "SKIP: $1"
  exit 0
}

for tool in python3 timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
for f in tools/acp-stdio src/hoxel/fakellm/fake-llm src/assistant/models/models-catalogs src/cmd/pelmar/pelmar; do
  [ -x "$build/$f" ] || { echo "FAIL: $build/$f is not built"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-peers.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# What is installed must be what this folder pins.
if ! cmp -s "$here/package-lock.json" "$installed/package-lock.json" ||
  [ ! -f "$installed/node_modules/.package-lock.json" ]; then
  skip "Claude Code and Codex at the pinned versions are not in $installed (tools/install-deps.sh installs them)"
fi
modules=$installed/node_modules
# Claude Code's own install script would link its platform package's program in place of the
# package's stand-in; take that program itself instead of running the script.
claude=$(ls "$modules"/@anthropic-ai/claude-code-linux-*/claude 2>/dev/null | head -n 1)
codex=$modules/.bin/codex
[ -n "$claude" ] && [ -x "$claude" ] || skip "the Claude Code package installed no program for this platform"
pinned=$(sed -n 's/.*"@anthropic-ai\/claude-code": "\([^"]*\)".*/\1/p' "$here/package.json")
case "$(timeout 30 "$claude" --version 2>/dev/null)" in
  "$pinned "*) ;;
  *) skip "$claude does not answer Claude Code $pinned (changed since it was installed: tools/install-deps.sh installs it again)" ;;
esac
[ -x "$codex" ] || skip "the Codex package installed no codex program"

mkdir "$work/run"
checks=("$here/peers.py" --acp-stdio "$build/tools/acp-stdio" --fake-llm "$build/src/hoxel/fakellm/fake-llm"
  --tap "$here/tap.sh" --claude "$claude" --codex "$codex" --work "$work/run"
  --models-catalogs "$build/src/assistant/models/models-catalogs" --pelmar "$build/src/cmd/pelmar/pelmar")
if command -v unshare >/dev/null && command -v ip >/dev/null &&
  unshare --net --pid --fork --kill-child --mount-proc true 2>/dev/null; then
  # The namespace's first process is bash: when it ends, so does every process the checks left.
  # /proc is the namespace's own, so process ids read there (the programs' session files, the
  # adapter's look at a holder) name the namespace's processes.
  timeout --kill-after=10 300 unshare --net --pid --fork --kill-child --mount-proc \
    env -i PATH="$PATH" CI="${CI:-}" PEERS_ONLY="${PEERS_ONLY:-}" \
    bash -c 'ip link set lo up || exit 1; python3 "$@"' peers "${checks[@]}"
  status=$?
else
  # In a container or a chroot: no namespaces, the same checks with the programs' own offline
  # settings, and every proxy variable pointing at a closed loopback port, so that whatever
  # would leave the machine fails at once (loopback goes direct).
  echo "note: unshare cannot make network, process and mount namespaces here; the checks run without them"
  off=http://127.0.0.1:9
  timeout --kill-after=10 300 env -i PATH="$PATH" CI="${CI:-}" PEERS_ONLY="${PEERS_ONLY:-}" PEERS_WORK="$work/" \
    PEERS_PROXY="$off" python3 "${checks[@]}"
  status=$?
  # What the checks started and left running (each child leads a process group of its own):
  # every process whose environment names this run's folder (PEERS_WORK marks fake-llm, which
  # has the checks' own environment).
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}; pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qF "$work/" || continue
    kill -KILL "$pid" 2>/dev/null
  done
fi
[ "$status" -eq 124 ] && echo "FAIL: the checks did not end within 300 s"
if [ -n "${PEERS_KEEP:-}" ]; then
  # Kept for a look at the programs' files, wires and updates; no later run removes it.
  trap - EXIT
  echo "kept $work"
fi
exit "$status"
