#!/usr/bin/env bash
# Installs dependencies, builds and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'EOF_USAGE'
Usage: ./test.sh [--sanitize] [CTEST ARGUMENTS...]
Installs the packages of scripts/deps.sh, builds, and runs every test through CTest.
  (none)        the ordinary build in build/ (g++)
  --sanitize    the AddressSanitizer and UndefinedBehaviorSanitizer build in build-asan/
                (clang; the same build holds the fuzz targets, see scripts/fuzz.sh)
  --help, -h    this text, without building
Further arguments go to CTest, e.g. ./test.sh -R 'shell|scripts' (ctest --help lists them).
A test executable that fails is run once more; tests that passed only then are named at the end.
EOF_USAGE
}
first="${1:-}"
[ "$first" = "--sanitize" ] && first="${2:-}"
case "$first" in
  --help | -h)
    usage
    exit 0
    ;;
esac

# The folder scripts/configure.sh makes for the mode.
mode=plain
build_dir=build
if [ "${1:-}" = "--sanitize" ]; then
  mode=sanitize
  build_dir=build-asan
  shift
fi
# One build of a folder at a time: the dependencies, the configuration and
# the build run under the lock ./run.sh holds while it builds in build/
# (scripts/locks.sh), waiting for a build another ./run.sh or ./test.sh is
# making there. The tests run without it.
lock_program=./test.sh
. scripts/locks.sh
build_lock "$build_dir"
bash scripts/deps.sh {build_lock_fd}>&-
build_dir=$(bash scripts/configure.sh "$mode" {build_lock_fd}>&-)
jobs=$(nproc)
cmake --build "$build_dir" -j "$jobs" {build_lock_fd}>&-
build_unlock

# Tests make their sockets and files below a private temporary folder.
# Tests that switch to another identity make their own folders writable for it,
# so the root must be searchable by everyone (but writable only by us).
# A folder made here is removed at the end once the tests have removed what
# they made in it (what one left behind stays, named); one given in
# NORVA_TEST_ROOT is left as it is.
if [ -z "${NORVA_TEST_ROOT:-}" ]; then
  NORVA_TEST_ROOT="$(mktemp -d /tmp/norva-test.XXXXXX)"
  made_root="$NORVA_TEST_ROOT"
  trap 'rmdir -- "$made_root" 2>/dev/null || echo "./test.sh: $made_root holds what tests left behind" >&2' EXIT
fi
export NORVA_TEST_ROOT
chmod 0755 "$NORVA_TEST_ROOT"
# A test executable that fails is run once more before it counts as failed:
# the service-level tests share the machine with every other test, and a
# timing fault shows in the output of the first run either way. Every test
# that needed the second run is named at the end, so that none hides.
log="$build_dir/ctest-output.txt"
set +e
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --repeat until-pass:2 "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
failed_once=$(sed -nE 's/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: ([^ ]+) .*\*\*\*.*/\2/p' "$log" | sort -u)
failed_twice=$(sed -nE 's/^\s+[0-9]+ - ([^ ]+) \(.*\)$/\1/p' "$log" | sort -u)
again=$(comm -23 <(printf '%s\n' $failed_once) <(printf '%s\n' $failed_twice) | sed '/^$/d')
if [ -n "$again" ]; then
  echo
  echo "Tests that passed only at their second run (each is a fault to find):"
  printf '  %s\n' $again
  # CTest's summary stays the closing line.
  grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1
fi
exit "$status"
