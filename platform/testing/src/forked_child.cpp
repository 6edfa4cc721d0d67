#include "platform/testing/forked_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/eventually.h"

namespace platform::testing {

namespace {

std::set<std::string> Threads() {
  std::set<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

// The threads this program has before its first test: taken by a test
// environment, which runs once static initialisation (which starts them) is
// done; only before the first round of a repeated run, after which threads
// of tests may run.
std::set<std::string>& Baseline() {
  static std::set<std::string> baseline;
  return baseline;
}
class BaselineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (taken_) return;
    Baseline() = Threads();
    taken_ = true;
  }

 private:
  bool taken_ = false;
};
[[maybe_unused]] ::testing::Environment* const baseline_environment =
    ::testing::AddGlobalTestEnvironment(new BaselineEnvironment);

}  // namespace

std::size_t TestThreadCount() {
  const std::string self = std::to_string(::gettid());
  std::size_t count = 0;
  for (const std::string& id : Threads()) {
    if (id != self && !Baseline().count(id)) ++count;
  }
  return count;
}

bool WaitForTestThreadsToEnd(std::chrono::milliseconds limit) {
  return Eventually([] { return TestThreadCount() == 0; }, limit);
}

ForkedChild::ForkedChild(std::function<int()> body) : body_(std::move(body)) {
  if (!WaitForTestThreadsToEnd()) {
    why_ = "threads of tests still run: " + std::to_string(TestThreadCount());
    return;
  }
  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(start[1]);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(start[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
    // The child is a copy of the test process: nothing may escape into the
    // test framework's copy.
    try {
      ::_exit(body_());
    } catch (...) {
      ::_exit(126);
    }
  }
  ::close(start[0]);
  if (pid_ < 0) {
    why_ = std::string("fork: ") + std::strerror(errno);
    ::close(start[1]);
    return;
  }
  start_fd_ = start[1];
}

ForkedChild::~ForkedChild() {
  if (start_fd_ >= 0) ::close(start_fd_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

void ForkedChild::Start() {
  if (start_fd_ < 0) return;
  const char go = 1;
  [[maybe_unused]] const ssize_t n = ::write(start_fd_, &go, 1);
  ::close(start_fd_);
  start_fd_ = -1;
}

int ForkedChild::Wait() {
  if (pid_ <= 0) return -1;
  if (start_fd_ >= 0) ::close(start_fd_), start_fd_ = -1;  // never started: it ends with 127
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform::testing
