// The statistics records of the service's tasks as the utility reads and
// prints them: the counters of a scan, of an update, and the lines that show
// them (also used for the finish block of a followed task).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "platform/types.h"
#include "quenta/serialization/container.h"

namespace shell {

// An on-demand scan's record: "__VersionInfo" major 1, counters "1" to "17",
// and "18", "19" when the minor is at least 1 (kept 0 otherwise). counter(n)
// is the counter under the key n.
struct TaskStatistics {
  std::array<std::uint32_t, 19> counters{};
  std::int32_t counter(int key) const { return static_cast<std::int32_t>(counters[static_cast<std::size_t>(key - 1)]); }
};

// An update's record: "__VersionInfo" major 1, the downloaded bytes under "1".
struct UpdateStatistics {
  std::uint32_t downloaded = 0;
};

// A major version other than 1 raises
// Quenta::Serialization::IncompatibleVersionError; a missing counter the
// container's access error.
TaskStatistics ReadTaskStatistics(const Quenta::Serialization::IContainer& container);
UpdateStatistics ReadUpdateStatistics(const Quenta::Serialization::IContainer& container);

// The sixteen counter lines of a scan record (threats, infected and suspicious
// objects in the error colour).
void out_scan_counters(const TaskStatistics& statistics, std::wostream& os);
// The line of the downloaded bytes.
void out_update_counters(const UpdateStatistics& statistics, std::wostream& os);

// What TASK /STATISTICS knows of a task.
struct TaskEntry {
  std::wstring name;  // the display name
  std::int32_t type = 0;
  std::int32_t state = 0;
  platform::Uuid runtime_id;
  std::uint8_t complete_percent = 0;
  std::int64_t start_time = 0;  // packed local times (see UnpackLocalTime)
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
