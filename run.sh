#!/usr/bin/env bash
# Runs the product from this checkout, with every folder below ./var:
#   ./run.sh               installs dependencies, builds, provisions ./var and runs the
#                          main service (with its worker program and scan components
#                          beside it in build/bin) in the foreground, logging to the
#                          terminal, until Ctrl-C (which stops it in order)
#   ./run.sh cli ARGS...   runs the command-line utility against that service
# Folders: data ./var/lib/norva (NORVAHALDEAPPDATA), registry ./var/etc/norva
# (NORVA_CONFIG_DIR), sockets, pid and status files ./var/run/norva (NORVA_RPC_DIR);
# the tray's autostart entry would go to ./var/etc/xdg/autostart (NORVA_AUTOSTART_DIR)
# rather than /etc/xdg/autostart.
# Run as root it is the whole product; run as a user, what needs root is
# reported as unavailable.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build"

export NORVAHALDEAPPDATA="$here/var/lib/norva"
export NORVA_CONFIG_DIR="$here/var/etc/norva"
export NORVA_RPC_DIR="$here/var/run/norva"
export NORVA_AUTOSTART_DIR="$here/var/etc/xdg/autostart"

prepare() {
  bash "$here/scripts/deps.sh"
  local generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  mkdir -p "$NORVAHALDEAPPDATA" "$NORVA_CONFIG_DIR" "$NORVA_RPC_DIR"
  chmod 0700 "$NORVAHALDEAPPDATA"
  chmod 0755 "$NORVA_RPC_DIR"
  # What an installation records of itself: the version and the components
  # this checkout builds (real-time protection and the on-demand scan).
  if [ ! -f "$NORVA_CONFIG_DIR/install.manifest" ]; then
    printf 'ProductName=Velmor Anti-Virus\nVersionString=8.0.0.512\nInstallDate=%s\nFeature=Oas:3\nFeature=Ods:3\n' "$(date +%Y%m%d)" \
      >"$NORVA_CONFIG_DIR/install.manifest"
  fi
}

if [ "${1:-}" = "cli" ]; then
  shift
  prepare
  # The build's progress goes to standard error: standard output is the utility's.
  cmake --build "$build" -j "$(nproc)" --target norvacli >&2
  exec "$(find "$build" -name norvacli -type f -perm -u+x | head -n 1)" "$@"
fi

# The service starts its worker program from its own folder, and the worker
# loads its scan components from its own: the programs are put together in
# build/bin, as they are installed (hard links, or copies across file systems).
stage() {
  local bin="$build/bin"
  mkdir -p "$bin"
  local target file
  for target in norvasrv norvawp norvademand norvartp norvascm; do
    file="$(find "$build" -path "$bin" -prune -o -type f \( -name "$target" -o -name "$target.so" \) -print | head -n 1)"
    [ -n "$file" ] || { echo "./run.sh: $target was not built" >&2; exit 1; }
    ln -f "$file" "$bin/" 2>/dev/null || cp -f "$file" "$bin/"
  done
  # What the application integrity check compares the programs with.
  bash "$here/scripts/make_integrity_list.sh" "$bin" norvasrv norvawp norvademand.so norvartp.so norvascm.so
}

prepare
cmake --build "$build" -j "$(nproc)" --target norvasrv norvawp norvademand norvartp norvascm
stage
exec "$build/bin/norvasrv" --foreground
