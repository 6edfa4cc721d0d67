#!/usr/bin/env bash
# Checks the Debian package of a build: CPack makes it in a temporary folder,
# its dependencies name each package once, and lintian finds no error in it
# (warnings are printed, not counted).
#   scripts/check_package.sh [BUILD_DIR]     (default: build)
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
out="$(mktemp -d /tmp/norva-package.XXXXXX)"
trap 'rm -rf "$out"' EXIT

(cd "$out" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
  echo "check_package: cpack failed:" >&2
  cat "$out/cpack.log" >&2
  exit 1
}
package="$(ls "$out"/*.deb)"
fail=0
depends="$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')"
twice="$(sort <<<"$depends" | uniq -d)"
if [ -n "$twice" ]; then
  echo "check_package: Depends names these more than once:" $twice >&2
  fail=1
fi
if ! grep -qx libcurl4 <<<"$depends"; then
  echo "check_package: Depends lacks libcurl4, which the update tasks load" >&2
  fail=1
fi
if ! lintian --tag-display-limit 0 "$package" >"$out/lintian.log" 2>&1; then
  :  # lintian's own exit code counts warnings too; the errors are counted below
fi
cat "$out/lintian.log"
if grep -q '^E: ' "$out/lintian.log"; then
  echo "check_package: lintian found errors in $(basename "$package")" >&2
  fail=1
fi
[ "$fail" = 0 ] && echo "check_package: $(basename "$package") has its dependencies once each and no lintian error"
exit "$fail"
