// The task manager's action processor: the actions queue, the deferred
// actions with their timer, and the handler of every task action, run one
// at a time on the queue's drain. It is the only writer of the task table:
// instances enter it here (prepared, or taken over after a restart) and
// leave it here (cancelled, disposed of, or dropped at shutdown).
//
//   TaskActionProcessor processor(services, director, table, store);
//   processor.Start();                    // the drain
//   processor.Queue(std::make_shared<TaskActionStop>(kInitiatorUser, rtid));
//   processor.Stop();                     // what waits completes with 4
//
// The drain hands each action to the processor's visitor: its own handlers
// (Process), or the stand-in it was made with, through which a caller may
// replace one handler and hand the others back to Process. An action that
// runs others inside it does so through the same visitor, on the same
// thread.
//
// Two changes reach the instances at once, on the caller's thread, rather
// than through the queue: a worker's crash and a stored task's new
// information. The instances of a crashed worker must not wait behind the
// queued actions (which call workers and may take long) to learn of it and
// begin their recovery, whose permission is judged by the manager's state
// and the attempts left at the crash; and both are what the service's
// signals report, whose handlers' effects are in place when they return.
// Both take the table's shared lock only, like every handler that acts on
// one instance.
//
// Locks: the table's lock, then a controller's task lock; the deferred
// actions' mutex is a leaf. No handler waits for another queued action.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/security.h"
#include "quenta/threading/timer.h"
#include "storages/taskmgr_data.h"
#include "tarsk/bl/task_actions.h"
#include "tarsk/bl/task_actions_queue.h"
#include "tarsk/bl/task_manager_director.h"
#include "tarsk/bl/task_table.h"

// A line of the action processor's log (its files use detail::Log):
// "TaskManager::ProcessTaskAction(<action>): <text>".
#define NORVA_TM_LOG(level, action, ...) \
  NORVA_LOG(Log(), level, "TaskManager::ProcessTaskAction(" action ")", __VA_ARGS__)

namespace Tarsk::BL {

// What the handlers ask of the rest of the task manager.
struct TaskActionServices {
  std::function<bool()> shuttingDown;
  // Whether the manager runs (a crashed worker's instances may recover only
  // then).
  std::function<bool()> running;
  // The manager's clock.
  std::function<std::int64_t()> now;
  // "DOMAIN\user" of the caller (or of the service without one).
  std::function<std::wstring(const platform::security::Token&)> requesterName;
  std::function<bool(const TaskPersistentInfo&)> isForbiddenByPolicy;
  // The stored task's settings with its policy applied; empty when unread.
  std::function<Settings::TaskSettingsHolderPtr(const platform::Uuid&)> persistentTaskSettings;
  // A new instance (the factory); empty when none could be made.
  std::function<TaskControllerPtr(const TaskPersistentInfo&, const Settings::TaskSettingsHolderBase&)> createInstance;
  std::function<std::uint16_t(TaskType)> recoveryAttempts;
  std::function<bool(const TaskHistoricalInfo&)> updateHistoricalInfo;
};

class TaskActionProcessor {
 public:
  // `standIn`: the visitor the drain hands the actions to instead of the
  // processor's own handlers; it must outlive the processor.
  TaskActionProcessor(TaskActionServices services, TaskManagerDirector& director, TaskTable& table,
                      TaskManagerPersistentData& store, TaskActionVisitor* standIn = nullptr)
      : services_(std::move(services)),
        director_(director),
        table_(table),
        store_(store),
        handlers_(*this),
        visitor_(standIn ? *standIn : handlers_) {}
  ~TaskActionProcessor();  // the timer, then the queue
  TaskActionProcessor(const TaskActionProcessor&) = delete;
  TaskActionProcessor& operator=(const TaskActionProcessor&) = delete;

  // ---- The queue ----------------------------------------------------------

  // Never waits, never fails; the queue keeps the action until it completed.
  void Queue(TaskActionPtr action) { queue_.Push(std::move(action)); }
  // Kept until the deferred actions' timer queues it.
  void Defer(TaskActionPtr action);
  bool Start();
  void Stop() { queue_.Stop(); }
  // Runs one action: its handler, result 6 for anything the handler raised,
  // then its completion.
  void Execute(TaskAction& action);
  // The deferred actions' timer: queues what was deferred.
  void QueueDeferred();
  // Arms the deferred actions' timer; `run` is called with the work to run.
  void StartTimer(Quenta::threading::timer_queue& queue, std::function<void(Quenta::threading::periodic_timer&)> run);
  void StopTimer() { deferredActionsTimer_.Cancel(); }

  // ---- The table's writes -------------------------------------------------

  // Appends an instance under the exclusive lock.
  void Add(std::int32_t initiator, TaskControllerPtr controller, std::int32_t recoveryAttempts) {
    table_.Add(initiator, std::move(controller), recoveryAttempts);
  }
  // Appends a prepared (or, at start-up, re-bound) instance with the
  // recovery attempts of its type; its runtime id.
  platform::Uuid AddPreparedInstance(std::int32_t initiator, TaskControllerPtr controller);
  // Under the exclusive lock: `each` on every entry, then every entry out
  // of the table for the caller to let go outside the lock.
  TaskTable::Entries TakeAllOut(const std::function<void(TaskTableEntry&)>& each);

  // ---- Changes made at once, on the caller's thread -----------------------

