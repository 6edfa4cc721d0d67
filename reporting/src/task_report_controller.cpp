/*
 * Keeps the report of one run: its record, settings and statistics in the run list file and its
 * events in a detail file. Create or Open ties the controller to a run once; afterwards each
 * change is written from a copy and kept in memory only when the write succeeded. AddEvent routes
 * events to the event log, to a staging buffer or to both, and the buffer is flushed by interval,
 * by settling states and on destruction. mainLock_ guards the run's data and bufferLock_ the event
 * side; where both are held, mainLock_ is taken first.
 */
#include "tarsk/reporting/task_report_controller.h"

#include <ctime>

#include "detail_file.h"
#include "detail_write_buffer.h"
#include "platform/logging.h"
#include "quenta/marl/marl.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/task_event_converter.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/reporting/task_status.h"
#include "tool/system/local_time.h"

namespace Tarsk::Rpt {

namespace {

namespace opl = Quenta::opl;
namespace qs = Quenta::Serialization;

std::int64_t PackedNow() { return static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(std::time(nullptr))); }

template <class R>
opl::equal<std::wstring> RunIs(const std::wstring& rtid) {
  DeclareReportSchemas();
  return opl::equal<std::wstring>(opl::record_mapping<R>::instance().field("rtid"), rtid);
}

// The stopped, failed and completed states end a run; with the suspended
// state they also recompute status and severity and flush the staged rows.
bool Ends(std::int32_t state) { return state == 5 || state == 11 || state == 12; }
// State 7 settles without ending: the completion time is not set and the detail file stays held,
// so the run can go on.
bool Settles(std::int32_t state) { return Ends(state) || state == 7; }

// A scan (task types 8193 to 8195) recovering from a crash goes on in a new
// worker from its restore point, which sends again the rows of the objects
// the point names unfinished, as the worker before sent them or would have.
bool ResumesInANewWorker(std::int32_t type, std::int32_t state) {
  return state == 10 && type >= 8193 && type <= 8195;
}

std::vector<unsigned char> BinaryOf(const qs::IContainer& container) { return qs::StlDTree::ToBinary(container); }

// Records a failure on an event path, which never raises.
void ReportEventPathFailure(const char* where) noexcept {
  // Both calls here read the exception being handled, so this must be called from a catch block.
  ReportCurrentFailureToEventLog();
  // A failure to log is dropped, since the callers are a destructor and noexcept methods that no
  // exception may leave.
  try {
    NORVA_LOG(ReportLog(), 200, where, Quenta::CurrentErrorText());
  } catch (...) {
  }
}

}  // namespace

const wchar_t* TaskEventSourceName(std::int32_t taskType) {
  switch (taskType) {
    case 257: return L"SystemAudit";
    case 4097: return L"Real-time file protection";
    case 4098: return L"ScriptChecker";
    case 4099: return L"Tessel";
    case 4100:
    case 4101: return L"TrafficMonitor";
    case 8193:
    case 8194:
    case 8195: return L"OnDemandScan";
    case 16385:
    case 16386:
    case 16387:
    case 16388: return L"Updates";
    default: return L"Unknown";
  }
}

// Null means that events of this task type are not stored, and AddEvent then drops them. Treat the
// result as living no longer than s.
const EventStoreSettings* TaskEventStoreSettings(const Tarsk::Settings::ReportingSettings& s, std::int32_t taskType) {
  switch (taskType) {
    case 4097: return &s.FileMonitorEventsStoreSettings.Effective();
    case 4098: return &s.SCEventsStoreSettings.Effective();
    case 4100: return &s.WebTMEventsStoreSettings.Effective();
    case 4101: return &s.MailTMEventsStoreSettings.Effective();
    case 257:
    case 4099: return nullptr;
    default: break;
  }
  // Types not listed above go by their bit: 8194 is 0x2002 and takes the scan settings, 16386 is
  // 0x4002 and takes the update settings.
  if ((taskType & 0x2000) != 0) return &s.OdsEventsStoreSettings.Effective();
  if ((taskType & 0x4000) != 0) return &s.UpdateEventsStoreSettings.Effective();
  return nullptr;
}

