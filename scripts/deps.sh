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
  libssl-dev openssl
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
  duktape-dev
  lintian
  logrotate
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
# Some packages (pcp) start their services from their install scripts with
# systemctl, which fails where systemd does not run (containers, CI). There
# the install runs with a systemctl that does nothing: the tests start the
# servers they need themselves.
path=$PATH
if [ ! -d /run/systemd/system ]; then
  shim=$(mktemp -d)
  trap 'rm -rf "$shim"' EXIT
  printf '#!/bin/sh\nexit 0\n' >"$shim/systemctl"
  chmod 0755 "$shim" "$shim/systemctl"
  path="$shim:$PATH"
fi
apt() { $SUDO env PATH="$path" DEBIAN_FRONTEND=noninteractive "$@"; }
# A package an earlier run left unconfigured is configured first. (apt
# gives dpkg a PATH of its own: the shim goes into that one too.)
apt dpkg --configure -a
apt apt-get update -qq
apt apt-get -o DPkg::Path="$path" install -y -qq --no-install-recommends "${missing[@]}"
