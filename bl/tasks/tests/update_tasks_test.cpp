// The bases update, the bases rollback and the components update with
// scripted subtasks in place of their worker tasks, over a bases manager on
// a data folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/util/uuid_wrapper.h"
#include "storages/patchinfostorage.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/update_tasks.h"
#include "tarsk/events/update_events.h"
#include "task_test_support.h"

namespace Tarsk::BL::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a task of steps tells its controller.
class Recorder : public TaskObserver {
 public:
  // Tests read these lists while a task may still be reporting from another thread, so each access
  // here takes mu_.
  void OnTaskStateChanged(TaskState state) override {
    std::lock_guard lock(mu_);
    states_.push_back(state);
  }
  void OnTaskEvent(const Events::EventPtr& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event->GetType());
    // An event of another type leaves just its type number behind. An update error also leaves its
    // reason, in order of arrival, so a test can require exactly one refusal and name its cause.
    if (const auto* error = dynamic_cast<const Events::UpdateErrorEvent*>(event.get())) {
      updateErrors_.push_back(error->reason);
    }
  }
  // Returns a copy made under the lock, so the caller can compare it without holding up a
  // reporting task.
  std::vector<std::int32_t> UpdateErrors() const {
    std::lock_guard lock(mu_);
    return updateErrors_;
  }
  std::vector<TaskState> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  // One recorder serves all rows of a table test. Without this call an event from an earlier row
  // would still satisfy Saw in a later one.
  void Clear() {
    std::lock_guard lock(mu_);
    states_.clear();
    events_.clear();
    updateErrors_.clear();
  }
  // Tells whether an event of this type has come since the last Clear, not how often or in what
  // order.
  bool Saw(std::int32_t type) const {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), type) != events_.end();
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::vector<TaskState> states_;
  std::vector<std::int32_t> events_;
  std::vector<std::int32_t> updateErrors_;
};

// Asks whether the start got going, as the task manager does after Start:
// a task of steps says yes once its first step is under way.
void Settle(Task& task) {
  bool started = false;
  // The callback writes to a local by reference, so it has to run before WhenStartSettled returns.
  // If it has not been called by then, started is still false and the check below fails.
  task.WhenStartSettled([&](bool s) { started = s; });
  EXPECT_TRUE(started);
}

// Creates the missing parent folders, which is what lets a test rebuild the tree after removing
// all of Bases. The stream is a temporary, so the file is closed, and its text written out, when
// the statement ends.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A file that is missing or cannot be opened reads as an empty string. Comparing with "current" or
// "new" therefore also checks that the file exists.
std::string Read(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a data folder of its own with one file of bases in use, a manager over that
// folder, and a recorder. The tasks hold the manager and the recorder by plain pointer, so both
// must outlive every task that can still report.
class StepTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the manager is made, so that it starts on a folder that already has bases in
    // use.
    Write(data_.path() / "Bases" / "Current" / "main.ndb", "current");
    bases_ = std::make_unique<AVBasesManager>(nullptr, nullptr, Wide(data_.path()));
  }

  static std::wstring Wide(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

  // Waits until the task reaches a final state; that state.
  static TaskState Settled(const Task& task) {
    // The result is not checked here. After a minute without a final state the function returns
    // whatever state the task is in, and the caller's comparison then fails showing that state.
    platform::testing::Eventually(
        [&] {
          const TaskState s = task.GetState();
          return s == kTaskStateCompleted || s == kTaskStateFailed || s == kTaskStateStopped;
        },
        60s);
    return task.GetState();
  }

  fs::path Current() const { return data_.path() / "Bases" / "Current"; }
  fs::path Backup() const { return data_.path() / "Bases" / "Backup"; }

  // Declared before the manager, hence destroyed after it: the folder is still there while the
  // manager shuts down.
  platform::testing::TempDir data_{"update-tasks"};
  std::unique_ptr<AVBasesManager> bases_;
  Recorder recorder_;
};

// ---- Bases update ------------------------------------------------------------------------------

// The download and the test are scripted: each reports Running when started,
// and the test's hooks decide the rest.
class ScriptedUpdate : public UpdateBasesTask {
 public:
  using UpdateBasesTask::UpdateBasesTask;

