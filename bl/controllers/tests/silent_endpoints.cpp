// Callback endpoints that never answer, for the tests of the start-up walk:
//
//   norva_silent_endpoints [--idle] PREFIX COUNT FULL [UID [GROUP]]
//
// Drops to user UID (with GROUP as its only supplementary group) when given,
// and listens on COUNT abstract endpoints named PREFIX and a number. The last
// FULL of them never take a connection (their backlog is full); the others
// take every connection and never answer it, or with --idle leave it in
// their backlog, never accepted (for tens of thousands of endpoints, which
// one process could not poll). Prints "listening", then runs until its input
// ends.
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"

namespace {

// A listening socket on the abstract endpoint `name`, or an empty one.
platform::UniqueFd Listen(const std::string& name, int backlog) {
  std::string address;
  if (platform::rpc::AbstractAddress(platform::text::FromUtf8(name), address) != 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  address.copy(addr.sun_path, address.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return {};
  }
  if (backlog == 0) {
    // One connection nobody takes fills a backlog of 0.
    platform::UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!filler || ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) return {};
    static std::vector<platform::UniqueFd> fillers;
    fillers.push_back(std::move(filler));
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc > 1 && std::string(argv[1]) == "--idle";
  if (idle) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::cerr << "usage: norva_silent_endpoints [--idle] PREFIX COUNT FULL [UID [GROUP]]\n";
    return 2;
  }
  const std::string prefix = argv[1];
  const int count = std::stoi(argv[2]);
  const int full = std::stoi(argv[3]);
  // A descriptor for each endpoint and each filler (beyond the hard limit
  // only with the right to raise it).
  const auto wanted = static_cast<rlim_t>(count) + static_cast<rlim_t>(full) + 64;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    files.rlim_max = std::max(files.rlim_max, wanted);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      std::cout << "cannot open " << wanted << " files" << std::endl;
      return 1;
    }
  }
  if (argc > 4) {
    const auto uid = static_cast<uid_t>(std::stoul(argv[4]));
    std::vector<gid_t> groups;
    if (argc > 5) groups.push_back(static_cast<gid_t>(std::stoul(argv[5])));
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      std::cout << "cannot become user " << argv[4] << std::endl;
      return 1;
    }
  }
  std::vector<platform::UniqueFd> listeners;
  std::vector<pollfd> polled{{STDIN_FILENO, POLLIN, 0}};
  for (int i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", i);
    const bool takes = i < count - full;
    platform::UniqueFd fd = Listen(prefix + number, takes ? 64 : 0);
    if (!fd) {
      std::cout << "cannot listen on " << prefix << number << std::endl;
      return 1;
    }
    if (takes && !idle) polled.push_back({fd.get(), POLLIN, 0});
    listeners.push_back(std::move(fd));
  }
  std::cout << "listening" << std::endl;
  std::vector<platform::UniqueFd> taken;  // held open, never answered
  for (;;) {
    if (::poll(polled.data(), polled.size(), -1) < 0) continue;
    if (polled[0].revents != 0) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) return 0;
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents & POLLIN) {
        platform::UniqueFd connection(::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) taken.push_back(std::move(connection));
      }
    }
  }
}
