# The locks of ./run.sh and ./test.sh, sourced by both (bash). The caller
# sets lock_program (./run.sh or ./test.sh): its messages begin with it.

# The process holding a flock lock on FILE: empty when nobody holds one. The
# kernel's lock table (/proc/locks) names the process that took the lock,
# which for these locks is the flock helper, gone at once; the holder is the
# process with a descriptor that carries the lock, as its fdinfo shows it
# ("lock: 1: FLOCK ... <dev:ino> ..."). The lock tells a live holder from a
# pid file left by a dead one. Its holder is looked at, never taken.
lock_holder() {
  local dev ino
  read -r dev ino < <(stat -L -c '%d %i' "$1" 2>/dev/null) || return 0
  local id
  id="$(printf '%02x:%02x:%d' $(((dev >> 8) & 0xfff | (dev >> 32) & ~0xfff)) $((dev & 0xff | (dev >> 12) & ~0xff)) "$ino")"
  # A busy machine has more descriptors than one command line holds: the
  # names go through xargs (printf is the shell's own, with no such limit).
  # Processes come and go while grep reads: its complaint about those is not
  # a failure.
  { printf '%s\0' /proc/[0-9]*/fdinfo/* |
    xargs -0 -r grep -l -s -E "^lock:.*[[:space:]]FLOCK[[:space:]].*[[:space:]]$id[[:space:]]" || true; } |
    sed -n 's|^/proc/\([0-9]*\)/fdinfo/.*|\1|p' | sort -un | head -n 1
}

# A lock file that only this user may open: a lock is held through any
# descriptor of its file, a read-only one too, so whoever could open it could
# keep every ./run.sh and ./test.sh waiting or out. FILE is made 0600 when
# missing; a symbolic link or anything but a regular file of this user (a
# FIFO, a folder, a device, a file of another user) is refused, and a file of
# ours that others may open (or that has other names) is replaced by a new
# one, so that a descriptor anyone kept of the old one holds nothing that
# counts. The
# file is opened for reading and writing, which never waits: an open for
# writing alone would wait for a reader of a FIFO put there in the meantime.
# Its descriptor goes to the variable named VARIABLE.
open_lock() {
  local file="$1" variable="$2" mask opened fresh tries
  for tries in 1 2; do
    if [ -L "$file" ]; then
      echo "$lock_program: $file is a symbolic link, not a lock file; remove it" >&2
      exit 1
    fi
    if [ -e "$file" ] && { [ ! -f "$file" ] || [ ! -O "$file" ]; }; then
      echo "$lock_program: $file is not a regular file of user $(id -un) (another user may hold it); remove it" >&2
      exit 1
    fi
    mask="$(umask)"
    umask 077
    if ! eval "exec {$variable}<>\"\$file\"" 2>/dev/null; then
      umask "$mask"
      echo "$lock_program: cannot open the lock file $file; remove it" >&2
      exit 1
    fi
    umask "$mask"
    # What was opened, not what the name leads to now.
    opened="/proc/$$/fd/${!variable}"
    if [ ! -f "$opened" ] || [ ! -O "$opened" ]; then
      eval "exec {$variable}>&-"
      echo "$lock_program: $file is not a regular file of user $(id -un) (another user may hold it); remove it" >&2
      exit 1
    fi
    [ "$(stat -L -c '%a %h' "$opened")" = "600 1" ] && return 0
    eval "exec {$variable}>&-"
    fresh="$(umask 077 && mktemp "$file.XXXXXX")" && mv -f "$fresh" "$file" || {
      echo "$lock_program: $file may be opened by other users and cannot be replaced; remove it" >&2
      exit 1
    }
  done
  echo "$lock_program: $file keeps changing" >&2
  exit 1
}

# One build of a folder at a time (two builds of one folder at once break
# each other's files): ./run.sh, ./run.sh cli and ./run.sh script build in
# build/, ./test.sh in build/ or build-asan/, and each holds the lock of
# FOLDER/run.sh.lock (see open_lock) from its dependencies and configuration
# to the end of its build; one started while another builds there waits for
# it, saying so, at most an hour. Bash cannot mark a descriptor
# close-on-exec, so each command run while the lock is held closes it
# ({build_lock_fd}>&-): nothing started by a build, such as a server that
# outlives it, keeps the lock.
build_lock() {
  local file="$1/run.sh.lock" holder
  mkdir -p "$1"
  open_lock "$file" build_lock_fd
  if ! flock -n "$build_lock_fd"; then
    holder="$(lock_holder "$file")"
    echo "$lock_program: waiting for the build that another ./run.sh or ./test.sh${holder:+ (pid $holder)} is making" >&2
    if ! flock -w 3600 "$build_lock_fd"; then
      holder="$(lock_holder "$file")"
      echo "$lock_program: the build of another ./run.sh or ./test.sh${holder:+ (pid $holder)} still runs after an hour; stop it or wait for it" >&2
      exit 1
    fi
  fi
}
build_unlock() {
  exec {build_lock_fd}>&-
}