  // Runs inside the subtask's start, after it has reported Running. Left empty, the subtask stays
  // at Running until the test reports an end through downloadTask.
  std::function<void(FakeTask&, const std::wstring& folder)> download;  // on its start
  std::function<void(FakeTask&)> test;                                 // on its start
  bool newBases = true;
  std::int64_t indexDate = 0;  // of the index the download used
  // Kept so that a test can drive the subtasks and count the calls made on them. A null testTask
  // after the run means that the update never reached its test step.
  std::shared_ptr<FakeTask> downloadTask, testTask;

 protected:
  TaskPtr MakeDownloadTask() override {
    downloadTask = std::make_shared<FakeTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(), 16390);
    // Asked for when the subtask is made and copied into the hook, which hands it to the test as
    // the folder to put downloaded files in.
    const std::wstring folder = GetDownloadFolder();
    // Captures a plain this: the update owns the subtask and the subtask owns this function, so a
    // shared pointer here would form a cycle that keeps both alive.
    downloadTask->onStart = [this, folder](FakeTask& t) {
      t.Report(kTaskStateStarting);
      t.Report(kTaskStateRunning);
      // The hook may report the end at once, so the update has to cope with a subtask that
      // finishes before its own start has returned.
      if (download) download(t, folder);
    };
    return downloadTask;
  }
  TaskPtr MakeTestTask() override {
    testTask = std::make_shared<FakeTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(), 16389);
    testTask->onStart = [this](FakeTask& t) {
      t.Report(kTaskStateStarting);
      t.Report(kTaskStateRunning);
      if (test) test(t);
    };
    return testTask;
  }
  // Stands in for reading the worker's result. It succeeds whatever the subtask did, so whether
  // there are new bases and how their index is dated depend on the two fields alone.
  bool DownloadResult(Task&, DownloadBasesResult& result) override {
    result = DownloadBasesResult{newBases, indexDate};
    return true;
  }
};

class UpdateBasesTaskTest : public StepTaskTest {
 protected:
  // A run with id `run` that tells `recorder` (the fixture's by default).
  std::shared_ptr<ScriptedUpdate> MakeUpdate(Recorder* recorder = nullptr, std::uint32_t run = 77) {
    // Each task gets a sync object of its own, so two updates made by one test do not share a
    // lock. The persistent id is the same for all of them; the run id tells them apart and names
    // the folder they work in.
    auto task = std::make_shared<ScriptedUpdate>(std::make_shared<TaskSyncObject>(), MakeId(5), MakeId(run),
                                                 bases_.get(), Wide(data_.path() / "Data") + L"/", ProductInfo{},
                                                 nullptr, nullptr);
    // Set before the task is returned, so that nothing reported from Start onwards is missed.
    task->SetObserver(recorder ? recorder : &recorder_);
    return task;
  }
  // The folder a run of MakeUpdate's works in.
  fs::path RunFolder() const { return data_.path() / "Bases" / "Temp" / platform::text::UuidToString(MakeId(77)); }
};

