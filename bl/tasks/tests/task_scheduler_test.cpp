// The scheduler's evaluation of one schedule at one moment, in UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tarsk/bl/task_manager.h"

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

}  // namespace
