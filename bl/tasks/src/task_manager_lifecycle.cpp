// The task manager's start-up, its timers and their periodic work (deferred
// actions, statistics, report flushes, recovery attempts, the health check),
// the closing of reports that no instance survived, and its shutdown.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "component/records.h"
#include "log_text.h"
#include "platform/fenn.h"
#include "platform/text.h"
#include "quenta/util/uuid_helpers.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/task_visitors.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/scan_restore_point.h"
#include "tarsk/events/task_events.h"
#include "tarsk/reporting/task_report.h"
#include "task_action_processor.h"
#include "task_scheduler.h"
#include "task_signal_reactions.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::Log;
using detail::IdText;

// Brings the task manager up, keeps its periodic work going and takes it down in a fixed order.
// Start-up reads stored state and the open reports first, then starts the queues and timers, and
// declares the manager running last. Timer callbacks run through RunTimer, which turns an
// exception into a log entry. The periodic work walks the task table under its shared lock, and
// leaves flushing reports and terminating workers until that lock is released. Shutdown stops the
// sources of new work, empties the table while both queues still run, and then stops the queues.
constexpr char kSource[] = "bl/taskmanager";

// Timers: due time and period in milliseconds.
struct TimerSpec {
  std::uint32_t due;
  std::uint32_t period;
  bool fenn;  // the callback registers its thread with the driver synchronisation
};
constexpr TimerSpec kStatisticsTimer{5000, 5000, true};
// The first check runs 15 s after start-up, the later ones every 5 s.
constexpr TimerSpec kHealthCheckTimer{15000, 5000, false};
constexpr TimerSpec kReportsFlushTimer{5000, 5000, true};
// 600000 ms is ten minutes, so spent recovery attempts come back at that pace.
constexpr TimerSpec kRecoveryRefillTimer{600000, 600000, false};

// The objects that the last restore point of a run that ended with its
// worker names (those the scan was acting on) whose rows its report lacks:
// in all, and those of them no longer in their place (deleted or moved to
// the quarantine). Each object needs its detection row; one stored for a
// deletion its backup row, and once removed its "deleted" (or not-deleted)
// row; one stored in the quarantine its quarantined row; one named only
// found that is removed all the same was acted on after the point: it needs
// the rows of either.
struct LostRows {
  // Includes the removed ones, so removed never exceeds objects.
  std::size_t objects = 0;
  std::size_t removed = 0;
};

// Decodes the restore point, gathers the event types the report holds for each path the point
// names, and compares them with what the object's stored action requires. An empty or undecodable
// point gives zero for both counts, which the caller takes as nothing to report.
LostRows CountLostRows(const std::vector<std::uint8_t>& stamped, const std::wstring& reportPath) {
  // A deletion's row is an object-processed event.
  constexpr std::int32_t kDetected = Events::ThreatDetectedEvent::kType, kDeleted = Events::ObjectProcessedEvent::kType,
                         kNotDeleted = Events::ObjectNotDeletedEvent::kType,
                         kQuarantined = Events::ObjectQuarantinedEvent::kType,
                         kBackedUp = Events::ObjectBackedUpEvent::kType;
  LostRows lost;
  Events::ScanRestore::RestorePoint point;
  const std::vector<std::uint8_t> context = Events::ScanRestore::UnstampedRestoreContext(stamped);
  if (context.empty() || !Events::ScanRestore::DecodeRestorePoint(context.data(), context.size(), point)) return lost;
  std::map<std::wstring, std::set<std::int32_t>> rows;
  // The lookup creates an empty set for each path. The loop below can then skip rows of other
  // objects, and an object without any row still has a set to test.
  for (const auto& object : point.stored) rows[platform::text::FromUtf8(object.path)];
  if (rows.empty()) return lost;
  for (auto records = Rpt::QueryDetailRecords(reportPath, L"", 0, -1); records && !records->IsEof(); records->Next()) {
    Rpt::TaskDetailRecord row;
    records->Read(row);
    // A set is enough because only the presence of a type matters; repeated events of one type
    // count once.
    if (auto it = rows.find(row.objname); it != rows.end()) it->second.insert(row.evttype);
  }
  // Two stored objects with the same path share one set of types, but each is judged by its own
  // action, device and inode.
  for (const auto& object : point.stored) {
    const std::set<std::int32_t>& types = rows[platform::text::FromUtf8(object.path)];
    const auto has = [&types](std::int32_t type) { return types.count(type) != 0; };
    struct stat now {};
    // Device and inode must match as well as the path, so a new file created under the old name
    // does not pass for the original. lstat looks at a symbolic link itself, not its target. A
    // failing lstat, whatever its reason, counts as not in place.
    const bool inPlace = ::lstat(object.path.c_str(), &now) == 0 &&
                         static_cast<std::uint64_t>(now.st_dev) == object.device &&
                         static_cast<std::uint64_t>(now.st_ino) == object.inode;
    // An object still in its place needs no more than the backup row, as its removal has not
    // happened. For one that is gone, a detection row and a backup row alone leave this false, and
    // it adds one to both counts below.
    const bool deletedRows = has(kBackedUp) && (inPlace || has(kDeleted) || has(kNotDeleted));
    bool whole = has(kDetected);
    if (object.action == CLTASK::ACT_INFACT_DELETE) {
      whole = whole && deletedRows;
    } else if (object.action == CLTASK::ACT_INFACT_QUARANTINE) {
      // Whether the object is still in its place does not matter here: without the quarantined row
      // it counts as lost either way.
      whole = whole && has(kQuarantined);
    } else if (!inPlace) {
      // Reached for an object whose action is neither deletion nor quarantine. If it is still in
      // its place, the detection row alone makes it whole.
      whole = whole && ((has(kBackedUp) && deletedRows) || has(kQuarantined));
    }
    if (whole) continue;
    ++lost.objects;
    if (!inPlace) ++lost.removed;
  }
  return lost;
}

