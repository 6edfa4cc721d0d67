/*
 * Checks who gets a reader-writer lock next, and how the scoped guard refuses misuse. The
 * scenarios bring threads into a known queue by polling the gate's counters, then release the lock
 * and look at who entered. A blocked thread is counted before it waits, so the polls establish the
 * order of arrival without relying on sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quenta/threading/rw_lock.h"
#include "quenta/threading/rw_mutex.h"
#include "test_util.h"

using namespace Quenta::threading;
using quenta_threading_test::Eventually;

namespace {

// Both locks run one algorithm; every scenario runs over each of them.
struct Lock {
  virtual ~Lock() = default;
  virtual void Shared() = 0;
  virtual void Exclusive() = 0;
  virtual void Release() = 0;
  virtual detail::ReaderWriterGate::Counters Counters() = 0;
};
struct QuentaLock : Lock {
  RWLock l;
  void Shared() override { l.AcquireShared(); }
  void Exclusive() override { l.AcquireExclusive(); }
  void Release() override { l.Release(); }
  detail::ReaderWriterGate::Counters Counters() override { return l.counters(); }
};
struct TarskLock : Lock {
  Tarsk::rw_mutex m;
  void Shared() override { m.lock_shared(); }
  void Exclusive() override { m.lock(); }
  void Release() override { m.unlock(); }
  detail::ReaderWriterGate::Counters Counters() override { return m.counters(); }
};

class RwLockTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each test gets a fresh lock, so its counters start at zero; true selects RWLock, false
  // rw_mutex.
  void SetUp() override {
    if (GetParam()) {
      lock_ = std::make_unique<QuentaLock>();
    } else {
      lock_ = std::make_unique<TarskLock>();
    }
  }
  Lock& lock() { return *lock_; }
  std::unique_ptr<Lock> lock_;
};

}  // namespace

TEST_P(RwLockTest, FreeLockIsTakenAtOnce) {
  lock().Shared();
  // A second shared entry passes at once because no writer is waiting.
  lock().Shared();
  EXPECT_EQ(lock().Counters().active, 2);
  lock().Release();
  lock().Release();
  lock().Exclusive();
  EXPECT_EQ(lock().Counters().active, -1);
  lock().Release();
  auto c = lock().Counters();
  EXPECT_EQ(c.active, 0);
  EXPECT_EQ(c.waitingReaders, 0);
  EXPECT_EQ(c.waitingWriters, 0);
}

TEST_P(RwLockTest, WaitingWriterGoesBeforeNewReaders) {
  std::vector<std::string> order;
  std::mutex order_lock;
  auto note = [&](const char* s) {
    // Both threads call this while they hold the lock under test, so the vector records the order
    // of admission; order_lock keeps the vector intact even if that lock fails.
    std::lock_guard g(order_lock);
    order.push_back(s);
  };
  lock().Shared();  // first reader inside
  std::thread writer([&] {
    lock().Exclusive();
    note("writer");
    lock().Release();
  });
  // The writer must be queued before the reader starts. Otherwise the reader would find no waiting
  // writer, join the first reader and never show up in waitingReaders.
  ASSERT_TRUE(Eventually([&] { return lock().Counters().waitingWriters == 1; }));
  std::thread reader([&] {
    lock().Shared();
    note("reader");
    lock().Release();
  });
  ASSERT_TRUE(Eventually([&] { return lock().Counters().waitingReaders == 1; }));  // blocked by the writer
  // The last reader leaves, so active goes from 1 to 0 and at once to -1 for the writer; the
  // writer's own release then lets the reader in.
  lock().Release();
  writer.join();
  reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "writer");
  EXPECT_EQ(order[1], "reader");
}

TEST_P(RwLockTest, WaitingReadersAreAdmittedTogether) {
  // Holding the lock exclusively makes all three readers queue instead of entering one by one.
  lock().Exclusive();
  std::atomic<int> inside{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      lock().Shared();
      // No reader leaves before `go` is set, so `inside` can reach 3 only when all three hold the
      // lock together.
      ++inside;
      while (!go) std::this_thread::yield();
      lock().Release();
    });
  }
  ASSERT_TRUE(Eventually([&] { return lock().Counters().waitingReaders == 3; }));
  lock().Release();
  // Needs no polling: the release itself set active to 3, whether or not a reader has woken yet,
  // and none can leave before `go`.
  auto c = lock().Counters();  // ownership handed over by the release
  EXPECT_EQ(c.active, 3);
  EXPECT_EQ(c.waitingReaders, 0);
  ASSERT_TRUE(Eventually([&] { return inside.load() == 3; }));  // all inside at once
  go = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(lock().Counters().active, 0);
}

TEST_P(RwLockTest, WritersAreAdmittedOneAtATimeBeforeReaders) {
  lock().Exclusive();
  std::atomic<int> writers_done{0};
  std::atomic<int> writers_inside{0}, max_writers{0};
  std::atomic<bool> reader_in{false};
  // Starts at -1 so that a reader that never entered differs from one that entered before any
  // writer was done, which would store 0.
  std::atomic<int> writers_done_when_reader_entered{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      lock().Exclusive();
      int n = ++writers_inside;
      int m = max_writers.load();
      // Raises the maximum to n. A failed exchange reloads m, so the loop ends once the stored
      // value is at least n, whichever thread stored it.
      while (n > m && !max_writers.compare_exchange_weak(m, n)) {
      }
      // Stays inside for a while so that a second writer admitted by mistake would overlap and
      // push the maximum to 2.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --writers_inside;
      // Counted before the release, so a reader let in by the second writer's release must read 2.
      ++writers_done;
      lock().Release();
    });
  }
  ASSERT_TRUE(Eventually([&] { return lock().Counters().waitingWriters == 2; }));
  threads.emplace_back([&] {
    lock().Shared();
    writers_done_when_reader_entered = writers_done.load();
    reader_in = true;
    lock().Release();
  });
  // The reader arrives after both writers are queued and must be blocked before the lock is
  // released, or the order would prove nothing.
  ASSERT_TRUE(Eventually([&] { return lock().Counters().waitingReaders == 1; }));
  // From here each release hands over to the next owner: active stays -1 for the first and then
  // the second writer, and becomes 1 for the reader.
  lock().Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_writers.load(), 1);
  EXPECT_EQ(writers_done_when_reader_entered.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(BothLocks, RwLockTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("RWLock") : std::string("rw_mutex"); });

TEST(RwMutexGuard, DoubleLockAndDoubleUnlockAreRefused) {
  Tarsk::rw_mutex m;
  {
    Tarsk::rw_mutex::scoped_lock g(m);
    EXPECT_EQ(g.mode(), 0);
    g.lock();
    EXPECT_EQ(g.mode(), 2);
    // Both ways of locking must be refused while the guard holds the mutex. The check of mode_
    // comes before the mutex is touched; a call that got through would block this thread on its
    // own lock.
    for (auto op : {&Tarsk::rw_mutex::scoped_lock::lock, &Tarsk::rw_mutex::scoped_lock::lock_shared}) {
      try {
        (g.*op)();
        ADD_FAILURE() << "second lock accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rw_mutex has been already locked");
      }
    }
    EXPECT_EQ(m.counters().active, -1);  // unchanged
    EXPECT_EQ(m.counters().waitingWriters, 0);
    g.unlock();
    try {
      g.unlock();
      ADD_FAILURE() << "second unlock accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "rw_mutex has been already unlocked");
    }
    EXPECT_EQ(m.counters().active, 0);
  }  // destroying an unlocked guard does nothing
  EXPECT_EQ(m.counters().active, 0);
  {
    Tarsk::rw_mutex::scoped_lock g(m);
    g.lock_shared();
    EXPECT_EQ(m.counters().active, 1);
  }  // released by the destructor
  EXPECT_EQ(m.counters().active, 0);
}
