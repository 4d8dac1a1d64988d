#!/usr/bin/env bash
# Stands in for a real program as the adapter's child: runs $TAP_REAL with the
# same arguments and keeps, per run, the argument list and both directions of
# the line protocol in $TAP_DIR/<pid>.argv, .in and .out. Standard error passes
# through; the exit status is the program's (or a tee's, should one fail).
set -o pipefail
python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" >"$TAP_DIR/$$.argv"
tee "$TAP_DIR/$$.in" | "$TAP_REAL" "$@" | tee "$TAP_DIR/$$.out"
