// The task manager's scheduling records: one stored task's schedule as the
// scheduler keeps it, and the decisions and modes of its evaluation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "tarsk/datastruct/task_schedule.h"

namespace Tarsk::BL {

// The scheduler's view of one stored task's schedule.
struct ScheduledTask {
  platform::Uuid persistentTaskId;
  std::int32_t category = 0;
  std::int32_t type = 0;
  Settings::TaskSchedule schedule;
  std::uint16_t randomizationOffset = 0;  // 0: not drawn yet
  std::int64_t lastEvaluationTime = 0;    // 0: never evaluated
  std::int32_t lastDecision = 0;
};

enum ScheduleDecision : std::int32_t {
  kScheduleNotScheduled = 0,
  kScheduleNoAction = 1,
  kScheduleStart = 2,
  kScheduleStop = 3,
  kScheduleSuspend = 4,
  kScheduleResume = 5,
};

enum ScheduleCheckMode : std::int32_t {
  kScheduleCheckRegular = 0,
  kScheduleCheckApplicationStart = 1,
  kScheduleCheckAfterBasesUpdate = 2,
};

enum ScheduledInstanceState : std::int32_t {
  kScheduledNotRunning = 0,
  kScheduledRunning = 1,
  kScheduledSuspendedByScheduler = 3,
};

// One narrow log line of a schedule: "enable=true; activate_datetime=...;
// ...; randomization_period=60".
std::string FormatSchedule(const Settings::TaskSchedule& schedule);

}  // namespace Tarsk::BL
