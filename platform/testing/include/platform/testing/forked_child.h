// Test support: a child process that goes on running this program's code
// (library calls, allocations) after fork.
//
// Such a child may allocate only when no other thread of this process was
// busy at the fork: a lock that another thread held then (the allocator's, the
// sanitizer's) stays held in the child for good. A test whose process runs
// threads (a server, a pool) forks its child before they start, holds it
// until what it needs is there, and then lets it run:
//
//   platform::testing::ForkedChild child([&] { return Connect(path) == 0 ? 0 : 1; });
//   ASSERT_TRUE(child.forked()) << child.why();
//   auto server = Serve(path);
//   child.Start();
//   EXPECT_EQ(child.Wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace platform::testing {

// How many threads the tests started that run now: those of this process
// but the caller's and those it had before its first test (a logging
// library's idle pool, which is given no work).
std::size_t TestThreadCount();

// Waits up to `limit` until TestThreadCount() is 0 (a thread of a server
// that was stopped may take a moment to end); false when one still runs.
bool WaitForTestThreadsToEnd(std::chrono::milliseconds limit = std::chrono::seconds(60));

class ForkedChild {
 public:
  // Waits until the threads of tests have ended (WaitForTestThreadsToEnd),
  // then forks a child that waits for Start() and then ends with what `body`
  // returns (with 127 when the object goes before Start(), without running
  // `body`). An exception out of `body` ends it with 126.
  explicit ForkedChild(std::function<int()> body);
  // Lets a child that never started go, and reaps it.
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool forked() const { return pid_ > 0; }
  // Why it was not forked.
  const std::string& why() const { return why_; }
  pid_t pid() const { return pid_; }
  // Lets the child run `body`.
  void Start();
  // Waits for the child to end; its exit status, or -1 when it did not exit
  // (a signal ended it) or was never forked.
  int Wait();

 private:
  std::function<int()> body_;
  pid_t pid_ = -1;
  int start_fd_ = -1;
  std::string why_;
};

}  // namespace platform::testing
