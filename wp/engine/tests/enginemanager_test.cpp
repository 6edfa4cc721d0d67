#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/engine/testing.h"
#include "platform/fenn.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tool/system/winreg.h"
#include "wp/enginehealthwatch.h"
#include "wp/enginemanager.h"
#include "wp/errors.h"
#include "wp/testbases.h"

namespace Tarsk::WP {
namespace {
namespace fs = std::filesystem;
using SampleBases = platform::engine::testing::TestBases;
using namespace std::chrono_literals;

std::wstring Wide(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

class EngineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry store of this test, so the TestBases key is ours alone.
    fs::create_directories(dir_.path() / "config");
    ::setenv("NORVA_CONFIG_DIR", (dir_.path() / "config").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NORVA_CONFIG_DIR"); }

  std::unique_ptr<EngineManager> Manager() {
    return std::make_unique<EngineManager>(Wide(bases_.folder()), Wide(dir_.path() / "Data"),
                                           Wide(dir_.path() / "Temp"));
  }
  static std::string Scan(const AntiVirusService& service, const std::string& text) {
    const auto r = service.GetScanner().ScanMemory(text.data(), text.size(), "t", {});
    return r.detected() ? r.threat : r.clean() ? "clean" : "error " + r.message;
  }

  platform::testing::TempDir dir_{"wp-engine"};
  platform::engine::testing::DataFolder data_{dir_.path() / "Data"};  // the engine's temporary folders
  SampleBases bases_{dir_.path() / "Bases" / "Current"};
};

TEST_F(EngineManagerTest, CreatesOneServiceOnFirstUseEvenWhenThreadsRace) {
  auto manager = Manager();
  EXPECT_EQ(manager->GetExistingService(), nullptr);
  std::vector<std::shared_ptr<AntiVirusService>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = manager->GetService(nullptr); });
  for (auto& t : threads) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(Scan(*got[0], bases_.body_sample()), bases_.body_threat());
  EXPECT_EQ(got[0]->GetStatistics().signature_count, 3u);
}

TEST_F(EngineManagerTest, BrokenBasesAtStartAreWorkingProcessError12AndTheNextRequestTriesAgain) {
  platform::engine::testing::WriteFile(bases_.folder() / "broken.ndb", "Cut.Sig:0");
  auto manager = Manager();
  try {
    manager->GetService(nullptr);
    ADD_FAILURE() << "started";
  } catch (const WorkingProcessError& e) {
    ASSERT_NE(e.record(), nullptr);
    EXPECT_STREQ(e.record()->category(), "WorkingProcessError");
    EXPECT_EQ(e.record()->subsystem(), 6);
    EXPECT_EQ(e.code(), 12u);
    EXPECT_EQ(e.record()->description(), "error loading AV database");
    ASSERT_NE(e.record()->next(), nullptr);
    EXPECT_STREQ(e.record()->next()->category(), "ScanToolError");
    EXPECT_NE(e.GetFullDescription().find("broken.ndb"), std::string::npos) << e.GetFullDescription();
  }
  fs::remove(bases_.folder() / "broken.ndb");
  EXPECT_NE(manager->GetService(nullptr), nullptr);
}

TEST_F(EngineManagerTest, TestBasesKeyNeedsBothValues) {
  SampleBases other(dir_.path() / "Other");
  const std::string marker = "a marker only the test bases know";
  other.AddBodySignature("extra", "Test.Other", marker);
  const winreg::key key =
      winreg::create_key(winreg::HKEY_LOCAL_MACHINE, kTestBasesKey, winreg::KEY_READ | winreg::KEY_WRITE);

  key.set_string(L"Folder", Wide(other.folder()));  // no "Type": the normal bases
  EXPECT_EQ(Scan(*Manager()->GetService(nullptr), marker), "clean");

  key.set_dword(L"Type", 1);
  EXPECT_EQ(Scan(*Manager()->GetService(nullptr), marker), "Test.Other");

  // The bases test never follows the key: it tests the bases it was given.
  EXPECT_EQ(TestBases(Wide(bases_.folder()), L"", L"").signature_count, 3u);
}

struct ReloadTarget : EngineManager::IBaseReloadNotification {
  std::atomic<int> count{0};
  std::atomic<int> checks{-1};  // the driver checks of the reloading thread
  void NotifyBasesReloaded() override {
    ++count;
    checks = platform::fenn::ChecksOnThisThread();
  }
};

TEST_F(EngineManagerTest, ReloadSwapsBasesNotifiesTheTargetAndKeepsOldBasesOnFailure) {
  auto manager = Manager();
  const auto service = manager->GetService(nullptr);
  ReloadTarget target;
  manager->SetReloadNotification(&target);
  std::vector<std::string> errors;
  manager->SetReloadErrorHandler([&](const Tarsk::BasicError& e) { errors.push_back(e.GetFullDescription()); });

  const auto scanner = service->GetScanner();
  const auto engine_of_a_running_scan = scanner.engine();
  const std::string marker = "a marker for the reloaded bases";
  bases_.AddBodySignature("new", "Test.New", marker);
  {
    // The reload and its notification run inside a driver check, which is
    // gone once it is over.
    const bool initialised = Fenn_Init() != 0;
    ASSERT_TRUE(initialised);
    manager->ScheduleReload().wait();
    EXPECT_EQ(target.checks, 1);
    EXPECT_EQ(platform::fenn::OpenChecks(), 0u);
    Fenn_Done();
  }
  EXPECT_EQ(Scan(*service, marker), "Test.New");
  EXPECT_EQ(target.count, 1);
  EXPECT_TRUE(engine_of_a_running_scan->ScanMemory(marker.data(), marker.size(), "m", {}).clean());

  platform::engine::testing::WriteFile(bases_.folder() / "broken.hdb", "zz:1");
  manager->ScheduleReload().wait();  // the failure goes to the handler, not to the caller
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("WorkingProcessError"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("Code: 0xd"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("broken.hdb"), std::string::npos) << errors[0];
  EXPECT_EQ(Scan(*service, marker), "Test.New");
  EXPECT_EQ(target.count, 1);

  // Cleared only by the target it names.
  ReloadTarget other;
  manager->ClearReloadNotification(&other);
  fs::remove(bases_.folder() / "broken.hdb");
  manager->ScheduleReload().wait();
  EXPECT_EQ(target.count, 2);
  manager->ClearReloadNotification(&target);
  manager->ScheduleReload().wait();
  EXPECT_EQ(target.count, 2);

  // Several targets (the real-time relay, the script checker) are each told,
  // one added twice only once.
  ReloadTarget second;
  manager->SetReloadNotification(&target);
  manager->SetReloadNotification(&second);
  manager->SetReloadNotification(&second);
  manager->ScheduleReload().wait();
  EXPECT_EQ(target.count, 3);
  EXPECT_EQ(second.count, 1);
  manager->ClearReloadNotification(&target);
  manager->ClearReloadNotification(&second);
}

// Whatever a reload throws reaches the error handler as code 13 and never
// the caller; a worker's own error is chained, any other is named unknown.
TEST_F(EngineManagerTest, EveryKindOfReloadFailureGoesToTheHandlerAsCode13) {
  struct ThrowingTarget : EngineManager::IBaseReloadNotification {
    std::function<void()> raise;
    void NotifyBasesReloaded() override { raise(); }
  };
  auto manager = Manager();
  const auto service = manager->GetService(nullptr);
  std::vector<std::string> errors;
  manager->SetReloadErrorHandler([&](const Tarsk::BasicError& e) { errors.push_back(e.GetFullDescription()); });
  ThrowingTarget target;
  manager->SetReloadNotification(&target);
  const struct {
    const char* name;
    std::function<void()> raise;
    const char* text;
  } cases[] = {
      {"worker error",
       [] { throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, "t", 1, "relay gone"); },
       "relay gone"},
      {"standard error", [] { throw std::runtime_error("relay gone"); }, "unknown AV database reloading error"},
      {"cancellation", [] { throw Quenta::Cancelled(); }, "unknown AV database reloading error"},
      {"other type", [] { throw 42; }, "unknown AV database reloading error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    target.raise = c.raise;
    EXPECT_NO_THROW(manager->ScheduleReload().wait());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("WorkingProcessError"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("Code: 0xd"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.text), std::string::npos) << errors[0];
  }
  manager->ClearReloadNotification(&target);
  EXPECT_EQ(Scan(*service, bases_.body_sample()), bases_.body_threat());
}

TEST_F(EngineManagerTest, ReloadWithoutAServiceDoesNothingAndDestructionWaitsForARunningReload) {
  auto manager = Manager();
  manager->ScheduleReload().wait();
  EXPECT_EQ(manager->GetExistingService(), nullptr);
  manager->GetService(nullptr);
  for (int i = 0; i < 3; ++i) manager->ScheduleReload();
  manager.reset();  // one may be running; the others are canceled
}

struct CountingObserver : PendingObserver {
  std::atomic<int> count{0};
  void NotifyPending() override { ++count; }
};

TEST_F(EngineManagerTest, PendingSignalsReachWaitingTasksAtMostOncePerSecond) {
  auto manager = Manager();
  // Loading signals at its start, as it goes and when it ends: the first is
  // relayed to the task that waits for the service, the rest only once a
  // second has passed since the last relayed one. A load within a second is
  // relayed once; a slow machine's longer load once per second it took.
  CountingObserver waiting;
  const auto start = std::chrono::steady_clock::now();
  manager->GetService(&waiting);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waiting.count, 1);
  EXPECT_LE(waiting.count, 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count())
      << "a load of " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const int relayed = waiting.count;
  manager->NotifyPending();  // the waiting task is no longer registered
  EXPECT_EQ(waiting.count, relayed);

  auto reg = std::make_shared<ObserverRegister>();
  CountingObserver observer;
  {
    ScopedObserverRegistrator scoped(reg, &observer);
    ScopedObserverRegistrator empty(reg, nullptr);
    reg->Notify();
  }
  reg->Notify();
  EXPECT_EQ(observer.count, 1);
}

TEST(EngineHealthWatchTest, AProbeThatDoesNotAnswerIsReportedOnceAndTheTimerWaitsForTheTick) {
  std::atomic<int> reports{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EngineHealthWatch::Timing timing;
  timing.period_ms = 60000;
  timing.probe_wait_ms = 100;
  tpl::thread_pool pool(2);
  {
    EngineHealthWatch watch([released] { released.wait(); return std::chrono::steady_clock::duration{}; },
                            [&] { ++reports; }, timing, pool);
    // The first tick runs at once and gives up after the bound.
    EXPECT_TRUE(platform::testing::Eventually([&] { return reports != 0; }));
    EXPECT_EQ(reports, 1);
  }
  release.set_value();
  pool.join();
}

TEST(EngineHealthWatchTest, TickTellsHealthyBusyAndHungEngines) {
  EngineHealthWatch::Timing timing;
  timing.period_ms = 600000;
  timing.probe_wait_ms = 60000;  // a loaded machine may run the probe late; a hung scan is told by its age
  timing.hung_scan = 50ms;
  tpl::thread_pool pool(2);
  std::atomic<int> reports{0};
  std::atomic<int> probes{0};
  std::atomic<std::int64_t> longest_ms{0};
  EngineHealthWatch watch(
      [&] {
        const std::chrono::milliseconds answer(longest_ms);
        ++probes;  // counted once its answer is taken
        return std::chrono::steady_clock::duration(answer);
      },
      [&] { ++reports; }, timing, pool);
  // The timer's first tick runs at once: once its probe has answered (healthy)
  // it cannot report, whenever it ends, and cannot race with the ticks below.
  ASSERT_TRUE(platform::testing::Eventually([&] { return probes != 0; }));
  const int before = reports;
  EXPECT_TRUE(watch.Tick());
  longest_ms = 40;  // busy, within the bound
  EXPECT_TRUE(watch.Tick());
  longest_ms = 5000;  // a scan that does not come back
  EXPECT_FALSE(watch.Tick());
  EXPECT_EQ(reports, before + 1);
}

TEST_F(EngineManagerTest, HealthWatchOfTheEngineSeesAHungScan) {
  auto manager = Manager();
  EngineHealthWatch::Timing timing;
  timing.period_ms = 600000;
  timing.hung_scan = 30ms;
  tpl::thread_pool pool(2);
  std::atomic<int> reports{0};
  EngineHealthWatch watch(EngineHealthWatch::EngineProbe(*manager), [&] { ++reports; }, timing, pool);
  EXPECT_TRUE(watch.Tick());  // no engine yet: nothing to judge, healthy
  manager->GetService(nullptr);
  EXPECT_TRUE(watch.Tick());
  {
    platform::engine::ActiveScan stuck;  // a scan that has not returned
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(watch.Tick());
  }
  EXPECT_TRUE(watch.Tick());
  EXPECT_EQ(reports, 1);
}

TEST_F(EngineManagerTest, BasesTestReturnsCountAndTimeOrFailsWithCode12) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000123, 0}};
  for (const char* f : {"test.ndb", "test.hdb"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (bases_.folder() / f).c_str(), times, 0), 0);
  const BasesTestResult result = TestBases(Wide(bases_.folder()), Wide(dir_.path() / "Temp"), L"");
  EXPECT_EQ(result.signature_count, 3u);
  EXPECT_EQ(result.bases_time, 1700000123);

  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  result.Write(*container);
  std::uint32_t count = 0;
  std::int64_t time = 0;
  container->Read(Quenta::Serialization::Tag{1, L"1"}, count);
  container->Read(Quenta::Serialization::Tag{2, L"2"}, time);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(time, 1700000123);
  BasesTestResult back;
  back.Read(*container);
  EXPECT_EQ(back.signature_count, 3u);

  for (const fs::path& bad : {dir_.path() / "missing", dir_.path() / "Data"}) {
    fs::create_directories(dir_.path() / "Data");
    try {
      TestBases(Wide(bad), L"", L"");
      ADD_FAILURE() << bad;
    } catch (const WorkingProcessError& e) {
      EXPECT_EQ(e.code(), 12u);
    }
  }
}

}  // namespace
}  // namespace Tarsk::WP
