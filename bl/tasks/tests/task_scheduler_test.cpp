// The scheduler's evaluation of one schedule at one moment, in UTC, and its
// pass as the service drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>

#include "tarsk/bl/task_manager.h"
#include "task_manager_fixture.h"

namespace {

using Tarsk::BL::ScheduledTask;
using Tarsk::BL::TaskManagerImpl;
using Tarsk::Settings::TaskSchedule;

constexpr std::int64_t kMonday = 1704067200;  // 2024-01-01 00:00:00 UTC, a Monday
constexpr std::int64_t kHour = 3600, kDay = 86400;
enum Decision { kNotScheduled = 0, kNoAction = 1, kStart = 2, kStop = 3, kSuspend = 4, kResume = 5 };
enum State { kNotRunning = 0, kRunning = 1, kSuspendedByScheduler = 3 };
enum Mode { kRegular = 0, kAppStart = 1, kAfterUpdate = 2 };

class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  static TaskSchedule Daily(std::uint32_t at) {
    TaskSchedule s;
    s.Enable = true;
    s.ActivateTime = kMonday + kDay;  // from Tuesday on
    s.Frequency = 2;
    s.UnitCount = 1;
    s.StartTime = at;
    return s;
  }
  static std::int32_t Evaluate(ScheduledTask& entry, std::int64_t now, std::int32_t state = kNotRunning,
                               std::int32_t mode = kRegular, std::int64_t reference = 0) {
    return TaskManagerImpl::EvaluateSchedule(entry, reference, state, mode, now);
  }
};

TEST_F(TaskSchedulerTest, StartsAtApplicationStartOnlyWhenTheScheduleSaysSoAndIsActive) {
  struct Case {
    const char* name;
    bool enable;
    std::int32_t frequency;
    std::int64_t activate;
    std::int32_t mode;
    std::int32_t state;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"at application start", true, 4, kMonday, kAppStart, kNotRunning, kStart},
      {"disabled", false, 4, kMonday, kAppStart, kNotRunning, kNotScheduled},
      {"not active yet", true, 4, kMonday + 2 * kDay, kAppStart, kNotRunning, kNoAction},
      {"daily schedule at application start", true, 2, kMonday, kAppStart, kNotRunning, kNoAction},
      {"already running", true, 4, kMonday, kAppStart, kRunning, kNoAction},
      {"after a bases update", true, 5, kMonday, kAfterUpdate, kNotRunning, kStart},
      {"regular check of an application start schedule", true, 4, kMonday, kRegular, kNotRunning, kNotScheduled},
  };
  for (const Case& c : cases) {
    ScheduledTask entry;
    entry.schedule.Enable = c.enable;
    entry.schedule.Frequency = c.frequency;
    entry.schedule.ActivateTime = c.activate;
    EXPECT_EQ(Evaluate(entry, kMonday + kDay, c.state, c.mode), c.expected) << c.name;
  }
}

TEST_F(TaskSchedulerTest, ADailyStartIsTakenOnceByTheFirstEvaluationInItsMinute) {
  ScheduledTask entry;
  entry.schedule = Daily(10 * kHour);
  const std::int64_t ten = kMonday + kDay + 10 * kHour;
  // A first evaluation never yields a due start.
  ScheduledTask first = entry;
  EXPECT_EQ(Evaluate(first, ten + 1), kNoAction);
  EXPECT_EQ(Evaluate(entry, ten - 1), kNoAction);
  EXPECT_EQ(Evaluate(entry, ten + 30), kStart);
  EXPECT_EQ(Evaluate(entry, ten + 31), kNoAction);
  EXPECT_EQ(Evaluate(entry, ten + 3 * kHour), kNoAction);
}

TEST_F(TaskSchedulerTest, AMissedStartIsMadeUpOnlyWhenAskedFor) {
  for (const bool runMissed : {false, true}) {
    ScheduledTask entry;
    entry.schedule = Daily(10 * kHour);
    entry.schedule.RunMissedTasks = runMissed;
    const std::int64_t before = kMonday + kDay + 9 * kHour;
    EXPECT_EQ(Evaluate(entry, before), kNoAction);
    // The scheduler did not run from 9:00 to 11:00.
    EXPECT_EQ(Evaluate(entry, before + 2 * kHour), runMissed ? kStart : kNoAction) << runMissed;
  }
}