TEST_F(UpdateBasesTaskTest, DownloadTestAndAcceptanceDecideWhatBecomesTheCurrentBases) {
  // The columns after `expected` say whether the test step ran, whether the bases were taken and
  // whether corrupted bases were reported. A testEnd of Unknown marks rows where no test is made,
  // so the value is not used. A failed download must not be reported as corrupted bases; that
  // takes a failed test.
  const struct {
    const char* name;
    bool newBases;
    TaskState downloadEnd, testEnd;
    TaskState expected;
    bool tested, accepted, corrupted;
  } cases[] = {
      {"new bases that load", true, kTaskStateCompleted, kTaskStateCompleted, kTaskStateCompleted, true, true, false},
      {"nothing new", false, kTaskStateCompleted, kTaskStateUnknown, kTaskStateCompleted, false, false, false},
      {"bases that do not load", true, kTaskStateCompleted, kTaskStateFailed, kTaskStateFailed, true, false, true},
      {"a failed download", true, kTaskStateFailed, kTaskStateUnknown, kTaskStateFailed, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes Backup as well, so a backup found after the run was made by this row's acceptance
    // and not by an earlier row.
    fs::remove_all(data_.path() / "Bases");
    Write(Current() / "main.ndb", "current");
    recorder_.Clear();
    auto update = MakeUpdate();
    update->newBases = c.newBases;
    update->download = [&](FakeTask& t, const std::wstring& folder) {
      // The run's folder holds a copy of the current bases to add to.
      EXPECT_EQ(Read(fs::path(platform::text::ToUtf8(folder)) / "main.ndb"), "current");
      // Changes the run's copy alone. In the row where the test fails, "new" must stay in the
      // run's folder and Current must still read "current".
      Write(fs::path(platform::text::ToUtf8(folder)) / "main.ndb", "new");
      t.Report(c.downloadEnd);
    };
    update->test = [&](FakeTask& t) { t.Report(c.testEnd); };
    update->Start();
    Settle(*update);
    EXPECT_EQ(Settled(*update), c.expected);
    EXPECT_EQ(update->testTask != nullptr, c.tested);
    EXPECT_EQ(Read(Current() / "main.ndb"), c.accepted ? "new" : "current");
    EXPECT_EQ(fs::exists(Backup() / "main.ndb"), c.accepted);
    EXPECT_EQ(recorder_.Saw(Events::AVBasesCorruptedEvent::kType), c.corrupted);
    // Whether it took the bases or not, the run leaves no copy behind.
    EXPECT_FALSE(fs::exists(RunFolder()));
    // Each subtask was let go of once done with.
    EXPECT_EQ(update->downloadTask->disposes, 1);
    if (update->testTask) {
      EXPECT_EQ(update->testTask->disposes, 1);
    }
    const auto states = recorder_.States();
    // Starting, Running and a final state make at least three. The assertion also guards the two
    // indexed reads below.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], kTaskStateStarting);
    EXPECT_EQ(states[1], kTaskStateRunning);
  }
}

// A source that serves an earlier index (validly signed) must not take the
// bases back. The new index is compared with the index the bases in use came
// from, never with the bases' own date: bases that came from no dated index
// (the product's defaults, whatever their information says) take any index;
// after a dated one, changed files are taken only from an index dated later,
// and the refusal says whether the new one was undated or older. The date
// of a taken index goes with the bases; the bases' own date stays theirs.
TEST_F(UpdateBasesTaskTest, ChangedBasesAreTakenOnlyFromAnIndexDatedAfterTheLastOneTaken) {
  auto at = [](const char* text) {
    // Stays 0, the value for an undated index, if the text cannot be parsed. The check is an
    // EXPECT because an ASSERT cannot be used in a lambda that returns a value.
    std::int64_t seconds = 0;
    EXPECT_TRUE(platform::text::ParseReleaseDate(text, seconds)) << text;
    return seconds;
  };
  // The same moment as the "20260102030000" in the rows below, which spells out the seconds. That
  // lets the rows step one second to either side of it: jan2 - 1 and jan2 are refused, jan2 + 1 is
  // taken.
  const std::int64_t jan2 = at("202601020300");
  // kTaken is this test's own mark for no refusal, so it has to differ from both reasons.
  constexpr std::int32_t kTaken = 0, kOlder = Events::UpdateErrorEvent::kOlderThanBasesInUse,
                         kUndated = Events::UpdateErrorEvent::kUndatedIndex;
  // In the row with bases dated 5 January and a last index of 2 January, a new index of 3 January
  // is taken: it is later than the index, and the bases' own date does not count. In the last row
  // the recorded date has no seconds and reads as 03:00:00, so an index 30 seconds past it is
  // later.
  const struct {
    const char* name;
    std::string currentInfo;   // the date of the bases' information file ("" none)
    std::string takenIndex;    // the date of the index they came from ("" none)
    std::int64_t indexDate;    // of the downloaded index (0 none)
    std::int32_t outcome;
  } cases[] = {
      {"dated bases from no index, an undated index", "202601020300", "", 0, kTaken},
      {"dated bases from no index, an index dated before them", "202601020300", "", at("202601010300"), kTaken},
      {"undated bases from no index, a dated index", "", "", at("202601010300"), kTaken},
      {"an earlier date", "", "20260102030000", at("202601010300"), kOlder},
      {"a second earlier", "", "20260102030000", jan2 - 1, kOlder},
      {"the same date", "", "20260102030000", jan2, kOlder},
      {"no date", "", "20260102030000", 0, kUndated},
      {"a second later", "", "20260102030000", jan2 + 1, kTaken},
      {"a later date than the index, earlier than the bases", "202601050000", "20260102030000", at("202601030000"),
       kTaken},
      {"an index date recorded to the minute", "", "202601020300", jan2 + 30, kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.path() / "Bases");
    Write(Current() / "main.ndb", "current");
    if (!c.currentInfo.empty()) {
      // The first file names the second, and the second carries the bases' date after the
      // semicolon. Rows without currentInfo have neither file.
      Write(Current() / "norvabase.mft", "<stt>info.ini</stt>");
      Write(Current() / "info.ini", "100;" + c.currentInfo + "\n");
    }
    if (!c.takenIndex.empty()) Write(Current() / "upindex.date", c.takenIndex + "\n");
    // The folder was replaced behind the manager's back, so it has to read it again. This must
    // come before the two values below are taken, or they would describe the previous row's bases.
    bases_->RefreshBasesInfo();
    const BasesInfo before = bases_->GetBasesInfo();
    const std::int64_t takenBefore = bases_->GetIndexDate();
    // Checks the set-up itself: 0 stands for no recorded index. If the date file were not picked
    // up, the rows that expect a refusal would be comparing with nothing.
    EXPECT_EQ(takenBefore == 0, c.takenIndex.empty());
    recorder_.Clear();
    auto update = MakeUpdate();
    update->indexDate = c.indexDate;
    update->download = [&](FakeTask& t, const std::wstring& wide) {
      Write(fs::path(platform::text::ToUtf8(wide)) / "main.ndb", "new");
      t.Report(kTaskStateCompleted);
    };
    update->test = [](FakeTask& t) { t.Report(kTaskStateCompleted); };
    update->Start();
    Settle(*update);
    const bool taken = c.outcome == kTaken;
    EXPECT_EQ(Settled(*update), taken ? kTaskStateCompleted : kTaskStateFailed);
    EXPECT_EQ(Read(Current() / "main.ndb"), taken ? "new" : "current");
    EXPECT_EQ(update->testTask != nullptr, taken) << "refused bases are not even tested";
    // The whole list is compared, so a refusal must be reported once, with the right reason, and a
    // taken index must report no error.
    EXPECT_EQ(recorder_.UpdateErrors(), taken ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{c.outcome});
    // A taken index replaces the recorded date even when it is undated: in the first row 0 is both
    // the old and the new value. A refused one leaves the old date in place.
    EXPECT_EQ(bases_->GetIndexDate(), taken ? c.indexDate : takenBefore);
    EXPECT_EQ(bases_->GetBasesInfo(), before) << "the bases' date is their information's, not an index's";
    EXPECT_FALSE(fs::exists(RunFolder()));
  }
}

// Two runs at once: the earlier index passes the check at the end of its
// download, and while its bases are tested the other run takes bases from a
// later index. When the test ends, the earlier index is refused as it would
// have been at the download's end: the later bases and their date stay.
TEST_F(UpdateBasesTaskTest, AnIndexOvertakenWhileItsBasesAreTestedIsRefusedWhenTaken) {
  auto at = [](const char* text) {
    std::int64_t seconds = 0;
    EXPECT_TRUE(platform::text::ParseReleaseDate(text, seconds)) << text;
    return seconds;
  };
  // Each slow index is acceptable when its download ends and no longer so after the other run,
  // which takes the index of 4 January. 3 January is later than 2 January but earlier than the
  // 4th; an index of the 4th itself is refused because an equal date is not later; an undated one
  // passes while no index is recorded.
  const struct {
    const char* name;
    std::string inUse;       // the index the bases in use came from ("" none)
    std::int64_t slowIndex;  // the index of the run overtaken (0 undated)
    std::int32_t refusal;
  } cases[] = {
      {"an earlier index", "20260102030000", at("202601030000"), Events::UpdateErrorEvent::kOlderThanBasesInUse},
      {"an index of the same date", "20260102030000", at("202601040000"),
       Events::UpdateErrorEvent::kOlderThanBasesInUse},
      {"an undated index, taken at its download's end over bases from none", "", 0,
       Events::UpdateErrorEvent::kUndatedIndex},
  };
  const std::int64_t fastIndex = at("202601040000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.path() / "Bases");
    Write(Current() / "main.ndb", "current");
    if (!c.inUse.empty()) Write(Current() / "upindex.date", c.inUse + "\n");
    bases_->RefreshBasesInfo();

    // One recorder for each run, so that the refusal can be pinned on the slow one. Both are
    // declared before the tasks and so outlive them.
    Recorder slowRecorder, fastRecorder;
    // The ids 77 and 78 give the runs separate folders, so the copy under test is not touched by
    // the other run.
    auto slow = MakeUpdate(&slowRecorder, 77);
    slow->indexDate = c.slowIndex;
    slow->download = [](FakeTask& t, const std::wstring& wide) {
      Write(fs::path(platform::text::ToUtf8(wide)) / "main.ndb", "slow");
      t.Report(kTaskStateCompleted);
    };
    slow->test = [](FakeTask&) {};  // ends when the test says so
    slow->Start();
    Settle(*slow);
    // Reaching the test step shows that the first check let this index through. The other run must
    // not start earlier, or the slow one could be refused at its download's end and the second
    // check would go untried.
    ASSERT_TRUE(platform::testing::Eventually([&] { return slow->GetStep() == UpdateBasesTask::kTest; }, 60s));

    auto fast = MakeUpdate(&fastRecorder, 78);
    fast->indexDate = fastIndex;
    fast->download = [](FakeTask& t, const std::wstring& wide) {
      Write(fs::path(platform::text::ToUtf8(wide)) / "main.ndb", "fast");
      t.Report(kTaskStateCompleted);
    };
    fast->test = [](FakeTask& t) { t.Report(kTaskStateCompleted); };
    fast->Start();
    Settle(*fast);
    // The faster run has to be finished, with its bases in place, before the slow test is allowed
    // to end. That order is what the case is about.
    ASSERT_EQ(Settled(*fast), kTaskStateCompleted);
    ASSERT_EQ(Read(Current() / "main.ndb"), "fast");

    // Lets the slow run go on to taking its bases, where the index is compared again, now with the
    // date the other run recorded.
    slow->testTask->Report(kTaskStateCompleted);
    EXPECT_EQ(Settled(*slow), kTaskStateFailed);
    EXPECT_EQ(slowRecorder.UpdateErrors(), std::vector<std::int32_t>{c.refusal});
    EXPECT_EQ(Read(Current() / "main.ndb"), "fast");
    EXPECT_EQ(Read(Backup() / "main.ndb"), "current") << "the backup is the one the later run made";
    EXPECT_EQ(bases_->GetIndexDate(), fastIndex);
    // Reads the date from the folder as well as from the manager, since the two could differ if
    // just one of them were kept.
    EXPECT_EQ(ReadIndexDate(Wide(Current())), fastIndex) << "the recorded date is not lowered";
    EXPECT_FALSE(fs::exists(data_.path() / "Bases" / "Temp" / platform::text::UuidToString(MakeId(77))))
        << "the refused run's folder goes with it";
    slow->Dispose();
    fast->Dispose();
  }
}

TEST_F(UpdateBasesTaskTest, StopDuringTheTestEndsStoppedWithoutAcceptance) {
  auto update = MakeUpdate();
  // Ends the download at once with the default index date of 0. No index is recorded for the bases
  // in use, so the run is not refused and gets as far as its test.
  update->download = [](FakeTask& t, const std::wstring&) { t.Report(kTaskStateCompleted); };
  std::shared_ptr<FakeTask> test;
  // Reports no end of its own, which holds the update at its test step until Stop is called.
  update->test = [&](FakeTask& t) {
    // The test finishes its run although it was asked to stop.
    t.onStop = [](FakeTask& self) {
      self.Report(kTaskStateStopping);
      // A Completed that follows a stop must not count as a passed test, or the update would go on
      // to take the bases it was told to abandon.
      self.Report(kTaskStateCompleted);
    };
  };
  update->Start();
  Settle(*update);
  ASSERT_TRUE(platform::testing::Eventually([&] { return update->GetStep() == UpdateBasesTask::kTest; }, 60s));
  // The refused call must also leave the run as it was, since the Stop that follows still has to
  // work.
  EXPECT_THROW(update->Suspend(), Task::InvalidOperationError);
  update->Stop();
  EXPECT_EQ(Settled(*update), kTaskStateStopped);
  // The stop is passed on to the running subtask, once.
  EXPECT_EQ(update->testTask->stops, 1);
  EXPECT_EQ(Read(Current() / "main.ndb"), "current");
  EXPECT_FALSE(fs::exists(RunFolder()));
  update->Dispose();
}

TEST_F(UpdateBasesTaskTest, ProgressFollowsTheStepsAndTheDownloadsFiguresAreTheUpdates) {
  auto update = MakeUpdate();
  // Sets figures but reports no end, so the download is still running when the statistics are read
  // below.
  update->download = [&](FakeTask& t, const std::wstring&) {
    t.reportedPercent = 50;
    t.fillStatistics = [](Statistics::TaskStatisticsHolderBase& s) {
      s.Assign(Statistics::TaskStatisticsHolder<16390>(Statistics::TransferStatistics{1234}));
    };
  };
  std::uint8_t percent = 0;
  std::int64_t finish = 0;
  Statistics::TaskStatisticsHolder<16385> statistics;
  // Before Start there is no step whose progress could be given, so the query throws instead of
  // answering with zeros.
  EXPECT_THROW(update->QueryStatistics(percent, finish, statistics), Task::InvalidOperationError);
  update->Start();
  Settle(*update);
  ASSERT_TRUE(platform::testing::Eventually([&] { return update->GetStep() == UpdateBasesTask::kDownload; }, 60s));
  update->QueryStatistics(percent, finish, statistics);
  EXPECT_EQ(percent, 50);  // 5 + 90 % of 50
  EXPECT_EQ(finish, 4242 + 5);
  // The subtask filled in a record of its own type, 16390, and the figure comes out in the
  // update's record, 16385: the update carries it over from one to the other.
  EXPECT_EQ(statistics.GetRecord().BytesDownloaded, 1234u);
  // Ends the run, so that the test does not leave a task halfway through a step. It also shows
  // that a download failing late fails the update.
  update->downloadTask->Report(kTaskStateFailed);
  EXPECT_EQ(Settled(*update), kTaskStateFailed);
}

// ---- Bases rollback ----------------------------------------------------------------------------

class ScriptedRollback : public RollbackBasesTask {
 public:
  using RollbackBasesTask::RollbackBasesTask;
  // What the test subtask reports last, from within its start. Set to Running, it leaves the
  // subtask going, which the crash test below uses to hold the rollback at this step.
  TaskState testEnd = kTaskStateCompleted;
  std::shared_ptr<FakeTask> testTask;

 protected:
  TaskPtr MakeTestTask() override {
    testTask = std::make_shared<FakeTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(), 16389);
    testTask->onStart = [this](FakeTask& t) {
      t.Report(kTaskStateStarting);
      t.Report(kTaskStateRunning);
      t.Report(testEnd);
    };
    return testTask;
  }
};

