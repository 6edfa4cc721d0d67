// The statistics of the service's tasks as the utility prints them: the
// counter lines of a scan and of an update (also the finish block of a
// followed task) and the printers of TASK /STATISTICS by task type.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "tarsk/statistics/task_statistics.h"

namespace shell {

// The records themselves and their readers are the service's
// (tarsk/statistics/task_statistics.h): a major version other than 1 raises
// Quenta::Serialization::IncompatibleVersionError, a missing counter the
// container's access error.

// The sixteen counter lines of a scan or protection record (threats,
// infected and suspicious objects in the error colour).
void out_scan_counters(const Tarsk::Statistics::ObjectCounters& counters, std::wostream& os);
// The line of the downloaded bytes.
void out_update_counters(const Tarsk::Statistics::TransferStatistics& statistics, std::wostream& os);

// What the task commands (TASK, RTP) know of a task.
struct TaskEntry {
  std::wstring name;  // the display name
  platform::Uuid persistent_id;
  std::int32_t type = 0;
  std::int32_t category = 0;
  std::int32_t state = 0;
  platform::Uuid runtime_id;
  std::uint8_t complete_percent = 0;
  std::int64_t start_time = 0;  // packed local times (see PackedTimeText)
  std::int64_t estimated_finish_time = 0;
};

// A packed local time (second in bits 15-8 up to the year in bits 63-48) as the
// locale's "%c" text; a day of 0 counts as 1, a month of 0 as January, a year
// before 1900 as 1900.
std::wstring PackedTimeText(std::int64_t packed);

// The start line, the estimated completion line when the estimate lies after
// the start, and the progress line.
void out_start_stat_block(const TaskEntry& entry, std::wostream& os);

// The printers of a running task's statistics by task type; each writes to
// standard output and returns 0, or -99 when reading or printing failed (the
// lines already written stay).
std::int16_t out_ods_statistics(const TaskEntry& entry, const Quenta::Serialization::IContainer& statistics);
std::int16_t out_oas_statistics(const TaskEntry& entry, const Quenta::Serialization::IContainer& statistics);
std::int16_t out_sc_statistics(const TaskEntry& entry, const Quenta::Serialization::IContainer& statistics);
// `mail` picks the mail variant (4101), else the web one (4100).
std::int16_t out_tms_statistics_impl(const TaskEntry& entry, const Quenta::Serialization::IContainer& statistics,
                                     bool mail);
// `module` reads the module update record (16386) and prints its nested
// update record.
std::int16_t out_upd_statistics(const TaskEntry& entry, const Quenta::Serialization::IContainer& statistics,
                                bool module);
std::int16_t out_default_statistics(const TaskEntry& entry);

// The printer of the entry's task type over the statistics bytes; 0 or -99
// (then "Unexpected error" is printed too).
std::int16_t print_statistics_of(const TaskEntry& entry, const std::uint8_t* bytes, std::size_t size);

}  // namespace shell
