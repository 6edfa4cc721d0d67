// Small records shared by the service's managers and the control interface:
// task statistics counters with their container writers, the scheduler's
// form of a task schedule, the application alert state and the entries of
// a process snapshot. The settings field triple writer is the settings
// model's SaveField (tarsk/settings/archive.h).
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/qb/storage.h"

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

// Real-time file protection statistics (task type 4097). The task statistics
// holders give the counters their meaning; a new record has all of them 0.
struct OasStatistics {
  static constexpr int kCounters = 19;  // counters 1..17, then 19 and 20
  std::uint32_t counters[kCounters] = {};
  StatisticsCounters3 block;            // the nested block of counter 18
  friend bool operator==(const OasStatistics&, const OasStatistics&) = default;
};

// The product's time figures that the director gathers.
struct TimesRecord {
  std::int64_t value1 = -1;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  std::uint32_t value4 = 0;
  std::int64_t time1 = -1;
  std::int64_t time2 = -1;
  std::int64_t time3 = -1;
  std::int32_t value5 = 0;
  friend bool operator==(const TimesRecord&, const TimesRecord&) = default;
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
  Statistics::OasStatistics rtpStatistics;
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
  bool powerLost = false;
  Statistics::TimesRecord times;
  AppAlertState alertState;
};

}  // namespace Tarsk::BL

namespace Tarsk::ProcessSnapshot {

struct ProcessEntry {
  std::uint32_t processId = 0;
  std::wstring exeName;
  std::wstring imagePath;
  std::int64_t imageHash = 0;  // MD5 of the image, last 8 bytes XORed onto the first 8, little-endian
  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

}  // namespace Tarsk::ProcessSnapshot
