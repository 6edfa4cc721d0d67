#!/usr/bin/env bash
# What file protection costs beside the folder it protects: the real main
# service (norvasrv, its workers and the on-access component) protecting one
# folder of a tmpfs (`norvacli RTP /START`), and new files of 4 KB made,
# written and read back outside that folder on the same tmpfs, with
# protection on and off by turns; inside the folder too, for comparison.
#
#   scripts/rtp_outside_bench.sh
#
# Per run: protection off (RTP /STOP), then on (RTP /START): the median time
# of one new file (create, write 4 KB, close, open, read, close) over
# NORVA_BENCH_FILES files outside the folder, and inside it with protection
# on. It prints the minimum and the median over the runs and the ratio of
# on to off outside (the target is at most 1.5). An EICAR file in the folder
# is refused before anything is measured.
#
# Environment: NORVA_BENCH_RUNS (5), NORVA_BENCH_FILES (5000), BUILD (build
# folder, default build). Needs root (fanotify permission events, private
# mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench_corpus.sh
norva_bench_prepare rtp_outside_bench
RUNS=${NORVA_BENCH_RUNS:-5}
FILES=${NORVA_BENCH_FILES:-5000}

if [ -z "${NORVA_BENCH_INNER:-}" ]; then
  norva_bench_build "$BUILD" norvasrv norvawp norvademand norvartp norvacli norvartp_open_read \
    norva_write_default_bases
  norva_bench_unshare "$0" "$@"
fi

WORK=$(mktemp -d /tmp/rtp-outside.XXXXXX)
mount -t tmpfs -o size=1g,mode=0755 tmpfs "$WORK"
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  umount -l "$WORK/mnt" 2>/dev/null || true
  umount -l "$WORK" 2>/dev/null || true
  rmdir "$WORK" 2>/dev/null || true
}
trap cleanup EXIT
BIN=$WORK/bin
MNT=$WORK/mnt
mkdir -p "$BIN" "$MNT" "$WORK/tmp"
# The measured mount: the protected folder and, beside it, the one measured.
mount -t tmpfs -o size=512m,mode=0755 tmpfs "$MNT"
mkdir -p "$MNT/protected" "$MNT/outside"

norva_bench_stage_programs "$BUILD" "$BIN" norvasrv norvawp norvademand norvartp norvacli norvartp_open_read
reader=$BIN/norvartp_open_read

cli() {
  env NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run" "$BIN/norvacli" "$@"
}
mkdir -p "$WORK/data/Bases/Current" "$WORK/etc" "$WORK/run"
chmod 0700 "$WORK/data"
"$BUILD/platform/engine/norva_write_default_bases" "$WORK/data/Bases/Current"
printf 'ProductName=Velmor Anti-Virus\nVersionString=8.0.0.512\nFeature=Ods:3\n' >"$WORK/etc/install.manifest"
(exec env NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run" \
  NORVA_AUTOSTART_DIR="$WORK/autostart" TMPDIR="$WORK/tmp" "$BIN/norvasrv" --foreground) >"$WORK/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 600); do cli TASK >/dev/null 2>&1 && break; sleep 0.1; done
# The stored task gets the one folder: the document of "Protect a folder" in
# docs/operations.md, with this folder in place of /srv/share.
awk '/^### Protect a folder/ { on = 1 } on && /^```xml/ { x = 1; next } x && /^```/ { exit } x' docs/operations.md |
  sed "s|<AreaName>/srv/share</AreaName>|<AreaName>$MNT/protected</AreaName>|" >"$WORK/settings.xml"
grep -q "<AreaName>$MNT/protected</AreaName>" "$WORK/settings.xml" ||
  { echo "rtp_outside_bench: no document in docs/operations.md" >&2; exit 1; }
# 245: the document has no user permissions (it holds the task alone).
set +e; cli IMPORT "$WORK/settings.xml" >/dev/null; imported=$?; set -e
if [ "$imported" != 0 ] && [ "$imported" != 245 ]; then
  echo "rtp_outside_bench: the settings were not taken ($imported)" >&2; tail -25 "$WORK/service.log" >&2; exit 1
fi

protection() {  # on|off
  local want state
  if [ "$1" = on ]; then cli RTP /START >/dev/null 2>&1 || true; want=$((402 % 256))
  else cli RTP /STOP >/dev/null 2>&1 || true; want=x; fi
  for _ in $(seq 1 300); do
    set +e; cli TASK on-access /STATE >/dev/null 2>&1; state=$?; set -e
    if [ "$1" = on ] && [ "$state" = "$want" ]; then return 0; fi
    if [ "$1" = off ] && [ "$state" != $((402 % 256)) ]; then return 0; fi
    sleep 0.1
  done
  echo "rtp_outside_bench: file protection did not turn $1" >&2; tail -25 "$WORK/service.log" >&2; exit 1
}

protection on
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS' '-TEST-FILE!$H+H*' >"$MNT/protected/probe.com"
blocked=no
for _ in $(seq 1 50); do
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups cat "$MNT/protected/probe.com" >/dev/null 2>&1; then
    blocked=yes; break
  fi
  sleep 0.2
done
rm -f "$MNT/protected/probe.com"
[ "$blocked" = yes ] || { echo "rtp_outside_bench: the test file was not refused" >&2; exit 1; }

field() { sed -n "s/.* $1 \([0-9.]*\).*/\1/p"; }
RESULTS=$WORK/results.txt
: >"$RESULTS"
measure() {  # label folder
  rm -rf "$2" && mkdir -p "$2"
  echo "$1 $("$reader" --new "$2" "$FILES" | field median_us)" >>"$RESULTS"
  rm -rf "$2"
}
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < RUNS; ++r)); do
  protection off
  measure off_outside "$MNT/outside/run"
  protection on
  measure on_outside "$MNT/outside/run"
  measure on_inside "$MNT/protected/run"
done
protection off
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

stats() {  # label: min/median
  awk -v l="$1" '$1 == l { print $2 }' "$RESULTS" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f/%.1f", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
median() { stats "$1" | cut -d/ -f2; }
echo "new 4 KB file (create, write, close, open, read, close), median µs per file, min/median over $RUNS runs of $FILES files"
echo "machine: $(nproc) processors, load average $LOAD_BEFORE before, $LOAD_AFTER after"
echo "outside the folder, protection off: $(stats off_outside)"
echo "outside the folder, protection on:  $(stats on_outside)"
echo "inside the folder, protection on:   $(stats on_inside)"
awk -v on="$(median on_outside)" -v off="$(median off_outside)" \
  'BEGIN { r = on / off; printf "outside: on / off = %.2f (target at most 1.50): %s\n", r, (r <= 1.5 ? "met" : "not met") }'
