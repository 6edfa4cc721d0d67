// The bases test task on its own: its settings, the test on the pool, what
// it reports and its result.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/testing/temp_dir.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/errors.h"
#include "wp/testbasestask.h"

namespace Tarsk::WP {
namespace {

namespace fs = std::filesystem;
namespace qs = Quenta::Serialization;
using namespace std::chrono_literals;

std::wstring Wide(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

// What the task tells its controller.
class Recorder : public Task::Observer {
 public:
  void SetQosProfile(const EventQoS& q) override { quality = q; }
  void OnTaskCompleted() override { Report("completed"); }
  void OnTaskFailed() override { Report("failed"); }
  bool OnTaskEvent(Events::EventPtr) override { return true; }
  bool OnMandatoryTaskEvent(Events::EventPtr) override { return true; }
  void NotifyPending() override {}
  void OnSendRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}

  // Returns the first report, at once if it has already arrived, since the predicate is checked
  // before sleeping. When the limit passes it returns an empty string, so a missing report fails
  // the caller's comparison instead of hanging the run.
  std::string Wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return !reports_.empty(); });
    return reports_.empty() ? "" : reports_.front();
  }
  std::vector<std::string> Reports() {
    std::lock_guard guard(lock_);
    return reports_;
  }
  // Starts at values other than the {1, kRefuse} that the task sends, so a matching check proves
  // that SetObserver passed its profile on.
  EventQoS quality{0, EventQoS::kQueueAnyway};

 private:
  void Report(const std::string& what) {
    std::lock_guard guard(lock_);
    reports_.push_back(what);
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

// The record is filled by position: AvdbPath, SfdbPath, AvdbTempPath. TestBases() takes the
// temporary folder second, so the two orders must not be mixed up.
ContainerPtr SettingsOf(const fs::path& bases, std::uint16_t minor = 2, const std::wstring& temp = L"/tmp/t") {
  Settings::TestBasesSettings record{Wide(bases), L"/var/lib/norva/Data", temp};
  auto container = qs::StlDTree::CreateContainer();
  Settings::SaveFull(record, *container);
  qs::WriteVersion(*container, qs::kVersionTag, 1, minor);
  return container;
}

// Tag 1 is read as 32 bits unsigned and the other as 64 bits signed, matching how each figure is
// stored. Any tag other than 1 reads tag 2.
std::int64_t ResultValue(const ContainerPtr& result, std::uint32_t tag) {
  std::int64_t wide = -1;
  std::uint32_t narrow = 0;
  if (tag == 1) {
    result->Read(qs::Tag{1, L"1"}, narrow);
    return narrow;
  }
  result->Read(qs::Tag{2, L"2"}, wide);
  return wide;
}

class TestBasesTaskTest : public ::testing::Test {
 protected:
  // Declared first because data_ and bases_ build their paths from it; being destroyed last, it
  // also outlives them. observer_ belongs to the fixture too, so it outlives the tasks that the
  // test bodies create.
  platform::testing::TempDir dir_{"basestest"};
  platform::engine::testing::DataFolder data_{dir_.path() / "data"};  // the engine's temporary folders
  platform::engine::testing::TestBases bases_{dir_.path() / "Candidate"};
  const Uuid id_{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  Recorder observer_;
};

TEST_F(TestBasesTaskTest, SettingsAreReadByTheirVersion) {
  struct Case {
    std::uint16_t major, minor;
    std::wstring temp;
    std::uint32_t error;  // the SettingsError code, 0 when read
  } cases[] = {
      {1, 2, L"/tmp/t", 0},
      {1, 1, L"", 0},  // the temporary folder came with minor version 2
      {1, 0, L"", 0},
      {2, 0, L"", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    auto container = qs::StlDTree::CreateContainer();
    // The same three paths are saved for every case and only the version differs. For 1.1 the
    // container still holds "/tmp/t", yet AvdbTempPath must come out empty: the version decides
    // what is read, not the presence of the value.
    Settings::SaveFull(Settings::TestBasesSettings{L"/a", L"/s", L"/tmp/t"}, *container);
    qs::WriteVersion(*container, qs::kVersionTag, c.major, c.minor);
    try {
      TestBasesTask task(id_, *container);
      // Reached only when the constructor did not throw, so for the 2.0 case, which expects code
      // 3, this line is what fails if the version is accepted.
      EXPECT_EQ(c.error, 0u);
      EXPECT_EQ(task.settings().AvdbPath, L"/a");
      EXPECT_EQ(task.settings().SfdbPath, L"/s");
      EXPECT_EQ(task.settings().AvdbTempPath, c.temp);
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), c.error) << e.GetFullDescription();
    }
  }
  // A path of the wrong type is invalid data.
  auto wrong = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*wrong, qs::kVersionTag, 1, 2);
  wrong->Write(qs::Tag{1, L"AvdbPath"}, std::int32_t{5});
  try {
    TestBasesTask task(id_, *wrong);
    ADD_FAILURE() << "created from invalid settings";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), 1u) << e.GetFullDescription();
  }
}

