// Test support: a notify socket of the test's own, standing in for systemd's,
// that receives the sd_notify datagrams of a service under test.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/fd.h"

namespace platform::testing {

class NotifySocket {
 public:
  // Binds a datagram socket at `path` (a file path, or '@' and an abstract name).
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), std::min(path_.size(), sizeof addr.sun_path - 1));
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    if (path_[0] == '@') addr.sun_path[0] = '\0';
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // What NOTIFY_SOCKET must hold.
  const std::string& path() const { return path_; }

  // The next datagram, or "" after `seconds` without one.
  std::string Receive(int seconds = 10) {
    char buf[4096];
    timeval tv{seconds, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  platform::UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace platform::testing
