#!/usr/bin/env bash
# On-demand scanning as a user gets it, beside the peer on the same machine in
# the same run: the real main service (norvasrv, its workers and the scan
# component) driven by `norvacli SCAN`, against clamd driven by clamdscan (and
# clamscan at 1 thread), on the same corpus, the same signatures, the same
# engine options and the same number of scanning threads.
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
#   corpus  a scan of the whole corpus: `norvacli SCAN <corpus> /FA` (the
#           worker that scans it loads its bases first) against
#           `clamdscan --multiscan` on clamd with MaxThreads = threads + 1 (the
#           one more walks the folder) or, at 1 thread, against clamscan, one
#           process with one scanning thread whose time includes loading its
#           bases (clamd's multiscan with MaxThreads 2 scans with two threads);
#   cpu     the CPU seconds (user and system) the corpus scan took: of the
#           service, its workers and their engine processes; of clamd (or
#           clamscan) - a figure the machine's load sways far less than the
#           wall time;
#   memory  the peak resident memory of the scanning process (the largest
#           VmHWM among the service's workers; clamd's, or clamscan's at 1
#           thread), and "idle": its resident memory with the bases loaded,
#           after the one-file scan and before the corpus scan (the peak less
#           that is what scanning the corpus adds);
#   pss     the proportional set size of a worker with its engine processes
#           (they share the compiled bases copy-on-write, so their resident
#           sizes would count the bases once each): the Pss of
#           /proc/PID/smaps_rollup summed over the worker and the processes
#           under it, the largest such sum; "idle pss" after the one-file
#           scan, "peak pss" the largest seen in samples every half second
#           during the corpus scan (clamd's own Pss, sampled the same way).
# Both sides run the engine with the same options (bench_corpus.sh,
# norva_bench_engine_options: every parser but images on, heuristic alerts
# off, objects over a limit reported, the same limits, no verdict cache).
# The two sides take turns run by run, in an order that turns with each run
# (NORVA_BENCH_RUNS runs, default 3); the script prints the minimum and the
# median of each figure, the ratio of the medians (above 1: the product is
# faster), for more than one thread count the scaling of the corpus figure
# from the lowest thread count (per cent of linear; "net" leaves out the
# fixed cost of a scan, taken as the one-file scan's time), and the load
# average before and after.
#
# The engine makes a temporary folder for every object it scans (and files
# for what it unpacks) in its temporary folder; both sides get the same one, by
# default a new folder on a memory file system (/dev/shm): on a disk that
# discards freed blocks at once (this machine's ext4 without a journal,
# mounted with "discard") removing each of those folders waits for the
# device, one at a time for all scanning threads, and that, not the
# scanning, bounds a scan with many threads.
#
# With NORVA_BENCH_BASELINE set to another build folder of the product (the
# main branch's, say), that build is the peer instead of clamd: both builds
# scan the same corpus with the same bases, taking turns, and every figure
# compares the two.
#
# Environment: NORVA_BENCH_MB (corpus size, default 1024), NORVA_BENCH_FILE_MAX_KB
# (the largest file the corpus takes, default 8192: 1024 makes a corpus where no
# single file dominates, for the scaling), NORVA_BENCH_SIGS (body signatures,
# default 40000), NORVA_BENCH_HASH_SIGS (hash signatures, default half the
# body ones), NORVA_BENCH_RUNS, BUILD (build folder, default build), NORVA_BENCH_TMP (the engine's
# temporary folder of both sides, default a new folder in /dev/shm).
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=("$@")
[ ${#THREADS[@]} -eq 0 ] && THREADS=(1 8)
BUILD=${BUILD:-build}
CORPUS_MB=${NORVA_BENCH_MB:-1024}
BODY_SIGS=${NORVA_BENCH_SIGS:-40000}
HASH_SIGS=${NORVA_BENCH_HASH_SIGS:-$((BODY_SIGS / 2))}
RUNS=${NORVA_BENCH_RUNS:-3}
FILE_MAX_KB=${NORVA_BENCH_FILE_MAX_KB:-8192}
BASELINE=${NORVA_BENCH_BASELINE:-}

# The peer, installed here as the benchmark needs it.
if ! command -v clamd >/dev/null 2>&1 || ! command -v clamdscan >/dev/null 2>&1 || ! command -v clamscan >/dev/null 2>&1 ||
  [ ! -x /usr/bin/time ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    clamav clamav-daemon clamdscan time >/dev/null
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target norvasrv norvawp norvademand norvartp norvacli norva_write_default_bases >/dev/null

WORK=$(mktemp -d /tmp/norva-ods-bench.XXXXXX)
chmod 0755 "$WORK"
if [ -n "${NORVA_BENCH_TMP:-}" ]; then
  ENGINE_TMP=$NORVA_BENCH_TMP
  OWN_TMP=""
else
  ENGINE_TMP=$(mktemp -d /dev/shm/norva-ods-bench-tmp.XXXXXX)
  OWN_TMP=$ENGINE_TMP
fi
mkdir -p "$ENGINE_TMP"
SERVICE_PID=""
CLAMD_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  [ -n "$CLAMD_PID" ] && kill "$CLAMD_PID" 2>/dev/null && wait "$CLAMD_PID" 2>/dev/null
  rm -rf "$WORK"
  [ -z "$OWN_TMP" ] || rm -rf "$OWN_TMP"
}
trap cleanup EXIT
CORPUS="$WORK/corpus"
BASES="$WORK/bases"
BIN="$WORK/bin"
mkdir -p "$CORPUS" "$BASES" "$BIN" "$WORK/tmp"

# The programs together in one folder, as they are installed.
. scripts/bench_corpus.sh
norva_bench_stage_programs "$BUILD" "$BIN" norvasrv norvawp norvademand norvartp norvacli
PRODUCT_BIN=$BIN
if [ -n "$BASELINE" ]; then
  norva_bench_stage_programs "$BASELINE" "$WORK/baseline" norvasrv norvawp norvademand norvartp norvacli
fi
norva_bench_corpus "$CORPUS" "$CORPUS_MB" link "$FILE_MAX_KB"
norva_bench_signatures "$BASES" "$BUILD" "$BODY_SIGS" "$HASH_SIGS"
norva_bench_detections "$CORPUS" "$BASES"
ONE="$(find "$CORPUS" -type f -size +100k -print -quit)"

files=$(find "$CORPUS" -type f | wc -l)
bytes=$(find "$CORPUS" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
sigs=$((BODY_SIGS + HASH_SIGS + 3))
largest=$(find "$CORPUS" -type f -printf '%s\n' | sort -n | tail -1)
echo "corpus: $files files, $((bytes / 1048576)) MB, the largest $((largest / 1024)) KB; signatures: $sigs; $(clamd --version)"
# Both sides read the corpus from the page cache, not the first one from disk.
find "$CORPUS" "$BASES" -type f -exec cat {} + >/dev/null
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $(nproc) processors, load average $LOAD_BEFORE; $RUNS runs per figure"
echo "the engine's temporary folder (both sides): $ENGINE_TMP ($(stat -f -c %T "$ENGINE_TMP"))"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# min and median of the numbers given
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'; }
peak_kb() {  # the largest VmHWM among the given processes
  status_kb VmHWM "$@"
}
rss_kb() {  # the largest VmRSS among the given processes
  status_kb VmRSS "$@"
}
status_kb() {  # the largest value of field $1 of /proc/PID/status among the processes given after it
  local field=$1 max=0 pid kb
  shift
  for pid in "$@"; do
    kb=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${kb:-0}" -gt "$max" ] && max=$kb
  done
  echo "$max"
}

# ---- the product ----
cli() {
  env NORVAHALDEAPPDATA="$WORK/data" NORVA_CONFIG_DIR="$WORK/etc" NORVA_RPC_DIR="$WORK/run" \
    "$PRODUCT_BIN/norvacli" "$@" >/dev/null 2>&1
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
    NORVA_AUTOSTART_DIR="$WORK/autostart" NORVA_ODS_THREADS="$1" TMPDIR="$ENGINE_TMP" "$PRODUCT_BIN/norvasrv" --foreground) >"$WORK/service.log" 2>&1 &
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
# the given processes and every process under them
tree_of() {
  local pid
  for pid in "$@"; do
    echo "$pid"
    # shellcheck disable=SC2046
    tree_of $(pgrep -P "$pid" || true)
  done
}
# the workers and their engine processes
service_tree() {
  # shellcheck disable=SC2046
  tree_of $(service_workers)
}
pss_sum_kb() {  # the Pss of the given processes, summed
  local pid kb sum=0
  for pid in "$@"; do
    kb=$(awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${kb:-0}))
  done
  echo "$sum"
}
worker_pss_kb() {  # the largest Pss of a worker with its engine processes
  local pid kb max=0
  for pid in $(service_workers); do
    # shellcheck disable=SC2046
    kb=$(pss_sum_kb $(tree_of "$pid"))
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}
# Samples the figure command "$@" prints every half second into
# $WORK/pss.max (the largest seen) until killed; SAMPLER is its pid.
start_sampler() {
  echo 0 >"$WORK/pss.max"
  (
    max=0
    while :; do
      kb=$("$@")
      if [ "$kb" -gt "$max" ]; then max=$kb; echo "$max" >"$WORK/pss.max"; fi
      sleep 0.5
    done
  ) &
  SAMPLER=$!
}
stop_sampler() {  # prints the largest figure sampled
  kill "$SAMPLER" 2>/dev/null || true
  wait "$SAMPLER" 2>/dev/null || true
  cat "$WORK/pss.max"
}

# ---- clamd ----
clamd_start() {  # START_S: the seconds from start to the first result of a one-file scan
  norva_bench_clamd_conf "$WORK" "$BASES" "$1" "$ENGINE_TMP"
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
# clamscan with the same engine options on the given paths; its peak memory
# (KB) and CPU seconds (user, system) on the last line of $WORK/clamscan.res.
# shellcheck disable=SC2046
clamscan_run() {
  set +e
  /usr/bin/time -f '%M %U %S' -o "$WORK/clamscan.res" clamscan $(norva_bench_engine_options clamscan) --database="$BASES" \
    --recursive --max-dir-recursion=64 --tempdir="$ENGINE_TMP" --no-summary --infected "$@" >>"$WORK/clamscan.out" 2>&1
  set -e
}

# CPU seconds (user and system) the given processes have used so far, one
# line "pid seconds" each
cpu_of() {
  local pid
  for pid in "$@"; do
    awk -v pid="$pid" '{ printf "%s %.2f\n", pid, ($14 + $15) / 100 }' "/proc/$pid/stat" 2>/dev/null || true
  done
}
# the CPU seconds a scan took: the service's and its workers' use after ($2,
# cpu_of lines) less before ($1; a worker started meanwhile counts whole)
cpu_spent() {
  awk 'FNR == NR { before[$1] = $2; next } { s += $2 - ($1 in before ? before[$1] : 0) } END { printf "%.2f", s }' \
    <(printf '%s\n' "$1") <(printf '%s\n' "$2")
}

product_run() {  # one run of the product in $PRODUCT_BIN at $1 threads: its figures in R_*
  local before
  service_start "$1"
  R_start=$START_S
  R_one=$(timed scan_one)
  # shellcheck disable=SC2046
  R_loaded=$(rss_kb $(service_workers))
  R_pss_idle=$(worker_pss_kb)
  # shellcheck disable=SC2046
  before=$(cpu_of "$SERVICE_PID" $(service_tree))
  start_sampler worker_pss_kb
  R_corpus=$(timed scan_corpus)
  R_pss=$(stop_sampler)
  # shellcheck disable=SC2046
  R_cpu=$(cpu_spent "$before" "$(cpu_of "$SERVICE_PID" $(service_tree))")
  # shellcheck disable=SC2046
  R_mem=$(peak_kb $(service_workers))
  service_stop
  service_start "$1" restart
  R_restart=$START_S
  service_stop
}
run_product() {  # one run of the product at $1 threads
  PRODUCT_BIN=$BIN
  product_run "$1"
  p_start+=("$R_start"); p_one+=("$R_one"); p_corpus+=("$R_corpus"); p_cpu+=("$R_cpu"); p_restart+=("$R_restart")
  if [ "$R_loaded" -gt "$p_loaded" ]; then p_loaded=$R_loaded; fi
  if [ "$R_mem" -gt "$p_mem" ]; then p_mem=$R_mem; fi
  if [ "$R_pss_idle" -gt "$p_pss_idle" ]; then p_pss_idle=$R_pss_idle; fi
  if [ "$R_pss" -gt "$p_pss" ]; then p_pss=$R_pss; fi
}
run_peer() {  # one run of the peer at $1 threads
  local kb before
  if [ -n "$BASELINE" ]; then
    PRODUCT_BIN=$WORK/baseline
    product_run "$1"
    PRODUCT_BIN=$BIN
    c_start+=("$R_start"); c_one+=("$R_one"); c_corpus+=("$R_corpus"); c_cpu+=("$R_cpu"); c_restart+=("$R_restart")
    if [ "$R_loaded" -gt "$c_loaded" ]; then c_loaded=$R_loaded; fi
    if [ "$R_mem" -gt "$c_mem" ]; then c_mem=$R_mem; fi
    if [ "$R_pss_idle" -gt "$c_pss_idle" ]; then c_pss_idle=$R_pss_idle; fi
    if [ "$R_pss" -gt "$c_pss" ]; then c_pss=$R_pss; fi
    return
  fi
  clamd_start "$1"
  c_start+=("$START_S")
  c_one+=("$(timed clamd_scan --no-summary "$ONE")")
  kb=$(rss_kb "$CLAMD_PID")
  if [ "$kb" -gt "$c_loaded" ]; then c_loaded=$kb; fi
  kb=$(pss_sum_kb "$CLAMD_PID")
  if [ "$kb" -gt "$c_pss_idle" ]; then c_pss_idle=$kb; fi
  if [ "$1" -gt 1 ]; then
    before=$(cpu_of "$CLAMD_PID")
    start_sampler pss_sum_kb "$CLAMD_PID"
    c_corpus+=("$(timed clamd_scan --multiscan --no-summary --infected "$CORPUS")")
    kb=$(stop_sampler)
    if [ "$kb" -gt "$c_pss" ]; then c_pss=$kb; fi
    c_cpu+=("$(cpu_spent "$before" "$(cpu_of "$CLAMD_PID")")")
    kb=$(peak_kb "$CLAMD_PID")
    if [ "$kb" -gt "$c_mem" ]; then c_mem=$kb; fi
  fi
  clamd_stop
  clamd_start "$1"
  c_restart+=("$START_S")
  clamd_stop
  if [ "$1" -eq 1 ]; then
    c_fixed+=("$(timed clamscan_run "$ONE")")
    c_corpus+=("$(timed clamscan_run "$CORPUS")")
    c_cpu+=("$(tail -1 "$WORK/clamscan.res" | awk '{ printf "%.2f", $2 + $3 }')")
    kb=$(tail -1 "$WORK/clamscan.res" | cut -d' ' -f1)
    if [ "${kb:-0}" -gt "$c_mem" ]; then c_mem=$kb; fi
  fi
}

declare -A corpus_med net_med
printf '%-7s %-9s %17s %17s %8s  %s\n' threads figure "product min/med" "peer min/med" ratio peer
for t in "${THREADS[@]}"; do
  p_start=(); c_start=(); p_restart=(); c_restart=(); p_one=(); c_one=(); p_corpus=(); c_corpus=(); p_cpu=(); c_cpu=(); c_fixed=(); p_mem=0; c_mem=0; p_loaded=0; c_loaded=0
  p_pss=0; c_pss=0; p_pss_idle=0; c_pss_idle=0
  load_t=$(cut -d' ' -f1 /proc/loadavg)
  for ((r = 0; r < RUNS; ++r)); do
    if ((r % 2 == 0)); then run_product "$t"; run_peer "$t"; else run_peer "$t"; run_product "$t"; fi
  done
  for figure in start restart one corpus cpu; do
    eval "p=(\"\${p_$figure[@]}\"); c=(\"\${c_$figure[@]}\")"
    read -r pmin pmed <<<"$(stats "${p[@]}")"
    read -r cmin cmed <<<"$(stats "${c[@]}")"
    peer=clamd
    [ "$figure" = corpus ] || [ "$figure" = cpu ] && [ "$t" -eq 1 ] && peer=clamscan
    [ -n "$BASELINE" ] && peer=baseline
    printf '%-7s %-9s %8.2f/%-8.2f %8.2f/%-8.2f %8.2f  %s\n' "$t" "$figure s" "$pmin" "$pmed" "$cmin" "$cmed" \
      "$(calc "$cmed / $pmed")" "$peer"
    if [ "$figure" = one ]; then
      one_p=$pmed one_c=$cmed
      # clamscan's fixed cost: loading its bases and scanning one file
      [ "$t" -eq 1 ] && [ -z "$BASELINE" ] && read -r _ one_c <<<"$(stats "${c_fixed[@]}")"
    fi
    if [ "$figure" = corpus ]; then
      corpus_med[$t]="$pmed $cmed"
      net_med[$t]="$(calc "$pmed - $one_p") $(calc "$cmed - $one_c")"
    fi
  done
  if [ "$t" -eq 1 ] && [ -z "$BASELINE" ]; then
    read -r cmin cmed <<<"$(stats "${c_fixed[@]}")"
    printf '%-7s %-9s %17s %8.2f/%-8.2f %8s  %s\n' "$t" "one s" "" "$cmin" "$cmed" "" "clamscan (bases load included)"
  fi
  peer=clamd; [ -n "$BASELINE" ] && peer=baseline
  printf '%-7s %-9s %17s %17s %8.2f  %s\n' "$t" "idle MB" "$((p_loaded / 1024))" "$((c_loaded / 1024))" \
    "$(calc "$c_loaded / ($p_loaded > 0 ? $p_loaded : 1)")" "$peer (bases loaded, before the corpus)"
  printf '%-7s %-9s %17s %17s %8.2f  %s\n' "$t" "idle pss" "$((p_pss_idle / 1024))" "$((c_pss_idle / 1024))" \
    "$(calc "$c_pss_idle / ($p_pss_idle > 0 ? $p_pss_idle : 1)")" "$peer (MB; a worker with its engine processes)"
  [ "$t" -eq 1 ] && [ -z "$BASELINE" ] && peer=clamscan
  printf '%-7s %-9s %17s %17s %8.2f  %s\n' "$t" "peak MB" "$((p_mem / 1024))" "$((c_mem / 1024))" \
    "$(calc "$c_mem / ($p_mem > 0 ? $p_mem : 1)")" "$peer"
  # clamscan's Pss is not sampled: at 1 thread the peer's peak Pss is 0
  printf '%-7s %-9s %17s %17s %8.2f  %s\n' "$t" "peak pss" "$((p_pss / 1024))" "$((c_pss / 1024))" \
    "$(calc "$c_pss / ($p_pss > 0 ? $p_pss : 1)")" "$peer (MB, sampled during the corpus)"
  echo "        (load average at the start of these runs: $load_t)"
done
echo "ratio: the peer's median / the product's median (above 1: the product is faster or smaller)"
if [ ${#THREADS[@]} -gt 1 ]; then
  base=${THREADS[0]}
  read -r pb cb <<<"${corpus_med[$base]}"
  read -r npb ncb <<<"${net_med[$base]}"
  for t in "${THREADS[@]:1}"; do
    read -r pt ct <<<"${corpus_med[$t]}"
    read -r npt nct <<<"${net_med[$t]}"
    printf 'scaling %s to %s threads, %% of linear: product %.0f (net %.0f), peer %.0f (net %.0f)\n' "$base" "$t" \
      "$(calc "100 * $pb * $base / ($pt * $t)")" "$(calc "100 * $npb * $base / ($npt * $t)")" \
      "$(calc "100 * $cb * $base / ($ct * $t)")" "$(calc "100 * $ncb * $base / ($nct * $t)")"
  done
  echo "(net: the corpus less the fixed cost of a scan, taken as the time of a one-file scan: on the running service,"
  echo " which starts a worker that loads its bases; on clamd; by clamscan; the peer at 1 thread is clamscan)"
fi
echo "load average before: $LOAD_BEFORE, after: $(cut -d' ' -f1-3 /proc/loadavg)"
