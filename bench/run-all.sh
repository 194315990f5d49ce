#!/bin/sh
# Runs every benchmark against the build in $1 (default: build) and prints the figures.
set -eu
BUILD_DIR=${1:-build}
HERE=$(dirname "$0")
PY=/usr/bin/python3
BIN=$(realpath "$BUILD_DIR/quillbox")

echo "== report";           $PY "$HERE/report.py" "$BIN" "$BUILD_DIR/tools/quillbox-users"
echo "== peers";            "$HERE/../scripts/install-deps.sh" --bench
                            $PY "$HERE/peers.py" "$BIN" "$BUILD_DIR/tools/quillbox-users"
echo "== big directory";    $PY "$HERE/big_listing.py" "$BIN" "$BUILD_DIR/tools/quillbox-users"
echo "== idle connections"; $PY "$HERE/idle_connections.py" "$BIN" "$BUILD_DIR/tools/quillbox-users" --connections 10000
echo "== short sessions";   $PY "$HERE/short_sessions.py" "$BIN" 1000 100
echo "== logins";           $PY "$HERE/login_bench.py" "$BIN" "$BUILD_DIR/tools/quillbox-users" 200 50
echo "== user table";       "$BUILD_DIR/bench/dbf/qb_dbf_bench"
echo "== window start";     $PY "$HERE/ui/window_start.py" "$BIN" "$BUILD_DIR/tools/quillbox-users" 10
echo "== window load";      "$BUILD_DIR/bench/ui/qb_window_bench" 10000
echo "== lftp mirror";    $PY "$HERE/mirror_lftp.py" "$BIN" "$BUILD_DIR/tools/quillbox-users" 5000
for extra in "$HERE"/run-*.sh; do
  [ "$extra" = "$HERE/run-all.sh" ] && continue
  # A bench that finds a fault says so in its exit status; the others still run.
  echo "== $(basename "$extra")"; sh "$extra" "$BUILD_DIR" || failed=1
done
exit "${failed:-0}"
