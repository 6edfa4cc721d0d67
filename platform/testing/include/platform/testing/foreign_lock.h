// Test support: an account without rights (nobody) holding a flock lock on a
// file, as any local user can on every file they may open, a read-only
// descriptor being enough; or waiting for it, to take it the moment its
// holder lets it go. Needs root (to run a process as nobody) and a path
// nobody can reach.
//
//   platform::testing::ForeignLock held(dir.File("norvasrv.pid"), ForeignLock::kShared);
//   ASSERT_TRUE(held.Held());
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/testing/child_process.h"

namespace platform::testing {

class ForeignLock {
 public:
  enum Mode {
    kShared,     // holds a shared lock (as a reader would)
    kExclusive,  // holds an exclusive lock
    kWaiting,    // waits for an exclusive lock and then holds it
  };

  ForeignLock(const std::string& path, Mode mode)
      : mode_(mode),
        process_("/usr/bin/setpriv",
                 {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                  std::string("exec 9<\"$1\" || exit 1; echo opened; flock ") + (mode == kShared ? "-s " : "-x ") +
                      (mode == kWaiting ? "" : "-n ") + "9 || exit 2; echo taken; exec sleep 3600",
                  "holder", path}) {
    opened_ = process_.Line() == "opened";
    if (opened_ && mode != kWaiting) taken_ = process_.Line() == "taken";
  }

  // Whether it opened the file and took its lock (or, waiting, waits for it).
  bool Held() const { return opened_ && (taken_ || mode_ == kWaiting); }
  // Whether it holds the lock now (a waiting holder: once it took it),
  // waiting up to `limit` for it. The holder's descriptors are looked at,
  // the lock is never touched.
  bool Holds(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string fds = "/proc/" + std::to_string(process_.pid()) + "/fdinfo/9";
    for (;;) {
      std::ifstream info(fds);
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("lock:", 0) == 0) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return process_.pid(); }
  // Why it cannot run here, or "" when it can.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "running a process as another account needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv (util-linux) is needed";
    return {};
  }

 private:
  Mode mode_;
  ChildProcess process_;
  bool opened_ = false;
  bool taken_ = false;
};

}  // namespace platform::testing
