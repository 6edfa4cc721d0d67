# The right the counters need (reading the product's status and
# statistics): held by the members of the product's group norva-counters,
# given to the account pmcd runs its agents as (PCP_USER of
# /etc/pcp.conf, else pcp) and taken from it again. pmcd drops its
# supplementary groups; the service takes this group's members from the
# account database at each call.
pcp_account() {
  account="$(sed -n 's/^PCP_USER=//p' /etc/pcp.conf 2>/dev/null | tail -n 1)"
  echo "${account:-pcp}"
}
grant_counters() {
  account="$(pcp_account)"
  getent passwd "$account" >/dev/null || return 0
  getent group norva-counters >/dev/null || groupadd --system norva-counters
  gpasswd -a "$account" norva-counters >/dev/null
}
revoke_counters() {
  gpasswd -d "$(pcp_account)" norva-counters >/dev/null 2>&1 || true
}
