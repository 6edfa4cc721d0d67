#!/usr/bin/env bash
# Real-time protection as a user gets it, beside clamonacc with clamd on the
# same machine in the same run: the real main service (norvasrv, its workers
# and the on-access component) with file protection turned on by
# `norvacli RTP /START`, and clamd with clamonacc, both on the same signatures
# (the product's default bases and a generated set of body and hash
# signatures), each watching a tmpfs of its own; a third tmpfs is unprotected.
#
#   scripts/rtp_bench.sh
#
# Per run, on each of the three (in an order that turns from run to run):
#   small   open-and-read of NORVA_BENCH_FILES files of 4 KB (random, clean,
#           made before the protectors started), median per file: first
#           pass (every file new), second pass (unchanged);
#   large   open-and-read of NORVA_BENCH_LARGE_MB in files of 20 MB, MB/s,
#           first and second pass (0 leaves it out);
#   tarball extracting a tarball of NORVA_BENCH_TAR_FILES files of this
#           machine (/usr/share and /usr/lib) and reading every file of it,
#           seconds (the product checks a file written while it protects
#           after its close, so the read finds most of them known).
# It prints the minimum and the median over the runs of each figure, the time
# each protector adds (per file) or its ratio to the unprotected figure, and
# the load average before and after. Both protectors block: an EICAR file is
# refused by each before it is measured.
#
# The same options on both sides: archives, packed and OLE2 files scanned,
# heuristic alerts off, the engine's size limits, the same temporary folder
# (a tmpfs: the engine makes a folder there for every scan, which costs far
# more on a journaling file system); clamd with as many threads as
# the on-access filter's interceptor threads (+1) and its verdict cache on
# (the product remembers verdicts too: that is what an unchanged file costs).
#
# Environment: NORVA_BENCH_RUNS (3), NORVA_BENCH_FILES (10000),
# NORVA_BENCH_LARGE_MB (40), NORVA_BENCH_TAR_FILES (20000),
# NORVA_BENCH_SIGS (body signatures, 60000), NORVA_BENCH_HASH_SIGS (400000),
# BUILD (build folder, default build). Needs root (fanotify permission
# events, private mounts); installs the peer when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/bench_corpus.sh
norva_bench_prepare rtp_bench
RUNS=${NORVA_BENCH_RUNS:-3}
FILES=${NORVA_BENCH_FILES:-10000}
LARGE_MB=${NORVA_BENCH_LARGE_MB:-40}
TAR_FILES=${NORVA_BENCH_TAR_FILES:-20000}
BODY_SIGS=${NORVA_BENCH_SIGS:-60000}
HASH_SIGS=${NORVA_BENCH_HASH_SIGS:-400000}

if [ -z "${NORVA_BENCH_INNER:-}" ]; then
  norva_bench_build "$BUILD" norvasrv norvawp norvademand norvartp norvacli norvartp_open_read \
    norva_write_default_bases
  if ! command -v clamonacc >/dev/null || ! command -v clamd >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      clamav-daemon >/dev/null
  fi
  norva_bench_unshare "$0" "$@"
fi

WORK=$(mktemp -d /tmp/rtp-bench.XXXXXX)
mount -t tmpfs -o size=2g,mode=0755 tmpfs "$WORK"
SERVICE_PID=""
pids=()
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in none product peer; do umount -l "$WORK/$m" 2>/dev/null || true; done
  umount -l "$WORK" 2>/dev/null || true
  rmdir "$WORK" 2>/dev/null || true
}
trap cleanup EXIT
BIN=$WORK/bin
BASES=$WORK/bases
mkdir -p "$BIN" "$WORK/tmp"
# One tmpfs per side: each protector watches its own and nothing else.
for m in none product peer; do
  mkdir -p "$WORK/$m"
  mount -t tmpfs -o size=3g,mode=0755 tmpfs "$WORK/$m"
done

norva_bench_stage_programs "$BUILD" "$BIN" norvasrv norvawp norvademand norvartp norvacli norvartp_open_read
reader=$BIN/norvartp_open_read
norva_bench_signatures "$BASES" "$BUILD" "$BODY_SIGS" "$HASH_SIGS"
chmod -R a+rX "$BASES"

# The tarball: files of this machine, in their folders.
TARBALL=$WORK/tree.tar
find /usr/share /usr/lib -xdev -type f -size -257k -print 2>/dev/null | head -n "$TAR_FILES" |
  tar -cf "$TARBALL" --files-from=- 2>/dev/null || true