TEST_F(StepTaskTest, RollbackTestsTheBackupThenPutsItBack) {
  // A testEnd of Unknown marks the rows in which no test may be made. In those the rollback fails
  // by itself and still has to report its error event, with Current left as it was.
  const struct {
    const char* name;
    bool backup;
    TaskState testEnd;
    TaskState expected;
    std::int32_t event;  // what the task reported
    const char* current;
    bool emptyFolder = false;  // no backup, but its folder
  } cases[] = {
      {"a backup that loads", true, kTaskStateCompleted, kTaskStateCompleted,
       Events::AVBasesRollbackCompletedEvent::kType, "previous"},
      {"a backup that does not load", true, kTaskStateFailed, kTaskStateFailed,
       Events::AVBasesRollbackErrorEvent::kType, "current"},
      {"no backup", false, kTaskStateUnknown, kTaskStateFailed, Events::AVBasesRollbackErrorEvent::kType, "current"},
      {"an empty backup folder, as a first start leaves it", false, kTaskStateUnknown, kTaskStateFailed,
       Events::AVBasesRollbackErrorEvent::kType, "current", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_.path() / "Bases");
    Write(Current() / "main.ndb", "current");
    if (c.backup) Write(Backup() / "main.ndb", "previous");
    // The folder exists but holds no files. That must count as having no backup: putting it back
    // would replace working bases with nothing.
    if (c.emptyFolder) fs::create_directories(Backup());
    recorder_.Clear();
    auto rollback = std::make_shared<ScriptedRollback>(std::make_shared<TaskSyncObject>(), MakeId(9), MakeId(78),
                                                       bases_.get(), L"", nullptr, nullptr);
    rollback->SetObserver(&recorder_);
    rollback->testEnd = c.testEnd;
    rollback->Start();
    Settle(*rollback);
    EXPECT_EQ(Settled(*rollback), c.expected);
    EXPECT_TRUE(recorder_.Saw(c.event));
    EXPECT_EQ(rollback->testTask != nullptr, c.backup) << "no backup, no test";
    EXPECT_EQ(Read(Current() / "main.ndb"), c.current);
  }
}

