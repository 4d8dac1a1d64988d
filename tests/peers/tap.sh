#!/usr/bin/env bash
# Stands in for a real program as the adapter's child: runs $TAP_REAL with the
# same arguments and keeps, per run, the argument list and both directions of
# the line protocol in $TAP_DIR/<pid>.argv, .in and .out. Standard error passes
# through; the exit status is the program's (or a tee's, should one fail).
set -o pipefail
python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" >"$TAP_DIR/$$.argv"
# tee writes standard output first and its files after, in the order named; so
# each side goes to its file first and to the pipe (fd 3) after it: whatever one
# end has read, the checks find in the files.
{ tee "$TAP_DIR/$$.in" /dev/fd/3 >/dev/null; } 3>&1 | "$TAP_REAL" "$@" |
  { tee "$TAP_DIR/$$.out" /dev/fd/3 >/dev/null; } 3>&1
