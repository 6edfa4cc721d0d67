#!/usr/bin/env bash
# On-demand scanning as a user gets it, beside clamd on the same machine in
# the same run: the real main service (norvasrv, its workers and the scan
# component) driven by `norvacli SCAN`, and clamd driven by clamdscan, on the
# same corpus, the same signatures and the same number of scanning threads.
#
#   scripts/ods_bench.sh [THREADS...]        (default: 1 8)
#
# Per thread count it measures, on both sides:
#   start   from starting the service (clamd) to the first scan result of
#           one file, bases loading included; the product's first start
#           (a new data folder: its stores and its settings key pair are
#           made then);
#   restart the same for the product's next start, on the data folder the
#           first one left (clamd has none: its start again);
#   one     a one-file scan on the running service (clamd);
#   corpus  a scan of the whole corpus: `norvacli SCAN <corpus> /FA` against
#           `clamdscan --multiscan` (clamd with MaxThreads = threads + 1, its
#           cache off, heuristic alerts off, limits reported);
#   memory  the peak resident memory of the scanning processes (the
#           service's workers; clamd).
# The two sides take turns run by run (NORVA_BENCH_RUNS runs, default 3);
# the script prints the minimum and the median of each figure, the ratio of
# the medians (above 1: the product is faster) and the load average before
# and after.
#
# Environment: NORVA_BENCH_MB (corpus size, default 1024), NORVA_BENCH_SIGS
# (body signatures, default 40000), NORVA_BENCH_HASH_SIGS (hash signatures,
# default half the body ones), NORVA_BENCH_RUNS, BUILD (build folder, default
# build).
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=("$@")
[ ${#THREADS[@]} -eq 0 ] && THREADS=(1 8)
BUILD=${BUILD:-build}
CORPUS_MB=${NORVA_BENCH_MB:-1024}
BODY_SIGS=${NORVA_BENCH_SIGS:-40000}
HASH_SIGS=${NORVA_BENCH_HASH_SIGS:-$((BODY_SIGS / 2))}
RUNS=${NORVA_BENCH_RUNS:-3}

# The peer, installed here as the benchmark needs it.
if ! command -v clamd >/dev/null 2>&1 || ! command -v clamdscan >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clamav-daemon clamdscan >/dev/null
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target norvasrv norvawp norvademand norvartp norvacli norva_write_default_bases >/dev/null

WORK=$(mktemp -d /tmp/norva-ods-bench.XXXXXX)
chmod 0755 "$WORK"
SERVICE_PID=""
CLAMD_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  [ -n "$CLAMD_PID" ] && kill "$CLAMD_PID" 2>/dev/null && wait "$CLAMD_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
CORPUS="$WORK/corpus"
BASES="$WORK/bases"
BIN="$WORK/bin"
mkdir -p "$CORPUS" "$BASES" "$BIN" "$WORK/tmp"

# The programs together in one folder, as they are installed.
. scripts/bench_corpus.sh
norva_bench_stage_programs "$BUILD" "$BIN" norvasrv norvawp norvademand norvartp norvacli
norva_bench_corpus "$CORPUS" "$CORPUS_MB" link
norva_bench_signatures "$BASES" "$BUILD" "$BODY_SIGS" "$HASH_SIGS"
norva_bench_detections "$CORPUS" "$BASES"
ONE="$(find "$CORPUS" -type f -size +100k -print -quit)"

files=$(find "$CORPUS" -type f | wc -l)
bytes=$(find "$CORPUS" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
sigs=$((BODY_SIGS + HASH_SIGS + 3))
echo "corpus: $files files, $((bytes / 1048576)) MB; signatures: $sigs; $(clamd --version)"
# Both sides read the corpus from the page cache, not the first one from disk.
find "$CORPUS" "$BASES" -type f -exec cat {} + >/dev/null
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $(nproc) processors, load average $LOAD_BEFORE; $RUNS runs per figure"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# min and median of the numbers given
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'; }
peak_kb() {  # the largest VmHWM among the given processes
  local max=0 pid kb
  for pid in "$@"; do
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${kb:-0}" -gt "$max" ] && max=$kb
  done
  echo "$max"
}

# ---- the product ----
cli() {
  env NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run" \
    "$BIN/norvacli" "$@" >/dev/null 2>&1
}
service_start() {  # START_S: the seconds from start to the first result of a one-file scan
  # THREADS [restart]: with "restart", on the data folder the last start left.
  if [ "${2:-}" != restart ]; then
    rm -rf "$WORK/data" "$WORK/etc" "$WORK/run"
    mkdir -p "$WORK/data/Bases/Current" "$WORK/etc" "$WORK/run"
    chmod 0700 "$WORK/data"
    cp "$BASES"/* "$WORK/data/Bases/Current/"
    printf 'ProductName=Velmor Anti-Virus\nVersionString=8.0.0.512\nFeature=Ods:3\n' >"$WORK/etc/install.manifest"
  fi
  local t0 t1 rc
  t0=$(now)
  (exec env NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run" \
    NORVA_AUTOSTART_DIR="$WORK/autostart" NORVA_ODS_THREADS="$1" "$BIN/norvasrv" --foreground) >"$WORK/service.log" 2>&1 &
  SERVICE_PID=$!
  # As for clamd: the scan is asked for once the service's socket is there
  # (it waits there until the service serves), not by starting norvacli
  # again and again before.
  rc=none
  while :; do
    if [ -S "$WORK/run/norva_tarsk_bl" ]; then
      set +e; cli SCAN "$ONE" /FA; rc=$?; set -e
      [ "$rc" -eq 0 ] || [ "$rc" -eq 176 ] && break
    fi
    if ! kill -0 "$SERVICE_PID" 2>/dev/null || [ "$(calc "(($(now) - $t0) > 300)")" != 0.000000 ]; then
      echo "the service gave no scan result (last exit code $rc):" >&2; tail -25 "$WORK/service.log" >&2; exit 1
    fi
    sleep 0.02
  done
  t1=$(now)
  START_S=$(calc "$t1 - $t0")
}
service_stop() {
  kill "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" 2>/dev/null || true
  SERVICE_PID=""
}
service_workers() { pgrep -x norvawp -P "$SERVICE_PID" || true; }

# ---- clamd ----
clamd_start() {  # START_S: the seconds from start to the first result of a one-file scan
  norva_bench_clamd_conf "$WORK" "$BASES" "$1"
  rm -f "$WORK/clamd.sock"
  local t0 t1
  t0=$(now)
  clamd -c "$WORK/clamd.conf" >/dev/null 2>&1 &
  CLAMD_PID=$!
  until [ -S "$WORK/clamd.sock" ] && clamdscan -c "$WORK/clamd.conf" --no-summary "$ONE" >/dev/null 2>&1; do
    if ! kill -0 "$CLAMD_PID" 2>/dev/null; then
      echo "clamd did not start:" >&2; tail -5 "$WORK/clamd.log" >&2; exit 1
    fi
    sleep 0.02
  done
  t1=$(now)
  START_S=$(calc "$t1 - $t0")
}
clamd_stop() {
  kill "$CLAMD_PID" 2>/dev/null || true
  wait "$CLAMD_PID" 2>/dev/null || true
  CLAMD_PID=""
}
clamd_scan() { set +e; clamdscan -c "$WORK/clamd.conf" "$@" >"$WORK/clamd.out" 2>&1; set -e; }

timed() { local t0 t1; t0=$(now); "$@"; t1=$(now); calc "$t1 - $t0"; }
scan_corpus() { set +e; cli SCAN "$CORPUS" /FA; set -e; }
scan_one() { set +e; cli SCAN "$ONE" /FA; set -e; }

printf '%-7s %-9s %17s %17s %8s\n' threads figure "product min/med" "clamd min/med" ratio
for t in "${THREADS[@]}"; do
  p_start=(); c_start=(); p_restart=(); c_restart=(); p_one=(); c_one=(); p_corpus=(); c_corpus=(); p_mem=0; c_mem=0
  for ((r = 0; r < RUNS; ++r)); do
    service_start "$t"
    p_start+=("$START_S")
    p_one+=("$(timed scan_one)")
    p_corpus+=("$(timed scan_corpus)")
    # shellcheck disable=SC2046
    kb=$(peak_kb $(service_workers)); [ "$kb" -gt "$p_mem" ] && p_mem=$kb
    service_stop
    service_start "$t" restart
    p_restart+=("$START_S")
    service_stop

    clamd_start "$t"
    c_start+=("$START_S")
    c_one+=("$(timed clamd_scan --no-summary "$ONE")")
    c_corpus+=("$(timed clamd_scan --multiscan --no-summary --infected "$CORPUS")")
    kb=$(peak_kb "$CLAMD_PID"); [ "$kb" -gt "$c_mem" ] && c_mem=$kb
    clamd_stop
    clamd_start "$t"
    c_restart+=("$START_S")
    clamd_stop
  done
  for figure in start restart one corpus; do
    eval "p=(\"\${p_$figure[@]}\"); c=(\"\${c_$figure[@]}\")"
    read -r pmin pmed <<<"$(stats "${p[@]}")"
    read -r cmin cmed <<<"$(stats "${c[@]}")"
    printf '%-7s %-9s %8.2f/%-8.2f %8.2f/%-8.2f %8.2f\n' "$t" "$figure s" "$pmin" "$pmed" "$cmin" "$cmed" \
      "$(calc "$cmed / $pmed")"
  done
  printf '%-7s %-9s %17s %17s %8.2f\n' "$t" "peak MB" "$((p_mem / 1024))" "$((c_mem / 1024))" \
    "$(calc "$c_mem / ($p_mem > 0 ? $p_mem : 1)")"
done
echo "ratio: clamd's median / the product's median (above 1: the product is faster or smaller);"
echo "load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
