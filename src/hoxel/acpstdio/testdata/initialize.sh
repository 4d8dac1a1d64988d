#!/bin/sh
# acp-stdio <engine> answers initialize on standard output with the adapter's
# fixed answer. Usage: initialize.sh <acp-stdio> <engine> <expected fragment>...
bin=$1 engine=$2
shift 2
out=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}}' |
  timeout 20 "$bin" "$engine") || { echo "acp-stdio failed: $out"; exit 1; }
for want in "$@"; do
  case $out in
    *"$want"*) ;;
    *) echo "missing $want in: $out"; exit 1 ;;
  esac
done
