#!/usr/bin/env bash
# The package's life on a machine, as an administrator meets it: norva-halde
# installed with dpkg and its programs started without systemd (the main
# service, the dispatcher, the management service and a worker), then
# upgraded to a package of a later version: every program that ran is
# running again, from the new files. Under systemd (a systemctl that notes
# what it is asked, /run/systemd/system present) an upgrade asks systemd to
# try-restart the three units instead. A purge with the default answer keeps
# the quarantine and the backup store as they were and removes everything
# else; a purge answered yes removes them too. On the way, a fresh
# installation's `norvacli UPDATE /VR` names what it tried and where it is set.
# It runs as root in a throwaway copy of this system: an overlay over / in a
# private mount and pid namespace, so that nothing it installs or starts
# outlives it. Called by scripts/check_package.sh:
#   scripts/check_package_upgrade.sh PACKAGE.deb WORK_FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${NORVA_UPGRADE_CHECK_INSIDE:-}" != 1 ]; then
  package="$(realpath "$1")"
  work="$(realpath "$2")"
  if [ "$(id -u)" != 0 ]; then
    echo "check_package_upgrade: installing the package needs root" >&2
    exit 1
  fi
  # The later version: the same files, repacked under the next revision.
  version="$(dpkg-deb -f "$package" Version)"
  rm -rf "$work/later"
  dpkg-deb -R "$package" "$work/later"
  sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$work/later/DEBIAN/control"
  dpkg-deb --build --root-owner-group "$work/later" "$work/later.deb" >/dev/null
  cp "$package" "$work/first.deb"
  cp "$0" "$work/upgrade-inside.sh"
  exec unshare --mount --pid --fork --propagation private \
    env NORVA_UPGRADE_CHECK_INSIDE=1 bash "$here/check_package_upgrade.sh" "$work"
fi

if [ "${NORVA_UPGRADE_CHECK_INSIDE_ROOT:-}" != 1 ]; then
  # In the namespaces: the copy of the system, with its own /proc, /run and
  # /tmp, and the packages in /mnt/packages.
  work="$1"
  root="$work/root"
  mkdir -p "$work/layers" "$root"
  mount -t tmpfs tmpfs "$work/layers"
  mkdir -p "$work/layers/upper" "$work/layers/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mkdir -p "$root/mnt/packages"
  mount --bind "$work" "$root/mnt/packages"
  exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive NORVA_UPGRADE_CHECK_INSIDE=1 NORVA_UPGRADE_CHECK_INSIDE_ROOT=1 \
    bash /mnt/packages/upgrade-inside.sh
fi

# In the copy of the system.
fail=0
say() { echo "check_package_upgrade: $*" >&2; }
failed() {
  say "$*"
  fail=1
}
lib=/usr/lib/norva
data=/var/lib/norva

