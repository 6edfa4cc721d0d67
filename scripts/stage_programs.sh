#!/usr/bin/env bash
# Puts the programs of a build together in one folder, as they are installed
# (the service starts its worker program from its own folder, and the worker
# loads its scan components from its own): hard links, or copies across file
# systems; then the digest list the application integrity check compares
# them with. The build's target norva_stage runs it for build/bin.
#   scripts/stage_programs.sh FOLDER FILE...
set -euo pipefail
folder="$1"
shift
mkdir -p "$folder"
names=()
for file in "$@"; do
  name="${file##*/}"
  ln -f "$file" "$folder/$name" 2>/dev/null || cp -f "$file" "$folder/$name"
  names+=("$name")
done
bash "$(dirname "$0")/make_integrity_list.sh" "$folder" "${names[@]}"
