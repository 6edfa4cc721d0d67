#!/usr/bin/env bash
# Usage: ./run.sh [cli ARGS... | script FILE.js [ARGS...] | --help]
# Runs the product from this checkout, with every folder below ./var:
#   ./run.sh               installs dependencies and builds (neither when its programs are
#                          up to date), provisions ./var and runs the
#                          script-check dispatcher (norvascd) and then the main service
#                          (norvasrv, with its worker program and scan components beside
#                          it in build/bin), both in the foreground of this script and
#                          logging to the terminal, until Ctrl-C or SIGTERM (which stop
#                          the service in order and then the dispatcher); a service
#                          stopped with ./run.sh cli STOP leaves it running, and one
#                          started again with ./run.sh cli START is stopped with it; when
#                          either ends otherwise it says which, how, and what to type
#   ./run.sh cli ARGS...   runs the command-line utility against that service (built by
#                          ./run.sh with the rest; a call checks only that it is up to date)
#   ./run.sh script FILE.js runs a script through the script host norvawsh, its engine
#                          and the script interceptor, which puts it to that service's
#                          script checking (ARGS after FILE.js go to the script host)
#   ./run.sh --help        prints this and ends (-h too); nothing is installed, built or run
# Folders: data ./var/lib/norva (NORVAHALDEAPPDATA), registry ./var/etc/norva
# (NORVA_CONFIG_DIR), sockets, pid, status and lock files ./var/run/norva (NORVA_RPC_DIR);
# the tray's autostart entry would go to ./var/etc/xdg/autostart (NORVA_AUTOSTART_DIR)
# rather than /etc/xdg/autostart. Real-time protection of a new ./var watches
# ./var/protected (NORVA_PROTECTED_FOLDER) in place of the local disks.
# Run as root it is the whole product; run as a user, what needs root is
# reported as unavailable. One ./run.sh at a time runs on ./var: a second one
# ends at once, saying so, and leaves the first alone. A checkout whose path
# is too long for the sockets in ./var/run/norva is refused at once, saying
# how many bytes fit. Any other first argument prints this and ends with 2.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build"

# The comment above, from its second line to the line before `set`.
usage() { sed -n '2,/^set -euo pipefail$/{/^set /d;s/^# \{0,1\}//;p;}' "$0"; }
case "${1:-}" in
  "" | cli | script) ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    usage >&2
    exit 2
    ;;
esac

export NORVAHALDEAPPDATA="$here/var/lib/norva"
export NORVA_CONFIG_DIR="$here/var/etc/norva"
export NORVA_RPC_DIR="$here/var/run/norva"
export NORVA_AUTOSTART_DIR="$here/var/etc/xdg/autostart"
# On a development machine real-time protection watches one folder, not the
# local disks: the on-access task of a new ./var protects ./var/protected.
export NORVA_PROTECTED_FOLDER="$here/var/protected"
# Where the utility's START and STOP find the service's program (beside
# itself otherwise, and the utility is built in another folder).
export NORVA_PROGRAM_DIR="$build/bin"

# The service's sockets are files in ./var/run/norva, and a Unix socket's path
# has at most kSocketPathMax bytes: the folder's path, "/" and the name, the
# longest of which has kLongestFolderEndpointName bytes with the largest pid
# Linux gives (a worker's norva_tarsk_wp:<pid>, a script checker's
# norva_scm:<pid>:<serial>). Both figures are read where the code defines
# them. Less the 14 bytes of "/var/run/norva", that leaves the checkout's
# path 70; a longer one is refused before anything is installed, built or
# run. (The names that processes serve without a file, the callbacks, hold no
# path.)
limits="$here/platform/rpc/include/platform/rpc/endpoint_name.h"
limit() { sed -n "s/^inline constexpr std::size_t $1 = \([0-9][0-9]*\);\$/\1/p" "$limits" 2>/dev/null || true; }
socket_path_max="$(limit kSocketPathMax)"
longest_socket_name="$(limit kLongestFolderEndpointName)"
if [ -z "$socket_path_max" ] || [ -z "$longest_socket_name" ]; then
  echo "./run.sh: $limits does not give kSocketPathMax and kLongestFolderEndpointName" >&2
  exit 1
fi
byte_count() { printf %s "$1" | LC_ALL=C wc -c; }
checkout_max=$((socket_path_max - longest_socket_name - 1 - $(byte_count "$NORVA_RPC_DIR") + $(byte_count "$here")))
if [ "$(byte_count "$here")" -gt "$checkout_max" ]; then
  echo "./run.sh: the path of this checkout, $here, has $(byte_count "$here") bytes; at most $checkout_max fit:" \
    "the service's sockets go in ./var/run/norva, and a Unix socket's path has at most $socket_path_max bytes" \
    "(the folder's path, \"/\" and a name of up to $longest_socket_name bytes). Clone it to a shorter path." >&2
  exit 1
fi

