#!/bin/sh
# Runs Quillbox on the demo data directory, creating it (with a user table
# holding one user, "demo", and a random password shown once) on first use.
set -eu
BUILD_DIR=${1:-build}
DEMO_DIR=${2:-demo}

BIN=$(realpath "$BUILD_DIR/quillbox")
USERS=$(realpath "$BUILD_DIR/tools/quillbox-users")

mkdir -p "$DEMO_DIR/home"
if [ ! -f "$DEMO_DIR/quillbox.ini" ]; then
  printf '[Server]\nPorta=1699\n' > "$DEMO_DIR/quillbox.ini"
fi
if [ ! -f "$DEMO_DIR/quillboxuser.dbf" ]; then
  PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  "$USERS" --dir "$DEMO_DIR" init
  printf '%s\n' "$PASSWORD" | "$USERS" --dir "$DEMO_DIR" add demo \
    --home "$(realpath "$DEMO_DIR/home")" --name "Demo User" --rights all
  echo "Demo user: demo   password: $PASSWORD   (shown only now; ftp://127.0.0.1:1699/)"
fi

# The window on a desktop; without a display the program says so and runs headless.
cd "$DEMO_DIR"
exec "$BIN" --dir .