// Every report whose run is neither completed, stopped nor failed.
const std::wstring kOpenReportsFilter = L"(state != i'12' and state != i'5' and state != i'11'){}";

}  // namespace

// ---- Start-up --------------------------------------------------------------------------

void TaskManagerImpl::InitComplete() {
  constexpr char kWhere[] = "TaskManagerImpl::InitComplete";
  NORVA_LOG(Log(), 500, kWhere, "begin");
  LoadBLSettings(false);
  // A store that does not open is logged and start-up goes on; the steps below that read from it
  // report their own failures.
  if (!persistentData_.Open()) NORVA_LOG(Log(), 200, kWhere, "failed to open the task manager's store");
  // Caught here so that a failed rebinding does not keep the reports, schedule, queues and timers
  // from being set up.
  try {
    BindExistingTasks();
  } catch (...) {
    NORVA_LOG(Log(), 200, kWhere, "restart binding failed: " << CurrentErrorText());
  }

  // The open reports are read now, before any instance is prepared, so
  // that a run prepared while they are closed is never taken for one that
  // did not survive.
  FindOpenReports();
  NORVA_LOG(Log(), 500, kWhere, "async call to CloseZombieReports");
  // The closing runs in a callback of this wait, so start-up does not wait for reports to be read
  // and written. It is registered for a single run and without a timeout.
  zombieReportsWait_.Register(
      zombieReportsEvent_, [this](bool) { CloseZombieReports(); }, Quenta::threading::kInfinite,
      Quenta::threading::kExecuteOnlyOnce);
  // Set only after FindOpenReports has filled openReports_, because the callback takes whatever
  // list is there when it runs.
  zombieReportsEvent_.set();

  try {
    scheduler_->Load();
  } catch (...) {
    NORVA_LOG(Log(), 200, kWhere, "failed to load task schedule: " << CurrentErrorText());
  }
  PerformPolicyControlledTaskAction();

  // Loaded into a local map first, so the lock is held just for the replacement and a failed load
  // leaves historicalInfo_ as it was.
  TaskManagerPersistentData::HistoricalInfoMap history;
  if (persistentData_.LoadTaskHistoricalInfo(history)) {
    std::lock_guard lock(historicalInfoLock_);
    historicalInfo_.clear();
    for (auto& [id, info] : history) historicalInfo_.emplace(id, info);
  } else {
    NORVA_LOG(Log(), 200, kWhere, "failed to load historical info of tasks");
  }

  // Both queues start before the timers, since timer callbacks such as the health check queue
  // actions. A queue that fails to start is logged at level 0, but start-up continues.
  if (!taskEventsQueue_.Start(&TaskManagerImpl::ProcessTaskEventThunk, this, EventQueue::kExecuteLongFunction)) {
    NORVA_LOG(Log(), 0, kWhere, "failed to start task events queue processing");
  }
  if (!StartTaskActionsQueue()) NORVA_LOG(Log(), 0, kWhere, "failed to start task actions queue processing");
  StartTimers();

  // The reactions get the present power state before the manager is declared running.
  reactions_->SetOnBattery(director_.IsAcLineOffline(false));
  SetManagerState(kRunning);
  NORVA_LOG(Log(), 500, kWhere, "end");
}

