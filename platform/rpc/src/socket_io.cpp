#include "socket_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

namespace platform::rpc::io {

bool SendAll(int fd, const void* head, std::size_t head_len, const void* body, std::size_t body_len,
             int timeout_ms) {
  iovec iov[2] = {{const_cast<void*>(head), head_len}, {const_cast<void*>(body), body_len}};
  int first = 0;
  const int count = body_len ? 2 : 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(count - first);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (timeout_ms >= 0 ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int wait = -1;
      if (timeout_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        wait = static_cast<int>(left.count());
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return false;
      if (r == 0) return false;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool SendFrame(int fd, FrameType type, std::uint32_t call_id, const Bytes& body, int timeout_ms) {
  if (body.size() > kMaxFrameBody) return false;
  const auto head = EncodeFrameHeader(type, static_cast<std::uint32_t>(body.size()), call_id);
  return SendAll(fd, head.data(), head.size(), body.data(), body.size(), timeout_ms);
}

static bool RecvExact(int fd, void* p, std::size_t n) {
  auto* d = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, d, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    d += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool RecvFrame(int fd, Frame& out) {
  std::uint8_t head[kFrameHeaderSize];
  if (!RecvExact(fd, head, sizeof head)) return false;
  const auto h = DecodeFrameHeader(head);
  if (!h) return false;
  out.header = *h;
  out.body.resize(h->length);
  return h->length == 0 || RecvExact(fd, out.body.data(), h->length);
}

bool MakeAddress(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name is exactly its bytes; a path ends with its zero byte.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '\0' ? 0 : 1));
  return true;
}

int Connect(const std::string& path) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!MakeAddress(path, addr, len)) return -ENAMETOOLONG;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return -err;
  }
}

bool ReadPeer(int fd, PeerIdentity& peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pid = cred.pid;
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      peer.groups.assign(groups.begin(), groups.end());
      return true;
    }
    if (errno != ERANGE) return true;  // groups unknown: uid and gid still hold
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  return true;
}

}  // namespace platform::rpc::io