TEST_F(StepTaskTest, ARollbacksTestIsNotMovedToAnotherWorker) {
  // Without a backup the rollback would fail before making its test, and there would be no subtask
  // to pass a crash to.
  Write(Backup() / "main.ndb", "previous");
  auto rollback = std::make_shared<ScriptedRollback>(std::make_shared<TaskSyncObject>(), MakeId(9), MakeId(79),
                                                     bases_.get(), L"", nullptr, nullptr);
  rollback->testEnd = kTaskStateRunning;
  rollback->Start();
  Settle(*rollback);
  ASSERT_TRUE(platform::testing::Eventually([&] { return rollback->GetState() == kTaskStateRunning; }, 60s));
  std::uint8_t percent = 0;
  std::int64_t finish = 0;
  Statistics::TaskStatisticsHolder<16388> statistics;
  rollback->QueryStatistics(percent, finish, statistics);
  EXPECT_EQ(percent, 30);
  // The rollback is called with true, but the subtask must be given false. The two values differ
  // on purpose, so a rollback that merely passed its own argument on would be caught below.
  EXPECT_TRUE(rollback->OnWPCrashed(1234, true));
  ASSERT_EQ(rollback->testTask->crashes.size(), 1u);
  EXPECT_FALSE(rollback->testTask->crashes[0].second);
}

