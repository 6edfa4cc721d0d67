// Test support: how often the files of a folder are opened, by any process,
// from inotify's events (IN_OPEN by file name).
//
// The kernel merges an event into the one queued before it while that one
// is unread. Count reads the queue, so a test that calls it after each step
// sees each step's opens apart; closes are watched too, so an open that
// follows a close is never merged into the open before it.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace platform::testing {

class FileOpens {
 public:
  // Watches `folder` from now on; raises when inotify refuses.
  explicit FileOpens(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      const std::string error = std::strerror(errno);
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("inotify on " + folder.string() + ": " + error);
    }
  }
  ~FileOpens() { ::close(fd_); }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // The opens of the folder's file `name` since the watch began.
  int Count(const std::string& name) {
    Read();
    const auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void Read() {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & IN_OPEN) && e->len > 0) ++counts_[e->name];
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  int fd_;
  std::map<std::string, int> counts_;
};

}  // namespace platform::testing
