// One request of the file filter.
#include <unistd.h>

#include <cstdio>

#include "filter_internal.h"

namespace platform::fsfilter {

Request::Request(RequestKind kind, std::uint64_t id, int fd, pid_t pid, Clock::time_point arrival,
                 Clock::time_point deadline)
    : kind_(kind), id_(id), fd_(fd), pid_(pid), arrival_(arrival), deadline_ns_(Ticks(deadline)) {}

Request::~Request() = default;

// Asks /proc for the name behind the descriptor, once. A failed readlink is remembered too,
// leaving the path empty.
const std::string& Request::path() {
  if (!have_path_ && fd_) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_.get());
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(link, buffer.data(), buffer.size());
    // readlink writes no terminator, so the length has to come from n.
    if (n > 0) path_.assign(buffer.data(), static_cast<std::size_t>(n));
    have_path_ = true;
  }
  return path_;
}

bool Request::identity(FileIdentity& out) {
  // 0 is not asked yet, 1 known, -1 failed. The first answer stays, even if the file changes
  // later.
  if (identity_state_ == 0) identity_state_ = fd_ && IdentityOf(fd_.get(), identity_) ? 1 : -1;
  if (identity_state_ < 0) return false;
  out = identity_;
  return true;
}

// Reads the file afresh on each call, unlike identity().
bool Request::CurrentIdentity(FileIdentity& out) const { return fd_ && IdentityOf(fd_.get(), out); }

Clock::time_point Request::deadline() const { return Clock::time_point(std::chrono::nanoseconds(deadline_ns_.load())); }

}  // namespace platform::fsfilter
