// Lock files: the advisory locks (flock) that decide who runs or who writes.
//
// A flock lock is taken through any descriptor of a file, a read-only one
// too: whoever may open a lock file may hold its lock, and keep an instance
// from starting or a writer waiting. So a lock file is a regular file of the
// process's own user, mode 0600, with one link, never reached through a
// symbolic link; a file at its path that is not so (one an earlier version
// made 0644, one of another user) is replaced by a new one before its lock
// counts, and a wait for a lock has a bound and names what holds it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/fd.h"

namespace platform::io {

// Why the file `st` describes is no lock file of `owner` (not a regular
// file, another owner, a mode that lets others open it, more than one link);
// empty when it is one. A lock held on any other file counts for nothing.
std::string LockFileFault(const struct stat& st, uid_t owner);

// Opens the lock file `path`, made 0600 when it is missing and `create` is
// set. A file there that is not a regular file of this process's effective
// user, mode 0600 and one link is replaced (a new file renamed over it, so
// that a descriptor anyone kept of the old one holds nothing that counts)
// when `create` is set, and refused otherwise. False with errno set and
// `error` naming the file and the reason (a symbolic link: ELOOP).
bool OpenLockFile(const std::string& path, bool create, UniqueFd& out, std::string* error = nullptr);

enum class LockResult {
  kTaken,
  kHeld,    // another holder kept it until the wait ended
  kFailed,  // the file could not be opened or locked (errno set)
};

// Takes the exclusive lock of the lock file `path` (OpenLockFile with
// `create`), waiting at most `wait` for its holder to let it go; the wait
// also ends when SIGTERM or SIGINT is pending for this process (blocked
// while it waits for a control thread that has not started yet), so that a
// stop request is not kept waiting. A lock taken on a file that is no longer
// the one at the path (its holder removed or replaced it before letting it
// go) is worth nothing: the file now at the path is tried. `error` says why
// it was not taken, naming the holder when it was held.
LockResult TakeLockFile(const std::string& path, bool create, std::chrono::milliseconds wait, UniqueFd& out,
                        std::string* error = nullptr);

// The process holding a flock lock on the file (device, inode), as
// /proc/locks shows it: -1 when nobody holds one, 0 when the holder is not
// visible from here (another pid namespace). The lock is only looked at,
// never taken: taking it, even for a moment, could make an instance that
// starts at that moment lose it.
pid_t FlockHolder(dev_t device, ino_t inode);

// "pid N (PROGRAM, user NAME)" of a lock's holder from FlockHolder; "a
// process not visible here" for 0.
std::string DescribeLockHolder(pid_t holder);

}  // namespace platform::io