TEST_F(TaskSchedulerTest, ARunningInstanceIsStoppedSuspendedAndResumedByItsLimits) {
  ScheduledTask entry;
  entry.schedule = Daily(0);
  entry.schedule.EnableDurationLimit = true;
  entry.schedule.DurationLimit = 90;  // minutes
  entry.schedule.EnableSuspend = true;
  entry.schedule.SuspendFrom = 22 * kHour;  // 22:00 to 06:00, across midnight
  entry.schedule.SuspendTill = 6 * kHour;
  const std::int64_t day = kMonday + kDay;
  const std::int64_t started = day + 20 * kHour;
  EXPECT_EQ(Evaluate(entry, day + 21 * kHour, kRunning, kRegular, started), kNoAction);
  EXPECT_EQ(Evaluate(entry, day + 23 * kHour, kRunning, kRegular, day + 22 * kHour + 1800), kSuspend);
  EXPECT_EQ(Evaluate(entry, day + kDay + 5 * kHour, kSuspendedByScheduler, kRegular, day + kDay + 4 * kHour), kNoAction);
  EXPECT_EQ(Evaluate(entry, day + kDay + 6 * kHour + 1, kSuspendedByScheduler, kRegular, day + kDay + 5 * kHour),
            kResume);
  // The duration limit wins over the window.
  EXPECT_EQ(Evaluate(entry, day + 23 * kHour, kRunning, kRegular, started), kStop);
  // Other modes never act on a running instance.
  EXPECT_EQ(Evaluate(entry, day + 23 * kHour, kRunning, kAppStart, started), kNoAction);
}

TEST_F(TaskSchedulerTest, AWeeklyScheduleStartsOnItsDaysOnly) {
  ScheduledTask entry;
  entry.schedule = Daily(8 * kHour);
  entry.schedule.Frequency = 3;
  entry.schedule.DaysOfWeek = 0x02;  // Mondays
  const std::int64_t nextMonday = kMonday + 7 * kDay + 8 * kHour;
  EXPECT_EQ(Evaluate(entry, nextMonday - 10), kNoAction);
  EXPECT_EQ(Evaluate(entry, nextMonday + 5), kStart);
  const std::int64_t tuesday = nextMonday + kDay;
  EXPECT_EQ(Evaluate(entry, tuesday - 10), kNoAction);
  EXPECT_EQ(Evaluate(entry, tuesday + 5), kNoAction);
}

// ---- The pass ----------------------------------------------------------------------------------

using namespace Tarsk;
using namespace Tarsk::BL;
using namespace Tarsk::BL::Testing;

// The service's stored schedules.
class ScheduleDirector : public FakeDirector {
 public:
  bool GetTaskScheduleAll(std::vector<StoredTaskSchedule>& out) override {
    out = schedules;
    if (whileReading) whileReading();
    return true;
  }
  std::vector<StoredTaskSchedule> schedules;
  // Runs while the store is read (a slow store).
  std::function<void()> whileReading;
};

// A manager whose actions queue runs and whose stored-task preparation
// answers "not found", so that a pass's starts are only recorded.
class TaskSchedulerPassTest : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    NewManager();
  }
  void TearDown() override {
    manager.reset();
    DataFolderTest::TearDown();
  }

  // A manager as the service makes it at its start, on the same store.
  void NewManager() {
    manager.reset();
    TaskManagerOptions options;
    options.persistentDataPath = platform::text::FromUtf8(data_.File("taskmgr.dat"));
    manager = std::make_unique<TestableTaskManager>(director, std::move(options));
    ASSERT_TRUE(manager->GetPersistentData().Open());
    manager->prepare = [](TaskActionPrepareStartPersistent& action) { action.SetResult(kTaskActionTaskNotFound); };
    ASSERT_TRUE(manager->StartTaskActionsQueue());
  }

  // A stored task number `n` whose schedule starts it at the service's
  // start (4) or after a bases update (5), active since the epoch.
  static StoredTaskSchedule Stored(std::uint32_t n, TaskType type, std::int32_t frequency) {
    StoredTaskSchedule s;
    s.info = TaskPersistentInfo(MakeId(n), type, kTaskCategoryUser, L"Task " + std::to_wstring(n), L"");
    s.schedule.Enable = true;
    s.schedule.Frequency = frequency;
    return s;
  }

  // The actions one pass queued, once the queue ran them.
  std::vector<std::string> Pass() {
    manager->ClearProcessed();
    manager->ProcessScheduling();
    auto marker = std::make_shared<TaskActionResetReportingSettings>(kInitiatorSystem);
    manager->QueueTaskAction(marker);
    EXPECT_TRUE(marker->WaitCompleted(10000));
    std::vector<std::string> processed = manager->Processed();
    EXPECT_EQ(processed.back(), "ResetReportingSettings");
    processed.pop_back();
    return processed;
  }

  ScheduleDirector director;
  std::unique_ptr<TestableTaskManager> manager;
};

