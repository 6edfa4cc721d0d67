#!/usr/bin/env bash
# Throughput of the scan engine inside one worker (no main service; bases
# loaded before the timing starts) beside clamd's multiscan, on the same
# corpus, the same signatures and the same number of threads, in one run.
#
#   scripts/ods_worker_bench.sh [THREADS...] (default: 1 2 4 8)
#
# Builds (in a temporary folder) a corpus of real binaries, libraries and
# documents of this machine plus a few detections, and a signature set of
# body and hash signatures. Per thread count it runs the on-demand scan through
# the worker (norva_wp_ondemand_bench: norvawp started and served by a small
# main service, StartTask(8193), N scanning threads) and, on a freshly started
# clamd with N scanning threads (and one more that walks the folder) and its
# cache off, "clamdscan --multiscan" over the same folder. Both times leave out
# loading the bases. Prints the times, the ratio, the
# throughput, the scaling from the smallest thread count and the peak resident
# memory of the worker and of clamd.
#
# Environment: NORVA_BENCH_MB (corpus size, default 1024), NORVA_BENCH_SIGS
# (body signatures, default 40000; half as many hash ones), BUILD (build
# folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=("$@")
[ ${#THREADS[@]} -eq 0 ] && THREADS=(1 2 4 8)
BUILD=${BUILD:-build}
CORPUS_MB=${NORVA_BENCH_MB:-1024}
BODY_SIGS=${NORVA_BENCH_SIGS:-40000}
HASH_SIGS=$((BODY_SIGS / 2))

# The peer, installed here as the benchmark needs it.
if ! command -v clamd >/dev/null 2>&1 || ! command -v clamdscan >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clamav-daemon clamdscan >/dev/null
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target norva_wp_ondemand_bench norvademand norvawp norva_write_default_bases >/dev/null
BENCH="$BUILD/wp/ondemand/norva_wp_ondemand_bench"
WORKER="$PWD/$BUILD/wp/norvawp/norvawp"
export NORVA_COMPONENT_DIR="$PWD/$BUILD/norvademand"

WORK=$(mktemp -d /tmp/norva-ods-bench.XXXXXX)
CLAMD_PID=""
cleanup() {
  [ -n "$CLAMD_PID" ] && kill "$CLAMD_PID" 2>/dev/null && wait "$CLAMD_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
CORPUS="$WORK/corpus"
BASES="$WORK/bases"
mkdir -p "$CORPUS" "$BASES" "$WORK/tmp"

. scripts/bench_corpus.sh
norva_bench_corpus "$CORPUS" "$CORPUS_MB" link
norva_bench_signatures "$BASES" "$BUILD" "$BODY_SIGS" "$HASH_SIGS"
norva_bench_detections "$CORPUS" "$BASES"

files=$(find "$CORPUS" -type f | wc -l)
bytes=$(find "$CORPUS" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
sigs=$((BODY_SIGS + HASH_SIGS + 3))
echo "corpus: $files files, $((bytes / 1048576)) MB; signatures: $sigs; $(clamd --version)"
# Both scanners read the corpus from the page cache, not the first one from disk.
find "$CORPUS" "$BASES" -type f -exec cat {} + >/dev/null
echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

clamd_start() {
  norva_bench_clamd_conf "$WORK" "$BASES" "$1"
  clamd -c "$WORK/clamd.conf" >/dev/null 2>&1 &
  CLAMD_PID=$!
  local tries=0
  until [ -S "$WORK/clamd.sock" ] && clamdscan -c "$WORK/clamd.conf" --ping 1 >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$CLAMD_PID" 2>/dev/null; then
      echo "clamd did not start:" >&2
      tail -5 "$WORK/clamd.log" >&2
      exit 1
    fi
    sleep 0.2
  done
}
clamd_stop() {
  kill "$CLAMD_PID" 2>/dev/null || true
  wait "$CLAMD_PID" 2>/dev/null || true
  CLAMD_PID=""
}

printf '%-8s %10s %10s %8s %10s %10s %9s %9s %10s %10s %9s\n' threads "ods s" "clamd s" ratio "ods MB/s" "clamd MB/s" \
  "ods scal" "clamd sc" "ods MB" "clamd MB" detected
base_t=""; base_ods=""; base_clamd=""
for t in "${THREADS[@]}"; do
  line=$(NORVA_ODS_THREADS=$t "$BENCH" "$BASES" "$CORPUS" "$WORKER")
  ods_s=$(sed -n 's/.* scan_s=\([0-9.]*\).*/\1/p' <<<"$line")
  ods_found=$(sed -n 's/.* detected=\([0-9]*\).*/\1/p' <<<"$line")
  ods_rss=$(sed -n 's/.* peak_rss_kb=\([0-9]*\).*/\1/p' <<<"$line")

  clamd_start "$t"
  t0=$(date +%s.%N)
  set +e
  clamdscan -c "$WORK/clamd.conf" --multiscan --no-summary --infected "$CORPUS" >"$WORK/clamd.out" 2>&1
  set -e
  t1=$(date +%s.%N)
  clamd_rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$CLAMD_PID/status")
  clamd_stop
  clamd_s=$(calc "$t1 - $t0")
  clamd_found=$(grep -c FOUND "$WORK/clamd.out" || true)

  if [ -z "$base_t" ]; then base_t=$t; base_ods=$ods_s; base_clamd=$clamd_s; fi
  # Scaling: the speed-up from the first thread count, as a share of linear.
  printf '%-8s %10.2f %10.2f %8.2f %10.1f %10.1f %8.0f%% %8.0f%% %10.0f %10.0f %4s/%-4s\n' "$t" "$ods_s" "$clamd_s" \
    "$(calc "$clamd_s / $ods_s")" "$(calc "$bytes / 1048576 / $ods_s")" "$(calc "$bytes / 1048576 / $clamd_s")" \
    "$(calc "100 * $base_ods / $ods_s / ($t / $base_t)")" "$(calc "100 * $base_clamd / $clamd_s / ($t / $base_t)")" \
    "$(calc "$ods_rss / 1024")" "$(calc "$clamd_rss / 1024")" "$ods_found" "$clamd_found"
done
echo "ratio: clamd time / on-demand scan time (above 1: the on-demand scan is faster);"
echo "scal: speed-up from $base_t thread(s) as a share of linear; MB: peak resident memory of the scanning process."
