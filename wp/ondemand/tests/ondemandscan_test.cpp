/*
 * Runs the on-demand scan inside the test process, with real bases and a small folder of one
 * infected and one clean file. Settings and a context are built as containers and given to the
 * scan's constructor; the run then reports to an observer, which wakes the waiting test at
 * completion, after which the counters are read. A stopped scan hands its restore context to the
 * observer, and those bytes go into the constructor of a later scan, which continues from them
 * only if the bases are unchanged. The plug-in folder must be in the environment before a scan is
 * started.
 */
#include "wp/ondemandscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/object_events.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/errors.h"

namespace Tarsk::WP {
namespace {
namespace fs = std::filesystem;
namespace S = Tarsk::Settings;
namespace QS = Quenta::Serialization;
using platform::text::FromUtf8;

// A fixed id, so that the reload test can check that the error event names its task.
const platform::Uuid kTask{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};

// Collects what a scan reports, under one mutex, as the test thread reads while the scan may still
// be reporting. The completed flag is never reset, so each run that is waited for needs an
// observer of its own.
class Observer : public ComponentTaskObserver {
 public:
  void OnTaskCompleted() override {
    std::lock_guard guard(lock_);
    completed_ = true;
    changed_.notify_all();
  }
  void OnTaskEvent(const Events::EventPtr& e) override {
    std::lock_guard guard(lock_);
    events_.push_back(e);
  }
  // Each context replaces the one before, so what remains after a stop is the latest point the
  // scan saved.
  void OnSendRestoreContext(const platform::Uuid&, const std::vector<std::uint8_t>& data) override {
    std::lock_guard guard(lock_);
    restore_ = data;
  }
  std::vector<std::uint8_t> LastRestoreContext() {
    std::lock_guard guard(lock_);
    return restore_;
  }
  // The names of the objects of the events of `type`.
  std::vector<std::wstring> Names(std::int32_t type) {
    std::vector<std::wstring> names;
    // Events() takes the lock itself and returns a copy. Holding lock_ here as well would
    // deadlock, since std::mutex cannot be locked twice by one thread.
    for (const auto& e : Events(type))
      if (const auto* o = dynamic_cast<const Events::ObjectProcessingEvent*>(e.get())) names.push_back(o->objectName);
    return names;
  }
  // The flag is checked before sleeping, so a scan that finished before this call is not missed.
  // Returns false after 60 seconds without completion.
  bool Wait() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return completed_; });
  }
  // Has the name of the namespace, which is allowed: the lookup of a name before :: ignores
  // functions, so Events::EventPtr still means the type.
  std::vector<Events::EventPtr> Events(std::int32_t type) {
    std::lock_guard guard(lock_);
    std::vector<Events::EventPtr> found;
    for (const auto& e : events_)
      if (e->GetType() == type) found.push_back(e);
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool completed_ = false;
  std::vector<Events::EventPtr> events_;
  std::vector<std::uint8_t> restore_;
};

class OnDemandScanTest : public ::testing::Test {
 protected:
  // The plug-in folder is set again for each test because the environment belongs to the process,
  // and one test below points it at an empty folder.
  void SetUp() override {
    ::setenv("NORVA_COMPONENT_DIR", NORVA_COMPONENT_FOLDER, 1);
    fs::create_directories(area_);
    platform::engine::testing::WriteFile(area_ / "eicar.com", platform::engine::EicarText());
    platform::engine::testing::WriteFile(area_ / "clean.txt", "clean");
  }

  // Reporting only leaves the infected file in place, so repeated scans of the area find the same
  // two objects.
  std::shared_ptr<QS::IContainer> Settings(bool useTrustedZone) const {
    S::OdsSettings settings;
    S::OdsSettings::ScanArea area;
    area.AreaType = 3;
    area.AreaName = FromUtf8(area_.string());
    area.ScanSettings.InfectedFirstAction = S::ScanSettings::ScanAction{4};  // report only
    settings.ScanScope.value.push_back(area);
    settings.UseTrustedZoneSettings = useTrustedZone;
    auto c = QS::StlDTree::CreateContainer();
    S::SaveFull(settings, *c);
    return c;
  }

