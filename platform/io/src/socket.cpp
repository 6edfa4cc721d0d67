/*
 * Answers two questions about sockets: one function reads a descriptor's options, the other tries
 * a connection to a path. An option that cannot be read counts as a no, and a probe that proves
 * nothing reports the path as live.
 */
#include "platform/io/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::io {

bool IsListeningStreamSocket(int fd, std::initializer_list<int> domains) {
  if (fd < 0) return false;
  int listening = 0, domain = 0, type = 0;
  socklen_t n = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) return false;
  // getsockopt writes the length back through n, so it is set again before each call.
  n = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) != 0 ||
      std::find(domains.begin(), domains.end(), domain) == domains.end()) {
    return false;
  }
  n = sizeof(int);
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) == 0 && type == SOCK_STREAM;
}

SocketPathState ProbeSocketPath(const std::string& path, int type) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? SocketPathState::kAbsent : SocketPathState::kLive;
  // lstat looks at the name itself, so a symbolic link is kNotSocket even when it leads to a
  // socket.
  if (!S_ISSOCK(st.st_mode)) return SocketPathState::kNotSocket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address supplies the terminating zero, so the path must be at least one byte
  // shorter than sun_path.
  if (path.empty() || path.size() >= sizeof address.sun_path) return SocketPathState::kLive;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Without waiting: a listener whose backlog is full answers EAGAIN.
  const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketPathState::kLive;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  // Only a refusal shows that nobody listens. ENOENT means the name went away after the lstat, and
  // other errors, such as EACCES, leave it kLive.
  if (error == ECONNREFUSED) return SocketPathState::kStale;
  if (error == ENOENT) return SocketPathState::kAbsent;
  return SocketPathState::kLive;
}

}  // namespace platform::io
