#!/bin/sh
# Runs Quillbox on the demo data directory, creating it on first use.
set -eu
BUILD_DIR=${1:-build}
DEMO_DIR=${2:-demo}

mkdir -p "$DEMO_DIR/home"
if [ ! -f "$DEMO_DIR/quillbox.ini" ]; then
  printf '[Server]\nPorta=1699\n' > "$DEMO_DIR/quillbox.ini"
fi

MODE=""
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  MODE="--headless"
fi
# The window arrives with the window issue; until then the program is headless.
MODE="--headless"
BIN=$(realpath "$BUILD_DIR/quillbox")
cd "$DEMO_DIR"
exec "$BIN" $MODE --dir .