  // A context whose trusted zone takes the EICAR file out of the scan.
  std::shared_ptr<QS::IContainer> Context() const {
    // The exclusion is in the context whatever the settings say; whether it takes effect rests on
    // the flag given to Settings().
    S::OdsTaskEnvironmentSettings environment;
    S::TrustedZoneSettings::ExclusionRule rule;
    rule.Objects.push_back(S::TrustedZoneSettings::ExclusionRule::Object{4, FromUtf8((area_ / "eicar.com").string())});
    environment.ExclusionRules.push_back(rule);
    auto c = QS::StlDTree::CreateContainer();
    S::SaveEnvironment(environment, *c);
    return c;
  }

  // The observer is attached before the start, so that no event or completion is missed. A timeout
  // is recorded as a failure but does not end the test, and the counters are still returned.
  std::vector<std::uint32_t> Run(OnDemandScan& scan, Observer& observer) {
    scan.SetObserver(&observer);
    scan.Start(engines_, nullptr);
    EXPECT_TRUE(observer.Wait());
    return scan.GetStatistics();
  }

  // The order of these members matters: the folders below are built from this path, and engines_
  // needs the folder of bases_, which must therefore exist first.
  platform::testing::TempDir dir_{"ondemand"};
  platform::engine::testing::DataFolder data_{dir_.path() / "data"};  // the engine's temporary folders
  platform::engine::testing::TestBases bases_{dir_.path() / "Bases"};
  fs::path area_ = dir_.path() / "area";
  EngineManager engines_{FromUtf8(bases_.folder().string()), L"", L""};
  StoreAccess stores_{};
};

TEST_F(OnDemandScanTest, SettingsAndContextThatCannotBeReadAreSettingsErrors) {
  // Only the constructor runs, no scan is started. The result is the code of a SettingsError, or 0
  // when construction succeeds; another kind of exception would escape and fail the test.
  auto codeOf = [&](const QS::IContainer& settings, const QS::IContainer& context) -> std::int64_t {
    try {
      OnDemandScan scan(kTask, settings, context, {}, stores_);
    } catch (const SettingsError& e) {
      return e.code();
    }
    return 0;
  };
  // An empty container takes the place of the settings and then of the context, the other half
  // being good, so each 1 has a single cause.
  auto empty = QS::StlDTree::CreateContainer();
  EXPECT_EQ(codeOf(*empty, *Context()), 1);
  EXPECT_EQ(codeOf(*Settings(true), *empty), 1);
  // A context that is good except for its version, now 3.0. The different code separates a version
  // that is not accepted from content that cannot be read.
  auto newer = Context();
  QS::WriteVersion(*newer, QS::kVersionTag, 3, 0);
  EXPECT_EQ(codeOf(*Settings(true), *newer), 3);
  EXPECT_EQ(codeOf(*Settings(true), *Context()), 0);
}

TEST_F(OnDemandScanTest, TheTrustedZoneAppliesOnlyWhenTheSettingsSaySo) {
  for (const bool useTrustedZone : {true, false}) {
    SCOPED_TRACE(useTrustedZone);
    // Declared before the scan and so destroyed after it: the scan holds a pointer to it.
    Observer observer;
    const std::vector<std::uint8_t> restore = {1, 2, 3};
    OnDemandScan scan(kTask, *Settings(useTrustedZone), *Context(), restore, stores_);
    EXPECT_EQ(scan.GetRestoreContext(), restore);  // not a context of this scan: it starts from the beginning
    const auto counters = Run(scan, observer);
    EXPECT_EQ(observer.Events(8194).size(), useTrustedZone ? 0u : 1u);
    // An excluded object is not counted as processed. With the zone in force the two files split
    // into 1 processed and 1 excluded; without it both are processed and none is excluded.
    EXPECT_EQ(counters[0], useTrustedZone ? 1u : 2u);  // processed
    EXPECT_EQ(counters[18], useTrustedZone ? 1u : 0u); // excluded
    EXPECT_EQ(scan.CompletePercent(), 100u);
    EXPECT_GE(scan.EstimatedFinishTime(), 0);
  }
}