// Everything an association sets up, made complete before the controller
// takes it: a failed association leaves the controller as it was.
struct TaskReportController::Association {
  TaskRecord record;
  TaskSettings settings;
  TaskStatistics statistics;
  std::unique_ptr<ReportDatabase<TaskReportSchema>> report;
  // The order of these members matters: they are destroyed in reverse, so the buffer goes before
  // the database whose connection it writes through.
  std::unique_ptr<ReportDatabase<TaskDetailReportShema>> detail;
  std::unique_ptr<detail::DetailFileHold> hold;
  std::unique_ptr<detail::DetailWriteBuffer> buffer;
  EventLogControllerPtr eventLog;

  // Opens the detail file, holds it and attaches the staging buffer.
  void OpenDetail(const std::wstring& path) {
    detail = OpenReportFile<TaskDetailReportShema>(path);
    hold = std::make_unique<detail::DetailFileHold>(path);
    buffer = std::make_unique<detail::DetailWriteBuffer>(detail->connection());
  }
  void CloseDetail() {
    // The buffer goes first because it works on the connection of detail. All three must be gone
    // before Create deletes the file.
    buffer.reset();
    hold.reset();
    detail.reset();
  }
};

TaskReportController::TaskReportController(std::wstring reportsFolder)
    : folder_(std::move(reportsFolder)),
      reportPath_(folder_ + kTaskReportFileName),
      lastFlush_(std::chrono::steady_clock::now()) {}

TaskReportController::~TaskReportController() {
  try {
    // Rows staged since the last flush exist only in memory and would be lost without this. A
    // failure is recorded, as a destructor must not throw.
    Flush(true);
  } catch (...) {
    ReportEventPathFailure("TaskReportController::~TaskReportController");
  }
  std::lock_guard<std::mutex> lock(bufferLock_);
  eventLog_.reset();
  // The buffer must go before the database whose connection it uses.
  buffer_.reset();
  detail_.reset();
  hold_.reset();
}

void TaskReportController::ApplyReportingSettings(const Tarsk::Settings::ReportingSettings& settings) {
  reportingSettings_.Apply(settings);
}

// Takes over a complete association; the caller holds mainLock_.
void TaskReportController::Associate(std::unique_ptr<Association> a, const TaskRecord& record) {
  {
    // AddEvent does not take mainLock_, so the members it reaches are exchanged together under
    // bufferLock_.
    std::lock_guard<std::mutex> lock(bufferLock_);
    hold_ = std::move(a->hold);
    detail_ = std::move(a->detail);
    buffer_ = std::move(a->buffer);
    eventLog_ = std::move(a->eventLog);
    lastFlush_ = std::chrono::steady_clock::now();
  }
  settings_ = std::move(a->settings);
  statistics_ = std::move(a->statistics);
  report_ = std::move(a->report);
  // A record that is set is the mark of an associated controller, which Create, Open, Bind and
  // Record test.
  record_ = std::make_unique<TaskRecord>(record);
  // Kept apart from the record so that AddEvent can read the type without mainLock_, which may be
  // held during a slow write to the run list file.
  taskType_ = record.type;
}

