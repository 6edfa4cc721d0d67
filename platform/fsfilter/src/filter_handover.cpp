// The filter's kernel group outliving its process: the main service keeps a
// duplicate, so that the marks and the accesses waiting in the kernel's
// queue stay for the next filter, which takes the group over through the
// socket "norvafilter" of the runtime folder.
#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "filter_internal.h"
#include "platform/fsfilter/areas.h"
#include "platform/identity.h"
#include "platform/rpc/runtime.h"

namespace platform::fsfilter {

namespace {

namespace fs = std::filesystem;

// The numbers of the fanotify descriptors of process `pid`.
std::vector<int> GroupDescriptors(pid_t pid) {
  std::vector<int> out;
  std::error_code ec;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string() != "anon_inode:[fanotify]") continue;
    try {
      out.push_back(std::stoi(entry.path().filename().string()));
    } catch (...) {
    }
  }
  return out;
}

UniqueFd Duplicate(pid_t pid, int fd) {
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return UniqueFd();
  // Close-on-exec, as every descriptor pidfd_getfd makes.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
}

bool SameFile(pid_t a, int fd_a, pid_t b, int fd_b) { return ::syscall(SYS_kcmp, a, b, KCMP_FILE, fd_a, fd_b) == 0; }

std::string OfferPath() { return platform::rpc::RuntimeDirectory() + "/norvafilter"; }

bool IsGroup(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() == "anon_inode:[fanotify]";
}

// Waits until `fd` has something to read: false once `wake` is signalled,
// or when waiting fails.
bool AwaitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (fds[0].revents & POLLIN) return true;
  }
}

// One byte with room for one descriptor beside it (SCM_RIGHTS).
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

UniqueFd TakeGroupOf(pid_t pid) {
  for (const int fd : GroupDescriptors(pid)) {
    if (UniqueFd copy = Duplicate(pid, fd)) return copy;
  }
  return UniqueFd();
}

bool HoldsGroup(pid_t pid, int group) {
  for (const int fd : GroupDescriptors(pid))
    if (SameFile(::getpid(), group, pid, fd)) return true;
  return false;
}

bool Intercepts(pid_t pid) {
  // Each mark is a line of the descriptor's fdinfo: "fanotify ... mask:<hex> ...".
  for (const int fd : GroupDescriptors(pid)) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      const std::size_t at = line.find(" mask:");
      if (line.rfind("fanotify ", 0) != 0 || at == std::string::npos) continue;
      if (std::strtoull(line.c_str() + at + 6, nullptr, 16) & kPermissionMask) return true;
    }
  }
  return false;
}

UniqueFd ReceiveGroup() {
  // Non-blocking while it connects: a full backlog is no group, not a wait.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return UniqueFd();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = OfferPath();
  if (path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  // Only a group the service's own account (or root) offers is taken.
  ucred server{};
  socklen_t size = sizeof server;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 ||
      (server.uid != 0 && server.uid != platform::identity::ProcessUid()))
    return UniqueFd();
  const timeval limit{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  DescriptorMessage in;
  ssize_t n;
  do {
    n = ::recvmsg(socket.get(), &in.message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  const cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&in.message) : nullptr;
  if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    return UniqueFd();
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  UniqueFd group(fd);
  return IsGroup(group.get()) ? std::move(group) : UniqueFd();
}

struct GroupOffer::Impl {
  std::function<UniqueFd(pid_t, uid_t)> group;
  std::string path = OfferPath();
  UniqueFd listener;
  UniqueFd wake;
  std::thread thread;

  void Serve() {
    while (AwaitReadable(listener.get(), wake.get())) {
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) continue;
      ucred who{};
      socklen_t size = sizeof who;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &who, &size) != 0) continue;
      // The answer is the group or nothing: the peer sees the connection end.
      const UniqueFd kept = group(who.pid, who.uid);
      Hand(peer.get(), kept.get());
    }
  }

  static void Hand(int peer, int fd) {
    if (fd < 0) return;
    DescriptorMessage out;
    cmsghdr* header = CMSG_FIRSTHDR(&out.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    [[maybe_unused]] ssize_t n = ::sendmsg(peer, &out.message, MSG_NOSIGNAL);
  }
};

GroupOffer::GroupOffer(std::function<UniqueFd(pid_t, uid_t)> group) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.group = std::move(group);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (d.path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, d.path.c_str(), d.path.size() + 1);
  d.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  d.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!d.listener || !d.wake) return;
  ::unlink(d.path.c_str());  // left by a service that was killed
  // Only the service's own account may connect; the peer is checked besides.
  const mode_t before = ::umask(0177);
  const bool bound = ::bind(d.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(before);
  if (!bound || ::listen(d.listener.get(), 16) != 0) {
    d.listener.reset();
    return;
  }
  d.thread = std::thread([&d] { d.Serve(); });
}

