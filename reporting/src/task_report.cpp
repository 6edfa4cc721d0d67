/*
 * Reads, counts and deletes rows of the run list file and of the detail files, opening the file by
 * its path on each call and keeping no state between calls. A read parses the filter text, builds
 * a query and returns an enumerator; a missing file reads as one without rows. Deletes run in one
 * transaction each. Failures leave as ReportError, except in GetRecordByRowid, which logs them and
 * answers false.
 */
#include "tarsk/reporting/task_report.h"

#include <stdexcept>

#include "detail_file.h"
#include "quenta/marl/marl.h"
#include "report_query.h"
#include "tarsk/qb/filter.h"
#include "tarsk/reporting/report_database.h"
#include "tarsk/reporting/report_error.h"

namespace Tarsk::Rpt {

namespace opl = Quenta::opl;
using Tarsk::Storages::StoreFileExists;

namespace detail {

Tarsk::QB::ParsedFilter ParseReportFilter(const opl::table_base& table, const std::wstring& filter) {
  if (filter.empty()) return {};
  Tarsk::QB::ParsedFilter parsed;
  try {
    parsed = Tarsk::QB::detail::ParseCondition(table, filter);
    // The field found is not used here; the lookup makes an unknown ordering column fail now, as
    // an InvalidFilter, and not later while the query is built.
    if (parsed.complete && parsed.hasOrdering && !parsed.orderTokens.empty()) {
      bool descending = false;
      Tarsk::QB::detail::OrderingField(table, parsed, descending);
    }
  } catch (const Quenta::Error& e) {
    // The functions below turn this into a ReportError with kFailed, keeping the text, so a client
    // can read what is wrong with its filter.
    throw InvalidFilter(std::string("invalid filter: ") + e.what());
  }
  if (!parsed.complete) throw InvalidFilter("invalid filter syntax");
  return parsed;
}

std::unique_ptr<opl::expr> DeleteCondition(const opl::table_base& table, const std::wstring& filter) {
  if (filter.empty()) return nullptr;
  Tarsk::QB::ParsedFilter parsed = ParseReportFilter(table, filter);
  // A text with an ordering alone parses whole yet has no condition. Passing its null on would
  // mean every row to the erase.
  if (!parsed.condition) throw InvalidFilter("invalid filter syntax");
  return std::move(parsed.condition);
}

}  // namespace detail

namespace {

// The schemas are declared before the mapping is taken, so a filter can be checked against the
// table even when no report file has been opened yet.
template <class R>
const opl::table_base& Table() {
  DeclareReportSchemas();
  return opl::record_mapping<R>::instance();
}

template <class R>
const opl::field_base& Field(const char* name) {
  return Table<R>().field(name);
}

// A read of R's rows in the file at `path`. The mappings are declared
// first: the query takes R's mapping before its condition is built, and a
// process may read before anything else has declared them.
template <class R>
opl::query<R> Query(const std::wstring& path) {
  DeclareReportSchemas();
  return opl::query<R>(path);
}

template <class R>
opl::equal<std::wstring> RunIs(const std::wstring& rtid) {
  return opl::equal<std::wstring>(Field<R>("rtid"), rtid);
}

}  // namespace

// The filter is parsed only when the file exists, so a bad filter text raises nothing for a
// missing file.
EnumeratorPtr<TaskRecord> QueryTaskRecords(const std::wstring& path, const std::wstring& filter,
                                           std::int32_t position, std::int32_t count) {
  try {
    if (!StoreFileExists(path)) return detail::EmptyEnumerator<TaskRecord>();
    return detail::ReadPage(detail::FilteredQuery<TaskRecord>(path, filter), position, count);
  } catch (...) {
    // The literal is the line that the ReportError carries. To find the place of a reported error,
    // search for the number, not for the position in the file.
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 636);
  }
}

std::int32_t CountTaskRecords(const std::wstring& path, const std::wstring& filter) {
  try {
    if (!StoreFileExists(path)) return 0;
    return detail::ToCount(detail::FilteredQuery<TaskRecord>(path, filter).count());
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 764);
  }
}

void GetTaskRecordIds(const std::wstring& path, const std::wstring& filter, std::vector<std::int64_t>& ids) {
  try {
    // Cleared before the file check, so a missing file gives an empty list and not the caller's
    // old ids.
    ids.clear();
    if (!StoreFileExists(path)) return;
    auto c = detail::FilteredQuery<TaskRecord>(path, filter).rowid_cursor();
    ids.reserve(static_cast<std::size_t>(c.count()));
    for (; !c.eof(); c.move_next()) ids.push_back(c.fetch());
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 787);
  }
}

bool GetRecordByRowid(const std::wstring& path, std::int64_t rowid, TaskRecord& record) {
  try {
    if (!StoreFileExists(path)) return false;
    return Query<TaskRecord>(path).where(opl::equal<std::int64_t>(Field<TaskRecord>("rowid"), rowid)).try_top(record);
  } catch (const std::exception& e) {
    // Answered as a row not found; the reason goes to the log.
    NORVA_LOG(ReportLog(), 200, "GetRecordByRowid", "row " << rowid << " of " << path << ": " << Quenta::ErrorText(e));
    return false;
  }
}

