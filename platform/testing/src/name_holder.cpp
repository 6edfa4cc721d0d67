/*
 * Occupies abstract socket names from forked children that give up root for another account. Each
 * child reports through a pipe once its names are bound, and the constructor waits for that
 * report, so a finished constructor means the outcome is known. AbstractNameHolder keeps its pipe
 * open afterwards: the child writes the pid of each peer that sent data, and Sent counts them.
 * AbstractNamesHolder needs only one number, how many names it got. Both destructors kill and reap
 * the child, which frees the names.
 */
#include "platform/testing/name_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace platform::testing {

namespace {

// Fills the address for a name that starts with a zero byte and fits sun_path. The length covers
// just the bytes given, because every byte within it belongs to an abstract name, trailing zeros
// too: on Linux a 10-byte address gives 2 + 10 = 12.
bool AbstractAddress(const std::string& address, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  if (address.empty() || address[0] != '\0' || address.size() > sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  return true;
}

}  // namespace

AbstractNameHolder::AbstractNameHolder(const std::string& address, std::uint32_t uid, Mode mode)
    : address_(address), takes_(mode == Mode::kAnswersNothing) {
  sockaddr_un addr{};
  socklen_t len = 0;
  int taken[2] = {-1, -1};
  if (!AbstractAddress(address, addr, len) || ::pipe2(taken, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls on what was made before the fork: the test's other
    // threads may hold locks that stay held here.
    ::close(taken[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, takes_ ? 64 : 0) != 0) {
      ::_exit(2);
    }
    if (!takes_) {
      // A backlog of 0 is full with one connection waiting: its own.
      const int own = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(own, reinterpret_cast<const sockaddr*>(&addr), len) != 0) ::_exit(5);
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // The probe must be refused with EAGAIN, which shows that the queue is full and that a
      // blocking client would wait.
      if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno != EAGAIN) ::_exit(6);
      ::close(probe);
    }
    // No peer has pid 0, so a zero as the first message tells the constructor that the name is
    // held.
    const pid_t listening = 0;
    if (::write(taken[1], &listening, sizeof listening) != sizeof listening) ::_exit(3);
    if (!takes_) {
      for (;;) ::pause();
    }
    // Every connection stays open and unanswered; the pid of each one that
    // sends a byte is told, once. Those whose bytes are already there when
    // they are taken are told before any connection taken later.
    constexpr int kMax = 256;
    pollfd watched[kMax + 1];
    pid_t pids[kMax + 1];
    int count = 1;
    watched[0] = {listener, POLLIN, 0};
    // Peeks without taking the byte or blocking: above 0 means data is there, 0 that the peer
    // closed, below 0 that nothing has come or the call failed.
    auto sent = [&](int fd) {
      char byte;
      return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    };
    auto tell = [&](pid_t pid) {
      if (::write(taken[1], &pid, sizeof pid) != sizeof pid) ::_exit(4);
    };
    for (;;) {
      if (::poll(watched, static_cast<nfds_t>(count), -1) <= 0) continue;
      for (int i = 1; i < count; ++i) {
        if (watched[i].revents == 0) continue;
        if (sent(watched[i].fd) > 0) tell(pids[i]);
        // Told, or closed by its peer: no longer watched (a told one stays open).
        if (sent(watched[i].fd) <= 0) ::close(watched[i].fd);
        // The last entry fills the gap, and the index steps back so that the moved entry is looked
        // at too.
        watched[i] = watched[count - 1];
        pids[i] = pids[count - 1];
        --count;
        --i;
      }
      if (watched[0].revents & POLLIN) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t size = sizeof cred;
        // The kernel records these credentials when the peer connects, so the pid is that of the
        // process that made the connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) cred.pid = -1;
        if (sent(fd) > 0) {
          tell(cred.pid);
        } else if (count <= kMax) {
          watched[count] = {fd, POLLIN, 0};
          pids[count] = cred.pid;
          ++count;
        }
      }
    }
  }
  ::close(taken[1]);
  taken_ = taken[0];
  pid_t first = -1;
  // The read blocks until the child reports or ends. A child that failed closes the pipe without
  // writing, so the read gives 0 bytes and the name counts as not held.
  holding_ = pid_ > 0 && ::read(taken_, &first, sizeof first) == sizeof first && first == 0;
}

AbstractNameHolder::~AbstractNameHolder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (taken_ >= 0) ::close(taken_);
}

std::size_t AbstractNameHolder::Sent() {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!holding_ || !takes_ || !AbstractAddress(address_, addr, len)) return others_;
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::send(probe.get(), "?", 1, MSG_NOSIGNAL) != 1)
    return others_;
  // The pipe keeps the order of the reports, so this process's own pid marks the end of those
  // before the probe. The total stays in others_ between calls, since each report can be read only
  // once.
  for (;;) {
    pollfd p{taken_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return others_;
    pid_t pid = -1;
    if (::read(taken_, &pid, sizeof pid) != sizeof pid) return others_;
    if (pid == ::getpid()) return others_;
    ++others_;
  }
}

AbstractNamesHolder::AbstractNamesHolder(const std::vector<std::string>& names, std::uint32_t uid) {
  // The addresses are built before the fork, so that the child need not allocate. One that is not
  // abstract or is too long ends the constructor with nothing held.
  std::vector<std::pair<sockaddr_un, socklen_t>> addresses(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!AbstractAddress(names[i], addresses[i].first, addresses[i].second)) return;
  }
  int told[2] = {-1, -1};
  if (::pipe2(told, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls on what was made before the fork.
    ::close(told[0]);
    // Each name costs a descriptor, so 1000 names set the limit to 1064. This comes before the
    // user id changes, as raising the hard limit needs root.
    const rlimit files{names.size() + 64, names.size() + 64};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(1);
    }
    std::size_t held = 0;
    for (const auto& [addr, len] : addresses) {
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listener < 0) ::_exit(2);
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(listener, 1) == 0) {
        ++held;
      } else {
        ::close(listener);
      }
    }
    if (::write(told[1], &held, sizeof held) != sizeof held) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(told[1]);
  std::size_t held = 0;
  if (pid_ > 0 && ::read(told[0], &held, sizeof held) == sizeof held) held_ = held;
  ::close(told[0]);
}

AbstractNamesHolder::~AbstractNamesHolder() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<pid_t> NextPids(std::size_t count) {
  long last = 0, largest = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
  std::ifstream("/proc/sys/kernel/pid_max") >> largest;
  if (largest <= 300) largest = 32768;
  std::vector<pid_t> pids;
  pids.reserve(count);
  // The kernel wraps to 300 past its largest pid.
  for (long pid = last + 1; pids.size() < count; ++pid) {
    // With a last pid of 32766 and a largest of 32768, three pids are 32767, 300 and 301: the
    // largest itself is not given out.
    if (pid >= largest) pid = 300;
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

}  // namespace platform::testing
