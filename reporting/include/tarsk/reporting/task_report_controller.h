// The report of one task run while it lives: its row in tasks.rpt (times,
// run-as account, state, status, severity), its settings with their history
// and its statistics, and its detail file, into which its events go.
//
// A controller is associated once, with a new run (Create, Bind) or an
// existing one (Open); a second association of another run raises 403. A
// failed association leaves it unassociated, and a failed setter leaves the
// record and the rows as they were.
//
// Events are staged in an in-memory table on the detail file's connection
// and moved to the file in one transaction per flush: at most every 3
// seconds (steady clock) at the next AddEvent or FlushEvents, at once when
// the run stops, fails, completes or is suspended, and when the controller
// goes. While associated the controller holds the detail file, so the run's
// report cannot be removed (RemoveTaskReport gives 401).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quenta/opl/report_schemas.h"
#include "quenta/serialization/container.h"
#include "tarsk/events/event.h"
#include "tarsk/reporting/enumerator.h"
#include "tarsk/reporting/event_log.h"
#include "tarsk/reporting/event_route.h"
#include "tarsk/reporting/report_database.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::Rpt {

namespace detail {
class DetailWriteBuffer;
class DetailFileHold;
}  // namespace detail

// The event-log source of a task type's entries.
const wchar_t* TaskEventSourceName(std::int32_t taskType);

// The event store block of a task type in the reporting settings (the
// policy's value when the policy locks it); null for a type without one.
const EventStoreSettings* TaskEventStoreSettings(const Tarsk::Settings::ReportingSettings& settings,
                                                 std::int32_t taskType);

class TaskReportController {
 public:
  // Staged detail rows wait at most this long for the next flush.
  static constexpr std::chrono::milliseconds kFlushInterval{3000};

  // `reportsFolder` ends with a path separator. Nothing is opened yet.
  explicit TaskReportController(std::wstring reportsFolder);
  // Flushes the staged rows (failures are logged, never raised).
  ~TaskReportController();
  TaskReportController(const TaskReportController&) = delete;
  TaskReportController& operator=(const TaskReportController&) = delete;

  void ApplyReportingSettings(const Tarsk::Settings::ReportingSettings& settings);

  // A new run from `record` (rtid, ptid, name, type, category, state set by
  // the caller): its rows with the default settings and empty statistics of
  // the task type, and its detail file. 403 when associated; 405 and 406
  // for a full or corrupt database, 402 otherwise.
  void Create(const TaskRecord& record);
  // The stored run of `rtid`; 402 when it has no rows.
  void Open(const std::wstring& rtid);
  // Create when not associated; nothing when associated with the same run;
  // 403 for another run.
  void Bind(const TaskRecord& record);

  // Setters: 402 on failure.
  void SetStartTime(std::int64_t time);
  void SetCompletionTime(std::int64_t time);
  void SetRunAsUser(const std::wstring& user);
  // The run's completion percentage as the task controller last gave it (a
  // report it leaves for another folder gets 1). The report keeps no column
  // for it: the value lives as long as the controller. Never raises.
  void SetCompletePercent(std::int32_t percent) noexcept;
  std::int32_t GetCompletePercent() const;
  // Stores the settings and adds them to the history.
  void WriteTaskSettings(const Quenta::Serialization::IContainer& settings);
  // Stores the statistics and derives status and severity from them.
  void UpdateStatistics(const Quenta::Serialization::IContainer& statistics);
  // Stopped, failed and completed runs get their completion time; those
  // and suspended runs get status and severity again and their staged
  // rows flushed. A scan that recovers from a crash (state 10) recognizes
  // repeats from then on (RecognizeRepeats): its new worker sends again
  // what the one before may have sent.
  void SetState(std::int32_t state);

  // Routes one task event to the detail file and the event log. Never
  // throws: failures are recorded in the event log (event 6070).
  void AddEvent(Tarsk::Events::Event& event) noexcept;
  // Moves the staged rows to the file when the interval has passed, or at
  // once when forced. Never throws.
  void FlushEvents(bool force) noexcept;
  // For a run taken over after a restart: its workers send again what they
  // sent last to the service before, which may not have stored it. From now
  // on an event whose row (type, time, object, threat, reason, error) the
  // run's report holds already, stored or staged, is a repeat. Flushes the
  // staged rows and reads the stored ones; 402 when not associated.
  void RecognizeRepeats();
  // True for a repeat, which goes nowhere; otherwise the event's row counts
  // from now on. Always false without RecognizeRepeats. Never throws.
  bool IsRepeat(Tarsk::Events::Event& event) noexcept;

  // Getters: 402 when not associated.
  std::int32_t GetType() const;
  std::int64_t GetStartTime() const;
  std::int64_t GetCompletionTime() const;
  std::wstring GetRunAsUser() const;
  std::wstring GetName() const;
  // The persistent identifier of the run's task, as text.
  std::wstring GetPersistentTaskId() const;
  std::vector<unsigned char> GetStatisticsData() const;
  // The run's settings history, newest first.
  EnumeratorPtr<HistTaskSettings> GetSettingsHistory() const;

  const std::wstring& GetReportPath() const { return reportPath_; }

 private:
  struct Association;

  template <class Change>
  void ChangeRecord(std::uint32_t line, Change&& change);
  void Associate(std::unique_ptr<Association> association, const TaskRecord& record);
  // Writes to the run's report file; a damaged file is replaced by a new one
  // that gets the run's rows first (WriteReportFile).
  template <class Write>
  void WriteRun(Write&& write);
  const TaskRecord& Record(std::uint32_t line) const;
  void Flush(bool force);
  void StageAndFlush(const TaskDetailRecord* row, bool force);

  const std::wstring folder_;
  const std::wstring reportPath_;

  // Main lock (re-entrant): record, settings, statistics, report connection.
  mutable std::recursive_mutex mainLock_;
  std::unique_ptr<TaskRecord> record_;
  TaskSettings settings_;
  TaskStatistics statistics_;
  std::int32_t completePercent_ = 0;
  std::unique_ptr<ReportDatabase<TaskReportSchema>> report_;

  // Buffer lock: the detail connection, staging buffer, last flush, event log.
  mutable std::mutex bufferLock_;
  std::unique_ptr<detail::DetailFileHold> hold_;
  std::unique_ptr<ReportDatabase<TaskDetailReportShema>> detail_;
  std::unique_ptr<detail::DetailWriteBuffer> buffer_;
  std::chrono::steady_clock::time_point lastFlush_;
  EventLogControllerPtr eventLog_;
  // The keys of the run's rows, once repeats are recognized.
  std::optional<std::set<std::wstring>> rowKeys_;

  RoutingSettings reportingSettings_;

  std::atomic<std::int32_t> taskType_{0};
};

using TaskReportControllerPtr = std::shared_ptr<TaskReportController>;

}  // namespace Tarsk::Rpt
