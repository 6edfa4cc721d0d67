#!/usr/bin/env bash
# The main service's rights check on a machine with many local groups: the
# counters' call (procedure 83, as the performance-counter agent makes it)
# made again and again for NORVA_BENCH_SECONDS by one client as nobody, who
# holds no right (every call refused, 9), and by one as root (every call
# answered), against the real service (norvasrv) on folders of its own, once
# with a group file of NORVA_BENCH_FEW_GROUPS groups and once with one of
# NORVA_BENCH_GROUPS, taking turns run by run.
#
#   scripts/rights_bench.sh
#
# The group files are this machine's /etc/group (with the product's groups
# norva-admins and norva-counters, which the service would make) filled up
# with groups of no member to the number asked for, each in turn the
# /etc/group of an overlay over /etc in a mount namespace of this script's
# own: nothing outside it sees either, and a change of the machine's
# /etc/group meanwhile (which would end a bind mount over the file itself)
# changes nothing in it. The service starts afresh for each file. It prints each
# figure's minimum and median over the runs, the median of many groups
# against few, and the load average before and after.
#
# Environment: NORVA_BENCH_RUNS (5), NORVA_BENCH_SECONDS (5),
# NORVA_BENCH_FEW_GROUPS (63), NORVA_BENCH_GROUPS (20000), BUILD (build
# folder, default build). Needs root (the mount namespace, the client's
# change to nobody).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench_corpus.sh
norva_bench_prepare rights_bench
RUNS=${NORVA_BENCH_RUNS:-5}
SECONDS_EACH=${NORVA_BENCH_SECONDS:-5}
FEW=${NORVA_BENCH_FEW_GROUPS:-63}
MANY=${NORVA_BENCH_GROUPS:-20000}

if [ -z "${NORVA_BENCH_INNER:-}" ]; then
  norva_bench_build "$BUILD" norvasrv norvawp norvaperf_counters_calls
  norva_bench_unshare "$0" "$@"
fi

WORK=$(mktemp -d /tmp/rights-bench.XXXXXX)
mount -t tmpfs -o size=2g,mode=0755 tmpfs "$WORK"
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ]; then kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null; fi
  umount -l /etc 2>/dev/null || true
  umount -l "$WORK" 2>/dev/null || true
  rmdir "$WORK" 2>/dev/null || true
}
trap cleanup EXIT

norva_bench_stage_programs "$BUILD" "$WORK/bin" norvasrv norvawp norvaperf_counters_calls

# The group files: this machine's groups and the product's, filled up with
# groups of no member (gids from 300000 on, which this machine does not use).
base="$WORK/group.base"
cp /etc/group "$base"
gid=299000
for group in norva-admins norva-counters; do
  grep -q "^$group:" "$base" || echo "$group:x:$((gid++)):" >>"$base"
done
fill() {  # file count
  cp "$base" "$1"
  local have
  have=$(wc -l <"$1")
  [ "$have" -lt "$2" ] && seq 1 $(($2 - have)) | awk '{ printf "nbench%05d:x:%d:\n", $1, 300000 + $1 }' >>"$1"
  chmod 0644 "$1"
}
fill "$WORK/group.few" "$FEW"
fill "$WORK/group.many" "$MANY"
few_count=$(wc -l <"$WORK/group.few")
many_count=$(wc -l <"$WORK/group.many")
mkdir -p "$WORK/etc.upper" "$WORK/etc.work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$WORK/etc.upper,workdir=$WORK/etc.work" /etc

export NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run"
mkdir -p "$WORK/data" "$WORK/etc" "$WORK/run"
chmod 0700 "$WORK/data"
printf 'ProductName=Velmor Anti-Virus\nVersionString=8.0.0.512\n' >"$WORK/etc/install.manifest"

# The calls a second of one client as `account` (nobody or root).
calls() {
  local out
  if [ "$1" = nobody ]; then
    out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$WORK/bin/norvaperf_counters_calls" "$SECONDS_EACH")
  else
    out=$("$WORK/bin/norvaperf_counters_calls" "$SECONDS_EACH")
  fi
  local answer=${out##*answer=}
  local want=0
  [ "$1" = nobody ] && want=9
  [ "$answer" = "$want" ] || { echo "rights_bench: $1's calls were answered $answer, not $want: $out" >&2; exit 1; }
  out=${out##*rate=}
  echo "${out%% *}"
}
declare -A rates
measure() {  # few|many
  cp "$WORK/group.$1" /etc/group
  rm -f "$WORK/run/norvasrv.status"
  "$WORK/bin/norvasrv" --foreground >>"$WORK/service.log" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 1 600); do grep -qx 'state=2' "$WORK/run/norvasrv.status" 2>/dev/null && break; sleep 0.1; done
  grep -qx 'state=2' "$WORK/run/norvasrv.status" || { echo "rights_bench: the service did not start" >&2; tail -20 "$WORK/service.log" >&2; exit 1; }
  rates[$1,nobody]+="$(calls nobody) "
  rates[$1,root]+="$(calls root) "
  kill "$SERVICE_PID"
  wait "$SERVICE_PID" 2>/dev/null || true
  SERVICE_PID=""
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < RUNS; ++r)); do
  if ((r % 2 == 0)); then measure few; measure many; else measure many; measure few; fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

stats() {  # values... -> "min median"
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%d %d", v[1], m }'
}
echo "rights_bench: procedure 83 calls a second, one client, $RUNS runs of ${SECONDS_EACH} s (min / median)"
printf '%-32s %16s %16s\n' "" "$few_count groups" "$many_count groups"
for account in nobody root; do
  # shellcheck disable=SC2086
  read -r fmin fmed <<<"$(stats ${rates[few,$account]})"
  # shellcheck disable=SC2086
  read -r mmin mmed <<<"$(stats ${rates[many,$account]})"
  label="as nobody (refused, 9)"
  [ "$account" = root ] && label="as root (answered)"
  printf '%-32s %7d / %6d %7d / %6d   many/few %.2f\n' "$label" "$fmin" "$fmed" "$mmin" "$mmed" \
    "$(awk -v a="$mmed" -v b="$fmed" 'BEGIN { print a / b }')"
done
echo "load average before: $load_before, after: $load_after"
