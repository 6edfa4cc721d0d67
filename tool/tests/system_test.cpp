/*
 * Exercises the small system layer: once-only initialisation, component loggers, the scoped lock,
 * threads and events, packed local time and wide text on narrow streams. The concurrency tests use
 * short sleeps to hold a race open and then check counters after joining, so the results are read
 * when no worker runs any more. The event test is one long sequence in which each wait depends on
 * what the waits before it consumed, so its steps cannot be reordered freely. The time tests
 * change TZ for the whole process and therefore share a fixture that puts it back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tool/system/component_logger.h"
#include "tool/system/local_time.h"
#include "tool/system/once.h"
#include "tool/system/strconv.h"
#include "tool/system/sync.h"
#include "tool/system/winapi.h"

namespace {

// ---- once-only initialisation ----

TEST(CallOnceNamed, RunsOnceUnderConcurrentFirstUse) {
  // The flag reads 0 before the function has run and 1 once it has completed.
  static OnceFlag flag{0};
  std::atomic<int> runs{0};
  std::atomic<int> seen_done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      CallOnceNamed(
          [&] {
            // Keeps the first run open for 20 ms so that other threads arrive in the middle of it.
            // The count rises only after the sleep: a caller let through too early would still see
            // 0 and be missing from seen_done.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++runs;
          },
          flag);
      // Nobody returns before the function has completed.
      if (runs.load() == 1) ++seen_done;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen_done.load(), 16);
  EXPECT_EQ(flag.load(), 1);
  // With the flag at 1 the function is skipped, so the count stays at 1.
  CallOnceNamed([&] { ++runs; }, flag);
  EXPECT_EQ(runs.load(), 1);
}

TEST(CallOnceNamed, ThrowingFunctionLeavesTheFlagForARetry) {
  static OnceFlag flag{0};
  int calls = 0;
  EXPECT_THROW(CallOnceNamed(
                   [&] {
                     ++calls;
                     throw std::runtime_error("first try fails");
                   },
                   flag),
               std::runtime_error);
  // The exception reaches the caller and the flag is back at 0. The next call therefore runs its
  // function and brings calls to 2, while the third finds the flag at 1 and leaves it there.
  EXPECT_EQ(flag.load(), 0);
  CallOnceNamed([&] { ++calls; }, flag);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(flag.load(), 1);
  CallOnceNamed([&] { ++calls; }, flag);
  EXPECT_EQ(calls, 2);
}

TEST(ComponentLoggers, SameLoggerForEveryCallerAndThread) {
  // Sized before the threads start, so each one writes an element of its own and no lock is
  // needed.
  std::vector<const logging::logger*> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&got, i] { got[i] = &GetLogger_blgate(); });
  for (auto& t : threads) t.join();
  // Compares addresses: the callers must get the same object, not merely equal loggers.
  for (const auto* l : got) EXPECT_EQ(l, got[0]);
  EXPECT_EQ(GetLogger_blgate().name(), "blgate");
  EXPECT_EQ(GetLogger_blctrl().name(), "blctrl");
  EXPECT_EQ(GetLogger_blgate(), logging::log_manager::default_manager().get_logger("blgate"));
  EXPECT_FALSE(GetLogger_blgate() == GetLogger_blctrl());
}

// ---- scoped lock and critical section ----

TEST(ScopedLock, RefusesDoubleLockAndUnlock) {
  winapi::CriticalSection cs;
  {
    Tarsk::sync::scoped_lock guard(cs);
    EXPECT_TRUE(guard.held());
    try {
      guard.lock();
      ADD_FAILURE() << "double lock accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "mutex has been already locked");
    }
    guard.unlock();
    try {
      guard.unlock();
      ADD_FAILURE() << "double unlock accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "mutex has been already unlocked");
    }
    guard.lock();
  }
  // The refused lock did not enter twice and the destructor released the
  // section: another thread gets it.
  std::atomic<bool> got{false};
  // The check runs on another thread because a section that admits its owner again would let this
  // one in even while it was still held.
  std::thread([&] {
    if (cs.TryEnter()) {
      got = true;
      cs.Leave();
    }
  }).join();
  EXPECT_TRUE(got);
}

TEST(ScopedLock, ExceptionLeavesTheSectionFree) {
  winapi::CriticalSection cs;
  try {
    Tarsk::sync::scoped_lock guard(cs);
    throw std::logic_error("x");
  } catch (const std::logic_error&) {
  }
  // The second argument false makes a guard that does not take the section, so the other thread
  // can enter while this guard is alive.
  Tarsk::sync::scoped_lock later(cs, false);
  EXPECT_FALSE(later.held());
  std::atomic<bool> got{false};
  std::thread([&] {
    got = cs.TryEnter();
    if (got) cs.Leave();
  }).join();
  EXPECT_TRUE(got);
}

// ---- threads and events ----

std::atomic<int> g_thread_runs{0};
std::uint32_t CountAndReturn(void* p) {
  ++g_thread_runs;
  // Tells through the exit code whether a parameter arrived: 7 for a non-null pointer, 0 for null.
  return p ? 7u : 0u;
}

TEST(Thread, StartSuspendResumeWait) {
  winapi::Thread idle(&CountAndReturn);
  EXPECT_TRUE(idle.Wait(0));  // nothing started: at once

  g_thread_runs = 0;
  winapi::Thread t(&CountAndReturn);
  // The second argument starts the thread suspended. The 50 ms wait must run out with the counter
  // still at 0, and only Resume lets the function run.
  ASSERT_TRUE(t.Start(nullptr, true));
  EXPECT_FALSE(t.Wait(50));
  EXPECT_EQ(g_thread_runs.load(), 0);
  t.Resume();
  EXPECT_TRUE(t.Wait(winapi::INFINITE));
  EXPECT_EQ(g_thread_runs.load(), 1);
  std::uint32_t code = 0;
  ASSERT_TRUE(t.ExitCode(code));
  EXPECT_EQ(code, 7u);  // the parameter defaulted to the wrapper itself

  ASSERT_TRUE(t.Start(nullptr, false));  // a second start replaces the handle
  EXPECT_TRUE(t.Wait());
  EXPECT_EQ(g_thread_runs.load(), 2);
}

TEST(Event, ManualAndAutoResetAndWaitingOnSeveral) {
  winapi::Event manual, automatic;
  // The first argument chooses manual reset, the second the initial state.
  ASSERT_TRUE(manual.Create(true, false));
  ASSERT_TRUE(automatic.Create(false, false));
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));  // stays set
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));

  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));  // consumed

  std::vector<winapi::HANDLE> both{manual.handle(), automatic.handle()};
  // Both events are unset by now: manual was reset and automatic was consumed by a wait. The
  // second argument says whether all handles must be set or one is enough.
  EXPECT_EQ(winapi::WaitForHandles(both, false, 20), winapi::WAIT_TIMEOUT);
  automatic.Set();
  // The result is WAIT_OBJECT_0 plus the index in the list, and automatic stands at index 1. This
  // wait consumes it, hence the new Set that follows.
  EXPECT_EQ(winapi::WaitForHandles(both, false, 0), winapi::WAIT_OBJECT_0 + 1);
  automatic.Set();
  EXPECT_EQ(winapi::WaitForHandles(both, true, 20), winapi::WAIT_TIMEOUT);  // manual not set
  manual.Set();
  // automatic was not set again since the failed wait for both, so this passes only if that wait
  // left it unconsumed. The successful wait does consume it, as the next check shows.
  EXPECT_EQ(winapi::WaitForHandles(both, true, 0), winapi::WAIT_OBJECT_0);
  EXPECT_FALSE(automatic.Wait(0));

  // An empty list and a null handle are reported as failures at once, not as timeouts.
  EXPECT_EQ(winapi::WaitForHandles({}, false, 0), winapi::WAIT_FAILED);
  EXPECT_EQ(winapi::WaitForHandles({nullptr}, false, 0), winapi::WAIT_FAILED);

  // A set from another thread wakes a waiter without polling.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    automatic.Set();
  });
  EXPECT_TRUE(automatic.Wait(winapi::INFINITE));
  setter.join();
}

TEST(Event, NamedEventsAreSharedByName) {
  winapi::Event a, b, c;
  // Open does not create: it fails while no event of that name exists.
  EXPECT_FALSE(b.Open(L"norva-test-event"));
  ASSERT_TRUE(a.Create(true, false, L"norva-test-event"));
  ASSERT_TRUE(b.Open(L"norva-test-event"));
  // Creating under a name in use joins the existing event, so the Set on the first object is seen
  // through the other two. Manual reset keeps one wait from using it up for the next.
  ASSERT_TRUE(c.Create(true, false, L"norva-test-event", nullptr, 3));
  a.Set();
  EXPECT_TRUE(b.Wait(0));
  EXPECT_TRUE(c.Wait(0));
}

// ---- packed local time ----

class PackedTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Remembers whether TZ existed at all, so that TearDown can remove it again rather than leave
    // it empty. The text is copied because setenv may invalidate the pointer from getenv.
    had_ = tz != nullptr;
    if (tz) saved_ = tz;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library drop the test's zone after TZ has been restored.
    tzset();
  }
  // No tzset() here: the conversion follows TZ by itself.
  static void Zone(const char* tz) { setenv("TZ", tz, 1); }
  bool had_ = false;
  std::string saved_;
};

TEST_F(PackedTime, WorkedValuesUnderFixedZones) {
  struct Case {
    const char* tz;
    std::int64_t time;
    // Two bytes of year, then one byte each for month, day, hour, minute and second, and a zero
    // byte: 07D8 0C 1F 17 3B 3A 00 is 2008, 12, 31, 23, 59, 58. Times outside the accepted range
    // give 0.
    std::uint64_t packed;
  };
  const Case cases[] = {
      // 2008-12-31 23:59:58 local time.
      {"UTC0", 1230767998, 0x07D80C1F173B3A00ull},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1230767998 - 3600, 0x07D80C1F173B3A00ull},
      {"EST5EDT,M3.2.0,M11.1.0", 1230767998 + 5 * 3600, 0x07D80C1F173B3A00ull},
      // Summer time: 2008-07-01 12:00:00 UTC is 14:00 in central Europe.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1214913600, 0x07D807010E000000ull},
      {"UTC0", 0, 0x07B2010100000000ull},
      // 3000-12-31 23:59:59 UTC is the last time converted.
      {"UTC0", 32535215999, 0x0BB80C1F173B3B00ull},
      {"UTC0", 32535216000, 0},
      {"UTC0", -1, 0},
      {"UTC0", INT64_MIN, 0},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(Tarsk::LocalTimeToPacked(c.time), c.packed) << c.tz << " " << c.time;
  }
}

TEST_F(PackedTime, BackToTimeRoundTripsAndSettlesZeroFields) {
  for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    Zone(tz);
    for (std::int64_t time : {std::int64_t{1230767998}, std::int64_t{1214913600}, std::int64_t{0}}) {
      // Time 0 is 19:00 on 1969-12-31 in the EST zone, so a local year before 1970 has to convert
      // back as well.
      EXPECT_EQ(Tarsk::PackedToLocalTime(Tarsk::LocalTimeToPacked(time)), time) << tz << " " << time;
    }
  }
  Zone("UTC0");
  // Month and day 0 are January and the first; a year below 1900 is 1900.
  EXPECT_EQ(Tarsk::PackedToLocalTime(0x07B2000000000000ull), 0);
  // 0x0001 is year 1 and 0x076C is 1900, so both words must give the same time.
  EXPECT_EQ(Tarsk::PackedToLocalTime(0x0001010100000000ull), Tarsk::PackedToLocalTime(0x076C010100000000ull));
}

// ---- wide to narrow ----

TEST(WideTextOnANarrowStream, ConvertsAndReplacesWhatCannotBeConverted) {
  std::ostringstream os;
  os << L"x\u00e9" << static_cast<const wchar_t*>(nullptr) << L"a\xD800z";
  // The accented letter becomes the two bytes C3 A9, the null pointer adds nothing and the lone
  // surrogate becomes a question mark. The literal is split because the a would otherwise be read
  // as another hex digit of the escape.
  EXPECT_EQ(os.str(), "x\xC3\xA9" "a?z");
}

}  // namespace
