#!/usr/bin/env bash
# Writes the digest list the application integrity check compares the
# product's files with: FOLDER/integrity.sha256, one line per file,
# "<sha256> <size> <name>", names relative to FOLDER.
#   scripts/make_integrity_list.sh FOLDER NAME...
set -euo pipefail
folder="$1"
shift
list="$folder/integrity.sha256"
tmp="$(mktemp "$folder/.integrity.XXXXXX")"
trap 'rm -f "$tmp"' EXIT
{
  echo "# The product's files and their SHA-256 digests, written when they were staged."
  for name in "$@"; do
    digest="$(sha256sum "$folder/$name" | cut -d' ' -f1)"
    size="$(stat -c %s "$folder/$name")"
    echo "$digest $size $name"
  done
} >"$tmp"
chmod 0644 "$tmp"
mv -f "$tmp" "$list"
trap - EXIT