void TaskReportController::Create(const TaskRecord& record) {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  if (record_) throw ReportError(report_code::kAssociated, "controller is already associated", kTaskReportSource, 282);
  try {
    auto a = std::make_unique<Association>();
    a->record = record;
    // Whatever completion time the caller passed is replaced: a new run has not ended.
    a->record.completion_time = kNotCompleted;
    // The id becomes a file name below, so it is checked before any file is opened.
    CheckRunId(a->record.rtid, kTaskReportSource, 290);
    a->settings.rtid = a->statistics.rtid = a->record.rtid;
    MakeDefaultTaskSettings(a->record.type, a->settings.data);
    MakeEmptyTaskStatistics(a->record.type, a->statistics.data);
    a->report = OpenReportFile<TaskReportSchema>(reportPath_);
    const std::wstring detailPath = folder_ + a->record.rtid;
    // Asked before OpenDetail, which makes the file when there is none; afterwards the answer
    // would always be yes.
    const bool detailExisted = Tarsk::Storages::StoreFileExists(detailPath);
    a->OpenDetail(detailPath);
    Tarsk::Storages::HideStoreFile(detailPath);
    try {
      // The second callback has nothing to do because this write itself inserts the run's rows,
      // whereas WriteRun must put existing rows back into a new file.
      WriteReportFile(
          a->report, reportPath_,
          [&a](ReportDatabase<TaskReportSchema>& db) {
            WriteTransaction transaction(db.connection());
            db.insert(a->record);
            db.insert(a->settings);
            db.insert(a->statistics);
            transaction.Commit();
          },
          [](ReportDatabase<TaskReportSchema>&) {});
    } catch (...) {
      // A detail file made for a run that did not come about goes again.
      a->CloseDetail();
      // A detail file that was there before may hold the events of an earlier run and is left
      // alone.
      if (!detailExisted) {
        try {
          detail::DeleteDetailFile(detailPath);
        } catch (const std::exception& e) {
          NORVA_LOG(ReportLog(), 200, "TaskReportController::Create",
                    "the detail file " << detailPath << " of a run not created stays: " << Quenta::ErrorText(e));
        }
      }
      // The inner handler has ended by now, so this rethrows the failed write and not a failed
      // deletion.
      throw;
    }
    a->eventLog = std::make_shared<EventLogController>(TaskEventSourceName(a->record.type));
    // Copied out beforehand because arguments are evaluated in no fixed order: a->record in the
    // call below could be read after the pointer was moved away.
    const TaskRecord stored = a->record;
    Associate(std::move(a), stored);
  } catch (...) {
    RethrowAsReportErrorBySqliteResult(kTaskReportSource, 321);
  }
}

// Loads an existing run and its three rows. Unlike Create it inserts nothing and removes no file
// on failure, and SQLite failures are not sorted by result: they come out as kFailed.
void TaskReportController::Open(const std::wstring& rtid) {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  if (record_) throw ReportError(report_code::kAssociated, "controller is already associated", kTaskReportSource, 334);
  try {
    CheckRunId(rtid, kTaskReportSource, 340);
    auto a = std::make_unique<Association>();
    a->report = OpenReportFile<TaskReportSchema>(reportPath_);
    opl::query<TaskRecord>(reportPath_).where(RunIs<TaskRecord>(rtid)).top(a->record);
    opl::query<TaskSettings>(reportPath_).where(RunIs<TaskSettings>(rtid)).top(a->settings);
    opl::query<TaskStatistics>(reportPath_).where(RunIs<TaskStatistics>(rtid)).top(a->statistics);
    a->OpenDetail(folder_ + rtid);
    a->eventLog = std::make_shared<EventLogController>(TaskEventSourceName(a->record.type));
    const TaskRecord stored = a->record;
    Associate(std::move(a), stored);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 365);
  }
}

// May be called repeatedly for the same run: the first call creates it, later ones compare only
// the run id and ignore the other fields. Create locks mainLock_ again, which works because the
// mutex is recursive.
void TaskReportController::Bind(const TaskRecord& record) {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  if (!record_) {
    Create(record);
    return;
  }
  if (record_->rtid != record.rtid) {
    throw ReportError(report_code::kAssociated, "controller is already associated", kTaskReportSource, 253);
  }
}

// Gives a reference into the controller, so the caller must hold mainLock_ while using it. The
// line is only what the error reports.
const TaskRecord& TaskReportController::Record(std::uint32_t line) const {
  if (!record_) throw ReportError(report_code::kFailed, "controller is not associated", kTaskReportSource, line);
  return *record_;
}

