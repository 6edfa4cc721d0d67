#!/usr/bin/env bash
# Runs the product from this checkout, with every folder below ./var:
#   ./run.sh               installs dependencies, builds, provisions ./var and runs the
#                          script-check dispatcher (norvascd) and then the main service
#                          (norvasrv, with its worker program and scan components beside
#                          it in build/bin), both in the foreground of this script and
#                          logging to the terminal, until Ctrl-C or SIGTERM (which stop
#                          the service in order and then the dispatcher)
#   ./run.sh cli ARGS...   runs the command-line utility against that service
#   ./run.sh script FILE.js runs a script through the script host norvawsh, its engine
#                          and the script interceptor, which puts it to that service's
#                          script checking (ARGS after FILE.js go to the script host)
# Folders: data ./var/lib/norva (NORVAHALDEAPPDATA), registry ./var/etc/norva
# (NORVA_CONFIG_DIR), sockets, pid and status files ./var/run/norva (NORVA_RPC_DIR);
# the tray's autostart entry would go to ./var/etc/xdg/autostart (NORVA_AUTOSTART_DIR)
# rather than /etc/xdg/autostart.
# Run as root it is the whole product; run as a user, what needs root is
# reported as unavailable. One ./run.sh at a time runs on ./var: a second one
# ends at once, saying so, and leaves the first alone.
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

# The script host, the script engine and the script interceptor, put together
# in build/bin as installed (the engine in a scripting folder of its own) and
# registered in ./var's registry: the engine's class, then the interceptor
# over it.
export NORVA_SCRIPT_ENGINE_DIR="$build/bin/scripting"
stage_scripting() {
  local bin="$build/bin"
  mkdir -p "$bin/scripting"
  local target file
  for target in norvawsh norvaregsvr norvascr jscript; do
    file="$(find "$build" -path "$bin" -prune -o -type f \( -name "$target" -o -name "$target.so" \) -print | head -n 1)"
    [ -n "$file" ] || { echo "./run.sh: $target was not built" >&2; exit 1; }
    local into="$bin"
    [ "$target" = jscript ] && into="$bin/scripting"
    ln -f "$file" "$into/" 2>/dev/null || cp -f "$file" "$into/"
  done
  "$bin/norvaregsvr" "$bin/scripting/jscript.so"
  "$bin/norvaregsvr" "$bin/norvascr.so"
}

if [ "${1:-}" = "script" ]; then
  shift
  [ $# -ge 1 ] || { echo "usage: ./run.sh script FILE.js [ARGS...]" >&2; exit 2; }
  prepare
  cmake --build "$build" -j "$(nproc)" --target norvawsh norvaregsvr norvascr jscript >&2
  stage_scripting >&2
  exec "$build/bin/norvawsh" "$@"
fi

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
  for target in norvasrv norvawp norvademand norvartp norvascm norvascd; do
    file="$(find "$build" -path "$bin" -prune -o -type f \( -name "$target" -o -name "$target.so" \) -print | head -n 1)"
    [ -n "$file" ] || { echo "./run.sh: $target was not built" >&2; exit 1; }
    ln -f "$file" "$bin/" 2>/dev/null || cp -f "$file" "$bin/"
  done
  # What the application integrity check compares the programs with.
  bash "$here/scripts/make_integrity_list.sh" "$bin" norvasrv norvawp norvademand.so norvartp.so norvascm.so
}

prepare
# One run on ./var at a time, before anything is rebuilt or staged under a
# running one. The lock is on the folder ./var itself; the programs started
# below inherit it, so it holds while any of them lives.
exec {lock}<"$here/var"
if ! flock -n "$lock"; then
  running=""
  for name in norvasrv norvascd; do
    pid="$(cat "$NORVA_RPC_DIR/$name.pid" 2>/dev/null || true)"
    [ -n "$pid" ] && running="$running $name (pid $pid)"
  done
  echo "./run.sh: the product already runs on $here/var:${running:- still starting or stopping}; stop that run first (Ctrl-C on its terminal, or SIGTERM to its ./run.sh)" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)" --target norvasrv norvawp norvademand norvartp norvascm norvascd \
  norvawsh norvaregsvr norvascr jscript
stage
stage_scripting
bin="$build/bin"

# Each program runs in a session of its own, so that a Ctrl-C on this
# terminal reaches only this script, which stops them in the units' order:
# the service first, then the dispatcher it uses.
dispatcher=""
service=""
stop() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
finish() {
  trap '' INT TERM HUP
  stop "$service"
  stop "$dispatcher"
}
trap 'finish; exit 130' INT
trap 'finish; exit 143' TERM
trap 'finish; exit 129' HUP

# The script-check dispatcher, as its unit runs it: registered as a service in
# the registry, then run; the service starts only once it serves (a script
# checker registers with it when real-time protection starts).
"$bin/norvascd" -Service
setsid "$bin/norvascd" --foreground </dev/null &
dispatcher=$!
for ((tries = 0; ; tries++)); do
  if ! kill -0 "$dispatcher" 2>/dev/null; then
    status=0
    wait "$dispatcher" || status=$?
    why=""
    holder="$(cat "$NORVA_RPC_DIR/norvascd.pid" 2>/dev/null || true)"
    if [ -n "$holder" ] && [ "$holder" != "$dispatcher" ] && kill -0 "$holder" 2>/dev/null; then
      why=": another norvascd (pid $holder) serves on $NORVA_RPC_DIR"
    fi
    dispatcher=""
    echo "./run.sh: the script-check dispatcher norvascd ended at its start (exit code $status)$why" >&2
    exit 1
  fi
  if grep -qx "pid=$dispatcher" "$NORVA_RPC_DIR/norvascd.status" 2>/dev/null &&
    grep -qx "state=2" "$NORVA_RPC_DIR/norvascd.status" 2>/dev/null; then
    break
  fi
  if ((tries >= 600)); then
    echo "./run.sh: the script-check dispatcher norvascd did not start within 60 s" >&2
    finish
    exit 1
  fi
  sleep 0.1
done

setsid "$bin/norvasrv" --foreground </dev/null &
service=$!
# Until either ends (a signal to this script ends the wait first): the
# service's exit code is this script's, and whichever ends first takes the
# other with it.
status=0
ended=""
wait -n -p ended "$service" "$dispatcher" || status=$?
if [ "$ended" = "$service" ]; then
  service=""
  finish
  exit "$status"
fi
echo "./run.sh: the script-check dispatcher norvascd ended (exit code $status); stopping the service" >&2
dispatcher=""
finish
exit 1
