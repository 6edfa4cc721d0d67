/*
 * Turns identity lines of a process status into comparable text, and tries actions under another
 * account. IdLines and IdLinesOf produce the same format, so their results can be compared
 * directly. AttemptsAs forks a child that drops to the account and sends one int per attempt
 * through a pipe.
 */
#include "platform/testing/ids.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/io.h"

namespace platform::testing {

std::string IdLines(const std::string& status) {
  std::istringstream in(status);
  std::string line, lines;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0 && line.rfind("Gid:", 0) != 0 && line.rfind("Groups:", 0) != 0) continue;
    for (char& c : line) c = c == '\t' ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines += line + "\n";
  }
  return lines;
}

std::string IdLinesOf(std::uint32_t uid, std::uint32_t gid, const std::vector<std::uint32_t>& groups) {
  std::ostringstream out;
  out << "Uid: " << uid << ' ' << uid << ' ' << uid << ' ' << uid << "\nGid: " << gid << ' ' << gid << ' ' << gid << ' '
      << gid << "\nGroups:";
  for (const std::uint32_t g : groups) out << ' ' << g;
  out << "\n";
  return out.str();
}

std::vector<int> AttemptsAs(std::uint32_t uid, std::uint32_t gid, const std::vector<std::function<int()>>& attempts) {
  std::vector<int> errors(attempts.size(), -1);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors;
  const pid_t child = ::fork();
  if (child == 0) {
    // The user id goes last: once root is given up, the groups and the group id can no longer be
    // changed.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      ::_exit(1);
    }
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const int error = attempts[i]();
      if (::write(fds[1], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  if (child > 0) io::ReadToEnd(fds[0], got);
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  // Only whole results are copied: with three attempts and 8 bytes received, the first two entries
  // are filled and the third stays -1.
  for (std::size_t i = 0; i < errors.size() && (i + 1) * sizeof(int) <= got.size(); ++i) {
    std::memcpy(&errors[i], got.data() + i * sizeof(int), sizeof(int));
  }
  return errors;
}

}  // namespace platform::testing
