// The task report database "tasks.rpt" (one row per task run, its settings,
// statistics and settings history) and the detail file of each run (its
// events), and the operations over a file path that the control interface
// and the report manager use to read, count and delete their rows.
//
// File layouts (both SQLite, tables as declared by TaskReportSchema and
// TaskDetailReportShema):
//   tasks.rpt          report (rtid key), statistics (rtid key),
//                      settings (rtid key), hsettings (by rowid)
//   <Reports>/<rtid>   report: the run's detail rows, by rowid
// Times are packed local times (Tarsk::LocalTimeToPacked); -1 is "not set"
// and kNotCompleted in completion_time a run that has not completed.
// statistics.data and settings.data / hsettings.data are the binary
// container form of the run's statistics and settings records.
//
// Filters are the filter texts of tarsk/qb/filter.h over the table's
// columns. A text that does not parse to its end is refused (ReportError 402
// "invalid filter syntax"): nothing is read or deleted. Every operation
// turns a failure into ReportError (402 unless said).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenta/opl/report_schemas.h"
#include "tarsk/reporting/enumerator.h"

namespace Tarsk::Rpt {

inline constexpr const wchar_t kTaskReportFileName[] = L"tasks.rpt";
inline constexpr std::int64_t kNotCompleted = 0x7FFFFFFFFFFFFFFF;

// A page of `report` rows of tasks.rpt with their rowids: at most `count`
// rows (a negative count: all) from `position` on.
EnumeratorPtr<TaskRecord> QueryTaskRecords(const std::wstring& path, const std::wstring& filter,
                                           std::int32_t position, std::int32_t count);
std::int32_t CountTaskRecords(const std::wstring& path, const std::wstring& filter);
// The rowids of the matching `report` rows, in the filter's order.
void GetTaskRecordIds(const std::wstring& path, const std::wstring& filter, std::vector<std::int64_t>& ids);
// False when there is no such row, and on any failure.
bool GetRecordByRowid(const std::wstring& path, std::int64_t rowid, TaskRecord& record);

// Removes a run: its rows in every table of tasks.rpt (settings history
// included) and its detail file, or nothing. A detail file that cannot be
// removed (a controller of the run still holds it, or the system refuses)
// gives ReportError 401 "report is locked"; a missing one is no failure.
void RemoveTaskReport(const std::wstring& path, const std::wstring& rtid);
// RemoveTaskReport of the run of that row; false when there is no such row.
bool RemoveTaskReportByRowid(const std::wstring& path, std::int64_t rowid);

// The rows of a detail file; a missing file has none.
EnumeratorPtr<TaskDetailRecord> QueryDetailRecords(const std::wstring& path, const std::wstring& filter,
                                                   std::int32_t position, std::int32_t count);
std::int32_t CountDetailRecords(const std::wstring& path, const std::wstring& filter);
// Deletes the rows of the filter's condition (every row for an empty
// filter); gives their number.
std::int32_t DeleteDetailRecords(const std::wstring& path, const std::wstring& filter);

// Opens (creating) tasks.rpt with its tables and makes it private. The whole
// file is checked first: a damaged one is moved aside and a new one started.
void PrepareReportFile(const std::wstring& path);

// The settings history of a run, newest first.
EnumeratorPtr<HistTaskSettings> QuerySettingsHistory(const std::wstring& path, const std::wstring& rtid);

// The stored settings of a run (binary container form) into `data`; false,
// and `data` untouched, when the task report has no row of the run.
bool GetTaskSettingsData(const std::wstring& path, const std::wstring& rtid, std::vector<unsigned char>& data);

}  // namespace Tarsk::Rpt
