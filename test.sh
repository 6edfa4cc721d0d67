#!/usr/bin/env bash
# Installs dependencies, builds and runs every test through CTest.
#   ./test.sh            ordinary build in build/
#   ./test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/deps.sh

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON -DNORVA_BENCH=OFF)
  shift
fi

jobs=$(nproc)
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" "${generator[@]}" "${cmake_args[@]}"
else
  cmake -S . -B "$build_dir" "${cmake_args[@]}"
fi
cmake --build "$build_dir" -j "$jobs"

# Tests make their sockets and files below a private temporary folder.
# Tests that switch to another identity make their own folders writable for it,
# so the root must be searchable by everyone (but writable only by us).
export NORVA_TEST_ROOT="${NORVA_TEST_ROOT:-$(mktemp -d /tmp/norva-test.XXXXXX)}"
chmod 0755 "$NORVA_TEST_ROOT"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"