tar_count=$(tar -tf "$TARBALL" | grep -vc '/$' || true)
tar_mb=$(( $(stat -c %s "$TARBALL") / 1048576 ))

# The filter's interceptor threads; clamonacc gets as many, clamd one more.
THREADS=$(nproc)
[ "$THREADS" -lt 4 ] && THREADS=4
[ "$THREADS" -gt 16 ] && THREADS=16

make_small() {  # folder
  python3 - "$1" "$FILES" <<'EOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
for i in range(count):
    with open(f"{folder}/f{i:06d}.dat", "wb") as f: f.write(os.urandom(4096))
EOF
}
make_large() {  # folder
  mkdir -p "$1"
  local i
  for ((i = 0; i < LARGE_MB / 20; ++i)); do head -c $((20 * 1048576)) /dev/urandom >"$1/f$i.dat"; done
}
# Every run's files are made now, before either protector starts: new to
# both when they are first read. (A file written while the product protects
# is checked after its close already: the tarball measures that.)
for side in none product peer; do
  for ((r = 0; r < RUNS; ++r)); do
    make_small "$WORK/$side/run$r/small"
    if [ "$LARGE_MB" -ge 20 ]; then make_large "$WORK/$side/run$r/large"; fi
  done
done

# ---- the product: the service, its on-access task watching product/ ----
cli() {
  env NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run" "$BIN/norvacli" "$@"
}
mkdir -p "$WORK/data/Bases/Current" "$WORK/etc" "$WORK/run"
chmod 0700 "$WORK/data"
cp "$BASES"/* "$WORK/data/Bases/Current/"
printf 'ProductName=Velmor Anti-Virus\nVersionString=8.0.0.512\nFeature=Ods:3\n' >"$WORK/etc/install.manifest"
# The engine's temporary files (a folder per scan) go where clamd's go.
(exec env NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run" \
  NORVA_AUTOSTART_DIR="$WORK/autostart" TMPDIR="$WORK/tmp" "$BIN/norvasrv" --foreground) >"$WORK/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 600); do cli TASK >/dev/null 2>&1 && break; sleep 0.1; done
# The stored task gets one folder area, its scan settings those of the
# first on-demand area (the critical-areas scan: every parser on, no size or
# time limit), report only: exported, changed and imported again.
cli EXPORT "$WORK/settings.xml" >/dev/null
python3 - "$WORK/settings.xml" "$WORK/product" <<'EOF'
import re, sys
path, folder = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
# The first on-demand area: its scan settings block, field by field.
block = re.search(r"<ScanScope>\s*<element>.*?<ScanSettings>(.*?)</ScanSettings>", text, re.S).group(1)
fields = {m.group(1): m.group(0) for m in re.finditer(r"<(\w+)(?:\s*/>|>.*?</\1>)", block, re.S)}
names = ("ScanType ScanExtensionMasks ScanSectors ScanStreams ScanArchived ScanSfxArchived ScanMailBases "
         "ScanPlainMail ScanPacked ScanOle UseTimeLimit TimeLimit UseSizeLimit SizeLimit InfectedFirstAction "
         "InfectedSecondAction SuspiciousFirstAction SuspiciousSecondAction UseAdvancedActions AdvancedActions "
         "UseExcludeMasks ExcludeMasks UseExcludeThreats ExcludeThreats UseVUdizovi UseDAzizo "
         "ScanOnlyNewAndChangedFiles ScanArchivedMode ScanSfxArchivedMode ScanMailBasesMode ScanPlainMailMode "
         "ScanPackedMode ScanOleMode UseMicrosoftSignChecking").split()
version = "<__VersionInfo><element>{}</element><element>{}</element></__VersionInfo>"
settings = version.format(2, 0) + "".join(fields[n] for n in names if n in fields)
settings = re.sub(r"(<ActionType>)\d+(</ActionType>)", r"\g<1>4\g<2>", settings)  # report only
element = (f"<element>{version.format(1, 0)}<AreaType>3</AreaType><AreaName>{folder}</AreaName><AreaDesc />"
           f"<ScanSettings>{settings}</ScanSettings></element>")