GroupOffer::~GroupOffer() {
  Impl& d = *impl_;
  if (d.thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(d.wake.get(), &one, sizeof one);
    d.thread.join();
  }
  if (d.listener) ::unlink(d.path.c_str());
}

bool GroupOffer::listening() const { return impl_->thread.joinable(); }

namespace {

// True when process `pid` runs as root, by its real and effective user both:
// a setuid-root program that a user started is not one (the user could make
// it read what the folder holds). False when it cannot be read.
bool RootProcess(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[4096];
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  unsigned long real = 1, effective = 1;
  return line && std::sscanf(line, "\nUid: %lu %lu", &real, &effective) == 2 && real == 0 && effective == 0;
}

// Whether the file of an event's descriptor lies under one of `paths`.
bool Excluded(int fd, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  std::error_code ec;
  const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (ec) return false;
  for (const std::string& p : paths)
    if (IsInside(path, p)) return true;
  return false;
}

}  // namespace

struct GroupStandIn::Impl {
  int group = -1;
  pid_t exempt_parent = 0;
  // What the worker recorded as excluded inside the areas, when it began.
  std::vector<std::string> exclusions = RecordedExclusions();
  UniqueFd wake;
  std::thread thread;
  std::atomic<std::uint64_t> allowed{0}, denied{0}, allowed_root{0}, excluded{0};

  void Serve() {
    alignas(fanotify_event_metadata) char buffer[16 * 1024];
    while (AwaitReadable(group, wake.get())) {
      ssize_t n = ::read(group, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
      for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0) continue;
        if (event->mask & kPermissionMask) {
          const pid_t pid = event->pid;
          const bool ours = pid == exempt_parent || ParentOfProcess(pid) == exempt_parent;
          const bool root = !ours && RootProcess(pid);
          const bool outside = !ours && !root && Excluded(event->fd, exclusions);
          const bool exempt = ours || root || outside;
          // Counted before the answer: whoever waits on the access sees it counted.
          ++(ours ? allowed : root ? allowed_root : outside ? excluded : denied);
          fanotify_response response{};
          response.fd = event->fd;
          response.response = exempt ? FAN_ALLOW : FAN_DENY;
          [[maybe_unused]] ssize_t w = ::write(group, &response, sizeof response);
        }
        ::close(event->fd);
      }
    }
  }
};

GroupStandIn::GroupStandIn(int group, pid_t exempt_parent) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.group = group;
  d.exempt_parent = exempt_parent;
  d.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (d.wake) d.thread = std::thread([&d] { d.Serve(); });
}

GroupStandIn::~GroupStandIn() {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(d.wake.get(), &one, sizeof one);
  d.thread.join();
}

std::uint64_t GroupStandIn::allowed() const { return impl_->allowed.load(); }
std::uint64_t GroupStandIn::denied() const { return impl_->denied.load(); }
std::uint64_t GroupStandIn::allowed_root() const { return impl_->allowed_root.load(); }
std::uint64_t GroupStandIn::excluded() const { return impl_->excluded.load(); }

std::uint64_t DenyOrphanedRequests(int group) {
  // The kernel knows an access its reader took by the descriptor number the
  // reader got; the reader is gone, so every number it could have had is
  // answered (until the kernel knows it no more: numbers are used again).
  rlimit limit{};
  rlim_t last = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY && limit.rlim_max < last)
    last = limit.rlim_max;
  std::uint64_t denied = 0;
  for (rlim_t fd = 0; fd < last; ++fd) {
    fanotify_response response{};
    response.fd = static_cast<std::int32_t>(fd);
    response.response = FAN_DENY;
    while (::write(group, &response, sizeof response) == static_cast<ssize_t>(sizeof response)) ++denied;
  }
  return denied;
}

void ForgetMarks(int group) {
  for (const unsigned kind : {unsigned{FAN_MARK_MOUNT}, unsigned{FAN_MARK_FILESYSTEM}, 0u})
    ::fanotify_mark(group, FAN_MARK_FLUSH | kind, 0, AT_FDCWD, nullptr);
}

void DrainGroup(int group) {
  alignas(fanotify_event_metadata) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(group, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
      if (event->fd < 0) continue;
      if (event->mask & kPermissionMask) {
        fanotify_response response{};
        response.fd = event->fd;
        response.response = FAN_ALLOW;
        [[maybe_unused]] ssize_t w = ::write(group, &response, sizeof response);
      }
      ::close(event->fd);
    }
  }
}

}  // namespace platform::fsfilter
