#!/usr/bin/env bash
# Checks the Debian packages of a build: CPack makes them in a temporary
# folder, one per component: norva-halde and its optional parts
# norva-halde-snmp, norva-halde-pcp and norva-halde-tray. In each, the
# dependencies name each package once (an optional part depends on
# norva-halde of the same version), it holds the files of its part and no
# other part's and none the programs write, norva-halde's integrity list is
# that of its files as shipped, and lintian finds no error (warnings are
# printed, not counted). Then norva-halde, norva-halde-snmp and
# norva-halde-pcp are installed, upgraded (their running programs restarted
# on the new files, with the real-time tasks that ran; only root's),
# removed (no class of the package left in the registry file, norvamgr's
# too after `norvamgr -Service`) and purged (the stores kept unless the
# administrator says otherwise, the logs and PCP's configuration as they
# were) in a throwaway
# copy of this system
# that hides what the machine holds of the product
# (scripts/check_package_upgrade.sh; needs root).
#   scripts/check_package.sh [BUILD_DIR]     (default: build)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
out="$(mktemp -d /tmp/norva-package.XXXXXX)"
trap 'rm -rf "$out"' EXIT

(cd "$out" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
  echo "check_package: cpack failed:" >&2
  cat "$out/cpack.log" >&2
  exit 1
}
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")-1"
fail=0

# Each package: what it must depend on, the files it must hold (the first
# of them the part's program) and the control files that register it.
declare -A needs holds scripts
needs[norva-halde]="libcurl4|debconf"
holds[norva-halde]="./usr/lib/norva/norvasrv ./usr/lib/norva/norvawp ./usr/lib/norva/norva-programs ./usr/lib/norva/norva-status.sh ./usr/lib/norva/norvamgr ./usr/lib/norva/norvascd ./usr/bin/norvacli ./lib/systemd/system/norvasrv.service ./lib/systemd/system/norvamgr.socket ./etc/logrotate.d/norva-halde ./usr/share/doc/norva-halde/copyright"
scripts[norva-halde]="postinst prerm postrm config templates conffiles"
needs[norva-halde-snmp]="norva-halde (= $version)|snmpd"
holds[norva-halde-snmp]="./usr/lib/norva/norvasnmpd ./lib/systemd/system/norvasnmpd.service ./etc/snmp/snmpd.conf.d/norva-halde.conf ./usr/share/doc/norva-halde-snmp/README.Debian ./usr/share/doc/norva-halde-snmp/copyright"
scripts[norva-halde-snmp]="postinst prerm postrm conffiles"
needs[norva-halde-pcp]="norva-halde (= $version)|pcp"
holds[norva-halde-pcp]="./usr/lib/norva/pmda/norvaperf.so ./usr/lib/norva/pmda/norvaperfmon.ini ./usr/lib/norva/pmda/pmns ./var/lib/pcp/pmdas/norvaperf/Install ./var/lib/pcp/pmdas/norvaperf/Remove ./usr/share/doc/norva-halde-pcp/copyright"
scripts[norva-halde-pcp]="postinst prerm postrm"
needs[norva-halde-tray]="norva-halde (= $version)"
holds[norva-halde-tray]="./usr/lib/norva/norvatray ./usr/share/doc/norva-halde-tray/copyright"
scripts[norva-halde-tray]="postinst postrm"
# The optional parts' programs, which no other package may hold.
optional="./usr/lib/norva/norvasnmpd ./usr/lib/norva/pmda/norvaperf.so ./usr/lib/norva/norvatray ./etc/snmp/snmpd.conf.d/norva-halde.conf"
# Files the programs write, which no package may ship (dpkg would report
# them changed or deleted): the tray's autostart entry is the service's, and
# so is the data folder, and the configuration folder holds the product's
# and the administrator's files (dpkg would say at the purge that either is
# not empty).
written="./etc/xdg/autostart/norvatray.desktop ./var/lib/norva/ ./etc/norva/"