# "<pid> <file>" for each process that runs a file of the product.
running() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe="$(readlink "$proc/exe" 2>/dev/null)" || continue
    case "$exe" in "$lib"/*) echo "${proc#/proc/} $exe" ;; esac
  done | sort -n
}
# Waits (at most 60 s) until a program's status file reports it running.
wait_running() {
  local tries=0
  until grep -qx 'state=2' "/run/norva/$1.status" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
      failed "$1 did not report that it runs"
      return 1
    fi
    sleep 0.1
  done
}
# Each store's files with their digests.
stores() {
  (cd "$data" && find Quarantine Backup -type f -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum)
}

dpkg -i /mnt/packages/first.deb >/tmp/install.log 2>&1 || {
  cat /tmp/install.log >&2
  failed "the package did not install"
  exit 1
}
# Started as an administrator does without systemd: the service and the
# dispatcher by the utility, the management service by hand (registered as a
# service first, as its unit does), and a scan that leaves a copy of the
# file it deletes in the backup store.
norvacli START >/tmp/start.log 2>&1 || failed "norvacli START ended $?: $(cat /tmp/start.log)"
"$lib/norvamgr" -Service
setsid "$lib/norvamgr" --foreground </dev/null >/dev/null 2>&1 &
wait_running norvamgr || true
mkdir -p /srv/share
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >/srv/share/eicar.com
status=0
norvacli SCAN /srv/share /FA /AI:DELETE >/tmp/scan.log 2>&1 || status=$?
[ "$status" = 176 ] || failed "the scan ended $status, not 176: $(cat /tmp/scan.log)"
[ ! -e /srv/share/eicar.com ] || failed "the scan did not delete the infected file"
# A fresh installation's update names what it tried and where that is set:
# without the update key, the key's path; with it, the default sources, of
# which none is set yet, and the registry file that sets them.
update_says() {
  local want_status="$1" want_text="$2" status=0
  norvacli UPDATE /VR >/tmp/update.out 2>/tmp/update.err || status=$?
  if [ "$status" != "$want_status" ] || ! grep -qF "$want_text" /tmp/update.err; then
    failed "UPDATE /VR ended $status (not $want_status) without naming '$want_text': $(cat /tmp/update.err)"
  fi
}
update_says 157 "/etc/norva/update.pub: Update error"
openssl genpkey -algorithm ed25519 -out /tmp/update.key 2>/dev/null
openssl pkey -in /tmp/update.key -pubout -out /etc/norva/update.pub
update_says 47 'the default update sources in /etc/norva/registry.txt: Cannot connect to the update source: Reason: none is set: add the value "Sources"'
before="$(running)"
for program in norvasrv norvascd norvamgr norvawp; do
  grep -q " $lib/$program\$" <<<"$before" || failed "$program does not run before the upgrade:"$'\n'"$before"
done

# The upgrade, without systemd.
dpkg -i /mnt/packages/later.deb >/tmp/upgrade.log 2>&1 || {
  cat /tmp/upgrade.log >&2
  failed "the later package did not install over the first"
}
# The services run again; the old service's workers went with it (the new
# one starts its own when a task needs one).
after="$(running)"
for program in norvasrv norvascd norvamgr; do
  grep -q " $lib/$program\$" <<<"$after" || failed "$program does not run after the upgrade:"$'\n'"$after"
done
while read -r pid exe; do
  [ -n "$pid" ] || continue
  # The file it runs is the one installed now: not one the upgrade
  # replaced (deleted, still open), and no pid of before.
  if [[ "$exe" == *" (deleted)" ]] || [ "$(stat -L -c %d:%i "/proc/$pid/exe" 2>/dev/null)" != "$(stat -c %d:%i "$exe" 2>/dev/null)" ]; then
    failed "$pid runs $exe, not the upgraded file"
  fi
  if grep -q "^$pid " <<<"$before"; then
    failed "$pid ($exe) ran before the upgrade and was not restarted"
  fi
done <<<"$after"
verify="$(dpkg --verify norva-halde 2>&1)" || true
[ -z "$verify" ] || failed "dpkg --verify after the upgrade: $verify"

# Under systemd, the units are systemd's to restart: a systemctl that notes
# what it is asked, and nothing restarted through the pid files.
services() { running | grep -E " $lib/norva(srv|scd|mgr)( \(deleted\))?\$" | cut -d' ' -f1 || true; }
mkdir -p /run/systemd/system
cat >/usr/bin/systemctl <<'STUB'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
STUB
chmod 0755 /usr/bin/systemctl
before="$(services)"
dpkg -i /mnt/packages/later.deb >/tmp/reinstall.log 2>&1 || {
  cat /tmp/reinstall.log >&2
  failed "the package did not install again under systemd"
}
grep -qx 'try-restart norvascd.service norvasrv.service norvamgr.service' /tmp/systemctl.log 2>/dev/null ||
  failed "under systemd the upgrade did not try-restart the units; systemctl was asked: $(cat /tmp/systemctl.log 2>/dev/null)"
[ "$(services)" = "$before" ] ||
  failed "under systemd, programs were restarted through their pid files:"$'\n'"$before"$'\n'"->"$'\n'"$(services)"
rm -rf /run/systemd/system

# A purge with the default answer: the stores stay as they were, the rest
# of the data folder goes.
norvacli STOP >/tmp/stop.log 2>&1 || failed "norvacli STOP ended $?: $(cat /tmp/stop.log)"
kept="$(stores)"
grep -q '^[0-9a-f]* *Backup/' <<<"$kept" || failed "the backup store holds nothing before the purge"
dpkg --purge norva-halde >/tmp/purge.log 2>&1 || {
  cat /tmp/purge.log >&2
  failed "the purge failed"
}
[ -z "$(running)" ] || failed "programs run after the purge: $(running)"
[ "$(stores)" = "$kept" ] || failed "the purge with the default answer changed the stores:"$'\n'"$(stores)"
left="$(cd "$data" 2>/dev/null && ls -A | sort | tr '\n' ' ')"
[ "$left" = "Backup Quarantine " ] || failed "the purge left '$left' in $data, not the two stores only"
[ ! -e /etc/norva/registry.txt ] || failed "the purge left the registry"

# Installed again, the service starts on the stores that stayed; a purge
# answered yes then removes them with the rest.
dpkg -i /mnt/packages/later.deb >/tmp/again.log 2>&1 || failed "the package did not install again: $(cat /tmp/again.log)"
norvacli START >/tmp/start2.log 2>&1 || failed "norvacli START on the kept stores ended $?: $(cat /tmp/start2.log)"
objects="$(grep -v '\.db$' <<<"$kept")"
[ -n "$objects" ] && [ "$(stores | grep -v '\.db$')" = "$objects" ] ||
  failed "the service started again did not keep the stored objects:"$'\n'"$(stores)"
echo "norva-halde norva-halde/purge-stores boolean true" | debconf-set-selections
dpkg --purge norva-halde >/tmp/purge2.log 2>&1 || {
  cat /tmp/purge2.log >&2
  failed "the second purge failed"
}
[ ! -e "$data" ] || failed "the purge answered yes left $data: $(ls -A "$data")"
[ -z "$(running)" ] || failed "programs run after the second purge: $(running)"

[ "$fail" = 0 ] && echo "check_package_upgrade: an upgrade restarts the programs that run on the new files (systemd: try-restart); a purge keeps the stores unless answered yes"
exit "$fail"