// Runs `write` on the run list file and supplies the callback that puts the run into a file
// started anew: record, settings and statistics as last kept in memory. Earlier settings history
// is not among them.
template <class Write>
void TaskReportController::WriteRun(Write&& write) {
  WriteReportFile(report_, reportPath_, std::forward<Write>(write), [this](ReportDatabase<TaskReportSchema>& db) {
    // Copies are inserted because the insert gives them new rowids; the members take these only
    // after the commit, so a failed attempt leaves the old ones in place.
    TaskRecord record = *record_;
    TaskSettings settings = settings_;
    TaskStatistics statistics = statistics_;
    WriteTransaction transaction(db.connection());
    db.insert(record);
    db.insert(settings);
    db.insert(statistics);
    transaction.Commit();
    record_->rowid = record.rowid;
    settings_.rowid = settings.rowid;
    statistics_.rowid = statistics.rowid;
  });
}

// Applies `change` to a copy of the record, writes the copy and only then
// keeps it.
template <class Change>
void TaskReportController::ChangeRecord(std::uint32_t line, Change&& change) {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  TaskRecord copy = Record(line);
  try {
    // Runs before anything is written, so a change that throws leaves both the file and the record
    // as they were.
    change(copy);
    WriteRun([&](ReportDatabase<TaskReportSchema>& db) {
      copy.rowid = record_->rowid;  // a new file numbers the run anew
      WriteTransaction transaction(db.connection());
      // The run may have been removed from the file meanwhile. Raising here rolls the transaction
      // back and keeps the record in memory unchanged.
      if (!db.update_by_key(copy)) throw std::runtime_error("the run's report row is missing");
      transaction.Commit();
    });
    *record_ = std::move(copy);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, line);
  }
}

// Takes seconds since the epoch and stores packed local time, so GetStartTime does not return the
// number passed in.
void TaskReportController::SetStartTime(std::int64_t time) {
  ChangeRecord(442, [time](TaskRecord& r) {
    r.start_time = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(time));
  });
}

// SetState also sets this time, to the present moment, when a run ends; of the two calls the later
// one wins.
void TaskReportController::SetCompletionTime(std::int64_t time) {
  ChangeRecord(465, [time](TaskRecord& r) {
    r.completion_time = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(time));
  });
}

void TaskReportController::SetRunAsUser(const std::wstring& user) {
  ChangeRecord(488, [&user](TaskRecord& r) {
    r.run_as_user = user;
  });
}

void TaskReportController::WriteTaskSettings(const qs::IContainer& container) {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  const TaskRecord& record = Record(525);
  try {
    TaskSettings settings = settings_;
    settings.data = BinaryOf(container);
    // The time is what QuerySettingsHistory sorts by, so it must stay in packed form like that of
    // the rows already stored.
    HistTaskSettings history{-1, record.rtid, PackedNow(), settings.data};
    WriteRun([&](ReportDatabase<TaskReportSchema>& db) {
      // Read inside the callback because WriteRun may have put the run into a new file, where the
      // row has another rowid.
      settings.rowid = settings_.rowid;
      WriteTransaction transaction(db.connection());
      if (!db.update_by_key(settings)) throw std::runtime_error("the run's settings row is missing");
      // In the same transaction as the update, so the newest history row and the current settings
      // cannot differ.
      db.insert(history);
      transaction.Commit();
    });
    settings_ = std::move(settings);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 525);
  }
}

void TaskReportController::UpdateStatistics(const qs::IContainer& container) {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  TaskRecord record = Record(559);
  try {
    // The status follows from the state last stored together with the new statistics, so it stays
    // right whether the statistics arrive before or after the final state.
    record.status = DeriveTaskStatus(record.type, record.state, container);
    record.severity = StatusToSeverity(record.status);
    TaskStatistics statistics = statistics_;
    statistics.data = BinaryOf(container);
    WriteRun([&](ReportDatabase<TaskReportSchema>& db) {
      record.rowid = record_->rowid;
      statistics.rowid = statistics_.rowid;
      // One transaction for both rows: a reader never sees a status that does not fit the
      // statistics beside it.
      WriteTransaction transaction(db.connection());
      if (!db.update_by_key(record)) throw std::runtime_error("the run's report row is missing");
      if (!db.update_by_key(statistics)) throw std::runtime_error("the run's statistics row is missing");
      transaction.Commit();
    });
    statistics_ = std::move(statistics);
    *record_ = std::move(record);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 559);
  }
}

