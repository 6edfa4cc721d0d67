# A running pmcd restarted: under systemd by systemctl; otherwise through
# its init script by invoke-rc.d, as Debian's packages restart a service,
# without dpkg's descriptors. When invoke-rc.d's policy forbids it (no
# runlevel, as in a container, or a policy-rc.d), the administrator is told
# the command that does it.
restart_pmcd() {
  if [ -d /run/systemd/system ]; then
    systemctl try-restart pmcd.service || true
    return 0
  fi
  [ -x /etc/init.d/pmcd ] && /etc/init.d/pmcd status >/dev/null 2>&1 || return 0
  status=0
  (
    exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
    exec invoke-rc.d --disclose-deny pmcd restart </dev/null >/dev/null 2>&1
  ) || status=$?
  if [ "$status" != 0 ]; then
    echo "norva-halde-pcp: pmcd runs and was not restarted (invoke-rc.d pmcd restart ended $status);" \
      "$1; to do it, run as root: /etc/init.d/pmcd restart" >&2
  fi
  return 0
}