make_folders() {
  mkdir -p "$NORVAHALDEAPPDATA" "$NORVA_CONFIG_DIR" "$NORVA_RPC_DIR" "$NORVA_PROTECTED_FOLDER"
  chmod 0700 "$NORVAHALDEAPPDATA"
  chmod 0755 "$NORVA_RPC_DIR"
}
prepare() {
  bash "$here/scripts/deps.sh"
  local generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  make_folders
}

# Whether the targets named (and the configuration) are up to date in build/,
# which only a build made with ninja tells: its dry run, which reads a copy
# of the build's records (ninja keeps them in builddir) and cuts a record it
# finds half written, as one is while another build writes it. Up to date,
# they run at once, also while another ./run.sh or ./test.sh builds the rest;
# only what must be built waits for that build.
up_to_date() {
  local snapshot answer
  [ -f "$build/build.ninja" ] && snapshot="$(mktemp -d 2>/dev/null)" || return 1
  cp "$build/.ninja_log" "$build/.ninja_deps" "$snapshot/" 2>/dev/null || true
  printf 'builddir = %s\ninclude build.ninja\n' "${snapshot//\$/\$\$}" >"$snapshot/check.ninja"
  answer="$(cd "$build" && ninja -f "$snapshot/check.ninja" --quiet -n build.ninja "$@" 2>/dev/null)" || true
  rm -rf "$snapshot"
  [ "$answer" = "ninja: no work to do." ]
}

# lock_holder, open_lock, and build_lock FOLDER with build_unlock: the locks
# this script shares with ./test.sh.
lock_program=./run.sh
. "$here/scripts/locks.sh"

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
  build_lock "$build"
  prepare {build_lock_fd}>&-
  cmake --build "$build" -j "$(nproc)" --target norvawsh norvaregsvr norvascr jscript >&2 {build_lock_fd}>&-
  stage_scripting >&2 {build_lock_fd}>&-
  build_unlock
  exec "$build/bin/norvawsh" "$@"
fi

if [ "${1:-}" = "cli" ]; then
  shift
  # An account other than the build's owner (an operator holding rights on
  # the service of this checkout) cannot build there or take its lock: it
  # runs the utility as built, on this checkout's service (the variables
  # above).
  builder="$build"
  [ -e "$builder" ] || builder="$here"
  if [ ! -O "$builder" ]; then
    if [ ! -x "$build/shell/norvacli" ]; then
      echo "./run.sh: the utility is not built in $build; its owner ($(stat -c %U "$builder")) builds it with ./run.sh" >&2
      exit 1
    fi
    exec "$build/shell/norvacli" "$@"
  fi
  # ./run.sh builds the utility with the service. Here only a build that has
  # not been made yet is prepared (dependencies, configuration); on a made
  # one the build check is ninja's alone, with nothing to say when the
  # utility is up to date, and an up-to-date utility runs at once
  # (up_to_date). The build's output goes to standard error: standard
  # output is the utility's.
  if up_to_date norvacli; then exec "$build/shell/norvacli" "$@"; fi
  build_lock "$build"
  if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    prepare {build_lock_fd}>&-
  fi
  if [ -f "$build/build.ninja" ]; then
    if ! built="$(ninja -C "$build" --quiet norvacli 2>&1 {build_lock_fd}>&-)"; then
      printf '%s\n' "$built" >&2
      exit 1
    fi
    [ -z "$built" ] || [ "$built" = "ninja: no work to do." ] || printf '%s\n' "$built" >&2
  else
    cmake --build "$build" -j "$(nproc)" --target norvacli >&2 {build_lock_fd}>&- || exit
  fi
  build_unlock
  exec "$build/shell/norvacli" "$@"
fi

# A start whose programs are up to date (a restart after a crash, say)
# neither waits for another build nor checks the dependencies: the
# descriptor that the commands below close instead of the build lock's is
# then /dev/null's.
programs=(norva_stage norvacli norvamgr norvawsh norvaregsvr norvascr jscript)
building=""
if up_to_date "${programs[@]}"; then
  exec {build_lock_fd}</dev/null
  make_folders
else
  building=1
  build_lock "$build"
  prepare {build_lock_fd}>&-
fi
# One run on ./var at a time, before anything is rebuilt or staged under a
# running one. The lock is on ./var/run.sh.lock (see open_lock) and only this
# script holds it: no program started below inherits its descriptor, so a
# program that outlives this script (a worker still scanning after its service
# was killed) does not keep ./var locked. Each service holds the lock of its
# own lock file (<name>.lock, 0600, beside its pid file) while it runs.
open_lock "$here/var/run.sh.lock" lock
if ! flock -n "$lock" {build_lock_fd}>&-; then
  running=""
  holder="$(lock_holder "$here/var/run.sh.lock")"
  [ -n "$holder" ] && running=" ./run.sh (pid $holder)"
  for name in norvasrv norvascd; do
    holder="$(lock_holder "$NORVA_RPC_DIR/$name.lock")"
    [ -n "$holder" ] && running="$running $name (pid $holder)"
  done
  echo "./run.sh: the product already runs on $here/var:${running:- still starting or stopping}; stop that run first (Ctrl-C on its terminal, or SIGTERM to its ./run.sh)" >&2
  exit 1