// ---- Components update -------------------------------------------------------------------------

PatchInfoList Patches(std::initializer_list<std::pair<std::int32_t, const wchar_t*>> entries) {
  PatchInfoList list;
  // Keeps the order of the entries; the expected argument lists below rely on it.
  for (const auto& [kind, name] : entries) {
    auto patch = std::make_shared<PatchInfo>(std::wstring(name));
    patch->type = kind;
    patch->file_name = name;
    list.push_back(patch);
  }
  return list;
}

TEST(UpdateComponentsTask, TheInstallerGetsItsArgumentsAsAListAndOnlyPlainNames) {
  const platform::Uuid rtid = MakeId(3);
  const std::string id = platform::text::ToUtf8(Quenta::uuid_to_wstring(rtid));
  // Kind 2 is listed after /u and kind 3 after /x, joined by semicolons in their given order, and
  // an empty list drops its switch too. Kind 1 appears in neither. An unfit name is left out
  // whole, not repaired: "a;b" would read as two packages, and "../x" would leave the folder. /r
  // comes last, and just when a reboot is allowed.
  const struct {
    const char* name;
    PatchInfoList patches;
    bool reboot;
    std::vector<std::string> expected;
  } cases[] = {
      {"install and remove", Patches({{2, L"a.pkg"}, {3, L"old.pkg"}, {2, L"b.pkg"}}), false,
       {"/u", "a.pkg;b.pkg", "/x", "old.pkg", "/t", id, "/f", "/var/reports"}},
      {"only removals, reboot allowed", Patches({{3, L"old.pkg"}}), true,
       {"/x", "old.pkg", "/t", id, "/f", "/var/reports", "/r"}},
      {"names that would break out or climb", Patches({{2, L"a\" /x \"b"}, {2, L"../x"}, {2, L"a;b"}, {2, L".."},
                                                        {1, L"maint.pkg"}, {2, L"ok.pkg"}}),
       false, {"/u", "ok.pkg", "/t", id, "/f", "/var/reports"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateComponentsTask::InstallerArguments(c.patches, rtid, L"/var/reports", c.reboot), c.expected);
  }
  // A long list is never cut.
  PatchInfoList many;
  std::wstring joined;
  // Ten names of 18 characters and thirty of 19, with 39 separators, make one argument of 789
  // characters.
  for (int i = 0; i < 40; ++i) {
    const std::wstring name = L"patch-number-" + std::to_wstring(i) + L".pkg";
    // The patch copies the text, so the pointer into name need not outlive this pass of the loop.
    many.push_back(Patches({{2, name.c_str()}}).front());
    joined += (joined.empty() ? L"" : L";") + name;
  }
  // Element 0 is /u, so element 1 is the joined list.
  EXPECT_EQ(UpdateComponentsTask::InstallerArguments(many, rtid, L"/r", false)[1], platform::text::ToUtf8(joined));
}

class ScriptedComponentsUpdate : public UpdateComponentsTask {
 public:
  using UpdateComponentsTask::UpdateComponentsTask;
  // Filled in by the test before Start and handed over as it stands once the download step is
  // done.
  DownloadComponentsResult result;
  // Empty means that no installer is configured.
  std::wstring installer;

 protected:
  TaskPtr MakeDownloadTask() override {
    auto task = std::make_shared<FakeTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(), 16391);
    task->onStart = [](FakeTask& t) {
      t.Report(kTaskStateStarting);
      t.Report(kTaskStateRunning);
      t.Report(kTaskStateCompleted);
    };
    return task;
  }
  bool ReadDownloadResult(Task&, DownloadComponentsResult& out) override {
    out = result;
    return true;
  }
  std::wstring InstallerProgram() override { return installer; }
};