// ---- Timers ------------------------------------------------------------------------------------

void TaskManagerImpl::RunTimer(const Quenta::threading::periodic_timer& timer, const std::function<void()>& callback) {
  // Set when the callback failed, to why (a text that may be empty).
  std::optional<std::string> failure;
  // Any exception ends here as text, so a failing callback does not throw into the timer queue and
  // the timer's next run still takes place.
  try {
    callback();
  } catch (...) {
    failure = CurrentErrorText();
  }
  std::lock_guard lock(timerFailuresLock_);
  // Keyed by the timer's address, so each timer has its own last failure. The first run creates an
  // empty entry, which differs from any failure text.
  std::optional<std::string>& last = timerFailures_[&timer];
  if (failure) {
    // A timer that fails the same way on every run says so once.
    NORVA_LOG(Log(), failure == last ? 500 : 200, "TaskManagerImpl::OnTimer", "timer callback failed: " << *failure);
  }
  // A good run stores an empty value. With the runs "x", "x", success, "x", the levels logged are
  // 200, 500, nothing and 200 again.
  last = std::move(failure);
}

// The four timers owned by the manager share one lambda that picks the callback and its scope from
// the TimerSpec. The processor and the scheduler start their own timers and hand them back to the
// callback, so that RunTimer can keep failures apart for them too.
void TaskManagerImpl::StartTimers() {
  auto start = [this](Quenta::threading::periodic_timer& timer, const TimerSpec& spec,
                      void (TaskManagerImpl::*callback)()) {
    timer.Start(
        timerQueue_,
        [this, &timer, spec, callback] {
          const auto run = [this, callback] { (this->*callback)(); };
          if (spec.fenn) {
            // The scope lives until the callback and its failure handling are over, so it must
            // stay in this branch around RunTimer.
            platform::fenn::CheckScope fenn;
            RunTimer(timer, run);
          } else {
            RunTimer(timer, run);
          }
        },
        spec.due, spec.period);
  };
  processor_->StartTimer(timerQueue_, [this](Quenta::threading::periodic_timer& timer) {
    RunTimer(timer, [this] { processor_->QueueDeferred(); });
  });
  start(statisticsTimer_, kStatisticsTimer, &TaskManagerImpl::UpdateStatisticsCallback);
  scheduler_->StartTimer(timerQueue_, [this](Quenta::threading::periodic_timer& timer) {
    platform::fenn::CheckScope fenn;
    RunTimer(timer, [this] { scheduler_->Process(); });
  });
  start(healthCheckTimer_, kHealthCheckTimer, &TaskManagerImpl::PerformHealthChecking);
  start(reportsFlushTimer_, kReportsFlushTimer, &TaskManagerImpl::FlushReports);
  start(recoveryRefillTimer_, kRecoveryRefillTimer, &TaskManagerImpl::RefillRtpRecoveryAttempts);
}

// Takes the shared table lock first and then each task's own lock, the same order as
// SaveRestoreContext; the reverse order elsewhere could deadlock. The state is tested and the
// statistics are updated under one hold of the task lock. The try block is inside the loop so that
// one failing task does not cost the others their update.
void TaskManagerImpl::UpdateStatisticsCallback() {
  TableLock table(taskTable_);
  table.lock_shared();
  for (auto& entry : taskTable_) {
    try {
      TaskController& controller = *entry.controller;
      std::lock_guard<TaskSyncObject> taskLock(*controller.GetSyncObject());
      if (controller.GetCurrentState() == kTaskStateRunning) controller.UpdateTaskStatistics();
    } catch (...) {
      NORVA_LOG(Log(), 500, "TaskManager::UpdateStatisticsCallback", "error occured: " << CurrentErrorText());
    }
  }
}

