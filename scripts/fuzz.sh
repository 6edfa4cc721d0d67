#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
build_dir=build-fuzz

bash scripts/deps.sh
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_FUZZ=ON -DNORVA_BENCH=OFF
fi
mapfile -t fuzzers < <(cmake --build "$build_dir" --target help | sed -n 's/^\([a-z0-9_]*_fuzz\)[: ].*/\1/p' | sort -u)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$build_dir" -j "$(nproc)" --target "${fuzzers[@]}"
failed=0
for f in "${fuzzers[@]}"; do
  exe=$(find "$build_dir" -type f -name "$f" -perm -u+x | head -n 1)
  corpus="$build_dir/corpus/$f"
  mkdir -p "$corpus"
  echo "== $f for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$corpus" >"$build_dir/$f.log" 2>&1; then
    tail -n 60 "$build_dir/$f.log"
    failed=1
  else
    grep -E 'stat::number_of_executed_units' "$build_dir/$f.log" || true
  fi
done
exit $failed
