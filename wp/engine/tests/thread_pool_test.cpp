/*
 * Checks the thread pool, the futures it hands out, and the scheduler that runs requests one by
 * one on top of it. A future reports completion, the job's own exception or a cancellation to
 * whoever waits on it. Timing is steered with a gate that keeps pool threads busy, and it has to
 * be opened before the pool is joined or a blocked job is awaited, or the test would hang.
 */
#include "wp/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {
using Tarsk::sync::future;
using namespace std::chrono_literals;

// A latch a job can wait on until the test opens it.
struct Gate {
  // Guards open, which stays true once set, so a Wait that comes after Open returns at once.
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard g(lock);
    open = true;
    // Two jobs may wait on one gate, so waking a single waiter would not be enough.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return open; });
  }
};

TEST(ThreadPoolTest, ZeroThreadsMeansTwiceTheProcessors) {
  tpl::thread_pool pool(0);
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1; with 8
  // processors the pool has 16 threads.
  EXPECT_EQ(pool.size(), 2 * std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(tpl::GTP().size(), 4u);
}

TEST(ThreadPoolTest, FuturesCarryCompletionErrorsAndCancellation) {
  tpl::thread_pool pool(2);
  std::atomic<int> ran{0};
  pool.post([&] { ++ran; }).wait();
  EXPECT_EQ(ran, 1);

  const future<void> failed = pool.post([] { throw std::runtime_error("job failed"); });
  try {
    failed.wait();
    ADD_FAILURE();
  } catch (const Tarsk::sync::canceled&) {
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }

  // A job canceled before it starts never runs.
  Gate gate;
  // Two blocked jobs fill both threads, so the third has to stay in the queue until the gate
  // opens.
  const future<void> b1 = pool.post([&] { gate.Wait(); });
  const future<void> b2 = pool.post([&] { gate.Wait(); });
  // Adding 100 makes a wrongly run job plain: ran would be 101 instead of 1.
  const future<void> queued = pool.post([&] { ran += 100; });
  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(queued.finished());
  gate.Open();
  b1.wait();
  b2.wait();
  try {
    queued.wait();
    ADD_FAILURE();
  } catch (const Tarsk::sync::canceled& e) {
    EXPECT_STREQ(e.what(), "operation was canceled");
    // The process's one cancellation: a boundary answers it with E_ABORT.
    EXPECT_EQ(Quenta::CurrentError().code, platform::hresult::kAbort);
  }
  pool.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(b1.cancel());  // done already
}

TEST(ThreadPoolTest, JoinRunsQueuedJobsFirstAndRefusesNewOnes) {
  tpl::thread_pool pool(1);
  std::atomic<int> ran{0};
  // A single thread and a pause in each job give join a backlog to work off.
  for (int i = 0; i < 20; ++i)
    pool.post([&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    });
  pool.join();
  EXPECT_EQ(ran, 20);
  try {
    pool.post([] {});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thread pool was joined");
  }
  pool.join();  // twice is harmless
}

TEST(SchedulerTest, RunsRequestsOneAtATimeInOrder) {
  tpl::thread_pool pool(4);
  Tarsk::sync::scheduler scheduler(pool);
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::vector<future<void>> futures;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop moves on before the request runs. With four
    // threads free, only the scheduler keeps inside from passing 1.
    futures.push_back(scheduler.schedule([&, i] {
      if (++inside > 1) ++overlap;
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard g(lock);
        order.push_back(i);
      }
      --inside;
    }));
  }
  for (auto& f : futures) f.wait();
  EXPECT_EQ(overlap, 0);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(SchedulerTest, StopCancelsQueuedRequestsAndLetsTheRunningOneFinish) {
  tpl::thread_pool pool(2);
  Tarsk::sync::scheduler scheduler(pool);
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  const future<void> running = scheduler.schedule([&] {
    started = true;
    gate.Wait();
    ++ran;
  });
  const future<void> second = scheduler.schedule([&] { ++ran; });
  const future<void> third = scheduler.schedule([&] { ++ran; });
  while (!started) std::this_thread::sleep_for(1ms);
  // Stopping only after the first request has started matters: one still queued would be canceled
  // too, and running.wait() would throw.
  scheduler.stop();
  // Both waits end while the gate is still closed, so the cancellation does not depend on the
  // running request.
  EXPECT_THROW(second.wait(), Tarsk::sync::canceled);
  EXPECT_THROW(third.wait(), Tarsk::sync::canceled);
  gate.Open();
  running.wait();
  scheduler.wait_idle();
  EXPECT_EQ(ran, 1);
  // The scheduler takes requests again after a stop.
  scheduler.schedule([&] { ++ran; }).wait();
  EXPECT_EQ(ran, 2);
}

TEST(SchedulerTest, DestroyedWhileItsDrainWaitsForAPoolThread) {
  tpl::thread_pool pool(1);
  Gate gate;
  pool.post([&] { gate.Wait(); });  // the only thread is busy
  std::atomic<int> ran{0};
  // Declared outside the block so that it outlives the scheduler and can still report the
  // cancellation.
  future<void> request;
  {
    Tarsk::sync::scheduler scheduler(pool);
    request = scheduler.schedule([&] { ++ran; });
  }  // the drain job is still queued in the pool
  gate.Open();
  // Join lets the queued drain job run after its scheduler is gone; it must then find nothing to
  // do, so ran stays 0.
  pool.join();
  EXPECT_EQ(ran, 0);
  EXPECT_THROW(request.wait(), Tarsk::sync::canceled);
}

}  // namespace