void TaskReportController::SetState(std::int32_t state) {
  ChangeRecord(420, [this, state](TaskRecord& r) {
    r.state = state;
    if (Ends(state)) r.completion_time = PackedNow();
    if (Settles(state)) {
      // State 11 has the fixed status 2 here, whatever the statistics say.
      if (state == 11) {
        r.status = 2;
      } else {
        // Uses the statistics last kept; when newer ones follow, UpdateStatistics derives the
        // status again.
        const auto statistics = qs::StlDTree::CreateContainer(statistics_.data);
        r.status = DeriveTaskStatus(r.type, state, *statistics);
      }
      r.severity = StatusToSeverity(r.status);
    }
  });
  // The state is stored and mainLock_ released by now. A failure from here on is raised but does
  // not take the new state back.
  if (ResumesInANewWorker(taskType_.load(), state)) {
    try {
      RecognizeRepeats();
    } catch (...) {
      RethrowAsReportError(report_code::kFailed, kTaskReportSource, 420);
    }
  }
  if (!Settles(state)) return;
  try {
    // Forced, because no further event may come to trigger a flush by interval.
    Flush(true);
  } catch (...) {
    RethrowAsReportError(report_code::kFailed, kTaskReportSource, 420);
  }
  if (!Ends(state)) return;
  // A finished run's report may go at once, while whoever owns this
  // controller still keeps it; a late event then goes with the removed file.
  std::lock_guard<std::mutex> lock(bufferLock_);
  hold_.reset();
}

void TaskReportController::Flush(bool force) { StageAndFlush(nullptr, force); }

// Stages the row, if there is one, and flushes when forced or when the interval has passed.
// Without an association there is no buffer, and the row is dropped silently.
void TaskReportController::StageAndFlush(const TaskDetailRecord* row, bool force) {
  std::lock_guard<std::mutex> lock(bufferLock_);
  if (!buffer_) return;
  if (row != nullptr) buffer_->Stage(*row);
  const auto now = std::chrono::steady_clock::now();
  // No timer runs here: a row staged within the interval waits for a later event or for a forced
  // flush.
  if (!force && now - lastFlush_ < kFlushInterval) return;
  // Set before the flush, so after a failed one the next attempt waits a full interval and is not
  // repeated at each event.
  lastFlush_ = now;
  buffer_->Flush();
}

void TaskReportController::AddEvent(Tarsk::Events::Event& event) noexcept {
  try {
    const auto settings = reportingSettings_.Get();
    if (!settings) return;
    const EventStoreSettings* block = TaskEventStoreSettings(*settings, taskType_.load());
    if (block == nullptr) return;
    // The route is a set of bits, so one event can go to the event log, to the report, to both or
    // to neither.
    const std::uint32_t route = GetEventRoute(event, *block);
    if ((route & kToEventLog) != 0) {
      EventLogControllerPtr log;
      {
        // Only the pointer is copied under the lock. The write runs outside it, so a slow event
        // log does not hold up staging, and the copy keeps the log alive if the member is reset
        // meanwhile.
        std::lock_guard<std::mutex> lock(bufferLock_);
        log = eventLog_;
      }
      if (log) log->Write(event);
    }
    if ((route & kToReport) != 0) {
      TaskDetailRecord row;
      // Events without a detail row are left out here, though they may have gone to the event log
      // above.
      if (ConvertTaskEvent(event, row)) StageAndFlush(&row, false);
    }
  } catch (...) {
    ReportEventPathFailure("TaskReportController::AddEvent");
  }
}

