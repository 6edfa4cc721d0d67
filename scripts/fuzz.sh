#!/usr/bin/env bash
# Builds the libFuzzer targets (in the sanitizer build, build-asan/, which the
# tests share) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds-per-target]
#   scripts/fuzz.sh --total SECONDS   the whole run's wall time shared out:
#                                     each target gets SECONDS x cores / targets
#                                     (at least 5 s), so that fewer cores
#                                     fuzz each target less, not for longer
set -euo pipefail
cd "$(dirname "$0")/.."
total=""
if [ "${1:-}" = "--total" ]; then
  total="${2:?--total takes a number of seconds}"
  seconds=""
else
  seconds="${1:-30}"
fi

bash scripts/deps.sh
build_dir=$(bash scripts/configure.sh sanitize)
# "name path" a line, written by every configure.
mapfile -t fuzzers < <(cut -d' ' -f1 "$build_dir/fuzzers.txt")
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$build_dir" -j "$(nproc)" --target "${fuzzers[@]}"
if [ -n "$total" ]; then
  seconds=$((total * $(nproc) / ${#fuzzers[@]}))
  [ "$seconds" -ge 5 ] || seconds=5
  echo "fuzz: ${#fuzzers[@]} targets on $(nproc) processors, ${seconds} s each"
fi
# Each target runs single-threaded; run as many at once as there are cores.
run_one() {
  local f="$1" exe corpus seeds=()
  exe=$(awk -v f="$f" '$1 == f { print $2 }' "$build_dir/fuzzers.txt")
  corpus="$build_dir/corpus/$f"
  mkdir -p "$corpus"
  # Seed inputs kept in the repository: <module>/fuzz/corpus/<target>/.
  while IFS= read -r d; do seeds+=("$d"); done < <(find . -path "./build*" -prune -o -type d -path "*/fuzz/corpus/$f" -print)
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$corpus" "${seeds[@]}" >"$build_dir/$f.log" 2>&1; then
    echo "== $f FAILED"
    tail -n 60 "$build_dir/$f.log"
    return 1
  fi
  echo "== $f for ${seconds}s: $(grep -E 'stat::number_of_executed_units' "$build_dir/$f.log" | awk '{print $2}') inputs"
}
export -f run_one
export build_dir seconds
failed=0
printf '%s\n' "${fuzzers[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}' || failed=1
exit $failed