// Works in two steps: it collects the report pointers under the shared table lock, then flushes
// them with the lock released, so that writing does not hold up a thread that needs the table
// exclusively. Tasks without a report are passed over.
void TaskManagerImpl::FlushReports() {
  std::vector<Rpt::TaskReportControllerPtr> reports;
  {
    TableLock table(taskTable_);
    table.lock_shared();
    for (auto& entry : taskTable_) {
      if (auto report = entry.controller->GetReport()) reports.push_back(std::move(report));
    }
  }
  // An exception here leaves the remaining reports for the next run, five seconds later, and is
  // logged by RunTimer.
  for (auto& report : reports) report->FlushEvents(false);
}

// Copies the setting under its lock and calls the processor after releasing it, so the settings
// lock is not held while the processor does its work.
void TaskManagerImpl::RefillRtpRecoveryAttempts() {
  std::int32_t attempts = 0;
  {
    std::lock_guard lock(blSettingsLock_);
    attempts = rtpRecoveryAttempts_;
  }
  processor_->SetRecoveryAttempts(attempts, std::nullopt);
}

// ---- Health check ----------------------------------------------------------------------------------

void TaskManagerImpl::PerformHealthChecking() {
  constexpr char kWhere[] = "TaskManager::PerformHealthChecking";
  NORVA_LOG(Log(), 500, kWhere, "begin");
  // Filled under the table lock and used after it. Being a set, it has a worker that hosts several
  // stuck instances terminated once.
  std::set<std::int32_t> pids;
  {
    TableLock table(taskTable_);
    table.lock_shared();
    // Read once, so that every task in this pass is measured against the same moment.
    const std::int64_t now = Now();
    for (auto& entry : taskTable_) {
      TaskController& controller = *entry.controller;
      const platform::Uuid rtid = controller.GetRuntimeTaskId();
      // State and time of change come from one call, so the age belongs to the state it is
      // compared with.
      const auto [state, change] = controller.GetStateChange();
      std::optional<TaskState> wanted;
      switch (state) {
        case kTaskStatePreparedToStart:
          // The comparison is strict: a task prepared exactly kForgottenPreparedTaskSeconds ago is
          // left for a later check. The cancel is only queued, because the walk holds the table
          // lock shared and must not remove entries.
          if (change.time < now - kForgottenPreparedTaskSeconds) {
            NORVA_LOG(Log(), 400, kWhere, "force canceling forgotten prepared task, rtid=" << IdText(rtid));
            QueueTaskAction(
                std::make_shared<TaskActionCancelPrepare>(kInitiatorSystem, task_action_cause::kHealthCheck, rtid));
          }
          break;
        case kTaskStateStarting:
        case kTaskStateStopping:
        case kTaskStateSuspending:
        case kTaskStateResuming:
        case kTaskStateReloading:
          // These states are meant to be passed through, so staying in one beyond the limit marks
          // the task as stuck. The state also tells the collector which instances to look for, so
          // that workers can be picked by instance.
          if (change.time < now - kCycledTaskSeconds) wanted = state;
          break;
        case kTaskStateRecovering:
          // A recovering task whose new instances still start is cycled.
          if (change.time < now - kCycledTaskSeconds) wanted = kTaskStateStarting;
          break;
        // States not listed, such as running or suspended, may last for any time and are left
        // alone.
        default:
          break;
      }
      if (!wanted) continue;
      NORVA_LOG(Log(), 400, kWhere, "some of task instances seem to be cycled, rtid=" << IdText(rtid));
      // A task whose instances cannot be listed is logged and skipped; pids already collected are
      // still terminated.
      try {
        detail::InstancesByStateCollector collector(wanted, pids);
        controller.EnumerateInstances(collector);
      } catch (...) {
        NORVA_LOG(Log(), 200, kWhere,
                  "failed to enumerate task instances, rtid=" << IdText(rtid) << ", error=" << CurrentErrorText());
      }
    }
  }
  // Done after the table lock is released, so terminating a worker does not hold up changes to the
  // table.
  for (std::int32_t pid : pids) {
    NORVA_LOG(Log(), 300, kWhere, "force WP termination, pid=" << pid);
    director_.TerminateWP(pid);
  }
  NORVA_LOG(Log(), 500, kWhere, "end");
}

// ---- Reports that no instance survived -----------------------------------------------------------------

