#!/usr/bin/env bash
# The package's life on a machine, as an administrator meets it: norva-halde,
# norva-halde-snmp and norva-halde-pcp installed with dpkg and their programs
# started without systemd (the main service, the dispatcher, the management
# service, the SNMP agent by hand with an argument of its own, another by an
# account without rights on a socket of that account, a worker, and real-time
# protection by `norvacli RTP /START`), then upgraded to packages of a later
# version by a dpkg that holds a file and a pipe on descriptors of its own:
# every program of root's that ran is running again from the new files (the
# agent with its argument), the other account's agent runs on as it was and
# no agent of root's takes its socket, none holds either descriptor or
# anything but /dev/null as its input, the dpkg's pipe ends with it, the
# real-time tasks run as before, and the restarted service's output is in its
# log, which logrotate's file for the package rotates while the programs
# write on. PCP's files are as its package shipped them through the install
# and the upgrade (the agent waits for pmcd's start script, which registers
# it through its marker and its Install; pmcd, whose agents run as PCP's
# account, then serves a value of each of the 8 counters, also on a machine
# where an earlier remove left the agent's names in PCP's namespace, and
# with the access list an earlier version stored as its default, which the
# upgrade gives the counters group's entry; with a list the administrator
# changed, the agent says in pmcd's log what is missing, and the commands
# of "Rights and keys" typed as written bring the values back), and
# again once the agent is removed (its names gone from the namespace, a
# running pmcd restarted through invoke-rc.d without its library, or the
# command named where invoke-rc.d's policy forbids that), installed again
# while pmcd runs (restarted, the values back) and purged. Under systemd (a
# systemctl that notes what it is asked and names the main service and the
# dispatcher as its units' processes, /run/systemd/system present) an upgrade
# asks systemd to try-restart the three units, and stops the management
# service that ran outside its unit and starts it again through systemd-run. Removing the SNMP
# package stops the agent started by hand. An upgrade to a package whose
# management service cannot start ends configured, with a notice that gives
# the reason the program logged, and one whose main service cannot start ends
# with a notice that names the real-time tasks it leaves off, as they were,
# with the commands that bring them back. A remove and a purge say nothing
# of a folder left (the package ships no data folder). A purge with the
# default answer keeps the quarantine and the backup store as they were and
# removes
# everything else, the logs too; a
# purge answered yes removes them too. An upgrade over an access list the
# administrator changed keeps it and names those commands. Under systemd a
# remove leaves the
# administrator's enable links, a reinstall finds them and a purge removes
# them; a remove after `norvamgr -Service` leaves no class of the package in
# the registry file. On the way, a fresh installation's `norvacli UPDATE /VR` names what it
# tried and where it is set.
# It runs as root in a throwaway copy of this system: an overlay over / in a
# private mount, pid and network namespace, so that nothing it installs or
# starts outlives it or meets the abstract sockets of the product running on
# this machine (or of another check), and in which the product's folders of this machine
# (/etc/norva, /var/lib/norva, /var/log/norva, /usr/lib/norva, and any
# package of the product dpkg knows of) are hidden, so that what an earlier
# install left here changes nothing. Called by scripts/check_package.sh:
#   scripts/check_package_upgrade.sh PACKAGE.deb SNMP_PACKAGE.deb PCP_PACKAGE.deb WORK_FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${NORVA_UPGRADE_CHECK_INSIDE:-}" != 1 ]; then
  package="$(realpath "$1")"
  snmp_package="$(realpath "$2")"
  pcp_package="$(realpath "$3")"
  work="$(realpath "$4")"
  if [ "$(id -u)" != 0 ]; then
    echo "check_package_upgrade: installing the package needs root" >&2
    exit 1
  fi
  # The later version: the same files, repacked under the next revision.
  # The broken one, later still: a management service that says why it
  # cannot start and ends; and one whose main service does so.
  version="$(dpkg-deb -f "$package" Version)"
  repack() {
    local from="$1" to="$2" tree="$work/$2"
    rm -rf "$tree"
    dpkg-deb -R "$from" "$tree"
    sed -i "s/^Version: .*/Version: $3/; s/(= $version)/(= $3)/" "$tree/DEBIAN/control"
    if [ "$to" = broken ]; then
      printf '#!/bin/sh\necho "norvamgr: cannot open the management endpoint (a check of the package)" >&2\nexit 1\n' \
        >"$tree/usr/lib/norva/norvamgr"
    fi
    if [ "$to" = broken-service ]; then
      printf '#!/bin/sh\necho "norvasrv: cannot open the data folder (a check of the package)" >&2\nexit 1\n' \
        >"$tree/usr/lib/norva/norvasrv"
    fi
    dpkg-deb --build --root-owner-group "$tree" "$work/$to.deb" >/dev/null
  }
  repack "$package" later "${version}+upgrade1"
  repack "$snmp_package" later-snmp "${version}+upgrade1"
  repack "$pcp_package" later-pcp "${version}+upgrade1"
  repack "$package" broken "${version}+upgrade2"
  repack "$package" broken-service "${version}+upgrade3"
  repack "$package" fixed "${version}+upgrade4"
  cp "$package" "$work/first.deb"
  cp "$snmp_package" "$work/first-snmp.deb"
  cp "$pcp_package" "$work/first-pcp.deb"
  cp "$0" "$work/upgrade-inside.sh"
  cp "$here/../packaging/norva-status.sh" "$work/norva-status.sh"
  # The commands "Rights and keys" gives to add the counters group's entry
  # to an access list, run below as an administrator types them.
  awk '/^```sh runnable$/ { block = ""; inside = 1; next }
       inside && /^```$/ { if (block ~ /norva-rights\.xml/) printf "%s", block; inside = 0; next }
       inside { block = block $0 "\n" }' "$here/../docs/operations.md" >"$work/add-counters-entry.sh"
  if [ ! -s "$work/add-counters-entry.sh" ]; then
    echo "check_package_upgrade: docs/operations.md gives no commands that add the counters group's entry" >&2
    exit 1
  fi
  exec unshare --mount --pid --net --fork --propagation private \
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
  # The product's folders of this machine are hidden (whiteouts in the
  # upper layer): the copy starts as a machine that never held the product.
  # So is the share the check scans, which must hold only what it writes.
  for hidden in etc/norva var/lib/norva var/log/norva usr/lib/norva srv/share; do
    mkdir -p "$work/layers/upper/$(dirname "$hidden")"
    mknod "$work/layers/upper/$hidden" c 0 0
  done
  ip link set lo up 2>/dev/null || true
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
# The pids that run a program's file (or that file as an upgrade replaced it).
pids_of() { running | grep -E " $lib/$1( \(deleted\))?\$" | cut -d' ' -f1 || true; }
# Runs the command given every 0.1 s until it succeeds: at most 60 s, then
# ends 1.
wait_until() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || return 1
    sleep 0.1
  done
}
# status_live: whether a status file comes from a process that still runs
# (the checkout's file, copied beside this script).
# shellcheck source=packaging/norva-status.sh
. "$here/norva-status.sh"
# Whether a program reports that it runs: a service through its status
# file, its start complete (its own state running, and running as its
# manager sees it: the main service's own state says so while its start
# still tells the clients), the SNMP agent (which reports nothing) by
# listening on its callback endpoint.
reports_running() {
  if [ "$1" = norvasnmpd ]; then
    grep -q -e " @norva/norva_tarsk_snmp:$2_[a-z2-7]\{26\}\$" /proc/net/unix
  else
    local report
    report="$(cat "/run/norva/$1.status" 2>/dev/null)" &&
      grep -qx 'state=2' <<<"$report" && grep -qx 'scm_state=4' <<<"$report" && status_live "/run/norva/$1.status"
  fi
}
none_runs() { [ -z "$(pids_of "$1")" ]; }
wait_running() { wait_until reports_running "$@" || { failed "$1 did not report that it runs"; return 1; }; }
wait_stopped() { wait_until none_runs "$1" || { failed "$1 did not stop: $(running)"; return 1; }; }
# A real-time task's state as the utility reports it: 145 not running, 146
# running, 147 paused (its 401 to 403).
task_state() {
  local status=0
  norvacli TASK "$1" /STATE >/dev/null 2>&1 || status=$?
  echo "$status"
}
realtime="on-access script-checker"
# Each store's files with their digests.
stores() {
  (cd "$data" && find Quarantine Backup -type f -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum)
}
# A systemctl and a systemd-run that note what they are asked, under a
# /run/systemd/system that says systemd runs. systemctl names as a unit's
# main process the pid written in /tmp/units/<unit>, and none for the others;
# systemd-run starts its command in a session of its own with the
# environment it is given and nothing of its caller's, and writes its pid
# there for the unit it names.
systemd_stub() {
  mkdir -p /run/systemd/system /tmp/units
  rm -f /tmp/units/* /tmp/systemctl.log
  cat >/usr/bin/systemctl <<'STUB'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
if [ "$1 $2 $3 $4" = "show --property MainPID --value" ]; then
  cat "/tmp/units/$5" 2>/dev/null || echo 0
fi
STUB
  cat >/usr/bin/systemd-run <<'STUB'
#!/bin/bash
echo "systemd-run $*" >>/tmp/systemctl.log
unit=run
environment=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --unit=*) unit="${1#--unit=}" ;;
    --setenv=*) environment+=("${1#--setenv=}") ;;
    --*) ;;
    *) break ;;
  esac
  shift
done
(
  for fd in /proc/$BASHPID/fd/*; do
    fd="${fd##*/}"
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
  done
  exec env -i "${environment[@]}" setsid "$@" </dev/null >/dev/null 2>&1
) &
echo "$!" >"/tmp/units/$unit.service"
STUB
  chmod 0755 /usr/bin/systemctl /usr/bin/systemd-run
}

# A product that the dpkg of this machine knows of (installed, or removed
# with its configuration kept) is purged from the copy first, with its
# debconf answers.
for name in norva-halde-snmp norva-halde-pcp norva-halde-tray norva-halde; do
  if [ -n "$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null | grep -v '^not-installed$')" ]; then
    dpkg --purge --force-all "$name" >/dev/null 2>&1 || true
  fi
done
echo PURGE | debconf-communicate norva-halde >/dev/null 2>&1 || true

# PCP's files as its package shipped them (its conffile pmcd.conf among
# them): the counters' agent's package writes none of them; pmcd's start
# script registers the agent, through the marker the package leaves in the
# agent's folder, and the agent's Remove takes out exactly what its Install
# put in.
pmda=/var/lib/pcp/pmdas/norvaperf
pcp_shipped="$(dpkg --verify pcp 2>&1)"
pmcd_conf="$(sha256sum </etc/pcp/pmcd/pmcd.conf)"
pcp_as_shipped() {
  local now
  now="$(dpkg --verify pcp 2>&1)"
  [ "$now" = "$pcp_shipped" ] && [ "$(sha256sum </etc/pcp/pmcd/pmcd.conf)" = "$pmcd_conf" ] ||
    failed "$1, PCP's files are not as its package shipped them: dpkg --verify pcp: $now"$'\n'"$(cat /etc/pcp/pmcd/pmcd.conf)"
}
# The machine as an earlier agent's remove that left its names behind
# (PCP's Rebuild only ever adds names) left it: norvaperf's names in pmcd's
# namespace, without the agent. Waiting for them proves nothing; the check
# waits for the values.
pmns=/var/lib/pcp/pmns
[ -f "$pmns/root" ] || (cd "$pmns" && ./Rebuild -s) || failed "PCP's namespace could not be built"
if ! grep -q norvaperf "$pmns/root"; then
  dpkg-deb --fsys-tarfile /mnt/packages/first-pcp.deb | tar -xO ./usr/lib/norva/pmda/pmns >"$pmns/norvaperf.stale"
  (cd "$pmns" && /usr/lib/pcp/bin/pmnsadd -n root norvaperf.stale) >/dev/null || failed "the stale names were not added"
  rm -f "$pmns/norvaperf.stale"
fi
# The pids of pmcd, and whether one of them has the agent's library loaded.
pmcd_pids() { pidof pmcd 2>/dev/null || true; }
pmcd_holds_agent() {
  local pid
  for pid in $(pmcd_pids); do
    grep -q norvaperf.so "/proc/$pid/maps" 2>/dev/null && return 0
  done
  return 1
}
# Waits (at most 60 s) until pmcd serves a value of each of the 8 counters.
counter_values() { pminfo -f norvaperf 2>&1 | grep -c '^ *value [0-9]'; }
serves_counters() { [ "$(counter_values)" = 8 ]; }
wait_counters() {
  wait_until serves_counters || {
    failed "$1, pmcd serves no value of the 8 counters: $(pminfo -f norvaperf 2>&1) $(ls -A "$pmda" 2>&1)"$'\n'"$(cat /var/log/pcp/pmcd/pmcd.log /var/log/pcp/pmcd/norvaperf.log 2>/dev/null | tail -20)"
    return 1
  }
}
# No norvaperf name in pmcd's namespace, its file or pmcd's answers, and no
# pmcd holding the agent's library.
agent_gone() {
  if grep -q norvaperf "$pmns/root" || [ -e "$pmns/root_norvaperf" ] || pminfo norvaperf >/dev/null 2>&1; then
    failed "$1, PCP's namespace holds norvaperf names: $(pminfo norvaperf 2>&1 | head -3) $(grep -c norvaperf "$pmns/root")"
  fi
  if pmcd_holds_agent; then failed "$1, pmcd still holds the agent's library"; fi
}
# invoke-rc.d's policy on this machine (which has no runlevel): allow
# (restarts that it runs are noted) or deny.
rc_policy() {
  cat >/usr/sbin/policy-rc.d <<POLICY
#!/bin/sh
echo "\$*" >>/tmp/policy-rc.log
exit $1
POLICY
  chmod 0755 /usr/sbin/policy-rc.d
}

# The access list the service holds (its SDDL text), as an export gives it.
access_list() {
  norvacli EXPORT /tmp/rights-export.xml >/dev/null 2>&1 || { echo "(no export)"; return 0; }
  sed -n 's:.*<UserPermissions>\([0-9a-f]*\)</UserPermissions>.*:\1:p' /tmp/rights-export.xml |
    tr a-f A-F | basenc --base16 -d | tr -d '\0'
}
# Stores an access list through IMPORT, as a console or an earlier version
# stored one: a document of the product information and the list alone.
store_access_list() {
  norvacli EXPORT /tmp/rights-export.xml >/tmp/rights.log 2>&1 || failed "EXPORT ended $?: $(cat /tmp/rights.log)"
  {
    sed -n '1,/<\/ProductInfo>/p' /tmp/rights-export.xml
    echo "<UserPermissions>$(printf '%s\0' "$1" | basenc --base16 -w0)</UserPermissions></NORVA-HALDE-Settings>"
  } >/tmp/rights-import.xml
  norvacli IMPORT /tmp/rights-import.xml >/tmp/rights.log 2>&1 || failed "IMPORT of the access list $1 ended $?: $(cat /tmp/rights.log)"
}
# Whether every line of the commands of "Rights and keys" is in the file
# (leading blanks aside).
names_the_commands() {
  local line
  while IFS= read -r line; do
    sed 's/^ *//' "$1" | grep -qxF "${line#"${line%%[! ]*}"}" || return 1
  done </mnt/packages/add-counters-entry.sh
}

dpkg -i /mnt/packages/first.deb /mnt/packages/first-snmp.deb /mnt/packages/first-pcp.deb >/tmp/install.log 2>&1 || {
  cat /tmp/install.log >&2
  failed "the packages did not install"
  exit 1
}
pcp_as_shipped "after the install"
[ -e "$pmda/.NeedInstall" ] || failed "the install left no .NeedInstall in $pmda for pmcd's start script: $(ls -A "$pmda" 2>&1)"
# Started as an administrator does without systemd: the service and the
# dispatcher by the utility, the management service by hand (registered as a
# service first, as its unit does), the SNMP agent by hand on an AgentX
# socket of its own, real-time protection by the utility, and a scan that
# leaves a copy of the file it deletes in the backup store.
# A dispatcher that cannot start (a link at its lock file, which only root
# can plant) says why in its log; the service starts without it, as under
# systemd, and its script checking waits for one. Stopped again, the
# service starts below with its dispatcher.
[ -d /run/norva ] || mkdir -m 0755 /run/norva
ln -s /tmp/planted /run/norva/norvascd.lock
norvacli START >/tmp/start-without.log 2>&1 || failed "START with a link at norvascd.lock ended $?: $(cat /tmp/start-without.log)"
grep -q 'norvascd: .*not started' /var/log/norva/norvascd.log 2>/dev/null ||
  failed "norvascd did not say in its log why it did not start: $(cat /var/log/norva/norvascd.log 2>&1)"
[ -z "$(pids_of norvascd)" ] || failed "a dispatcher runs with a link at its lock file: $(running)"
wait_running norvasrv || true
norvacli STOP >/tmp/stop-without.log 2>&1 || failed "norvacli STOP ended $?: $(cat /tmp/stop-without.log)"
wait_stopped norvasrv || true
rm -f /run/norva/norvascd.lock
norvacli START >/tmp/start.log 2>&1 || failed "norvacli START ended $?: $(cat /tmp/start.log)"
# What START started writes to its log, as norva-programs puts it, none of
# it where START wrote.
for program in norvasrv norvascd; do
  for pid in $(pids_of "$program"); do
    for fd in 1 2; do
      [ "$(readlink "/proc/$pid/fd/$fd")" = "/var/log/norva/$program.log" ] ||
        failed "$program ($pid), started by START, writes its $fd to $(readlink "/proc/$pid/fd/$fd"), not /var/log/norva/$program.log"
    done
  done
done
"$lib/norvamgr" -Service
setsid "$lib/norvamgr" --foreground </dev/null >/dev/null 2>&1 &
wait_running norvamgr || true
NORVA_CONFIG_DIR=/etc/norva NORVA_RPC_DIR=/run/norva setsid "$lib/norvasnmpd" -x /tmp/agentx </dev/null >/tmp/agent.log 2>&1 &
wait_running norvasnmpd $! || true
# An agent that an account without rights started from the installed file,
# on an AgentX socket of that account's: an upgrade must leave it alone (root
# never runs what another account started).
mkdir -p /tmp/nobody
chown nobody /tmp/nobody
NORVA_CONFIG_DIR=/etc/norva NORVA_RPC_DIR=/run/norva setsid setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$lib/norvasnmpd" -x /tmp/nobody/agentx </dev/null >/tmp/agent-nobody.log 2>&1 &
foreign=$!
wait_running norvasnmpd "$foreign" || true
# Script checking runs only as the utility started it; file protection also
# needs fanotify's permission events, which this machine may not give.
norvacli RTP /START >/tmp/rtp.log 2>&1 || true
declare -A task_before
for task in $realtime; do task_before[$task]="$(task_state "$task")"; done
[ "${task_before[script-checker]}" = 146 ] ||
  failed "script checking does not run after RTP /START (${task_before[script-checker]}): $(cat /tmp/rtp.log)"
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
# The access list as a version before norva-counters stored its default:
# every right for root and norva-admins, nothing else.
admins_gid="$(getent group norva-admins | cut -d: -f3)"
counters_gid="$(getent group norva-counters | cut -d: -f3)"
earlier_default="O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-$admins_gid)"
today_default="$earlier_default(A;;0x200;;;S-1-22-2-$counters_gid)"
store_access_list "$earlier_default"
[ "$(access_list)" = "$earlier_default" ] || failed "the earlier version's list was not stored: $(access_list)"
before="$(running)"
for program in norvasrv norvascd norvamgr norvawp norvasnmpd; do
  grep -q " $lib/$program\$" <<<"$before" || failed "$program does not run before the upgrade:"$'\n'"$before"
done

# The upgrade, without systemd, by a dpkg that holds a file on descriptor 7
# and the write end of a pipe on descriptor 8: the pipe ends when dpkg does
# only if no program it started holds it.
status=0
(dpkg -i /mnt/packages/later.deb /mnt/packages/later-snmp.deb /mnt/packages/later-pcp.deb 7>/tmp/held 8>&1 >/tmp/upgrade.log 2>&1 ||
  echo "$?" >/tmp/upgrade.status) | timeout 300 cat >/dev/null || status=$?
[ "$status" = 0 ] || failed "the upgrade's pipe did not end with dpkg ($status): a program it started holds it"
if [ -s /tmp/upgrade.status ]; then
  cat /tmp/upgrade.log >&2
  failed "the later packages did not install over the first"
fi
! grep -q 'did not start again' /tmp/upgrade.log || failed "the upgrade said: $(cat /tmp/upgrade.log)"
# The earlier version's default got the counters group's entry, and said so.
grep -qF "norvasrv: the access list an earlier version stored as its default now gives the group" /tmp/upgrade.log ||
  failed "the upgrade did not say that the earlier default got the entry of norva-counters: $(cat /tmp/upgrade.log)"
# The other account's agent runs on as that account's, on the file it
# started from, and no agent of root's runs on that account's socket.
[ "$(stat -c %U "/proc/$foreign" 2>/dev/null)" = nobody ] && grep -qzx /tmp/nobody/agentx "/proc/$foreign/cmdline" ||
  failed "the agent nobody started ($foreign) does not run on as nobody's after the upgrade:"$'\n'"$(running)"
for pid in $(pids_of norvasnmpd); do
  if [ "$(stat -c %u "/proc/$pid")" = 0 ] && grep -qzx /tmp/nobody/agentx "/proc/$pid/cmdline"; then
    failed "an agent of root's ($pid) runs on nobody's socket after the upgrade: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  fi
done
# The programs of root's run again, the agent with its argument; the old
# service's workers went with it (the new one starts its own when a task
# needs one).
after="$(running | grep -v "^$foreign " || true)"
for program in norvasrv norvascd norvamgr norvasnmpd; do
  grep -q " $lib/$program\$" <<<"$after" || failed "$program does not run after the upgrade:"$'\n'"$after"
done
for pid in $(pids_of norvasnmpd | grep -vx "$foreign"); do
  [ "$(tr '\0' ' ' <"/proc/$pid/cmdline")" = "$lib/norvasnmpd -x /tmp/agentx " ] ||
    failed "the SNMP agent runs again as '$(tr '\0' ' ' <"/proc/$pid/cmdline")', not with its argument"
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
  # Nothing of dpkg's caller: its input is /dev/null, and no descriptor
  # is the file dpkg held.
  [ "$(readlink "/proc/$pid/fd/0")" = /dev/null ] || failed "$pid ($exe) reads $(readlink "/proc/$pid/fd/0"), not /dev/null"
  for fd in /proc/"$pid"/fd/*; do
    [ "$(readlink "$fd")" != /tmp/held ] || failed "$pid ($exe) holds dpkg's descriptor 7 as its ${fd##*/}"
  done
done <<<"$after"
for task in $realtime; do
  state="$(task_state "$task")"
  [ "$state" = "${task_before[$task]}" ] || failed "the real-time task $task was ${task_before[$task]} before the upgrade and is $state after it"
done
[ "$(access_list)" = "$today_default" ] || failed "after the upgrade the access list is $(access_list), not $today_default"
# Without systemd the restarted programs write to their logs, root's alone.
for program in norvasrv norvascd norvamgr norvasnmpd; do
  log="/var/log/norva/$program.log"
  [ "$(stat -c '%U %a' "$log" 2>/dev/null)" = "root 600" ] || failed "$log is not root's alone: $(stat -c '%U %a' "$log" 2>&1)"
done
[ -s /var/log/norva/norvasrv.log ] || failed "the restarted service wrote nothing to /var/log/norva/norvasrv.log"
# The package's logrotate file rotates the logs while the programs write on:
# each writes its log through a descriptor that appends (a copy and
# truncation would otherwise leave its next line at its old offset, after a
# hole), and a rotation leaves the copy and the emptied log root's alone.
# A line of this check's own, appended as the programs append, tells what
# the rotation moved: the copy holds it and the emptied log does not, however
# much a program writes meanwhile (one line of a program can be as long as
# its whole log was).
declare -A size_before
rotation_mark="check_package_upgrade: before the rotation $(date +%s%N) $$"
for program in norvasrv norvascd norvamgr norvasnmpd; do
  log="/var/log/norva/$program.log"
  [ -s "$log" ] && printf '%s\n' "$rotation_mark" >>"$log"
  size_before[$program]="$(stat -c %s "$log" 2>/dev/null || echo 0)"
  head -c "${size_before[$program]}" "$log" >"/tmp/$program.log.before" 2>/dev/null || true
  for pid in $(pids_of "$program" | grep -vx "$foreign"); do
    flags="$(awk '$1 == "flags:" { print $2 }' "/proc/$pid/fdinfo/1" 2>/dev/null)"
    [ "$(readlink "/proc/$pid/fd/1")" = "$log" ] && [ -n "$flags" ] && ((8#$flags & 8#2000)) ||
      failed "$program ($pid) does not append to $log: its output is $(readlink "/proc/$pid/fd/1") (flags ${flags:-none})"
  done
done
logrotate --force --state /tmp/logrotate.state /etc/logrotate.d/norva-halde >/tmp/logrotate.log 2>&1 ||
  failed "logrotate failed on the package's file: $(cat /tmp/logrotate.log)"
for program in norvasrv norvascd norvamgr norvasnmpd; do
  log="/var/log/norva/$program.log"
  [ "${size_before[$program]}" -gt 0 ] || continue
  # The copy begins with what the log held (the program may have written on
  # meanwhile); the log no longer holds the line of this check.
  [ "$(stat -c '%U %a' "$log.1" 2>/dev/null)" = "root 600" ] &&
    cmp -s -n "${size_before[$program]}" "/tmp/$program.log.before" "$log.1" ||
    failed "the rotation did not copy $log (${size_before[$program]} bytes) to $log.1, root's alone: $(stat -c '%U %a %s' "$log.1" 2>&1)"
  [ "$(stat -c '%U %a' "$log")" = "root 600" ] && ! grep -qxF "$rotation_mark" "$log" ||
    failed "the rotation did not empty $log, root's alone: $(stat -c '%U %a %s' "$log")"
done
verify="$(dpkg --verify norva-halde norva-halde-snmp norva-halde-pcp 2>&1)" || true
[ -z "$verify" ] || failed "dpkg --verify after the upgrade: $verify"
kill "$foreign" 2>/dev/null || true

# The counters' agent, without systemd: PCP's files are as shipped after
# the upgrade; pmcd started by its init script (which runs its agents as
# PCP's account, without supplementary groups; the package put that account
# in the group norva-counters, whose members hold the right the counters
# need, by the account database) acts on the marker (the agent's
# Install) and then serves a value of each counter from the service; the
# remove and the purge take PCP's account out of the group. The agent's remove takes its
# names out and restarts the running pmcd through invoke-rc.d, which then
# holds no library of the agent; an install restarts it the same way and
# the values come back; where invoke-rc.d's policy forbids the restart, the
# remove says what the administrator must run. The purge leaves PCP's
# files as shipped, the agent's folder gone.
pcp_as_shipped "after the upgrade"
rc_policy 0
/etc/init.d/pmcd start >/tmp/pmcd-start.log 2>&1 || failed "pmcd did not start: $(cat /tmp/pmcd-start.log)"
wait_counters "after pmcd's start" || true
pmcd_before="$(pmcd_pids)"
pcp_user="$(. /etc/pcp.conf && echo "$PCP_USER")"
for pid in $pmcd_before; do
  [ "$(stat -c %U "/proc/$pid")" = "$pcp_user" ] || failed "pmcd $pid does not run as $pcp_user, as its package runs it"
done
# With a list the administrator changed from the earlier default, without
# the counters group's entry, pmcd serves no value and the agent says in
# pmcd's log what is missing; the commands of "Rights and keys", typed as
# written, add the entry, and the values come back.
changed="$earlier_default(A;;0x88;;;S-1-22-1-1000)"
store_access_list "$changed"
no_counters() { [ "$(counter_values)" = 0 ]; }
wait_until no_counters || failed "with the changed list pmcd still serves the counters: $(pminfo -f norvaperf 2>&1)"
told="$pcp_user is a member, so the access list gives norva-counters no such right: add the entry (A;;0x200;;;S-1-22-2-$counters_gid)"
wait_until grep -qF "$told" /var/log/pcp/pmcd/pmcd.log ||
  failed "pmcd's log does not say what the refused agent lacks ('$told'): $(tail -5 /var/log/pcp/pmcd/pmcd.log)"
(cd /root && bash -e /mnt/packages/add-counters-entry.sh) >/tmp/add-entry.log 2>&1 ||
  failed "the commands of Rights and keys ended $?: $(cat /tmp/add-entry.log)"
[ "$(access_list)" = "$changed(A;;0x200;;;S-1-22-2-$counters_gid)" ] ||
  failed "the commands of Rights and keys left the access list $(access_list): $(cat /tmp/add-entry.log)"
wait_counters "after the commands of Rights and keys" || true
# Whether PCP's account is a member of the group norva-counters.
pcp_counts() { id -nG "$pcp_user" | tr ' ' '\n' | grep -qx norva-counters; }
: >/tmp/policy-rc.log
dpkg -r norva-halde-pcp >/tmp/remove-pcp.log 2>&1 || failed "norva-halde-pcp was not removed: $(cat /tmp/remove-pcp.log)"
pcp_as_shipped "after the agent's remove"
grep -qE '^pmcd \(?restart' /tmp/policy-rc.log && [ -n "$(pmcd_pids)" ] && [ "$(pmcd_pids)" != "$pmcd_before" ] ||
  failed "the agent's remove did not restart the running pmcd through invoke-rc.d: $(cat /tmp/policy-rc.log) $(cat /tmp/remove-pcp.log)"
agent_gone "after the agent's remove"
! pcp_counts || failed "the agent's remove left $pcp_user in the group norva-counters"
: >/tmp/policy-rc.log
dpkg -i /mnt/packages/later-pcp.deb >/tmp/reinstall-pcp.log 2>&1 || failed "norva-halde-pcp was not installed again: $(cat /tmp/reinstall-pcp.log)"
grep -qE '^pmcd \(?restart' /tmp/policy-rc.log || failed "the install did not restart the running pmcd through invoke-rc.d: $(cat /tmp/reinstall-pcp.log)"
wait_counters "after the install with pmcd running" || true
pcp_counts || failed "the agent's install did not put $pcp_user in the group norva-counters"
rc_policy 101
dpkg -r norva-halde-pcp >/tmp/remove-pcp.log 2>&1 || failed "norva-halde-pcp was not removed: $(cat /tmp/remove-pcp.log)"
grep -qF "run as root: /etc/init.d/pmcd restart" /tmp/remove-pcp.log ||
  failed "a remove whose restart of pmcd invoke-rc.d forbids does not say what to run: $(cat /tmp/remove-pcp.log)"
pcp_as_shipped "after the agent's remove without a restart"
/etc/init.d/pmcd restart >/tmp/pmcd-start.log 2>&1 || failed "pmcd did not restart: $(cat /tmp/pmcd-start.log)"
agent_gone "after the agent's remove and the restart it asked for"
/etc/init.d/pmcd stop >/dev/null 2>&1 || true
rm -f /usr/sbin/policy-rc.d
dpkg --purge norva-halde-pcp >/tmp/purge-pcp.log 2>&1 || failed "norva-halde-pcp was not purged: $(cat /tmp/purge-pcp.log)"
pcp_as_shipped "after the agent's purge"
! pcp_counts || failed "the agent's purge left $pcp_user in the group norva-counters"
[ ! -e "$pmda" ] || failed "the purge left $pmda: $(ls -A "$pmda")"

# Under systemd, the units are systemd's to restart (the main service and
# the dispatcher as their units' main processes); the management service
# that runs outside its unit is stopped through its pid file and started
# again as a transient unit (systemd-run), which does not end with dpkg's
# caller.
# (A list the administrator changed stays as it is through this upgrade,
# which names the commands that add the counters group's entry.)
store_access_list "$changed"
systemd_stub
pids_of norvasrv >/tmp/units/norvasrv.service
pids_of norvascd >/tmp/units/norvascd.service
units_before="$(pids_of norvasrv) $(pids_of norvascd)"
manager_before="$(pids_of norvamgr)"
dpkg -i /mnt/packages/later.deb >/tmp/reinstall.log 2>&1 || {
  cat /tmp/reinstall.log >&2
  failed "the package did not install again under systemd"
}
grep -qF "norvasrv: the stored access list was changed from an earlier version's default and is kept as" /tmp/reinstall.log &&
  names_the_commands /tmp/reinstall.log ||
  failed "an upgrade over a changed access list does not name the commands of Rights and keys: $(cat /tmp/reinstall.log)"
grep -qx 'try-restart norvascd.service norvasrv.service norvamgr.service' /tmp/systemctl.log 2>/dev/null ||
  failed "under systemd the upgrade did not try-restart the units; systemctl was asked: $(cat /tmp/systemctl.log 2>/dev/null)"
[ "$(pids_of norvasrv) $(pids_of norvascd)" = "$units_before" ] ||
  failed "under systemd, the units' programs were restarted through their pid files: $units_before -> $(pids_of norvasrv) $(pids_of norvascd)"
manager="$(pids_of norvamgr)"
{ [ -n "$manager" ] && [ "$manager" != "$manager_before" ] && [ "$(readlink "/proc/$manager/exe")" = "$lib/norvamgr" ]; } ||
  failed "under systemd, the management service that ran outside its unit was not restarted ($manager_before -> '$manager'): $(cat /tmp/reinstall.log)"
grep -q "^systemd-run .* $lib/norvamgr --foreground\$" /tmp/systemctl.log ||
  failed "under systemd, the management service was not started again as a unit of systemd's: $(cat /tmp/systemctl.log)"
rm -rf /run/systemd/system

# Removing the SNMP package stops the agent started by hand, and keeps its
# log (a purge takes it).
dpkg -r norva-halde-snmp >/tmp/remove-snmp.log 2>&1 || failed "norva-halde-snmp was not removed: $(cat /tmp/remove-snmp.log)"
[ -z "$(pids_of norvasnmpd)" ] || failed "the SNMP agent runs after its package was removed: $(running)"
[ -e /var/log/norva/norvasnmpd.log ] || failed "removing norva-halde-snmp took the agent's log"

# An upgrade whose management service cannot start ends configured, with a
# notice that gives the reason it logged.
dpkg -i /mnt/packages/broken.deb >/tmp/broken.log 2>&1 || failed "an upgrade whose norvamgr does not start failed: $(cat /tmp/broken.log)"
grep -q 'norvamgr did not start again' /tmp/broken.log && grep -qF 'cannot open the management endpoint (a check of the package)' /tmp/broken.log ||
  failed "the notice of a norvamgr that did not start again gives no reason: $(cat /tmp/broken.log)"
# The service it restarted reads the administrator's access list as it was.
[ "$(access_list)" = "$changed" ] || failed "the upgrades changed the administrator's access list to $(access_list)"

# A purge with the default answer: the stores stay as they were, the rest
# of the data folder goes.
norvacli STOP >/tmp/stop.log 2>&1 || failed "norvacli STOP ended $?: $(cat /tmp/stop.log)"
[ -n "$(ls /var/log/norva/*.log 2>/dev/null)" ] || failed "no log in /var/log/norva before the purge"
kept="$(stores)"
grep -q '^[0-9a-f]* *Backup/' <<<"$kept" || failed "the backup store holds nothing before the purge"
dpkg --purge norva-halde >/tmp/purge.log 2>&1 || {
  cat /tmp/purge.log >&2
  failed "the purge failed"
}
[ -z "$(running)" ] || failed "programs run after the purge: $(running)"
! grep -q "not empty so not removed" /tmp/purge.log || failed "the purge warned of a folder it could not remove: $(cat /tmp/purge.log)"
[ "$(stores)" = "$kept" ] || failed "the purge with the default answer changed the stores:"$'\n'"$(stores)"
left="$(cd "$data" 2>/dev/null && ls -A | sort | tr '\n' ' ')"
[ "$left" = "Backup Quarantine " ] || failed "the purge left '$left' in $data, not the two stores only"
[ ! -e /etc/norva/registry.txt ] || failed "the purge left the registry"
[ ! -e /var/log/norva ] || failed "the purge left the logs: $(ls -A /var/log/norva)"

# Installed again, the service starts on the stores that stayed.
dpkg -i /mnt/packages/later.deb >/tmp/again.log 2>&1 || failed "the package did not install again: $(cat /tmp/again.log)"
norvacli START >/tmp/start2.log 2>&1 || failed "norvacli START on the kept stores ended $?: $(cat /tmp/start2.log)"
objects="$(grep -v '\.db$' <<<"$kept")"
[ -n "$objects" ] && [ "$(stores | grep -v '\.db$')" = "$objects" ] ||
  failed "the service started again did not keep the stored objects:"$'\n'"$(stores)"

# An upgrade whose main service cannot start ends configured, with a notice
# that gives the reason it logged and one that names the real-time tasks it
# leaves off, as they were (script checking paused here), with the commands
# that bring them back, without the utility's banner.
norvacli RTP /START >/tmp/rtp2.log 2>&1 || true
norvacli TASK script-checker /PAUSE >/tmp/pause.log 2>&1 || true
declare -A task_broken
for task in $realtime; do task_broken[$task]="$(task_state "$task")"; done
[ "${task_broken[script-checker]}" = 147 ] || failed "script checking is ${task_broken[script-checker]}, not paused: $(cat /tmp/rtp2.log /tmp/pause.log)"
banner="$(norvacli TASK script-checker /STATE 2>/dev/null | sed -n '/[^[:space:]]/{p;q}' || true)"
dpkg -i /mnt/packages/broken-service.deb >/tmp/broken-service.log 2>&1 ||
  failed "an upgrade whose norvasrv does not start failed: $(cat /tmp/broken-service.log)"
grep -q 'norvasrv did not start again' /tmp/broken-service.log &&
  grep -qF 'cannot open the data folder (a check of the package)' /tmp/broken-service.log ||
  failed "the notice of a norvasrv that did not start again gives no reason: $(cat /tmp/broken-service.log)"
for task in $realtime; do
  case "${task_broken[$task]}" in
    146) want="$task (was running): norvacli TASK $task /START" ;;
    147) want="$task (was paused): norvacli TASK $task /START, then norvacli TASK $task /PAUSE" ;;
    *) continue ;;
  esac
  grep -qF "$want" /tmp/broken-service.log || failed "the notice after the failed restart does not say '$want': $(cat /tmp/broken-service.log)"
done
[ -z "$banner" ] || ! grep -qF "$banner" /tmp/broken-service.log ||
  failed "the notice carries the utility's banner: $(cat /tmp/broken-service.log)"

# The note of the tasks that restart left off serves it alone: a fixed
# package installed, the administrator starts the service (and leaves the
# tasks as they are, off), the note goes; a second upgrade starts no task
# that was left off, and repeats no notice.
dpkg -i /mnt/packages/fixed.deb >/tmp/fixed.log 2>&1 || failed "the fixed package did not install: $(cat /tmp/fixed.log)"
norvacli START >/tmp/start3.log 2>&1 || failed "norvacli START after the failed restart ended $?: $(cat /tmp/start3.log)"
wait_running norvasrv || true
[ ! -e /run/norva/norva-programs.tasks ] ||
  failed "the note of the tasks outlived the administrator's START: $(cat /run/norva/norva-programs.tasks)"
declare -A task_left
for task in $realtime; do task_left[$task]="$(task_state "$task")"; done
dpkg -i /mnt/packages/fixed.deb >/tmp/fixed2.log 2>&1 || failed "the second upgrade failed: $(cat /tmp/fixed2.log)"
for task in $realtime; do
  state="$(task_state "$task")"
  [ "$state" = "${task_left[$task]}" ] ||
    failed "the real-time task $task was ${task_left[$task]} after the administrator's START and is $state after the second upgrade"
done
! grep -q 'real-time task' /tmp/fixed2.log || failed "the second upgrade said: $(cat /tmp/fixed2.log)"

# Under systemd, a remove leaves the units as the administrator enabled
# them and a reinstall finds them so; a purge answered yes removes the
# links with the stores and the rest.
systemd_stub
units="norvasrv.service norvascd.service norvamgr.service norvamgr.socket"
for unit in $units; do
  target=multi-user.target.wants
  [ "$unit" != norvamgr.socket ] || target=sockets.target.wants
  mkdir -p "/etc/systemd/system/$target"
  ln -sf "/lib/systemd/system/$unit" "/etc/systemd/system/$target/$unit"
done
enabled() { find /etc/systemd/system -path '*.wants/norva*' | sort | tr '\n' ' '; }
links="$(enabled)"
# A note of tasks that a failed restart left goes with the package.
(umask 077 && printf 'on-access running\n' >/run/norva/norva-programs.tasks)
# The management service registered as its unit's ExecStartPre does (or the
# administrator by hand): the remove takes that out with the other
# registrations, and the registry file names no program or library of the
# package, which are gone.
"$lib/norvamgr" -Service >/tmp/register.log 2>&1 || failed "norvamgr -Service ended $?: $(cat /tmp/register.log)"
manager_class='NORVASRV\.Controller|\{1E384C7B-4FD2-4E8F-9AAB-83058394DF0B\}'
grep -qE "$manager_class" /etc/norva/registry.txt || failed "norvamgr -Service registered no class: $(cat /etc/norva/registry.txt)"
dpkg -r norva-halde >/tmp/remove.log 2>&1 || failed "the package was not removed: $(cat /tmp/remove.log)"
! grep -q "not empty so not removed" /tmp/remove.log || failed "the remove warned of a folder it could not remove: $(cat /tmp/remove.log)"
if grep -E "$manager_class|$lib/" /etc/norva/registry.txt; then
  failed "after the remove the registry file still names these (norvamgr's classes, or files of the package): $(grep -nE "$manager_class|$lib/" /etc/norva/registry.txt)"
fi
[ ! -e /run/norva/norva-programs.tasks ] || failed "the remove left the note of the tasks"
[ -z "$(running)" ] || failed "programs run after the remove: $(running)"
! grep -q '^disable' /tmp/systemctl.log || failed "the remove disabled units: $(cat /tmp/systemctl.log)"
[ "$(enabled)" = "$links" ] || failed "the remove changed the enable links: $links -> $(enabled)"
dpkg -i /mnt/packages/later.deb >/tmp/reinstall2.log 2>&1 || failed "the package did not install after its remove: $(cat /tmp/reinstall2.log)"
[ "$(enabled)" = "$links" ] || failed "the install after a remove changed the enable links: $links -> $(enabled)"
echo "norva-halde norva-halde/purge-stores boolean true" | debconf-set-selections
dpkg --purge norva-halde >/tmp/purge2.log 2>&1 || {
  cat /tmp/purge2.log >&2
  failed "the second purge failed"
}
[ -z "$(enabled)" ] || failed "the purge left the enable links $(enabled)"
rm -rf /run/systemd/system
[ ! -e "$data" ] || failed "the purge answered yes left $data: $(ls -A "$data")"
[ -z "$(running)" ] || failed "programs run after the second purge: $(running)"

[ "$fail" = 0 ] && echo "check_package_upgrade: an upgrade restarts root's programs that run on the new files, without the caller's descriptors, with their logs (rotated by the package's logrotate file) and the real-time tasks that ran (systemd: try-restart, and what runs outside the units), and leaves another account's agent alone; PCP's files stay as shipped, and its counters through an earlier version's default access list (given the counters group's entry) and a changed one (the agent's log names what is missing, the documented commands add it); a notice gives the reason of one that does not start and the tasks it leaves off; a purge keeps the stores unless answered yes, and the enable links until then, and takes the logs"
exit "$fail"
