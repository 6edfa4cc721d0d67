#!/usr/bin/env bash
# Throughput of the worker's engine host beside clamscan, on the same corpus,
# the same signatures and the same number of threads, in one run.
#
#   scripts/engine_bench.sh [THREADS...]        (default: 1 2 4 8)
#
# Builds (in a temporary folder) a corpus of real binaries, libraries and
# documents of this machine plus a few detections, and a signature set of
# body and hash signatures; then, per thread count, scans the corpus with the
# engine host (norva_wp_engine_bench, one process, N pool threads) and with N
# clamscan processes each given 1/N of the files. clamscan loads its bases in
# every process, so its figure is given twice: wall time, and wall time less
# one bases load. Environment: NORVA_BENCH_MB (corpus size, default 200),
# NORVA_BENCH_SIGS (body signatures, default 20000; half as many hash ones),
# BUILD (build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS=("$@")
[ ${#THREADS[@]} -eq 0 ] && THREADS=(1 2 4 8)
BUILD=${BUILD:-build}
CORPUS_MB=${NORVA_BENCH_MB:-200}
BODY_SIGS=${NORVA_BENCH_SIGS:-20000}
HASH_SIGS=$((BODY_SIGS / 2))

# The peer, installed here as the benchmark needs it.
if ! command -v clamscan >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clamav >/dev/null
fi

if [ ! -x "$BUILD/wp/engine/norva_wp_engine_bench" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target norva_wp_engine_bench norva_write_default_bases >/dev/null
BENCH="$BUILD/wp/engine/norva_wp_engine_bench"

WORK=$(mktemp -d /tmp/norva-engine-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
CORPUS="$WORK/corpus"
BASES="$WORK/bases"
mkdir -p "$CORPUS" "$BASES"

# --- corpus, signatures and a few detections ----------------------------------
. scripts/bench_corpus.sh
norva_bench_corpus "$CORPUS" "$CORPUS_MB"
norva_bench_signatures "$BASES" "$BUILD" "$BODY_SIGS" "$HASH_SIGS"
norva_bench_detections "$CORPUS" "$BASES"

files=$(find "$CORPUS" -type f | wc -l)
bytes=$(du -sb "$CORPUS" | cut -f1)
sigs=$((BODY_SIGS + HASH_SIGS + 3))
echo "corpus: $files files, $((bytes / 1048576)) MB; signatures: $sigs; clamscan: $(clamscan --version | head -1)"
find "$CORPUS" -type f > "$WORK/all-files"

# clamscan's cost of loading the bases once (scanning one empty file).
: > "$WORK/empty"
t0=$(date +%s.%N)
clamscan --no-summary --database="$BASES" "$WORK/empty" >/dev/null
t1=$(date +%s.%N)
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
clam_load=$(calc "$t1 - $t0")

printf '%-8s %14s %14s %14s %14s %12s %12s %10s\n' threads "engine files/s" "engine MB/s" "clamscan f/s" "clamscan MB/s" "ratio" "ratio-load" detected
for t in "${THREADS[@]}"; do
  line=$("$BENCH" "$BASES" "$CORPUS" "$t")
  scan_s=$(sed -n 's/.* scan_s=\([0-9.]*\).*/\1/p' <<<"$line")
  detected=$(sed -n 's/.* detected=\([0-9]*\).*/\1/p' <<<"$line")

  rm -f "$WORK"/part.*
  split -n "r/$t" "$WORK/all-files" "$WORK/part."
  t0=$(date +%s.%N)
  for part in "$WORK"/part.*; do
    clamscan --no-summary --infected --heuristic-alerts=no --database="$BASES" --file-list="$part" >"$part.out" 2>/dev/null &
  done
  set +e; wait; set -e
  t1=$(date +%s.%N)
  clam_s=$(calc "$t1 - $t0")
  clam_scan_s=$(calc "($clam_s - $clam_load) < 0.001 ? 0.001 : $clam_s - $clam_load")
  clam_detected=$(cat "$WORK"/part.*.out | grep -c FOUND || true)

  printf '%-8s %14.1f %14.2f %14.1f %14.2f %12.2f %12.2f %5s/%-4s\n' "$t" \
    "$(calc "$files / $scan_s")" "$(calc "$bytes / 1048576 / $scan_s")" \
    "$(calc "$files / $clam_s")" "$(calc "$bytes / 1048576 / $clam_s")" \
    "$(calc "$clam_s / $scan_s")" "$(calc "$clam_scan_s / $scan_s")" "$detected" "$clam_detected"
done
echo "ratio: clamscan wall time / engine scan time (above 1: the engine host is faster);"
echo "ratio-load: the same with one clamscan bases load ($(printf '%.2f' "$clam_load") s) taken off clamscan's time."