TEST_F(StepTaskTest, TheComponentsUpdateRecordsThePatchesAndStartsTheInstaller) {
  const fs::path script = data_.path() / "installer.sh";
  const fs::path arguments = data_.path() / "arguments.txt";
  // The script writes one argument to a line, into a .part file that it then renames. Once
  // arguments.txt exists it is therefore complete, and the test can wait for its existence alone.
  Write(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + arguments.string() + ".part\nmv " +
                    arguments.string() + ".part " + arguments.string() + "\n");
  // The file was written without the execute permission, and the installer is started as a
  // program.
  fs::permissions(script, fs::perms::owner_all);
  const std::wstring dataFolder = Wide(data_.path()) + L"/";
  auto make = [&](const platform::Uuid& rtid) {
    auto task = std::make_shared<ScriptedComponentsUpdate>(std::make_shared<TaskSyncObject>(), MakeId(6), rtid,
                                                           dataFolder, L"/var/reports/", ProductInfo{}, nullptr,
                                                           nullptr);
    // All three runs see the same two available patches. DownloadedPatches stays empty unless a
    // case fills it, and it alone decides whether there is something to install.
    task->result.AvailableEntries = Patches({{2, L"a.pkg"}, {2, L"b.pkg"}});
    return task;
  };

  // Patches to install: recorded, and the installer runs with them.
  auto update = make(MakeId(80));
  // One of the two available patches, so that the lists can be told apart: the installer must be
  // given a.pkg alone, while the store must hold both.
  update->result.DownloadedPatches = Patches({{2, L"a.pkg"}});
  update->installer = Wide(script);
  update->Start();
  Settle(*update);
  EXPECT_EQ(Settled(*update), kTaskStateCompleted);
  EXPECT_TRUE(fs::is_directory(data_.path() / "Patches" / "Temp" / platform::text::ToUtf8(Quenta::uuid_to_wstring(MakeId(80)))));
  // The update can be completed before the script has written its file, so the test waits for it.
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(arguments); }, 60s));
  EXPECT_EQ(Read(arguments),
            "/u\na.pkg\n/t\n" + platform::text::ToUtf8(Quenta::uuid_to_wstring(MakeId(80))) + "\n/f\n/var/reports\n");
  Storages::PatchInfoStorage store(Wide(data_.path() / "Data" / "patchinfo.dat"));
  ASSERT_TRUE(store.Open(false));
  auto available = store.GetAvailablePatches();
  ASSERT_TRUE(available);
  // Two, not one: what is recorded is the list of available patches, not the one that was
  // downloaded.
  EXPECT_EQ(available->size(), 2u);

  // Nothing to act on: the store is refreshed, no installer runs.
  fs::remove(arguments);
  auto nothing = make(MakeId(81));
  // The installer is configured here, so the empty patch list is the one reason for it not to run.
  nothing->installer = Wide(script);
  nothing->Start();
  Settle(*nothing);
  EXPECT_EQ(Settled(*nothing), kTaskStateCompleted);

  // No installer configured: the step says it has nothing to run.
  auto unconfigured = make(MakeId(82));
  // There is a patch to install but installer is left empty, so the run gets as far as the install
  // step and fails there.
  unconfigured->result.DownloadedPatches = Patches({{2, L"a.pkg"}});
  Recorder recorder;
  unconfigured->SetObserver(&recorder);
  unconfigured->Start();
  Settle(*unconfigured);
  EXPECT_EQ(Settled(*unconfigured), kTaskStateFailed);
  EXPECT_TRUE(recorder.Saw(Events::TaskInternalErrorEvent::kType));
  // That a program was not started can only be seen after giving it time to act. The pause covers
  // both this run and the one before it.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(arguments));
}

}  // namespace
}  // namespace Tarsk::BL::Testing
