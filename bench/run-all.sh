#!/bin/sh
# Runs every benchmark against the build in $1 (default: build) and prints the figures.
set -eu
BUILD_DIR=${1:-build}
HERE=$(dirname "$0")
PY=/usr/bin/python3
BIN=$(realpath "$BUILD_DIR/quillbox")

echo "== idle connections"; $PY "$HERE/idle_connections.py" "$BIN" 1000 10
echo "== short sessions";   $PY "$HERE/short_sessions.py" "$BIN" 1000 100
for extra in "$HERE"/run-*.sh; do
  [ "$extra" = "$HERE/run-all.sh" ] && continue
  echo "== $(basename "$extra")"; sh "$extra" "$BUILD_DIR"
done