void TaskManagerImpl::FindOpenReports() {
  // Gathered locally and published under the lock at the end. If reading fails midway, the reports
  // found so far are still handed over; without a report manager the list is empty.
  std::vector<std::pair<std::wstring, std::wstring>> open;
  try {
    if (Rpt::ReportManagerPtr reports = director_.GetReportManager()) {
      auto records = Rpt::QueryTaskRecords(reports->GetTaskReportPath(), kOpenReportsFilter, 0, -1);
      for (; records && !records->IsEof(); records->Next()) {
        Rpt::TaskRecord record;
        records->Read(record);
        open.emplace_back(record.ptid, record.rtid);
      }
    }
  } catch (...) {
    NORVA_LOG(Log(), 200, "TaskManager::CloseZombieReports", "error occurred: " << CurrentErrorText());
  }
  std::lock_guard lock(zombieReportsLock_);
  openReports_ = std::move(open);
}

// Goes through the reports left open and, for each run without an instance in the table, adds an
// internal error event and sets the state to failed. The stored task records, which may hold a
// restore point needed for the event's text, are removed only after the whole loop has ended
// normally.
void TaskManagerImpl::CloseZombieReports() {
  constexpr char kWhere[] = "TaskManager::CloseZombieReports";
  platform::fenn::CheckScope fenn;
  std::vector<std::pair<std::wstring, std::wstring>> open;
  std::vector<platform::Uuid> records;
  {
    std::lock_guard lock(zombieReportsLock_);
    // Swapping empties both shared lists, so the lock is not held during the report work and
    // another call would not handle the same entries twice.
    open.swap(openReports_);
    records.swap(zombieRecords_);
  }
  try {
    Rpt::ReportManagerPtr reports = director_.GetReportManager();
    if (!reports) return;
    for (const auto& [ptid, rtidText] : open) {
      // Returning here skips the removal at the end, so the records and their restore points stay
      // in the store.
      if (ShuttingDown()) {
        NORVA_LOG(Log(), 500, kWhere, "failed because of application shutdown");
        return;
      }
      platform::Uuid rtid;
      try {
        rtid = Quenta::uuid_from_wstring(rtidText);
      } catch (const Quenta::Error&) {
        NORVA_LOG(Log(), 200, kWhere, "report of a run without a valid id skipped, rtid = " << rtidText);
        continue;
      }
      {
        TableLock table(taskTable_);
        table.lock_shared();
        // A run found in the table has a live controller, and its report must not be marked
        // failed. The lock covers just this lookup.
        if (taskTable_.FindByRuntimeId(rtid) != taskTable_.end()) continue;
      }
      NORVA_LOG(Log(), 500, kWhere, "closing zombie report, ptid = " << ptid << ", rtid = " << rtidText);
      Rpt::TaskReportControllerPtr report = reports->OpenTaskReportController(rtid);
      if (!report) continue;
      Events::TaskInternalErrorEvent event(rtid, ProductError(-1, kSource, 2410));
      // A service killed while closing it wrote the row already.
      const std::wstring reportPath = reports->GetReportPath(rtid);
      const std::wstring written = L"(evttype == i'" + std::to_wstring(Events::TaskInternalErrorEvent::kType) +
                                   L"' and errcode == i'" +
                                   std::to_wstring(static_cast<std::int32_t>(event.code)) + L"' and subsys == i'" +
                                   std::to_wstring(event.subsystem) + L"'){}";
      // Together with the filter on type, code and subsystem this keeps a repeated closing from
      // adding a second error row. The state is set below in either case.
      if (Rpt::CountDetailRecords(reportPath, written) == 0) {
        std::vector<std::uint8_t> point;
        // Runs not among the kept records leave the point empty, and CountLostRows then finds
        // nothing lost.
        if (std::find(records.begin(), records.end(), rtid) != records.end()) {
          // An unreadable point costs only the extra text; the report is still closed.
          try {
            persistentData_.LoadActiveTaskRestoreContext(rtid, point);
          } catch (...) {
            NORVA_LOG(Log(), 200, kWhere,
                      "restore point unreadable, rtid = " << rtidText << ": " << CurrentErrorText());
          }
        }
        const LostRows lost = CountLostRows(point, reportPath);
        if (lost.objects != 0) {
          // With two lost objects, one of them removed, the text reads "rows of 2 objects were
          // lost ... (1 of them removed from their place)". The ": " goes in only when the chain
          // already has text.
          event.codeChain += (event.codeChain.empty() ? "" : ": ") + std::string("rows of ") +
                             std::to_string(lost.objects) +
                             " objects were lost when the service and its worker ended together (" +
                             std::to_string(lost.removed) + " of them removed from their place)";
          NORVA_LOG(Log(), 300, kWhere, "rtid = " << rtidText << ": " << event.codeChain);
        }
        report->AddEvent(event);
        // The event is written before the state says the run failed.
        report->FlushEvents(true);
      }
      // From here on the run no longer counts as open, so a later start does not pick up this
      // report again.
      report->SetState(kTaskStateFailed);
    }
  } catch (...) {
    NORVA_LOG(Log(), 200, kWhere, "error occurred: " << CurrentErrorText());
    // Leaves before the removal below, so that the restore points remain available after a failed
    // closing.
    return;
  }
  // Every report is closed: the records kept for their points go.
  for (const platform::Uuid& rtid : records) {
    // Each record has its own try block, so one that cannot be removed does not keep the rest in
    // the store.
    try {
      if (!persistentData_.RemoveActiveTask(rtid))
        NORVA_LOG(Log(), 200, kWhere, "failed to remove old active task info, rtid=" << IdText(rtid));
    } catch (...) {
      NORVA_LOG(Log(), 200, kWhere, "failed to remove old active task info: " << CurrentErrorText());
    }
  }
}