task = text.index('<Task id="00000000-0000-0000-0000-000000000001">')
scope = text.index("<ScanScope />", task)
text = text[:scope] + "<ScanScope>" + element + "</ScanScope>" + text[scope + len("<ScanScope />"):]
open(path, "w", encoding="utf-8").write(text)
EOF
cli IMPORT "$WORK/settings.xml" >/dev/null || { echo "rtp_bench: the settings were not taken" >&2; exit 1; }
# Script checking has no dispatcher here: RTP /START turns file protection on
# and then reports the script checker's failure.
cli RTP /START >"$WORK/rtp.out" 2>&1 || true
set +e; cli TASK on-access /STATE >/dev/null 2>&1; state=$?; set -e
if [ "$state" != $((402 % 256)) ]; then
  echo "rtp_bench: file protection did not start" >&2; cat "$WORK/rtp.out" >&2; tail -25 "$WORK/service.log" >&2; exit 1
fi
service_workers() { pgrep -x norvawp -P "$SERVICE_PID" | tr '\n' ' ' || true; }
# Processor time (clock ticks) the service's workers have used so far.
workers_cpu() {
  local pid total=0
  for pid in $(service_workers); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# ---- the peer: clamd and clamonacc watching peer/ ----
mkdir -p "$WORK/clamd"
norva_bench_clamd_conf "$WORK/clamd" "$BASES" "$THREADS"
# clamd runs as clamav, whose own reads clamonacc lets through (it must let
# someone through); the reader of the benchmark runs as root and is held.
sed -i -e 's/^DisableCache .*/DisableCache no/' -e 's/^User .*/User clamav/' \
  -e "s|^TemporaryDirectory .*|TemporaryDirectory $WORK/tmp|" "$WORK/clamd/clamd.conf"
cat >>"$WORK/clamd/clamd.conf" <<EOF
OnAccessIncludePath $WORK/peer
OnAccessPrevention yes
OnAccessExcludeUname clamav
OnAccessMaxThreads $THREADS
OnAccessMaxFileSize 100M
EOF
chown clamav "$WORK/clamd" "$WORK/tmp"
clamd -c "$WORK/clamd/clamd.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 3000); do [ -S "$WORK/clamd/clamd.sock" ] && break; sleep 0.1; done
[ -S "$WORK/clamd/clamd.sock" ] || { echo "rtp_bench: clamd did not start" >&2; tail "$WORK/clamd/clamd.log" >&2; exit 1; }
clamonacc --foreground --fdpass --config-file="$WORK/clamd/clamd.conf" --log="$WORK/clamonacc.log" >/dev/null 2>&1 &
pids+=($!)
sleep 3

# An EICAR file, made here, must be refused by a protector before it is measured.
check_blocks() {  # side name
  local file=$WORK/$1/probe.com
  printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS' '-TEST-FILE!$H+H*' >"$file"
  local i
  for i in $(seq 1 50); do
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups cat "$file" >/dev/null 2>&1; then
      rm -f "$file"
      return 0
    fi
    sleep 0.2
  done
  echo "rtp_bench: $2 did not block the test file" >&2
  tail -5 "$WORK/clamonacc.log" "$WORK/clamd/clamd.log" "$WORK/service.log" >&2 2>/dev/null || true
  exit 1
}
check_blocks product "the on-access task"
check_blocks peer "clamonacc"

# ---- the workloads ----
field() { sed -n "s/.* $1 \([0-9.]*\).*/\1/p"; }  # a field of the reader's line
now() { date +%s.%N; }
RESULTS=$WORK/results.txt
: >"$RESULTS"
run_side() {  # side run
  local dir=$WORK/$1/run$2 line t0 t1
  line=$("$reader" "$dir/small"); echo "$1 $2 small_first $(echo "$line" | field median_us)" >>"$RESULTS"
  line=$("$reader" "$dir/small"); echo "$1 $2 small_second $(echo "$line" | field median_us)" >>"$RESULTS"
  if [ "$LARGE_MB" -ge 20 ]; then
    line=$("$reader" "$dir/large"); echo "$1 $2 large_first $(echo "$line" | field mbps)" >>"$RESULTS"
    line=$("$reader" "$dir/large"); echo "$1 $2 large_second $(echo "$line" | field mbps)" >>"$RESULTS"
  fi
  mkdir -p "$dir/tree"
  local cpu0 cpu1
  cpu0=$(workers_cpu)
  t0=$(now)
  tar -xf "$TARBALL" -C "$dir/tree"
  "$reader" "$dir/tree" >/dev/null
  t1=$(now)
  cpu1=$(workers_cpu)
  echo "$1 $2 tarball $(awk "BEGIN { print $t1 - $t0 }")" >>"$RESULTS"
  [ "$1" = product ] && echo "$1 $2 tarball_cpu $(awk "BEGIN { print ($cpu1 - $cpu0) / $(getconf CLK_TCK) }")" >>"$RESULTS"
  rm -rf "$dir"
}

sigs=$((BODY_SIGS + HASH_SIGS))
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "signatures: $BODY_SIGS body + $HASH_SIGS hash (+ the default bases); $(clamd --version)"
echo "small: $FILES files of 4 KB; large: $LARGE_MB MB in 20 MB files; tarball: $tar_count files, $tar_mb MB"
echo "machine: $(nproc) processors, load average $LOAD_BEFORE; $RUNS runs; interceptor threads $THREADS"
sides=(none product peer)
for ((r = 0; r < RUNS; ++r)); do
  for ((i = 0; i < 3; ++i)); do run_side "${sides[$(((i + r) % 3))]}" "$r"; done
done
memory=""
for pid in $(service_workers); do memory+=" $(awk '/^VmHWM:/ { print int($2 / 1024) }' "/proc/$pid/status")"; done

python3 - "$RESULTS" "$LARGE_MB" "$(nproc)" "$tar_count" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    side, run, figure, value = line.split()
    rows.setdefault((side, figure), {})[int(run)] = float(value)
def mm(values):
    return min(values), statistics.median(values)
figures = [("small_first", "µs/file", "added"), ("small_second", "µs/file", "added")]
if int(sys.argv[2]) >= 20:
    figures += [("large_first", "MB/s", None), ("large_second", "MB/s", None)]
figures.append(("tarball", "s", "ratio"))
print()
print(f"{'figure':24}{'none min/med':>18}{'product min/med':>20}{'clamonacc min/med':>20}   product / clamonacc")
for figure, unit, kind in figures:
    cells = []
    for side in ("none", "product", "peer"):
        lo, med = mm(list(rows[(side, figure)].values()))
        cells.append(f"{lo:9.1f}/{med:<9.1f}" if unit != "s" else f"{lo:9.2f}/{med:<9.2f}")
    line = f"{figure + ' ' + unit:24}{cells[0]:>18}{cells[1]:>20}{cells[2]:>20}"
    runs = sorted(rows[("none", figure)])
    if kind == "added":
        # per run, against the unprotected figure of the same run
        p = [rows[("product", figure)][r] - rows[("none", figure)][r] for r in runs]
        c = [rows[("peer", figure)][r] - rows[("none", figure)][r] for r in runs]
        line += f"   added min/med {min(p):.1f}/{statistics.median(p):.1f} / {min(c):.1f}/{statistics.median(c):.1f} µs"
    elif kind == "ratio":
        p = [rows[("product", figure)][r] / rows[("none", figure)][r] for r in runs]
        c = [rows[("peer", figure)][r] / rows[("none", figure)][r] for r in runs]
        line += f"   x unprotected min/med {min(p):.2f}/{statistics.median(p):.2f} / {min(c):.2f}/{statistics.median(c):.2f}"
    print(line)
added = lambda f: statistics.median([rows[("product", f)][r] - rows[("none", f)][r] for r in rows[("none", f)]])
tar = statistics.median([rows[("product", "tarball")][r] / rows[("none", "tarball")][r] for r in rows[("none", "tarball")]])
print()
print(f"target: a new 4 KB file adds at most 500 µs (median): {added('small_first'):.1f} µs -> {'met' if added('small_first') <= 500 else 'MISSED'}")
print(f"target: an unchanged file adds at most 5 µs (median): {added('small_second'):.1f} µs -> {'met' if added('small_second') <= 5 else 'MISSED'}")
print(f"target: the tarball within 3x unprotected (median): {tar:.2f}x -> {'met' if tar <= 3 else 'MISSED'}")
# What the scans alone need: the workers' processor time spread over every
# processor, beside the unprotected time of the same run.
cpus, tar_count = int(sys.argv[3]), int(sys.argv[4])
cpu = {r: v for r, v in rows[("product", "tarball_cpu")].items()}
floor = statistics.median([cpu[r] / cpus / rows[("none", "tarball")][r] for r in cpu])
print(f"tarball: the workers' processor time min/med {min(cpu.values()):.2f}/{statistics.median(cpu.values()):.2f} s "
      f"({statistics.median(cpu.values()) / tar_count * 1000:.2f} ms a file), over {cpus} processors "
      f"{floor:.2f}x the unprotected time (the scans alone, on every processor)")
EOF
echo "peak memory of the service's workers (MB):${memory}"
echo "load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