  // A worker crashed: every instance in the table is told, with whether it
  // may recover (the manager runs and the instance has an attempt left).
  // One instance's failure leaves the others to handle the crash.
  void WorkerCrashed(std::int32_t pid);
  // The service stopped answering for the workers' file filter: every run
  // is told (the on-access run reports what was denied meanwhile).
  void FilterStandInEnded();
  // The stored task's new information for its live instance, if any.
  void UpdateTaskInfo(const platform::Uuid& persistentTaskId, const TaskPersistentInfo& info);
  // The recovery attempts left to each instance of a real-time protection
  // task and of a scan task; nullopt leaves that kind as it is.
  void SetRecoveryAttempts(std::optional<std::int32_t> protection, std::optional<std::int32_t> scan);
  // The instance used one of its recovery attempts.
  void UseRecoveryAttempt(const platform::Uuid& runtimeTaskId);

  // ---- The handlers -------------------------------------------------------

  void Process(TaskActionDispose& action);
  void Process(TaskActionFinalize& action);
  void Process(TaskActionSwitchJournalController& action);
  void Process(TaskActionResetReportingSettings& action);
  void Process(TaskActionReloadContextForTaskGroup& action);
  void Process(TaskActionReloadContext& action);
  void Process(TaskActionReloadSettingsForTaskGroup& action);
  void Process(TaskActionReloadSettings& action);
  void Process(TaskActionResume& action);
  void Process(TaskActionSuspend& action);
  void Process(TaskActionStopGroupOfTasks& action);
  void Process(TaskActionStop& action);
  void Process(TaskActionStart& action);
  void Process(TaskActionImmediateStartPersistent& action);
  void Process(TaskActionCancelPrepare& action);
  void Process(TaskActionPrepareStartTemporary& action);
  void Process(TaskActionPrepareStartPersistent& action);

 private:
  using TableLock = TaskTable::Lock;

  // The processor's own handlers as a visitor: each action to its Process.
  class Handlers final : public TaskActionVisitor {
   public:
    explicit Handlers(TaskActionProcessor& processor) : processor_(processor) {}
#define NORVA_PROCESSOR_HANDLER(Action) \
  void ProcessTaskAction(Action& action) override { processor_.Process(action); }
    NORVA_PROCESSOR_HANDLER(TaskActionDispose)
    NORVA_PROCESSOR_HANDLER(TaskActionFinalize)
    NORVA_PROCESSOR_HANDLER(TaskActionSwitchJournalController)
    NORVA_PROCESSOR_HANDLER(TaskActionResetReportingSettings)
    NORVA_PROCESSOR_HANDLER(TaskActionReloadContextForTaskGroup)
    NORVA_PROCESSOR_HANDLER(TaskActionReloadContext)
    NORVA_PROCESSOR_HANDLER(TaskActionReloadSettingsForTaskGroup)
    NORVA_PROCESSOR_HANDLER(TaskActionReloadSettings)
    NORVA_PROCESSOR_HANDLER(TaskActionResume)
    NORVA_PROCESSOR_HANDLER(TaskActionSuspend)
    NORVA_PROCESSOR_HANDLER(TaskActionStopGroupOfTasks)
    NORVA_PROCESSOR_HANDLER(TaskActionStop)
    NORVA_PROCESSOR_HANDLER(TaskActionStart)
    NORVA_PROCESSOR_HANDLER(TaskActionImmediateStartPersistent)
    NORVA_PROCESSOR_HANDLER(TaskActionCancelPrepare)
    NORVA_PROCESSOR_HANDLER(TaskActionPrepareStartTemporary)
    NORVA_PROCESSOR_HANDLER(TaskActionPrepareStartPersistent)
#undef NORVA_PROCESSOR_HANDLER

   private:
    TaskActionProcessor& processor_;
  };

  bool ShuttingDown() const { return services_.shuttingDown(); }
  // The cause of a controller operation requested by `action`.
  static TaskStateChangeCause CauseOf(const TaskAction& action, const std::wstring& requester);
  // The start of a handler on one instance: its "begin" line, the shutdown
  // check when `shutdownLogLevel` is not 0 (its line at that level), and the
  // lookup under `table`, taken shared or `exclusive`. end() when the
  // handler is done, with result 4 or 2 set.
  TaskTable::iterator BeginInstanceAction(TaskActionForRunningTasks& action, const std::string& where,
                                          int shutdownLogLevel, TableLock& table, bool exclusive = false);
  // Stop, Suspend and Resume around the controller's call.
  template <class Call>
  void RunInstanceCommand(TaskActionForRunningTasks& action, const char* name, bool shutdownCheck, Call&& call);
  // Dispose, under the table's exclusive lock: the instance's last
  // statistics kept by the table for when its report cannot give them.
  void KeepFinishedStatistics(TaskController& controller);
  // Finalize's work on an instance that reached a final state.
  void FinalizeInstance(TaskController& controller);
  void DetectFinishedScans(TaskController& controller, const platform::Uuid& runtimeTaskId);
  // Whether an integrity check's statistics count failed checks.
  static bool IntegrityCheckFailed(const Statistics::TaskStatisticsHolderBase& statistics);

  const TaskActionServices services_;
  TaskManagerDirector& director_;
  TaskTable& table_;
  TaskManagerPersistentData& store_;
  Handlers handlers_;
  // What the drain and the actions run inside others go through.
  TaskActionVisitor& visitor_;

  std::mutex deferredActionsLock_;
  std::vector<TaskActionPtr> deferredActions_;

  // Declared last: stopped first.
  Quenta::threading::periodic_timer deferredActionsTimer_;
  TaskActionsQueue queue_;
};

}  // namespace Tarsk::BL
