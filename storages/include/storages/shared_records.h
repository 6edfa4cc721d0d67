// Small records shared by the service's managers and the control interface:
// task statistics counters with their container writers, the scheduler's
// form of a task schedule, the application alert state, the aggregated
// status with its serialized form and the entries of a process snapshot. The settings field triple writer is the settings
// model's SaveField (tarsk/settings/archive.h).
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/qb/storage.h"
#include "tarsk/statistics/task_statistics.h"

namespace Quenta::Serialization {
class IContainer;
}

namespace Tarsk::Statistics {

// Script checking (task type 4098).
struct StatisticsCounters4 {
  std::uint32_t processedObjects = 0;
  std::uint32_t infectedObjects = 0;
  std::uint32_t suspiciousObjects = 0;
  std::uint32_t blockedScripts = 0;
  friend bool operator==(const StatisticsCounters4&, const StatisticsCounters4&) = default;
};

// Application integrity check (8195): processed, the scan component's
// second count, processing errors; also the host-blocking statistics.
struct StatisticsCounters3 {
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  friend bool operator==(const StatisticsCounters3&, const StatisticsCounters3&) = default;
};

// Bases update, update retranslation and bases download.
struct UpdateStatisticsBase {
  std::uint32_t downloadedBytes = 0;
  friend bool operator==(const UpdateStatisticsBase&, const UpdateStatisticsBase&) = default;
};

}  // namespace Tarsk::Statistics

namespace Tarsk::Serialization {

// The version header 1.0, then each counter as an unsigned 32-bit value at
// key n "n" (n from 1, in field order). Container errors pass to the caller;
// what was written before stays.
void WriteCounters4(const Statistics::StatisticsCounters4& record, Quenta::Serialization::IContainer& container);
void WriteCounters3(const Statistics::StatisticsCounters3& record, Quenta::Serialization::IContainer& container);
void WriteSingleValue(const Statistics::UpdateStatisticsBase& record, Quenta::Serialization::IContainer& container);

}  // namespace Tarsk::Serialization

namespace Tarsk::BL {

// Times above this (the end of the year 2500, UTC) cannot be scheduled.
inline constexpr std::int64_t kLatestSchedulableTime = 16756761599;

// The scheduler's form of a task schedule: the stored schedule's fields
// plus the scheduler's working fields. A new one has no dates and no times
// (-1 and 0xFFFFFFFF).
struct TaskSchedule {
  bool Enable = false;
  std::int64_t ActivateTime = -1;
  bool EnableDeactivate = false;
  std::int64_t DeactivateTime = -1;
  std::int32_t Frequency = 0;  // 0 to 5
  std::uint16_t UnitCount = 0;
  std::uint8_t DaysOfWeek = 0;
  std::uint32_t StartTime = 0xFFFFFFFFu;
  bool EnableDurationLimit = false;
  std::uint32_t DurationLimit = 0;
  bool EnableSuspend = false;
  std::uint32_t SuspendFrom = 0xFFFFFFFFu;
  std::uint32_t SuspendTill = 0xFFFFFFFFu;
  bool RunMissedTasks = false;
  bool EnableRandomizationPeriod = false;
  std::uint16_t RandomizationPeriod = 0;
  std::uint16_t WorkingCounter = 0;
  std::int64_t WorkingTime = 0;
  std::int32_t WorkingResult = 0;

  TaskSchedule() = default;
  // Copies the stored schedule; a frequency outside 0 to 5 becomes 0 and a
  // date outside 1970 to 2500 becomes -1.
  explicit TaskSchedule(const Settings::TaskSchedule& schedule);

  friend bool operator==(const TaskSchedule&, const TaskSchedule&) = default;
};

// The director's alerts; 0 is no alert.
struct AppAlertState {
  std::int32_t fullScanAlert = 0;
  std::int32_t criticalAreasScanAlert = 0;
  std::int32_t basesAlert = 0;
  std::int32_t storageIntegrationAlert = 0;
  friend bool operator==(const AppAlertState&, const AppAlertState&) = default;
};

// The protection status in one record, filled by the director and returned
// by the control interface's aggregated status procedure.
struct ProductAggregatedStatus {
  std::uint16_t basesWarningThreshold = 0;
  std::uint16_t basesCriticalThreshold = 0;
  std::wstring rtpTaskName;
  std::int32_t rtpTaskState = 0;
  Statistics::OasTaskStatistics rtpStatistics;
  std::wstring scTaskName;
  std::int32_t scTaskState = 0;
  Statistics::StatisticsCounters4 scStatistics;
  bool hostBlockingEnabled = false;
  Statistics::StatisticsCounters3 hostBlockingStatistics;
  std::uint32_t quarantineSizeLimit = 0;
  std::uint32_t quarantineFreeSpaceThreshold = 0;
  QB::Statistics quarantineStatistics;
  std::uint32_t backupSizeLimit = 0;
  std::uint32_t backupFreeSpaceThreshold = 0;
  QB::Statistics backupStatistics;
  // The task manager hands out the real-time protection settings with the
  // strong settings applied.
  bool strongModeOn = false;
  Statistics::ProductGeneralStatistics times;
  AppAlertState alertState;
};

}  // namespace Tarsk::BL

// The serialized forms the control interface carries. Records are containers
// of numbered keys ("1", "2", ...) after the version header:
//   aggregated status 2.1: 1, 2 thresholds (u16); 3 name, 4 state, 5 the
//     protection statistics; 6 name, 7 state, 8 the script statistics (1.0);
//     9 host blocking on (bool), 10 its statistics (1.0, three counters);
//     11, 12 the quarantine's size limit and free-space threshold, 13 its
//     store statistics; 14, 15, 16 the same of the backup; 17 the strong
//     mode (bool); 18 the general statistics; 19 the alerts: "1" to "5" the
//     value of each alert kind (2.1)
//   general statistics 1.1: 1 bases date (i64), 2 bases records, 3 workers,
//     4 seconds since the start (u32); 5, 6, 7 times (packed, i64); 8 state
//   store statistics 1.0: 1 a record (1.0) of six u32: total, space used
//     (saturated to 32 bits), infected, suspicious, false alarms, cured
// Readers take major version 2 (aggregated status, alerts) or 1 (the
// others) only and fill the record only when the whole container was read.
namespace Tarsk::Serialization {

void Save(Quenta::Serialization::IContainer& container, const BL::ProductAggregatedStatus& status);
void Load(const Quenta::Serialization::IContainer& container, BL::ProductAggregatedStatus& status);
void Save(Quenta::Serialization::IContainer& container, const Statistics::ProductGeneralStatistics& statistics);
void Load(const Quenta::Serialization::IContainer& container, Statistics::ProductGeneralStatistics& statistics);
void Save(Quenta::Serialization::IContainer& container, const QB::Statistics& statistics);
void Load(const Quenta::Serialization::IContainer& container, QB::Statistics& statistics);

}  // namespace Tarsk::Serialization

namespace Tarsk::ProcessSnapshot {

struct ProcessEntry {
  std::uint32_t processId = 0;
  std::wstring exeName;
  std::wstring imagePath;
  std::int64_t imageHash = 0;  // MD5 of the image, last 8 bytes XORed onto the first 8, little-endian
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

}  // namespace Tarsk::ProcessSnapshot
