// The running trays: one per graphical session, and the command that closes
// every tray the caller may close.
//
// The session's tray holds an exclusive lock on "norvatray.lock" in the
// session's runtime folder ($XDG_RUNTIME_DIR, which logind makes per user
// and session); without it, in a folder of the user's own,
// $XDG_CACHE_HOME/norva or ~/.cache/norva (made 0700), never in a folder
// others share, where another account could take the name first. Closing every tray
// sends SIGTERM to each process running this same program: the kernel lets
// a user signal only their own processes, root every one, so no user closes
// another user's tray.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace Tarsk::TRAYAPP {

class SessionInstance {
 public:
  SessionInstance() = default;
  SessionInstance(const SessionInstance&) = delete;
  SessionInstance& operator=(const SessionInstance&) = delete;

  // Takes the session's lock; false when another tray of the session holds
  // it (or the lock file cannot be made, with the reason in `error`). Every
  // part of the lock folder's path must be a real folder of root or of this
  // user that nobody else may write to (platform::io::CheckServiceFolder);
  // the missing ones are made 0700.
  bool Acquire(std::string& error);
  // The folder of the lock (empty when no home folder is known) and its file.
  static std::string LockFolder();
  static std::string LockPath();

 private:
  platform::UniqueFd fd_;
};

// Processes other than this one that run the program `exe` (this process's
// own program when empty) and whose program this process may read.
std::vector<pid_t> FindRunningTrays(const std::string& exe = {});

// Asks every tray found to close and waits until they have ended, at most
// `limit`. The number of trays still running then.
std::size_t CloseAllTrays(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

}  // namespace Tarsk::TRAYAPP