fi
# The service starts its worker program from its own folder, and the worker
# loads its scan components from its own: the build puts the programs together
# in build/bin, as they are installed (target norva_stage); the script host,
# engine and interceptor are staged and registered beside them. The utility
# is built with them, so that ./run.sh cli finds it made, and so is the
# management service (build/blgate/norvamgr), which is run by hand beside this
# run (docs/operations.md, "Running from a checkout").
[ -z "$building" ] || cmake --build "$build" -j "$(nproc)" --target "${programs[@]}" {lock}<&- {build_lock_fd}>&-
stage_scripting {lock}<&- {build_lock_fd}>&-
build_unlock
bin="$build/bin"
# What an installation records of itself (its version and components): the
# build's install manifest, the one the package installs, with the date.
{
  cat "$build/install.manifest"
  echo "InstallDate=$(date +%Y%m%d)"
} >"$NORVA_CONFIG_DIR/install.manifest"

if [ ! -e "$NORVAHALDEAPPDATA/Settings/taskset.cfg" ]; then
  echo "./run.sh: real-time protection (norvacli RTP /START) will watch $NORVA_PROTECTED_FOLDER only, not the local disks" >&2
fi

# Each program runs in a session of its own, so that a Ctrl-C on this
# terminal reaches only this script, which stops them in the units' order:
# the service first, then the dispatcher it uses.
dispatcher=""
service=""
service_stopped=""
stop() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# After our service stopped cleanly, one that ./run.sh cli START started is
# not our child: it is the holder of the service's lock file, stopped as the
# utility stops it and waited for until it lets the lock go.
stop_started_elsewhere() {
  local pid
  pid="$(lock_holder "$NORVA_RPC_DIR/norvasrv.lock")"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while [ -n "$(lock_holder "$NORVA_RPC_DIR/norvasrv.lock")" ]; do sleep 0.1; done
}
finish() {
  trap '' INT TERM HUP
  stop "$service"
  [ -z "$service_stopped" ] || stop_started_elsewhere
  stop "$dispatcher"
}
trap 'finish; exit 130' INT
trap 'finish; exit 143' TERM
trap 'finish; exit 129' HUP

# status_live: whether a status file comes from a process that still runs.
# shellcheck source=packaging/norva-status.sh
. "$here/packaging/norva-status.sh"

# The script-check dispatcher, as its unit runs it: registered as a service in
# the registry, then run; the service starts only once it serves (a script
# checker registers with it when real-time protection starts).
"$bin/norvascd" -Service {lock}<&-
setsid "$bin/norvascd" --foreground </dev/null {lock}<&- &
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
    grep -qx "state=2" "$NORVA_RPC_DIR/norvascd.status" 2>/dev/null &&
    status_live "$NORVA_RPC_DIR/norvascd.status"; then
    break
  fi
  if ((tries >= 600)); then
    echo "./run.sh: the script-check dispatcher norvascd did not start within 60 s" >&2
    finish
    exit 1
  fi
  sleep 0.1
done

setsid "$bin/norvasrv" --foreground </dev/null {lock}<&- &
service=$!
# Until either ends (a signal to this script ends the wait first): the
# service's exit code is this script's, and whichever ends first takes the
# other with it. A service that stops cleanly (0: ./run.sh cli STOP) leaves
# the dispatcher running and this script waiting, so that ./run.sh cli START
# starts it again; Ctrl-C then stops that one.
# How a program ended, from the status wait gave: its exit code, or the
# signal that killed it (bash's own notice of a killed job is not shown: the
# waits below send it nowhere, and this says it instead).
how_it_ended() {
  local name
  if [ "$1" -gt 128 ] && name="$(kill -l "$(($1 - 128))" 2>/dev/null)"; then
    echo "was killed (SIG$name)"
  else
    echo "ended with exit code $1"
  fi
}
status=0
ended=""
{ wait -n -p ended "$service" "$dispatcher"; } 2>/dev/null || status=$?
if [ "$ended" = "$service" ]; then
  service=""
  if [ "$status" -ne 0 ]; then
    echo "./run.sh: the service norvasrv $(how_it_ended "$status") (its log is above); stopping the dispatcher" \
      "norvascd. Type ./run.sh to start the product again: the workers still running are taken over" >&2
    finish
    exit "$status"
  fi
  service_stopped=1
  echo "./run.sh: the service norvasrv stopped; ./run.sh cli START starts it again, Ctrl-C stops the dispatcher norvascd" >&2
  { wait "$dispatcher"; } 2>/dev/null || status=$?
fi
echo "./run.sh: the script-check dispatcher norvascd $(how_it_ended "$status"); stopping the service." \
  "Type ./run.sh to start the product again" >&2
dispatcher=""
finish
exit 1