// The start-up check runs on the first pass only, the after-update check
// once after each accepted bases update (not after a rollback), and a
// removed task is not started again.
TEST_F(TaskSchedulerPassTest, StartUpAndAfterUpdateChecksRunOnceEach) {
  director.schedules = {Stored(1, 8193, 4), Stored(2, 16385, 5), Stored(3, 8193, 5)};
  manager->LoadTaskSchedule();

  EXPECT_EQ(Pass(), (std::vector<std::string>{"ImmediateStartPersistent 1"}));
  EXPECT_EQ(Pass(), std::vector<std::string>{});

  manager->Handle(NewBasesAttachedSignal(NewBasesAttachedSignal::kRolledBack));
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  manager->Handle(NewBasesAttachedSignal(NewBasesAttachedSignal::kAccepted));
  EXPECT_EQ(Pass(), (std::vector<std::string>{"ImmediateStartPersistent 2", "ImmediateStartPersistent 3"}));
  EXPECT_EQ(Pass(), std::vector<std::string>{});

  manager->Handle(TaskRemovedSignal(MakeId(2)));
  manager->Handle(NewBasesAttachedSignal(NewBasesAttachedSignal::kAccepted));
  EXPECT_EQ(Pass(), (std::vector<std::string>{"ImmediateStartPersistent 3"}));
}

// An empty table: nothing is evaluated, and a pending application start
// check (or check after a bases update) survives until a table exists. The
// first pass that finds one makes the check, once.
TEST_F(TaskSchedulerPassTest, APendingCheckSurvivesAnEmptyTableUntilATableExists) {
  struct Case {
    const char* name;
    std::int32_t frequency;
  };
  const Case cases[] = {{"at application start", 4}, {"after a bases update", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewManager();  // as the service starts: the application start check pending
    director.schedules.clear();
    manager->LoadTaskSchedule();
    if (c.frequency == 5) manager->Handle(NewBasesAttachedSignal(NewBasesAttachedSignal::kAccepted));
    EXPECT_EQ(Pass(), std::vector<std::string>{});
    EXPECT_EQ(Pass(), std::vector<std::string>{});

    // A schedule stored later (a new schedule, an import) starts its task at
    // the next pass.
    director.schedules = {Stored(1, 8193, c.frequency)};
    manager->LoadTaskSchedule();
    EXPECT_EQ(Pass(), (std::vector<std::string>{"ImmediateStartPersistent 1"}));
    EXPECT_EQ(Pass(), std::vector<std::string>{});

    // The check was made: the table loaded again starts nothing more.
    manager->LoadTaskSchedule();
    EXPECT_EQ(Pass(), std::vector<std::string>{});
  }
}

// A load that waits for the store holds up no user start or stop (they ask
// the scheduler whether the policy forbids them), and a task removed
// meanwhile is not scheduled by what that load read.
TEST_F(TaskSchedulerPassTest, ALoadReadsTheStoreWithoutHoldingUpUserActions) {
  director.schedules = {Stored(1, 8193, 4), Stored(2, 8193, 4)};
  std::promise<void> reading, release;
  std::shared_future<void> released = release.get_future().share();
  director.whileReading = [&] {
    reading.set_value();
    released.wait();
  };
  auto load = std::async(std::launch::async, [&] { manager->LoadTaskSchedule(); });
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto user = std::async(std::launch::async, [&] {
    const TaskPersistentInfo info(MakeId(1), 8193, kTaskCategoryUser, L"Task 1", L"");
    const bool forbidden = manager->IsForbiddenByPolicy(info);
    manager->Handle(TaskRemovedSignal(MakeId(1)));
    return forbidden;
  });
  const bool answered = user.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  load.get();
  EXPECT_TRUE(answered) << "a user action waited for the schedule load";
  EXPECT_FALSE(user.get());
  director.whileReading = nullptr;

  EXPECT_EQ(Pass(), (std::vector<std::string>{"ImmediateStartPersistent 2"}));
}

// Off the mains supply, with the setting that says so, scans are not
// started; other tasks are.
TEST_F(TaskSchedulerPassTest, ScansDoNotStartOnBatteryWhenTheSettingsSaySo) {
  for (const bool setting : {false, true}) {
    SCOPED_TRACE(setting);
    Settings::BLSettings settings;
    settings.DontStartTasksIfNoSupply = {setting};
    director.blSettings = settings;
    director.acLineOffline = true;
    manager->LoadBLSettings(true);
    director.schedules = {Stored(1, 8193, 5), Stored(2, 16385, 5)};
    manager->LoadTaskSchedule();
    manager->Handle(NewBasesAttachedSignal(NewBasesAttachedSignal::kAccepted));
    const std::vector<std::string> expected =
        setting ? std::vector<std::string>{"ImmediateStartPersistent 2"}
                : std::vector<std::string>{"ImmediateStartPersistent 1", "ImmediateStartPersistent 2"};
    EXPECT_EQ(Pass(), expected);
  }
}

}  // namespace
