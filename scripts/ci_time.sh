#!/usr/bin/env bash
# Where the time of a CI run went.
#   scripts/ci_time.sh [build-dir]     the last .ci/run in this checkout (build-asan/)
#   scripts/ci_time.sh --run           runs .ci/run first (e.g. under taskset -c 0,1)
# Prints each step's wall time and processor time, then from the build's
# records the compile and link time (summed over the parallel jobs) with the
# slowest of each, and the slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
if [ "${1:-}" = "--run" ]; then
  shift
  start=$(date +%s)
  bash .ci/run || status=$?
  echo "== .ci/run: $(($(date +%s) - start)) s, exit status $status"
fi
build_dir="${1:-build-asan}"

if [ -f "$build_dir/ci-times.txt" ]; then
  echo "== CI steps (wall seconds, processor seconds of what the step ran)"
  # A step whose name ends in '&' ran beside others: its wall time is not
  # added to the total.
  awk '{ printf "  %-13s %8.1f %8.1f\n", $1, $2, $3; if ($1 !~ /&$/) total += $2; cpu += $3 }
       END { printf "  %-13s %8.1f %8.1f (%.1f min)\n", "total", total, cpu, total / 60 }' "$build_dir/ci-times.txt"
else
  echo "no $build_dir/ci-times.txt: run .ci/run first"
fi

# .ninja_log: start and end (ms) of each output of the latest build.
if [ -f "$build_dir/.ninja_log" ]; then
  awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000 } END {
      for (o in t) {
        kind = (o ~ /\.o$/) ? "compile" : "link"
        sum[kind] += t[o]; n[kind]++
        print kind "\t" t[o] "\t" o
      }
      for (k in sum) printf "== %s: %d outputs, %.0f s summed over the jobs\n", k, n[k], sum[k] > "/dev/stderr"
    }' "$build_dir/.ninja_log" 2>/tmp/ci_time.$$ | sort -t$'\t' -k2,2nr > /tmp/ci_time.$$.all
  cat /tmp/ci_time.$$
  for kind in compile link; do
    echo "== slowest ${kind}s (s)"
    awk -F'\t' -v kind="$kind" '$1 == kind && ++n <= 10 { printf "  %7.1f  %s\n", $2, $3 }' /tmp/ci_time.$$.all
  done
  rm -f /tmp/ci_time.$$ /tmp/ci_time.$$.all
fi

# CTest keeps the last time of each test.
cost="$build_dir/Testing/Temporary/CTestCostData.txt"
if [ -f "$cost" ]; then
  echo "== slowest tests (s)"
  awk '/^---/ { exit } NF == 3 { printf "%.1f\t%s\n", $3, $1 }' "$cost" | sort -nr |
    awk -F'\t' 'NR <= 10 { printf "  %7.1f  %s\n", $1, $2 }'
fi
exit "$status"
