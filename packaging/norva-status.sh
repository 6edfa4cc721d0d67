# Sourced by the programs' scripts (norva-programs, ./run.sh) and by an
# administrator's shell: `. /usr/lib/norva/norva-status.sh`.
#
# Whether a status file (norvasrv.status, norvascd.status, norvamgr.status)
# comes from a process that still runs: its pid= lives, is no zombie, and
# started at its start_time= (the 22nd field of /proc/<pid>/stat, counted
# after the name, which may hold spaces). A program killed outright leaves
# its last report, "state=2" too, and its pid may be another process's since.
status_live() {
  local report pid start stat
  report="$(cat "$1" 2>/dev/null)" || return 1
  pid="$(sed -n 's/^pid=\([0-9][0-9]*\)$/\1/p' <<<"$report")"
  start="$(sed -n 's/^start_time=\([0-9][0-9]*\)$/\1/p' <<<"$report")"
  [ -n "$pid" ] && [ -n "$start" ] || return 1
  stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] && [ "${20:-}" = "$start" ]
}