// ---- Shutdown ---------------------------------------------------------------------------------------

void TaskManagerImpl::CancelTimer(Quenta::threading::periodic_timer& timer, const char* name) {
  CancelTimer([&timer] { timer.Cancel(); }, name);
}

// Logs before and after the call, so that a cancellation that hangs can be recognised by its
// missing second entry. The callable form serves timers that the processor and the scheduler own.
void TaskManagerImpl::CancelTimer(const std::function<void()>& cancel, const char* name) {
  NORVA_LOG(Log(), 500, "TaskManager::Shutdown", "cancelling " << name << " operation");
  cancel();
  NORVA_LOG(Log(), 400, "TaskManager::Shutdown", name << " operation cancelled");
}

// Polls the table until it is empty (true) or the deadline has passed (false). Each pass queues a
// stop or cancel by the task's current state, so a task still starting on one pass is stopped on a
// later one once it runs. Nothing is removed here: that is left to the queues, which must
// therefore still be running.
bool TaskManagerImpl::StopInstances() {
  constexpr char kWhere[] = "TaskManager::Shutdown";
  // Counted in seconds, whereas the pause between passes is in milliseconds.
  const std::int64_t deadline = Now() + shutdownDeadline_;
  for (;;) {
    {
      TableLock table(taskTable_);
      table.lock_shared();
      // Tested before the deadline, so a table that empties during the last pause still counts as
      // a success.
      if (taskTable_.empty()) {
        NORVA_LOG(Log(), 500, kWhere, "task queue is empty");
        return true;
      }
      if (Now() >= deadline) return false;
      for (auto& entry : taskTable_) {
        TaskController& controller = *entry.controller;
        const platform::Uuid rtid = controller.GetRuntimeTaskId();
        const TaskState state = controller.GetCurrentState();
        // A task whose live instances reported their protection interrupted
        // is stopped as a running one; a crash recovery is waited for.
        const bool interrupted = controller.ProtectionInterrupted();
        NORVA_LOG(Log(), 500, kWhere, "processing task, rtid=" << IdText(rtid) << ", state=" << state);
        if (state == kTaskStatePreparedToStart) {
          NORVA_LOG(Log(), 500, kWhere, "queue CancelPrepare action for task, rtid=" << IdText(rtid));
          QueueTaskAction(
              std::make_shared<TaskActionCancelPrepare>(kInitiatorSystem, task_action_cause::kServiceShutdown, rtid));
        } else if (state == kTaskStateRunning || state == kTaskStateSuspended || interrupted) {
          NORVA_LOG(Log(), 500, kWhere, "queue Stop action for task, rtid=" << IdText(rtid) << ", state=" << state);
          QueueTaskAction(
              std::make_shared<TaskActionStop>(kInitiatorSystem, task_action_cause::kServiceShutdown, rtid));
        }
        // Other states leave the table through their final state's
        // Finalize and Dispose.
      }
    }
    // Outside the lock: the drain takes it exclusively to remove instances.
    std::this_thread::sleep_for(std::chrono::milliseconds(shutdownPollInterval_));
  }
}