namespace {
// What tells one row from another, apart from when it was stored.
std::wstring RowKey(const TaskDetailRecord& row) {
  // The separator keeps neighbouring fields apart: without it, objname "ab" with virname "c" and
  // objname "a" with virname "bc" would give the same key.
  constexpr wchar_t kSeparator = L'\x1F';
  return std::to_wstring(row.evttype) + kSeparator + std::to_wstring(row.evttime) + kSeparator + row.objname +
         kSeparator + row.virname + kSeparator + std::to_wstring(row.reason) + kSeparator +
         std::to_wstring(row.errcode) + kSeparator + std::to_wstring(row.subsys);
}
}  // namespace

void TaskReportController::RecognizeRepeats() {
  // The id is copied so that mainLock_ is free during the flush and the reading of the whole
  // detail file.
  std::wstring rtid;
  {
    std::lock_guard<std::recursive_mutex> lock(mainLock_);
    rtid = Record(700).rtid;
  }
  // What an earlier controller staged is in the file now, or lost with it;
  // what this one staged goes there first.
  Flush(true);
  std::set<std::wstring> keys;
  for (auto rows = QueryDetailRecords(folder_ + rtid, L"", 0, -1); !rows->IsEof(); rows->Next()) {
    TaskDetailRecord row;
    rows->Read(row);
    keys.insert(RowKey(row));
  }
  // The keys are exchanged only after the file was read to its end, so a failed read leaves the
  // earlier set in use. The lock is needed because IsRepeat uses the set from event calls.
  std::lock_guard<std::mutex> lock(bufferLock_);
  rowKeys_ = std::move(keys);
}

bool TaskReportController::IsRepeat(Tarsk::Events::Event& event) noexcept {
  try {
    std::lock_guard<std::mutex> lock(bufferLock_);
    // Until RecognizeRepeats has run, no event counts as a repeat.
    if (!rowKeys_) return false;
    TaskDetailRecord row;
    if (!ConvertTaskEvent(event, row)) return false;
    // The insert tests and records in one step: the first call for a new event gives false, a
    // second call for the same event gives true. Ask once for each event, before storing it.
    return !rowKeys_->insert(RowKey(row)).second;
  } catch (...) {
    // On failure the event counts as new: a doubled row is preferred to a lost one.
    return false;
  }
}

// The form of Flush for callers that cannot take an exception: a failure goes to the event log and
// the report log.
void TaskReportController::FlushEvents(bool force) noexcept {
  try {
    Flush(force);
  } catch (...) {
    ReportEventPathFailure("TaskReportController::FlushEvents");
  }
}

std::int32_t TaskReportController::GetType() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  return Record(0).type;
}

// Held in memory only: it is not written to the report and needs no association.
void TaskReportController::SetCompletePercent(std::int32_t percent) noexcept {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  completePercent_ = percent;
}

std::int32_t TaskReportController::GetCompletePercent() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  return completePercent_;
}

std::int64_t TaskReportController::GetStartTime() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  // Packed local time, not seconds since the epoch.
  return Record(0).start_time;
}

std::int64_t TaskReportController::GetCompletionTime() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  // For a run made by Create this is kNotCompleted until SetCompletionTime or an ending state sets
  // it.
  return Record(0).completion_time;
}

std::wstring TaskReportController::GetRunAsUser() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  return Record(0).run_as_user;
}

std::wstring TaskReportController::GetName() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  return Record(0).name;
}

std::wstring TaskReportController::GetPersistentTaskId() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  return Record(0).ptid;
}

std::vector<unsigned char> TaskReportController::GetStatisticsData() const {
  std::lock_guard<std::recursive_mutex> lock(mainLock_);
  // Called only for its exception: without a run, statistics_ would read as empty data.
  Record(0);
  return statistics_.data;
}

EnumeratorPtr<HistTaskSettings> TaskReportController::GetSettingsHistory() const {
  std::wstring rtid;
  {
    std::lock_guard<std::recursive_mutex> lock(mainLock_);
    rtid = Record(612).rtid;
  }
  // Read from the file after mainLock_ is released, so a long history does not block the run's own
  // writes.
  return QuerySettingsHistory(reportPath_, rtid);
}

}  // namespace Tarsk::Rpt
