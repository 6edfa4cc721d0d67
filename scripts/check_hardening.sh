#!/usr/bin/env bash
# Checks that every ELF program and library in the given Debian packages is
# built hardened as Debian builds its own (dpkg-buildflags, lintian's
# hardening-* tags):
#   stack protector  it calls __stack_chk_fail (-fstack-protector-strong)
#   fortify          it calls a checked __*_chk function of the C library
#                    (-D_FORTIFY_SOURCE=2), unless it calls none of the
#                    functions that have one
#   RELRO            a GNU_RELRO segment (-Wl,-z,relro)
#   BIND_NOW         the dynamic flag NOW (-Wl,-z,now)
#   PIE              a program is position independent (type DYN, not EXEC)
# One line per ELF that lacks something, naming what it lacks, and lintian's
# hardening tags of each package; exit 1 then.
#   scripts/check_hardening.sh PACKAGE.deb...
set -euo pipefail
if [ "$#" = 0 ]; then
  echo "usage: scripts/check_hardening.sh PACKAGE.deb..." >&2
  exit 2
fi
work="$(mktemp -d /tmp/norva-hardening.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The functions that have a checked variant are those whose __<name>_chk the
# C library exports. memcpy, memmove and memset (and their wide forms) stay
# unchecked wherever the compiler proves the size fits, so calling them
# alone says nothing (lintian leaves them out for the same reason).
libc="$(gcc -print-file-name=libc.so.6)"
readelf -W --dyn-syms "$libc" | awk '$7 != "UND" { sub(/@.*/, "", $8); print $8 }' |
  sed -n 's/^__\(.*\)_chk$/\1/p' | grep -vxE 'w?mem(cpy|move|set)' | sort -u >"$work/fortifiable"
if [ ! -s "$work/fortifiable" ]; then
  echo "check_hardening: no checked functions found in $libc" >&2
  exit 2
fi

lintian_tags=hardening-no-relro,hardening-no-bindnow,hardening-no-fortify-functions,hardening-no-pie
fail=0
checked=0
for package in "$@"; do
  tree="$work/tree"
  rm -rf "$tree"
  dpkg-deb -x "$package" "$tree"
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
    checked=$((checked + 1))
    lacks=()
    # Each readelf's whole output first: grep -q ending a pipe early would
    # fail it under pipefail.
    imports="$(readelf -W --dyn-syms "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)"
    segments="$(readelf -W -l "$file")"
    dynamic="$(readelf -W -d "$file")"
    header="$(readelf -W -h "$file")"
    grep -qx '__stack_chk_fail' <<<"$imports" || lacks+=("stack protector")
    unchecked="$(grep -xFf "$work/fortifiable" <<<"$imports" || true)"
    if [ -n "$unchecked" ] && ! grep -qE '^__.+_chk$' <<<"$imports"; then
      lacks+=("fortify (calls $(awk 'NR <= 3' <<<"$unchecked" | paste -sd' ') unchecked)")
    fi
    grep -qw GNU_RELRO <<<"$segments" || lacks+=("RELRO")
    grep -qE '\(FLAGS_1\).* NOW( |$)' <<<"$dynamic" || lacks+=("BIND_NOW")
    if grep -qE 'Type:[[:space:]]+EXEC' <<<"$header"; then lacks+=("PIE"); fi
    if [ "${#lacks[@]}" != 0 ]; then
      joined="$(printf '%s, ' "${lacks[@]}")"
      printf 'check_hardening: %s %s lacks %s\n' "$(basename "$package")" "${file#"$tree"}" "${joined%, }" >&2
      fail=1
    fi
  done < <(find "$tree" -type f -print0 | sort -z)
  # lintian's view of the same: its hardening tags are informational, so a
  # run that shows warnings and errors does not show them.
  tags="$(lintian -I --tags "$lintian_tags" "$package" 2>&1 | grep -E "hardening-" || true)"
  if [ -n "$tags" ]; then
    sed 's/^/check_hardening: lintian: /' <<<"$tags" >&2
    fail=1
  fi
done
if [ "$checked" = 0 ]; then
  echo "check_hardening: no ELF file in" "$@" >&2
  exit 1
fi
[ "$fail" = 0 ] && echo "check_hardening: the $checked programs and libraries have stack protector, fortify, RELRO, BIND_NOW (and programs PIE)"
exit "$fail"
