#!/bin/sh
# Runs Quillbox on the demo data directory, creating it (with a user table
# holding one user, "demo", and a random password shown once) on first use.
# PORT, when set, becomes the demo's control port (kept in its quillbox.ini).
set -eu
BUILD_DIR=${1:-build}
DEMO_DIR=${2:-demo}
PORT=${PORT:-}

BIN=$(realpath "$BUILD_DIR/quillbox")
USERS=$(realpath "$BUILD_DIR/tools/quillbox-users")

case "$PORT" in
  "") ;;
  *[!0-9]*) echo "run-demo: PORT must be a number from 1 to 65535, not '$PORT'" >&2; exit 2 ;;
  *) if [ "$PORT" -lt 1 ] || [ "$PORT" -gt 65535 ]; then
       echo "run-demo: PORT must be a number from 1 to 65535, not '$PORT'" >&2; exit 2
     fi ;;
esac

mkdir -p "$DEMO_DIR/home"
INI="$DEMO_DIR/quillbox.ini"
if [ ! -f "$INI" ]; then
  printf '[Server]\nPorta=%s\n' "${PORT:-1699}" > "$INI"
elif [ -n "$PORT" ]; then
  if grep -q '^Porta=' "$INI"; then
    sed -i "s/^Porta=.*/Porta=$PORT/" "$INI"
  else
    sed -i "/^\[Server\]/a Porta=$PORT" "$INI"
  fi
fi
SHOWN_PORT=$(sed -n 's/^Porta=\([0-9]*\).*/\1/p' "$INI" | head -n 1)
SHOWN_PORT=${SHOWN_PORT:-1699}

if [ ! -f "$DEMO_DIR/quillboxuser.dbf" ]; then
  PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  "$USERS" --dir "$DEMO_DIR" init
  printf '%s\n' "$PASSWORD" | "$USERS" --dir "$DEMO_DIR" add demo \
    --home "$(realpath "$DEMO_DIR/home")" --name "Demo User" --rights all
  echo "Demo user: demo   password: $PASSWORD   (shown only now)"
  echo "A lost password is set again with: $USERS --dir $DEMO_DIR passwd demo"
fi
echo "Quillbox: ftp://127.0.0.1:$SHOWN_PORT/   traffic log: $(realpath "$DEMO_DIR")/quillbox.log"

# The window on a desktop; without a display the program says so and runs headless.
cd "$DEMO_DIR"
exec "$BIN" --dir .
