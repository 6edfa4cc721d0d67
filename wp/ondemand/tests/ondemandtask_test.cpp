// The on-demand scan as a task of the worker's task framework: made by the
// factory, driven through the task interface, reporting to its observer.
#include "wp/ondemandtask.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/testing/temp_dir.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/errors.h"

namespace Tarsk::WP {
namespace {
namespace S = Tarsk::Settings;
namespace QS = Quenta::Serialization;
using platform::text::FromUtf8;

// Records what the task reports. The members are public, so a test that reads the events takes the
// lock itself.
class Observer : public Task::Observer {
 public:
  void SetQosProfile(const EventQoS& quality) override { qos = quality; }
  void OnTaskCompleted() override {
    std::lock_guard guard(lock);
    completed = true;
    changed.notify_all();
  }
  // A failure is not recorded, so a task that fails without completing shows up as Wait()
  // returning false after 60 seconds.
  void OnTaskFailed() override {}
  bool OnTaskEvent(Events::EventPtr event) override {
    std::lock_guard guard(lock);
    events.push_back(event);
    return true;
  }
  // Both kinds of event end up in one list. The lock is left to OnTaskEvent, as taking it here too
  // would deadlock.
  bool OnMandatoryTaskEvent(Events::EventPtr event) override { return OnTaskEvent(event); }
  void NotifyPending() override {}
  void OnSendRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}
  bool Wait() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return completed; });
  }

  EventQoS qos;
  std::mutex lock;
  std::condition_variable changed;
  bool completed = false;
  std::vector<Events::EventPtr> events;
};

TEST(OnDemandTask, MadeByTheFactoryAndDrivenThroughTheTaskInterface) {
  ::setenv("NORVA_COMPONENT_DIR", NORVA_COMPONENT_FOLDER, 1);
  // Declared before everything that keeps files in it, so it is destroyed last.
  platform::testing::TempDir dir("odstask");
  const platform::engine::testing::DataFolder data(dir.path() / "data");  // the engine's temporary folders
  platform::engine::testing::TestBases bases(dir.path() / "Bases");
  const auto area = dir.path() / "area";
  std::filesystem::create_directories(area);
  platform::engine::testing::WriteFile(area / "eicar.com", platform::engine::EicarText());
  platform::engine::testing::WriteFile(area / "clean.txt", "clean");
  EngineManager engines(FromUtf8(bases.folder().string()), L"", L"");
  QB::Storage quarantine(QB::kQuarantine, FromUtf8(dir.File("Quarantine")).c_str(), nullptr);
  QB::Storage backup(QB::kBackup, FromUtf8(dir.File("Backup")).c_str(), nullptr);
  TaskFactory factory;
  // The factory is given pointers, so the engines and both stores must outlive it and the tasks it
  // makes; they are declared before it for that reason.
  RegisterOnDemandTask(factory, {&engines, &quarantine, &backup, L"root"});
  ASSERT_TRUE(factory.Knows(8193));

  S::OdsSettings settings;
  S::OdsSettings::ScanArea scanArea;
  scanArea.AreaType = 3;
  scanArea.AreaName = FromUtf8(area.string());
  // No action is set for infected objects, so the default applies, and the counters at the end
  // depend on it.
  settings.ScanScope.value.push_back(scanArea);
  auto settingsContainer = QS::StlDTree::CreateContainer();
  S::SaveFull(settings, *settingsContainer);
  auto contextContainer = QS::StlDTree::CreateContainer();
  S::SaveEnvironment(S::OdsTaskEnvironmentSettings{}, *contextContainer);
  TaskStartArgs args;
  args.runtimeTaskId = Uuid::Create();
  args.taskType = 8193;
  args.settings = settingsContainer;
  // Not a context the scan could have written. It must come back unchanged before the start, and
  // must not keep the scan from processing both files.
  args.restoreContext = {9, 9};

  // Copied before the context is filled in, so it is complete but for that. A missing context
  // gives the same error class and code as an unreadable one.
  TaskStartArgs noContext = args;
  try {
    factory.Create(noContext);
    ADD_FAILURE() << "a task without a context was made";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), 1u);
  }

  args.context = contextContainer;
  std::unique_ptr<Task> task = factory.Create(args);
  Observer observer;
  task->SetObserver(&observer);
  // Attaching the observer is what delivers the event profile, so it can be checked before the
  // task starts.
  EXPECT_EQ(observer.qos, (EventQoS{1, EventQoS::kBlock}));
  std::vector<std::uint8_t> restore;
  task->GetRestoreContext(restore);
  EXPECT_EQ(restore, args.restoreContext);

  task->Start();
  ASSERT_TRUE(observer.Wait());
  auto statistics = QS::StlDTree::CreateContainer();
  // The statistics object writes itself into a container, and the values are read back by tag.
  // Tags count from 1: tag 3 is the infected count.
  task->GetStatistics()->Write(*statistics);
  std::uint32_t processed = 0, infected = 0, deleted = 0, backedUp = 0;
  statistics->Read(QS::Tag{1, L"1"}, processed);
  statistics->Read(QS::Tag{3, L"3"}, infected);
  statistics->Read(QS::Tag{7, L"7"}, deleted);
  statistics->Read(QS::Tag{11, L"11"}, backedUp);
  EXPECT_EQ(processed, 2u);
  EXPECT_EQ(infected, 1u);
  // The default action, "recommended", deletes what is surely infected after a backup copy.
  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(backedUp, 1u);
  // The store itself must agree with the counter: one backup copy for the one deleted file.
  EXPECT_EQ(backup.Count(L""), 1u);
  EXPECT_EQ(task->GetCompletePercent(), 100u);
  bool detected = false;
  {
    // The events are read under the observer's lock, because the task is still alive and has not
    // been stopped yet.
    std::lock_guard guard(observer.lock);
    for (const auto& e : observer.events) detected |= e->GetType() == 8194;
  }
  EXPECT_TRUE(detected);
  task->Stop();  // already finished: nothing to stop
}

}  // namespace
}  // namespace Tarsk::WP