// A restore context carries the bases it was written with; only the same
// bases take it back.
TEST(RestoreContextStamp, OnlyTheBasesItWasWrittenWithTakeItBack) {
  // Both values of the stamp must match: the first two refused cases each change one of them and
  // leave the other alone.
  const BasesStamp bases{3, 1765000000};
  const std::vector<std::uint8_t> context = {'N', 'D', 'R', 'C', 1, 2, 3};
  const auto stamped = StampRestoreContext(bases, context);
  // The stamp is taken off again, and the caller gets exactly the bytes that went in.
  EXPECT_EQ(RestoreContextFor(bases, stamped), context);
  struct Case {
    const char* what;
    BasesStamp bases;
    std::vector<std::uint8_t> data;
  };
  auto shortened = stamped;
  shortened.resize(19);
  auto otherVersion = stamped;
  otherVersion[4] = 2;
  const Case refused[] = {
      {"a signature more", {4, 1765000000}, stamped},
      {"newer bases", {3, 1765000060}, stamped},
      {"written before contexts had a stamp", bases, context},
      {"too short for a stamp", bases, shortened},
      {"another version of the stamp", bases, otherVersion},
      {"nothing", bases, {}},
  };
  // Refusal is an empty vector and not an exception, which a scan takes as a start from the
  // beginning. That is why a stamped but empty context needs no result of its own.
  for (const Case& c : refused) EXPECT_TRUE(RestoreContextFor(c.bases, c.data).empty()) << c.what;
  EXPECT_TRUE(RestoreContextFor(bases, StampRestoreContext(bases, {})).empty());
}

