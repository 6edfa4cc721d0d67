// The schedule of one stored task.
#pragma once

#include <cstdint>

#include "quenta/serialization/container.h"

namespace Tarsk {
namespace Settings {

struct TaskSchedule {
  bool Enable = false;
  std::int64_t ActivateTime = 0;  // seconds since 1970 UTC
  bool EnableDeactivate = false;
  std::int64_t DeactivateTime = 0;
  std::int32_t Frequency = 0;  // 0: no periodic start
  std::uint16_t UnitCount = 0;
  std::uint8_t DaysOfWeek = 2;  // bit n for weekday n, Sunday = bit 0; Monday by default
  std::uint32_t StartTime = 0;  // seconds added to ActivateTime for the first start
  bool EnableDurationLimit = false;
  std::uint32_t DurationLimit = 60;
  bool EnableSuspend = false;
  std::uint32_t SuspendFrom = 0;
  std::uint32_t SuspendTill = 0;
  bool RunMissedTasks = false;
  bool EnableRandomizationPeriod = false;
  std::uint16_t RandomizationPeriod = 60;  // exclusive upper bound of the random start delay

  friend bool operator==(const TaskSchedule&, const TaskSchedule&) = default;
};

}  // namespace Settings

void Save(Quenta::Serialization::IContainer& container, const Settings::TaskSchedule& schedule);
// Reads into a copy and assigns only when the whole record was read.
void Load(const Quenta::Serialization::IContainer& container, Settings::TaskSchedule& schedule);
// Writes the schedule into a new child container at `tag`.
void WriteTaskScheduleField(Quenta::Serialization::IContainer& container, const Quenta::Serialization::Tag& tag,
                            const Settings::TaskSchedule& schedule);

}  // namespace Tarsk