void RemoveTaskReport(const std::wstring& path, const std::wstring& rtid) {
  // Checked outside the try on purpose: a ReportError is a Tarsk::BasicError, and the handler
  // below would report a bad run id as a locked report.
  CheckRunId(rtid, kTaskReportSource, 733);
  try {
    auto db = OpenReportFile<TaskReportSchema>(path);
    WriteTransaction transaction(db->connection());
    db->erase<TaskRecord>(RunIs<TaskRecord>(rtid));
    db->erase<TaskSettings>(RunIs<TaskSettings>(rtid));
    db->erase<TaskStatistics>(RunIs<TaskStatistics>(rtid));
    // The settings history goes with its run.
    db->erase<HistTaskSettings>(RunIs<HistTaskSettings>(rtid));
    // Deleted before the commit: when the detail file cannot go, the exception leaves the
    // transaction open, its destructor rolls back, and the run stays listed with its rows.
    detail::DeleteDetailFile(FolderOf(path) + rtid);
    transaction.Commit();
  } catch (const Quenta::marl::marl_error&) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 744);
  } catch (const Tarsk::BasicError& e) {
    throw ReportError(report_code::kLocked, "report is locked", kTaskReportSource, 740, &e);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 748);
  }
}

bool RemoveTaskReportByRowid(const std::wstring& path, std::int64_t rowid) {
  TaskRecord record;
  // The rowid is translated to the run id first, because the other tables and the detail file are
  // found by run id. A failed lookup also answers false.
  if (!GetRecordByRowid(path, rowid, record)) return false;
  RemoveTaskReport(path, record.rtid);
  return true;
}

EnumeratorPtr<TaskDetailRecord> QueryDetailRecords(const std::wstring& path, const std::wstring& filter,
                                                   std::int32_t position, std::int32_t count) {
  try {
    if (!StoreFileExists(path)) return detail::EmptyEnumerator<TaskDetailRecord>();
    return detail::ReadPage(detail::FilteredQuery<TaskDetailRecord>(path, filter), position, count);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 836);
  }
}

std::int32_t CountDetailRecords(const std::wstring& path, const std::wstring& filter) {
  try {
    if (!StoreFileExists(path)) return 0;
    return detail::ToCount(detail::FilteredQuery<TaskDetailRecord>(path, filter).count());
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 864);
  }
}

std::int32_t DeleteDetailRecords(const std::wstring& path, const std::wstring& filter) {
  try {
    // Parsed before the file check, so a bad filter raises here even when there is no file. An
    // empty filter gives null, which erases every row.
    const auto condition = detail::DeleteCondition(Table<TaskDetailRecord>(), filter);
    if (!StoreFileExists(path)) return 0;
    auto db = OpenReportFile<TaskDetailReportShema>(path);
    WriteTransaction transaction(db->connection());
    const std::int64_t n = db->erase<TaskDetailRecord>(condition.get());
    transaction.Commit();
    // The number of rows erased, held at 2147483647 when it would not fit the result.
    return detail::ToCount(static_cast<std::uint64_t>(n));
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 881);
  }
}

void PrepareReportFile(const std::wstring& path) {
  try {
    // Opened only for its effects: the returned database is closed at the end of the statement,
    // before the file is hidden.
    OpenReportFile<TaskReportSchema>(path, /*verify=*/true);
    Tarsk::Storages::HideStoreFile(path);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 1285);
  }
}

// Newest first. Of two rows with the same time and rowids 8 and 9, row 9 comes first.
EnumeratorPtr<HistTaskSettings> QuerySettingsHistory(const std::wstring& path, const std::wstring& rtid) {
  try {
    if (!StoreFileExists(path)) return detail::EmptyEnumerator<HistTaskSettings>();
    // Rows written within one second keep their order by rowid.
    return detail::ReadAll(Query<HistTaskSettings>(path)
                               .where(RunIs<HistTaskSettings>(rtid))
                               .order_by(std::string("time desc, rowid desc")));
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 612);
  }
}

// False means that there is no such run. A run without a settings row gives true and empty data,
// so callers can tell the two apart; on false, data is left as it was.
bool GetTaskSettingsData(const std::wstring& path, const std::wstring& rtid, std::vector<unsigned char>& data) {
  try {
    if (!StoreFileExists(path)) return false;
    TaskRecord run;
    if (!Query<TaskRecord>(path).where(RunIs<TaskRecord>(rtid)).try_top(run)) return false;
    TaskSettings settings;
    if (Query<TaskSettings>(path).where(RunIs<TaskSettings>(rtid)).try_top(settings)) {
      data = std::move(settings.data);
    } else {
      data.clear();
    }
    return true;
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, __LINE__);
  }
}

}  // namespace Tarsk::Rpt