// A scan interrupted before an update that adds a signature starts again
// from the beginning when resumed, so a file it had found clean is scanned
// with the new bases; resumed on the same bases it goes on where it stopped.
TEST_F(OnDemandScanTest, AResumedScanRescansWhenTheBasesChanged) {
  constexpr int kFiles = 400;
  // No signature matches this text during the first run, so the file holding it counts as clean
  // until the bases are extended.
  const std::string marker = "marker-of-a-threat-added-by-an-update";
  // Sorted first, so that the stopped scan has scanned it.
  platform::engine::testing::WriteFile(area_ / "a000", "x " + marker + " x");
  // With a000, clean.txt and eicar.com this makes 403 files, the kFiles + 3 used below. Those
  // three sort before f1000, so by the time 20 objects are done they have been passed.
  for (int i = 0; i < kFiles; ++i)
    platform::engine::testing::WriteFile(area_ / ("f" + std::to_string(1000 + i)), std::string(20000, 'a' + i % 26));
  const std::wstring early = FromUtf8((area_ / "a000").string());

  Observer first;
  // The trusted zone is off, so the EICAR file is scanned although the context has an exclusion
  // for it.
  OnDemandScan stopped(kTask, *Settings(false), *Context(), {}, stores_);
  stopped.SetObserver(&first);
  stopped.Start(engines_, nullptr);
  // Waits at most 5000 times 2 ms, about 10 seconds, for 20 processed objects.
  for (int i = 0; i < 5000 && stopped.GetStatistics()[0] < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stopped.Stop();
  // Read after Stop(), when the figures and the saved context belong to the same interrupted run.
  const std::uint32_t done = stopped.GetStatistics()[0];
  const std::vector<std::uint8_t> restore = first.LastRestoreContext();
  ASSERT_FALSE(restore.empty());
  if (done >= kFiles + 3u) GTEST_SKIP() << "the scan ended before it was stopped";

  // The same bases: the scan goes on after what it had done.
  {
    Observer observer;
    OnDemandScan resumed(kTask, *Settings(false), *Context(), restore, stores_);
    const auto counters = Run(resumed, observer);
    EXPECT_EQ(counters[0], kFiles + 3u) << "the first run's figures carried on";
    // This 1 comes from the restored figures: the new observer sees no detection, as the next
    // check shows.
    EXPECT_EQ(counters[2], 1u);
    EXPECT_TRUE(observer.Events(8194).empty()) << "the EICAR file was behind the point";
  }
  // An update adds a signature for what the first run found clean.
  bases_.AddBodySignature("added", "Test.Added", marker);
  // The reload is waited for, since until it is done the engines would still have the old bases
  // and the context would be accepted.
  engines_.ScheduleReload().wait();
  Observer observer;
  OnDemandScan resumed(kTask, *Settings(false), *Context(), restore, stores_);
  const auto counters = Run(resumed, observer);
  // The same total as before, reached another way: the old figures are dropped with the old
  // context. Had they been kept after, say, 20 objects, the sum would be 423.
  EXPECT_EQ(counters[0], kFiles + 3u);
  const auto found = observer.Names(8194);
  EXPECT_NE(std::find(found.begin(), found.end(), early), found.end()) << "scanned again with the new bases";
  EXPECT_EQ(counters[2], 2u) << "the EICAR file and the early one, each once";
}

// Each start begins a run of its own whose statistics count from nothing
// (whoever sums the runs, the on-access task, tells them apart by Runs); a
// start that never reached the plug-in begins none.
TEST_F(OnDemandScanTest, EachStartBeginsARunThatCountsFromNothing) {
  OnDemandScan scan(kTask, *Settings(false), *Context(), {}, stores_);
  EXPECT_EQ(scan.Runs(), 0u);
  EXPECT_THROW(scan.GetStatistics(), ScanToolError) << "statistics before any run";
  Observer first, second;
  EXPECT_EQ(Run(scan, first)[0], 2u);
  EXPECT_EQ(scan.Runs(), 1u);
  // Figures carried over from the first run would make this 4.
  EXPECT_EQ(Run(scan, second)[0], 2u) << "the second run went on from the first's figures";
  EXPECT_EQ(scan.Runs(), 2u);

  const fs::path empty = dir_.path() / "no-plugins";
  fs::create_directories(empty);
  ::setenv("NORVA_COMPONENT_DIR", empty.c_str(), 1);
  // The folder is looked up at the start, so a scan that has run twice can still fail here. The
  // failure must leave both the run count and the last figures alone.
  EXPECT_THROW(scan.Start(engines_, nullptr), ScanToolError);
  EXPECT_EQ(scan.Runs(), 2u);
  EXPECT_EQ(scan.GetStatistics()[0], 2u) << "the last run's figures are still there";
}

// The two failures of a reload differ: a context that cannot be read is only reported as an event,
// while one that reads well but is refused by the plug-in throws.
TEST_F(OnDemandScanTest, AContextThatCannotBeReadOnReloadIsAnEventNotAFailure) {
  Observer observer;
  OnDemandScan scan(kTask, *Settings(true), *Context(), {}, stores_);
  scan.SetObserver(&observer);
  auto broken = QS::StlDTree::CreateContainer();
  EXPECT_NO_THROW(scan.ReloadContext(*broken));
  const auto errors = observer.Events(8210);
  // Ends the test if the event is absent, because the next line takes the first element.
  ASSERT_EQ(errors.size(), 1u);
  const auto& error = dynamic_cast<const Events::TaskInternalErrorEvent&>(*errors[0]);
  EXPECT_EQ(error.code, 11u);
  EXPECT_NE(error.description.find("error reloading ODS context"), std::string::npos);
  EXPECT_EQ(error.runtimeTaskId, kTask);
  // Before Start the plug-in task is the null task: a readable context
  // reaches it and is refused with 3.
  try {
    scan.ReloadContext(*Context());
    ADD_FAILURE() << "no error";
  } catch (const ScanToolError& e) {
    EXPECT_EQ(e.code(), 3u);
  }
}

}  // namespace
}  // namespace Tarsk::WP