TEST_F(TestBasesTaskTest, BasesThatLoadCompleteWithTheirFigures) {
  TestBasesTask task(id_, *SettingsOf(bases_.folder()));
  // Set before Start: a test that ends while observer_ is still null reports nothing, and Wait
  // would then run into its limit.
  task.SetObserver(&observer_);
  EXPECT_EQ(observer_.quality.priority, 1);
  EXPECT_EQ(observer_.quality.policy, EventQoS::kRefuse);
  EXPECT_EQ(ResultValue(task.GetResult(), 1), 0);
  task.Start();
  EXPECT_EQ(observer_.Wait(), "completed");
  const ContainerPtr result = task.GetResult();
  EXPECT_EQ(ResultValue(result, 1), bases_.signature_count());
  EXPECT_GE(ResultValue(result, 2), 0);
  // Reads the container back through the record's own Read as well, so the written form is checked
  // both by raw tags and by its matching reader.
  BasesTestResult read;
  read.Read(*result);  // version {1, 0}
  EXPECT_EQ(read.signature_count, static_cast<std::uint32_t>(bases_.signature_count()));

  EXPECT_EQ(task.GetStatistics(), nullptr);
  std::vector<std::uint8_t> context;
  try {
    task.GetRestoreContext(context);
    ADD_FAILURE() << "a bases test keeps no restore context";
  } catch (const WorkingProcessError& e) {
    EXPECT_EQ(e.code(), 6u);
  }
}

TEST_F(TestBasesTaskTest, BasesThatDoNotLoadFailAndLeaveTheResultAtZero) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
  } cases[] = {
      {"a truncated signature file",
       [&] {
         const fs::path folder = dir_.path() / "Broken";
         fs::create_directories(folder);
         std::ofstream(folder / "broken.ndb") << "Broken.Sig:0:*:";
         return folder;
       }},
      {"a folder that does not exist", [&] { return dir_.path() / "Missing"; }},
      {"a file in place of the folder",
       [&] {
         std::ofstream(dir_.path() / "plain") << "x";
         return dir_.path() / "plain";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case, because Wait returns the oldest report and would otherwise
    // answer with the previous case's "failed". It is declared before the task, which keeps a bare
    // pointer to it.
    Recorder observer;
    TestBasesTask task(id_, *SettingsOf(c.make()));
    task.SetObserver(&observer);
    task.Start();
    EXPECT_EQ(observer.Wait(), "failed");
    // The load throws before result_ is assigned, so both figures keep their initial zero and
    // GetResult still returns a container.
    EXPECT_EQ(ResultValue(task.GetResult(), 1), 0);
    EXPECT_EQ(ResultValue(task.GetResult(), 2), 0);
  }
}

TEST_F(TestBasesTaskTest, AStopBeforeTheTestRunsCancelsItAndNothingIsReported) {
  // The task's one pool thread is busy until the test lets it go.
  tpl::thread_pool pool(1);
  std::promise<void> release;
  // Holds the only thread, so the job queued by Start cannot begin before Stop has cancelled it.
  // Without this gate the test could already be running, and a running test is allowed to finish
  // and store its figures.
  pool.post([gate = release.get_future().share()] { gate.wait(); });
  {
    TestBasesTask task(id_, *SettingsOf(bases_.folder()), pool);
    task.SetObserver(&observer_);
    task.Start();
    task.Stop();
    release.set_value();
    pool.post([] {}).wait();  // the queue has drained
    // Silence alone would not prove the cancellation, since a test that ran after Stop is silent
    // too. A signature count still at zero shows that the load never took place.
    EXPECT_EQ(ResultValue(task.GetResult(), 1), 0) << "the canceled test ran";
  }
  EXPECT_TRUE(observer_.Reports().empty());
}

TEST_F(TestBasesTaskTest, DestroyingAStoppedTaskWaitsForItsTestAndReportsNothing) {
  // The test may be queued or already running when the stop comes.
  {
    TestBasesTask task(id_, *SettingsOf(bases_.folder()));
    task.SetObserver(&observer_);
    task.Start();
    task.Stop();
  }
  // Checked after the block, when the destructor has waited for the job. Whichever way the race
  // went, stopped_ was set before Stop returned, and a report made before that is the one outcome
  // this excludes by the load taking longer than the two calls.
  EXPECT_TRUE(observer_.Reports().empty());
}

}  // namespace
}  // namespace Tarsk::WP
