#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent:
# packages already present are not fetched again, and the package lists are
# refreshed at most once per run.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev lld python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libboost-thread-dev
  libsqlite3-dev sqlite3
  liblog4cplus-dev
  libpugixml-dev
  uuid-dev
  libacl1-dev libattr1-dev
  libssl-dev
  libcurl4-openssl-dev
  python3-aiosmtpd
  libclamav-dev
  libpam0g-dev
  gdb binutils
  libmsgpack-dev
  libsystemd-dev
  libgcab-dev gcab
  libgtk-3-dev libayatana-appindicator3-dev
  xvfb xdotool x11-utils imagemagick trayer
  libsnmp-dev snmpd snmp snmptrapd
  pcp libpcp-pmda3-dev libpcp3-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
