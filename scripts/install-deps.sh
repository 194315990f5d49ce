#!/bin/sh
# Installs every Debian package that building, running, testing and benchmarking
# Quillbox needs. Does nothing (and touches no package list) when all are present.
set -eu

PACKAGES="
cmake ninja-build g++ make pkg-config locales strace iproute2
qt6-base-dev qt6-translations-l10n libinih-dev libcrypt-dev libssl-dev zlib1g-dev
libgtest-dev libgmock-dev libbenchmark-dev
clang clang-tidy libclang-rt-14-dev
curl lftp wget tnftp ncftp rclone python3 iperf3 xvfb xdotool imagemagick x11-utils python3-xlib desktop-file-utils
mandoc lintian appstream dpkg-dev
dbus-daemon dbus-x11 at-spi2-core python3-pyatspi
python3-dbfread python3-dbf libdbd-xbase-perl gdal-bin
"
# The peer servers the benchmarks compare with (`--bench`); nothing else needs them.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES="$PACKAGES pure-ftpd python3-pyftpdlib"
fi

missing=""
for pkg in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# A locale with a decimal comma: the tests check that table numbers ignore it.
need_locale() { ! locale -a 2>/dev/null | grep -qi '^it_IT\.utf-\?8$'; }
make_locale() {
  $SUDO sed -i 's/^# *\(it_IT\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^it_IT.UTF-8 UTF-8' /etc/locale.gen || echo 'it_IT.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
}

if [ -z "$missing" ]; then
  if need_locale; then make_locale; fi
  exit 0
fi

echo "install-deps: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
if need_locale; then make_locale; fi
