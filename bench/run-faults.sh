#!/bin/sh
# Attacks and faults under load: the server's peaks, what it let go, what survived.
# usage: run-faults.sh [BUILD_DIR] [fault_load.py options, e.g. --scale 0.5]
set -eu
BUILD_DIR=${1:-build}
[ $# -gt 0 ] && shift
HERE=$(dirname "$0")
/usr/bin/python3 "$HERE/fault_load.py" "$BUILD_DIR/quillbox" "$BUILD_DIR/tools/quillbox-users" "$@"
