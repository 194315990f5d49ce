#!/bin/sh
# Transfer figures: curl against iperf3, MODE Z memory, many sessions, idle logins.
# usage: run-transfers.sh [BUILD_DIR] [SIZE_MIB]
set -eu
BUILD_DIR=${1:-build}
HERE=$(dirname "$0")
/usr/bin/python3 "$HERE/transfer_bench.py" "$BUILD_DIR/quillbox" "$BUILD_DIR/tools/quillbox-users" \
  "${2:-1024}"
