#!/bin/sh
# Installs every Debian package that building, running, testing and benchmarking
# Quillbox needs. Does nothing (and touches no package list) when all are present.
set -eu

PACKAGES="
cmake ninja-build g++ make pkg-config
qt6-base-dev libinih-dev libcrypt-dev zlib1g-dev
libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev
curl lftp wget python3 iperf3 xvfb
python3-dbfread python3-dbf libdbd-xbase-perl gdal-bin
"

missing=""
for pkg in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done

[ -z "$missing" ] && exit 0

echo "install-deps: installing$missing" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
