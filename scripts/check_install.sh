#!/usr/bin/env bash
# Checks the install target: `cmake --install` of a build into a staging
# folder (prefix /usr) lays out exactly the product's tree, with the modes,
# the link the systemd unit starts, and the unit itself.
#   scripts/check_install.sh [BUILD_DIR]     (default: build)
set -euo pipefail
build="${1:-build}"
stage="$(mktemp -d /tmp/norva-install.XXXXXX)"
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

# Path, type (f file, d folder, l link) and mode of everything installed.
actual="$(cd "$stage" && find . -mindepth 1 -printf '%P %y %m\n' | sort)"
expected="$(sort <<'TREE'
etc d 755
etc/norva d 755
lib d 755
lib/systemd d 755
lib/systemd/system d 755
lib/systemd/system/norvamgr.service f 644
lib/systemd/system/norvascd.service f 644
lib/systemd/system/norvasrv.service f 644
usr d 755
usr/bin d 755
usr/bin/norvacli f 755
usr/lib d 755
usr/lib/norva d 755
usr/lib/norva/integrity.sha256 f 644
usr/lib/norva/norvademand.so f 644
usr/lib/norva/norvamgr f 755
usr/lib/norva/norvascd f 755
usr/lib/norva/norvartp.so f 644
usr/lib/norva/norvascm.so f 644
usr/lib/norva/norvasrv f 755
usr/lib/norva/norvawp f 755
usr/sbin d 755
usr/sbin/norvasrv l 777
var d 755
var/lib d 755
var/lib/norva d 700
TREE
)"
fail=0
if [ "$actual" != "$expected" ]; then
  echo "check_install: the installed tree differs from the expected one (< expected, > installed):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail=1
fi
link="$(readlink "$stage/usr/sbin/norvasrv" || true)"
if [ "$link" != "../lib/norva/norvasrv" ]; then
  echo "check_install: /usr/sbin/norvasrv points at '$link', not ../lib/norva/norvasrv" >&2
  fail=1
fi
if ! grep -qx 'ExecStart=/usr/sbin/norvasrv --foreground' "$stage/lib/systemd/system/norvasrv.service"; then
  echo "check_install: the unit does not start /usr/sbin/norvasrv --foreground" >&2
  fail=1
fi
[ "$fail" = 0 ] && echo "check_install: the installed tree is as expected"
exit "$fail"