for name in norva-halde norva-halde-snmp norva-halde-pcp norva-halde-tray; do
  package="$(ls "$out"/${name}_*.deb 2>/dev/null || true)"
  if [ -z "$package" ] || [ "$(wc -l <<<"$package")" != 1 ]; then
    echo "check_package: no package $name was made (or more than one):" $package >&2
    fail=1
    continue
  fi
  if [ "$(dpkg-deb -f "$package" Version)" != "$version" ]; then
    echo "check_package: $name is of version $(dpkg-deb -f "$package" Version), not $version" >&2
    fail=1
  fi
  entries="$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//')"
  twice="$(sed 's/ .*//' <<<"$entries" | sort | uniq -d)"
  if [ -n "$twice" ]; then
    echo "check_package: $name's Depends names these more than once:" $twice >&2
    fail=1
  fi
  IFS='|' read -r -a wanted <<<"${needs[$name]}"
  for want in "${wanted[@]}"; do
    # A package named with its version must be that version; one named
    # alone may be of any (dpkg-shlibdeps gives the least version).
    if ! grep -qxF "$want" <<<"$entries" && ! grep -qxF "$want" <<<"$(sed 's/ .*//' <<<"$entries")"; then
      echo "check_package: $name's Depends lacks '$want':" $entries >&2
      fail=1
    fi
  done
  files="$(dpkg-deb -c "$package" | awk '{print $6}')"
  for file in ${holds[$name]}; do
    if ! grep -qxF "$file" <<<"$files"; then
      echo "check_package: $name does not hold $file" >&2
      fail=1
    fi
  done
  for file in $optional; do
    if grep -qxF "$file" <<<"$files" && ! grep -qwF "$file" <<<"${holds[$name]}"; then
      echo "check_package: $name holds $file, which belongs to another part" >&2
      fail=1
    fi
  done
  for file in $written; do
    if grep -qxF "$file" <<<"$files"; then
      echo "check_package: $name ships $file, which the service writes and removes" >&2
      fail=1
    fi
  done
  control="$out/control-$name"
  dpkg-deb -e "$package" "$control"
  for file in ${scripts[$name]}; do
    if [ ! -f "$control/$file" ]; then
      echo "check_package: $name has no $file" >&2
      fail=1
    fi
  done
  if [ -f "$control/conffiles" ]; then
    while read -r conffile; do
      if ! grep -qxF ".$conffile" <<<"$files"; then
        echo "check_package: $name's conffile $conffile is not in the package" >&2
        fail=1
      fi
    done <"$control/conffiles"
  fi
  # The application integrity check compares the installed programs with the
  # list the package ships: it must be the list of the files as shipped
  # (stripped), and no maintainer script may write it again (dpkg --verify
  # would report it changed).
  if [ "$name" = norva-halde ]; then
    tree="$out/tree-$name"
    dpkg-deb -x "$package" "$tree"
    while read -r digest size file; do
      case "$digest" in '#'* | '') continue ;; esac
      actual="$(sha256sum "$tree/usr/lib/norva/$file" 2>/dev/null | cut -d' ' -f1) $(stat -c %s "$tree/usr/lib/norva/$file" 2>/dev/null)"
      if [ "$actual" != "$digest $size" ]; then
        echo "check_package: $name's integrity.sha256 does not match its $file as shipped" >&2
        fail=1
      fi
    done <"$tree/usr/lib/norva/integrity.sha256"
    if grep -l 'integrity\.sha256' "$control"/postinst "$control"/preinst "$control"/postrm "$control"/prerm 2>/dev/null; then
      echo "check_package: a maintainer script of $name writes the shipped integrity list" >&2
      fail=1
    fi
  fi
  if ! lintian --tag-display-limit 0 "$package" >"$out/lintian-$name.log" 2>&1; then
    :  # lintian's own exit code counts warnings too; the errors are counted below
  fi
  cat "$out/lintian-$name.log"
  if grep -q '^E: ' "$out/lintian-$name.log"; then
    echo "check_package: lintian found errors in $(basename "$package")" >&2
    fail=1
  fi
done
bash "$(dirname "$0")/check_hardening.sh" "$out"/*.deb || fail=1  # each ELF built as dpkg-buildflags hardens
[ "$fail" = 0 ] && echo "check_package: norva-halde, norva-halde-snmp, norva-halde-pcp and norva-halde-tray $version have their dependencies once each, hold their own parts and no other's, and have no lintian error"

# norva-halde, norva-halde-snmp and norva-halde-pcp installed, upgraded,
# removed and purged in a throwaway copy of this system
# (scripts/check_package_upgrade.sh).
if ! bash "$(dirname "$0")/check_package_upgrade.sh" "$(ls "$out"/norva-halde_*.deb)" "$(ls "$out"/norva-halde-snmp_*.deb)" \
  "$(ls "$out"/norva-halde-pcp_*.deb)" "$out"; then
  echo "check_package: norva-halde's upgrade or purge is not as it should be" >&2
  fail=1
fi
exit "$fail"
