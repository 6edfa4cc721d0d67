/*
 * Starts a program with its standard input and output on two pipes and talks to it line by line.
 * The constructor spawns the child and keeps the parent's end of each pipe, the reading one
 * wrapped in a stdio stream. WriteLine and Line work on those ends, and the destructor kills and
 * reaps the child before it closes the stream. ReadLine stands apart: it reads a bare descriptor
 * against a deadline.
 */
#include "platform/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform::testing {

// Reads byte by byte so that nothing after the newline is taken from the descriptor. A timeout, an
// error or the end of input gives "" and drops a partial line, so an empty line looks the same.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char c = 0;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args) {
  // Writing to a child that has gone must fail the write, not end the test.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  int fds[2];
  int ins[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  platform::UniqueFd out_read(fds[0]);
  const platform::UniqueFd out_write(fds[1]);
  if (::pipe2(ins, O_CLOEXEC) != 0) return;
  const platform::UniqueFd in_read(ins[0]);
  platform::UniqueFd in_write(ins[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, in_read.get(), 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  out_ = ::fdopen(out_read.get(), "r");
  if (out_) out_read.release();  // the stream's now
  in_ = std::move(in_write);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill();
    Wait();
  }
  if (out_) std::fclose(out_);
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (!in_) return false;
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_.get(), data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ChildProcess::Line() {
  // A line longer than 4095 bytes comes back in pieces, one a call.
  char buf[4096] = {};
  if (!out_ || !std::fgets(buf, sizeof buf, out_)) return {};
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void ChildProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int ChildProcess::Wait() {
  int status = 0;
  if (pid_ > 0) ::waitpid(pid_, &status, 0);
  // Forgetting the pid keeps a later Kill or the destructor from signalling a process that got the
  // same number.
  pid_ = -1;
  return status;
}

}  // namespace platform::testing
