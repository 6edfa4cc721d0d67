/*
 * Moves frames over Unix sockets and identifies the process at the other end. Connect builds its
 * address with MakeAddress and returns a connected descriptor; SendFrame writes a frame to such a
 * socket, and FrameReader::Read feeds received bytes to its assembler until a frame is whole.
 * ReadPeer records the kernel's credentials with the process start time, which PeerHoldsItsPid
 * compares later, since a pid alone can pass to another process. Readers on one thread share one
 * receive buffer.
 */
#include "socket_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/io.h"

namespace platform::rpc::io {

bool SendFrame(int fd, FrameType type, std::uint32_t call_id, const Bytes& body, const Bytes* more, int descriptor) {
  const std::size_t size = body.size() + (more ? more->size() : 0);
  // Checked before anything is written, so an oversized frame leaves the stream as it was; a false
  // from a later step may leave part of a frame sent.
  if (size > kMaxFrameBody) return false;
  const auto head = EncodeFrameHeader(type, static_cast<std::uint32_t>(size), call_id);
  iovec iov[3] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                  {const_cast<std::uint8_t*>(body.data()), body.size()},
                  {more ? const_cast<std::uint8_t*>(more->data()) : nullptr, more ? more->size() : 0}};
  int first = 0;
  const int count = 3;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  bool attach = descriptor >= 0;
  while (first < count) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(count - first);
    if (attach) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(h), &descriptor, sizeof descriptor);
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    // Nothing was sent, so `attach` stays set and the retry carries the descriptor again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    attach = false;  // it went with the first bytes
    std::size_t left = static_cast<std::size_t>(n);
    // Drops the parts that went out whole. With lengths 16, 100 and 50 and 120 bytes sent, `left`
    // goes 120, 104, 4, and the third part resumes 4 bytes in with 46 to go. An empty part passes
    // the test too, even with `left` at 0.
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

namespace {
constexpr std::size_t kReadChunk = 65536;

// One receive buffer per thread, off the caller's stack.
std::uint8_t* ReadBuffer() {
  // Allocated at the thread's first receive and not zeroed: only the bytes the last recv reported
  // mean anything.
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer.reset(new std::uint8_t[kReadChunk]);
  return buffer.get();
}
}  // namespace

bool FrameReader::Read(Frame& out, bool wait) {
  for (;;) {
    FrameView view;
    // Frames already buffered are handed out before any wait or receive, so they are returned even
    // after the deadline has passed.
    switch (in_.Next([](const FrameHeader&) { return Admission::kTake; }, view)) {
      case FrameAssembler::Step::kFrame:
        out.header = view.header;
        out.body.assign(view.body, view.body + view.header.length);
        // The buffer is the thread's: a pipe's sink may call again before
        // the next frame is read.
        in_.Keep();
        return true;
      case FrameAssembler::Step::kNeedMore:
        break;
      default:
        return false;
    }
    // The time left is worked out anew before each receive, so a peer that sends a few bytes at a
    // time cannot stretch the deadline. Less than a whole millisecond rounds down to 0 and counts
    // as expired.
    if (wait && deadline_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      int r = 0;
      do {
        r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      } while (r < 0 && errno == EINTR);
      if (r < 0) return false;
      if (r == 0) {
        errno = ETIMEDOUT;
        return false;
      }
    }
    std::uint8_t* buf = ReadBuffer();
    ssize_t n;
    do {
      n = ::recv(fd_, buf, kReadChunk, wait ? 0 : MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Covers end of stream (0) and errors, and with `wait` false also EAGAIN, when nothing more
    // has arrived.
    if (n <= 0) return false;
    in_.Feed(buf, static_cast<std::size_t>(n));
  }
}

bool MakeAddress(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The longest name is one byte shorter than sun_path, which leaves room for a path's final zero;
  // abstract names keep to the same limit.
  if (name.empty() || name.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name is exactly its bytes; a path ends with its zero byte.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '\0' ? 0 : 1));
  return true;
}

int Connect(const std::string& path, int timeout_ms) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!MakeAddress(path, addr, len)) return -ENAMETOOLONG;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -errno;
  if (timeout_ms < 0) timeout_ms = kConnectBoundMs;
  // A server whose backlog is full, or that reads nothing, is waited for
  // this long at most.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // A zero time-out means "wait for ever" to the kernel, so a request for 0 ms becomes the
  // shortest real one.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  // The send time-out also bounds connect on a Unix socket, which then fails with EAGAIN.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return -errno;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd.release();
    if (errno == EINTR) continue;
    return -(errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno);
  }
}

bool ReadPeer(int fd, PeerIdentity& peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // These are the credentials the kernel kept from when the connection was made, not something the
  // peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pid = cred.pid;
  peer.start_time = ProcessStartTime(cred.pid);
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      peer.groups.assign(groups.begin(), groups.end());
      return true;
    }
    if (errno != ERANGE) return true;  // groups unknown: uid and gid still hold
    // On ERANGE the kernel has put the needed size in `glen`: 40 groups give 160 bytes, so the
    // next try has room for 41. The attempts are bounded, and running out of them leaves the
    // groups unknown as well.
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  return true;
}

}  // namespace platform::rpc::io

namespace platform::rpc {

std::uint64_t ProcessStartTime(std::int32_t pid) {
  if (pid <= 0) return 0;
  // "/proc/<pid>/stat": "pid (name) state ppid ...", where the name may hold
  // spaces and parentheses, so fields are counted from the last ')'. The
  // start time is the 22nd field, the 20th after the name. The process may
  // end while it is read: any failure is "unknown".
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char buf[1024];
  const ssize_t size = platform::io::ReadAll(fd.get(), buf, sizeof buf);
  if (size <= 0) return 0;
  const std::string_view line(buf, static_cast<std::size_t>(size));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::size_t at = close + 1;
  // Field 0 is the state, the first after the name. At field 19 the loop stops before skipping the
  // word, so `at` rests on the first digit of the start time.
  for (int field = 0; field < 20; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) return 0;
    if (field == 19) break;
    while (at < line.size() && line[at] != ' ') ++at;
  }
  std::uint64_t start = 0;
  bool digits = false;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    start = start * 10 + static_cast<std::uint64_t>(line[at] - '0');
    digits = true;
  }
  return digits ? start : 0;
}

bool PeerHoldsItsPid(const PeerIdentity& peer) {
  // A start time of 0 means it could not be read, so it never matches, not even another unknown.
  return peer.start_time != 0 && ProcessStartTime(peer.pid) == peer.start_time;
}

}  // namespace platform::rpc
