/*
 * Checks that a queue handles items in order and one at a time, survives a failing handler, waits
 * for it on Stop and keeps what was pushed before Start. Handlers run on pool threads, so results
 * come back through atomics or under a mutex, and the tests poll for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/testing/log_capture.h"
#include "quenta/threading/work_queue.h"
#include "test_util.h"

using namespace Quenta::threading;
using namespace std::chrono_literals;
using quenta_threading_test::Eventually;

TEST(WorkQueue, HandlesItemsOneAtATimeInOrder) {
  work_queue<int> q;
  std::mutex m;
  std::vector<int> seen;
  std::atomic<int> inside{0}, overlap{0};
  ASSERT_TRUE(q.Start([&](int& v) {
    // Counts an overlap when a handler enters while another is inside; the sleep widens that
    // window.
    if (++inside > 1) ++overlap;
    std::this_thread::sleep_for(1ms);
    {
      std::lock_guard g(m);
      seen.push_back(v);
    }
    --inside;
  }));
  // Several pushers at once.
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&, t] {
      // The value names its pusher: 213 is item 13 of pusher 2, and 213 / 100 gives 2 back below.
      // Order between pushers is left open.
      for (int i = 0; i < 25; ++i) q.Push(t * 100 + i);
    });
  }
  for (auto& p : pushers) p.join();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(m);
    return seen.size() == 100;
  }));
  EXPECT_EQ(overlap.load(), 0);
  // Each pusher's items kept their order.
  std::lock_guard g(m);
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int v : seen) {
      if (v / 100 != t) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

TEST(WorkQueue, StopWaitsForTheRunningHandler) {
  work_queue<std::string> q;
  std::atomic<bool> started{false}, finished{false};
  q.Start([&](std::string&) {
    started = true;
    std::this_thread::sleep_for(80ms);
    finished = true;
  });
  q.Push("a");
  // Stop must meet a running handler, or the item might never be taken.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  q.Stop();
  EXPECT_TRUE(finished.load());
}

TEST(WorkQueue, AFailingItemDoesNotStopTheQueueAndIsLogged) {
  const platform::testing::LogCapture log;
  work_queue<int> q;
  std::atomic<int> handled{0};
  q.Start([&](int& v) {
    if (v == 1) throw std::runtime_error("bad item");
    ++handled;
  });
  q.Push(1);
  q.Push(2);
  ASSERT_TRUE(Eventually([&] { return handled.load() == 1; }));
  // Had the failing item left busy_ set, this push would wake no drain.
  q.Push(3);
  ASSERT_TRUE(Eventually([&] { return handled.load() == 2; }));
  EXPECT_NE(log.Text().find("quenta work queue item failed: bad item"), std::string::npos) << log.Text();
}

TEST(WorkQueue, ItemsWaitUntilStart) {
  work_queue<int> q;
  std::atomic<int> handled{0};
  // Sets the event with no wait registered. It stays signalled, so Start's registration fires
  // without another push.
  q.Push(1);
  q.Push(2);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(q.size(), 2u);
  q.Start([&](int&) { ++handled; });
  ASSERT_TRUE(Eventually([&] { return handled.load() == 2; }));
}
