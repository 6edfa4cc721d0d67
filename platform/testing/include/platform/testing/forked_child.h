// Test support: a child process that goes on running this program's code
// (library calls, allocations) after fork.
//
// Such a child may allocate only when this process had no other thread at
// the fork: a lock that another thread held then (the allocator's, the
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

// How many threads this process has now.
std::size_t ThreadCount();

// Waits up to `limit` until this process has no thread but the caller's (one
// that a stopped server let go may take a moment to end); false when another
// is still there then.
bool WaitSingleThreaded(std::chrono::milliseconds limit = std::chrono::seconds(60));

class ForkedChild {
 public:
  // Waits until this process has a single thread (WaitSingleThreaded), then
  // forks a child that waits for Start() and then ends with what `body`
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
