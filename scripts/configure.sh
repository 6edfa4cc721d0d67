#!/usr/bin/env bash
# Configures a build folder (once; later calls leave it as it is) and prints
# its name.
#   scripts/configure.sh           build/: the ordinary build (RelWithDebInfo)
#   scripts/configure.sh sanitize  build-asan/: clang with AddressSanitizer and
#                                  UndefinedBehaviorSanitizer, the tests and the
#                                  fuzz targets in one build (no benchmarks)
#   scripts/configure.sh package   build-package/: the ordinary build, of which
#                                  `cmake --build build-package --target
#                                  norva_packaged` makes only what the Debian
#                                  packages hold (cpack there builds nothing
#                                  more): the packages as they ship, hardened
#                                  (CI checks them; the sanitizer build cannot
#                                  have the C library's checked functions),
#                                  compiled as unity files and without debug
#                                  information (the packages ship stripped)
# Under CI (CI=true) the sanitizer build keeps line tables only as debug
# information (reports still name file and line), the test executables
# precompile GoogleTest and the standard headers, the product's libraries
# and programs are compiled as unity files, grouped as the package build
# groups them, and each test executable's files as one unity file: the
# build is faster. Local builds keep
# these off (ccache does not cache a precompiled header's users well, and a
# unity file is compiled again for a change to any of its sources).
set -euo pipefail
cd "$(dirname "$0")/.."

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
compiler=()
if [ "${1:-}" = "package" ]; then
  build_dir=build-package
  cmake_args+=(-DNORVA_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DNORVA_UNITY=ON -DNORVA_DEBUG_INFO=OFF)
elif [ "${1:-}" = "sanitize" ]; then
  build_dir=build-asan
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=ON -DNORVA_FUZZERS=ON -DNORVA_BENCH=OFF)
  if [ "${CI:-}" = "true" ]; then cmake_args+=(-DNORVA_LINE_TABLES=ON -DNORVA_PCH=ON -DNORVA_UNITY=ON); fi
  compiler=(CC=clang CXX=clang++)
  # A sanitizer folder that an older checkout made with g++ is made afresh.
  if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build_dir/CMakeCache.txt"; then
    echo "configure: $build_dir was made with another compiler; making it afresh" >&2
    rm -rf "$build_dir"
  fi
fi
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  env "${compiler[@]}" cmake -S . -B "$build_dir" "${generator[@]}" "${cmake_args[@]}" >&2
fi
echo "$build_dir"