// The forced end for tasks still in the table after the deadline. Worker pids are collected while
// the entries are taken out, then the workers are terminated, and the controllers are disposed of
// last.
void TaskManagerImpl::DropRemainingInstances() {
  constexpr char kWhere[] = "TaskManager::Shutdown";
  NORVA_LOG(Log(), 200, kWhere,
            "tasks did not stop within " << shutdownDeadline_ << " s: terminating their worker processes");
  std::set<std::int32_t> pids;
  // The processor takes everything out of the table.
  TaskTable::Entries remaining = processor_->TakeAllOut([&](TaskTableEntry& entry) {
    // Caught inside the callback, so that one failing task does not break off the taking out of
    // the others.
    try {
      // No state is given, unlike in the health check, because here an instance's worker has to go
      // whatever its state.
      detail::InstancesByStateCollector every(std::nullopt, pids);
      entry.controller->EnumerateInstances(every);
    } catch (...) {
      NORVA_LOG(Log(), 200, kWhere,
                "failed to enumerate task instances, rtid=" << IdText(entry.controller->GetRuntimeTaskId())
                                                            << ", error=" << CurrentErrorText());
    }
  });
  for (std::int32_t pid : pids) {
    NORVA_LOG(Log(), 300, kWhere, "force WP termination, pid=" << pid);
    director_.TerminateWP(pid);
  }
  for (auto& entry : remaining) {
    NORVA_LOG(Log(), 200, kWhere,
              "dropping task that did not stop, rtid=" << IdText(entry.controller->GetRuntimeTaskId())
                                                       << ", state=" << entry.controller->GetCurrentState());
    try {
      // Only the detach from the workers' events; the task is not disposed
      // in a state that is not final.
      entry.controller->Dispose();
    } catch (...) {
      NORVA_LOG(Log(), 200, kWhere, "call to Dispose failed: " << CurrentErrorText());
    }
  }
}

void TaskManagerImpl::Shutdown() {
  constexpr char kWhere[] = "TaskManager::Shutdown";
  // The exchange lets one caller through. A second call returns at once and does not wait for the
  // first to finish.
  if (shutdownStarted_.exchange(true)) return;
  NORVA_LOG(Log(), 500, kWhere, "begin");
  // The state changes first. CloseZombieReports tests ShuttingDown before each report and leaves
  // early.
  SetManagerState(kShuttingDown);
  zombieReportsWait_.Unregister(true);

  // Deferred actions and the schedule stop before the tasks do; otherwise they could put new work
  // in while StopInstances waits for the table to empty.
  CancelTimer([this] { processor_->StopTimer(); }, "deferred task actions");
  CancelTimer([this] { scheduler_->StopTimer(); }, "schedule");
  CancelTimer(statisticsTimer_, "update statistics");
  CancelTimer(reportsFlushTimer_, "flush reports");

  NORVA_LOG(Log(), 500, kWhere, "stopping tasks...");
  // Both queues and the health check are still active here: the queued stops need the actions
  // queue, and the health check can still terminate a worker stuck while stopping.
  if (!StopInstances()) DropRemainingInstances();
  NORVA_LOG(Log(), 400, kWhere, "stopping tasks finished");

  NORVA_LOG(Log(), 500, kWhere, "cancelling task events queue processing");
  taskEventsQueue_.Stop();
  NORVA_LOG(Log(), 400, kWhere, "task events queue processing cancelled");
  // Must come before the actions queue stops, because the health check queues cancel actions into
  // it.
  CancelTimer(healthCheckTimer_, "health checking");
  NORVA_LOG(Log(), 500, kWhere, "cancelling task actions queue processing");
  StopTaskActionsQueue();
  NORVA_LOG(Log(), 400, kWhere, "task actions queue processing cancelled");

  NORVA_LOG(Log(), 500, kWhere, "unregistering signal handler");
  director_.UnsubscribeSignalHandler(*reactions_);
  NORVA_LOG(Log(), 500, kWhere, "end");
}

}  // namespace Tarsk::BL
