// The task manager of the main service: the one owner of the live task
// instances.
//
// It keeps one entry per instance in its task table, each holding the
// instance's TaskController, and changes them only through task actions,
// which it processes one at a time on the drain of its actions queue (it is
// the visitor of every action class). Requests come from the control
// interface (prepare, start, stop, suspend, resume), from the scheduler and
// the restart binding, from its own signal handlers, health check and
// shutdown. It reacts to the service's signals by queuing actions, receives
// every event of every instance from the controllers and hands it on through
// its task events queue, runs its periodic work on six timers, and answers
// the control interface's and the director's queries.
//
//   TaskManagerImpl manager(director);
//   director.SubscribeSignalHandler(manager);
//   manager.InitComplete();                 // restart binding, queues, timers
//   auto start = std::make_shared<TaskActionStart>(kInitiatorUser, rtid, token);
//   manager.QueueTaskAction(start);
//   start->WaitCompleted();
//   manager.Shutdown();                     // stops every instance, then itself
//
// Its parts, each in a file of its own: the task table with its lock
// (tarsk/bl/task_table.h); the action processor, the actions queue and a
// handler per action (task_manager_actions.cpp); the reactions to the
// service's signals and the task events, with the protection level and the
// predefined tasks policy (task_manager_signals.cpp); the restart binding
// (task_manager_rebind.cpp); start-up, timers and shutdown
// (task_manager_lifecycle.cpp); the queries (task_manager_queries.cpp); the
// scheduling (task_scheduler.cpp); the task factory (task_factory.cpp).
//
// Locks: the task table's reader/writer lock is taken before a controller's
// (task) lock, never after; the smaller locks (manager state, power flag,
// settings cache, scheduling, strong mode, protection level, historical
// information, deferred actions) are each taken alone: never the table lock
// while one of them is held. No handler waits for another queued action, and
// nothing that runs on a queue waits for that queue.
//
// Shutdown stops every instance within an overall deadline (180 s by
// default, on the manager's clock); what is still in the table then has its
// worker processes terminated and is dropped, each logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "quenta/threading/timer.h"
#include "quenta/util/uuid_helpers.h"
#include "storages/taskmgr_data.h"
#include "tarsk/bl/event_queue.h"
#include "tarsk/signals/signal.h"
#include "tarsk/bl/task.h"
#include "tarsk/bl/task_actions.h"
#include "tarsk/bl/task_actions_queue.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/task_manager_director.h"
#include "tarsk/bl/task_schedule.h"
#include "tarsk/bl/task_table.h"
#include "quenta/threading/rw_mutex.h"

namespace Tarsk::BL {

// The task manager's access to the store rows of one instance.
class RealTaskControllerPersistentDataHolder : public TaskControllerPersistentDataHolder {
 public:
  RealTaskControllerPersistentDataHolder(TaskManagerPersistentData store, const platform::Uuid& runtimeTaskId)
      : store_(std::move(store)), runtimeTaskId_(runtimeTaskId) {}

  bool RemoveActiveTask() override;
  bool SaveActiveTaskInfo(const TaskPersistentInfo& info) override;
  bool SaveActiveTaskRuntimeInfo(const TaskRuntimeInfo& info, const std::wstring& stateChangeUser,
                                 std::int32_t stateChangeReason) override;
  bool SaveRestoreContext(const std::vector<std::uint8_t>& context) override;
  bool ReadRestoreContext(std::vector<std::uint8_t>& context) override;

 private:
  TaskManagerPersistentData store_;
  const platform::Uuid runtimeTaskId_;
};

struct TaskManagerOptions {
  // Every time the manager and its controllers record or compare; empty:
  // the system clock.
  TaskClock clock;
  // The task manager's store; empty: "<data folder>/Data/taskmgr.dat".
  std::wstring persistentDataPath;
  // Shutdown: how long (seconds on `clock`) instances may take to leave the
  // table before their workers are terminated and they are dropped, and the
  // pause (milliseconds) between two passes over the table.
  std::int64_t shutdownDeadline = 180;
  std::uint32_t shutdownPollInterval = 250;
};

// Instances in these states longer than these seconds are taken for stuck
// by the health check.
inline constexpr std::int64_t kForgottenPreparedTaskSeconds = 30;
inline constexpr std::int64_t kCycledTaskSeconds = 150;

// The persistent ids of the predefined tasks: 00000000-0000-0000-0000-0000000000nn
// (1 the real-time file protection, 2 the script checking).
platform::Uuid PredefinedTaskId(std::uint32_t n);

class TaskManagerImpl : public TaskActionVisitor,
                        public SignalHandler<AppSettingsChangedSignal>,
                        public SignalHandler<TaskGroupSettingsChangedSignal>,
                        public SignalHandler<TaskRemovedSignal>,
                        public SignalHandler<TaskDataChangedSignal>,
                        public SignalHandler<WPCrashedSignal>,
                        public SignalHandler<NewBasesAttachedSignal>,
                        public SignalHandler<BlockedHostsListChangedSignal>,
                        public SignalHandler<SystemPowerStatusChangedSignal>,
                        public SignalHandler<JournalsFolderChangedSignal>,
                        public TaskControllerObserver {
 public:
  enum ManagerState : std::int32_t { kInitializing = 1, kRunning = 2, kShuttingDown = 3 };

  // Protection levels of GetRealTimeProtectionLevel.
  static constexpr std::int32_t kProtectionStarting = 1;
  static constexpr std::int32_t kProtectionNotRunning = 6;
  static constexpr std::int32_t kProtectionSuspended = 7;

  // State Initializing; the store is not opened yet (InitComplete does).
  explicit TaskManagerImpl(TaskManagerDirector& director, TaskManagerOptions options = {});
  // Stops the queues and the timers, then lets the table go.
  ~TaskManagerImpl() override;
  TaskManagerImpl(const TaskManagerImpl&) = delete;
  TaskManagerImpl& operator=(const TaskManagerImpl&) = delete;

  // ---- Start-up, timers and shutdown --------------------------------------

  // State Running: the BL settings, the store, the restart binding, the
  // zombie reports, the schedule, the historical information, both queues
  // and the six timers.
  void InitComplete();
  // State ShuttingDown: stops the timers, every instance (within an overall
  // deadline, then the workers are terminated and what is left is dropped),
  // the task events queue, the health check and the actions queue, and
  // unsubscribes from the signals.
  void Shutdown();
  std::int32_t GetManagerState() const { return managerState_.load(); }

  // ---- Task actions -------------------------------------------------------

  // Never waits, never fails; the queue keeps the action until it completed.
  void QueueTaskAction(TaskActionPtr action);
  // Kept for the deferred-actions timer, which queues it later.
  void DeferTaskAction(TaskActionPtr action);

  void ProcessTaskAction(TaskActionDispose& action) override;
  void ProcessTaskAction(TaskActionFinalize& action) override;
  void ProcessTaskAction(TaskActionSwitchJournalController& action) override;
  void ProcessTaskAction(TaskActionResetReportingSettings& action) override;
  void ProcessTaskAction(TaskActionReloadContextForTaskGroup& action) override;
  void ProcessTaskAction(TaskActionReloadContext& action) override;
  void ProcessTaskAction(TaskActionReloadSettingsForTaskGroup& action) override;
  void ProcessTaskAction(TaskActionReloadSettings& action) override;
  void ProcessTaskAction(TaskActionResume& action) override;
  void ProcessTaskAction(TaskActionSuspend& action) override;
  void ProcessTaskAction(TaskActionStopGroupOfTasks& action) override;
  void ProcessTaskAction(TaskActionStop& action) override;
  void ProcessTaskAction(TaskActionStart& action) override;
  void ProcessTaskAction(TaskActionImmediateStartPersistent& action) override;
  void ProcessTaskAction(TaskActionCancelPrepare& action) override;
  void ProcessTaskAction(TaskActionPrepareStartTemporary& action) override;
  void ProcessTaskAction(TaskActionPrepareStartPersistent& action) override;

  // ---- Task factory and instances -----------------------------------------

  // The task object of a type, for a new or rebound instance; ProductError
  // 101 for a type the factory does not make.
  virtual TaskPtr CreateTask(TaskType type, TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                             const platform::Uuid& runtimeTaskId);
  // Gives a new or rebound task the context (or environment) of its type.
  virtual void AssignTaskContext(Task& task);
  // A new instance: task, settings, context, controller and report; empty
  // when no task could be made.
  TaskControllerPtr CreateTaskInstance(const TaskPersistentInfo& info,
                                       const Settings::TaskSettingsHolderBase& settings);

  // ---- Signals ------------------------------------------------------------

  void Handle(const AppSettingsChangedSignal& signal) override;
  void Handle(const TaskGroupSettingsChangedSignal& signal) override;
  void Handle(const TaskRemovedSignal& signal) override;
  void Handle(const TaskDataChangedSignal& signal) override;
  void Handle(const WPCrashedSignal& signal) override;
  void Handle(const NewBasesAttachedSignal& signal) override;
  void Handle(const BlockedHostsListChangedSignal& signal) override;
  void Handle(const SystemPowerStatusChangedSignal& signal) override;
  void Handle(const JournalsFolderChangedSignal& signal) override;

  void LoadBLSettings(bool force);
  void DisableStrongMode();
  void UpdateTaskInfo(const platform::Uuid& persistentTaskId);
  void ReloadPersistentTaskSettings(const platform::Uuid& persistentTaskId);

  // ---- Task events --------------------------------------------------------

  // From a controller, under its lock: queued for ProcessTaskEvent; never
  // waits for it.
  void OnTaskEvent(const Events::EventPtr& event) override;
  // The task events queue's handler: reports, audit, state reactions.
  void ProcessTaskEvent(const Events::EventPtr& event);

  // ---- Protection level, policy and scheduling ----------------------------

  // 1 starting or recovering, 2 to 5 a level the tasks report, 6 not
  // running, 7 suspended; computed afresh.
  std::int32_t GetRealTimeProtectionLevel();
  // The level of the two real-time tasks together: file protection `a`,
  // script checking `b`.
  static std::int32_t CombineProtectionLevels(std::int32_t a, std::int32_t b);
  // Recomputes the level and posts RealTimeProtectionLevelChangedEvent when
  // it changed.
  void CheckRtpProtectionLevel();
  void PerformPolicyControlledTaskAction();
  void LoadTaskSchedule();
  void ProcessScheduling();
  static std::int32_t EvaluateSchedule(ScheduledTask& entry, std::int64_t reference, std::int32_t instanceState,
                                       std::int32_t mode, std::int64_t now);
  static bool IsDue(std::int64_t now, std::int64_t candidate, std::int64_t lastEvaluation, std::int32_t lastDecision);
  static bool IsInActivationWindow(const Settings::TaskSchedule& schedule, std::int64_t now);
  static bool IsInDailyWindow(std::int64_t now, std::uint32_t from, std::uint32_t till);
  static std::int64_t AdjustForDaylightSaving(std::int64_t candidate, std::int64_t reference);

  // ---- Periodic work ------------------------------------------------------

  void UpdateStatisticsCallback();
  void PerformHealthChecking();
  void RefillRtpRecoveryAttempts();
  void FlushReports();
  void QueueDeferredActions();
  void BindExistingTasks();
  void CloseZombieReports();

  // ---- Queries ------------------------------------------------------------

  bool GetRuntimeInfoByPtid(const platform::Uuid& persistentTaskId, TaskRuntimeInfo& info);
  bool GetRuntimeInfo(const platform::Uuid& runtimeTaskId, TaskRuntimeInfo& info);
  bool GetTaskInfoAndRuntimeInfo(const platform::Uuid& runtimeTaskId, TaskPersistentInfo& info,
                                 TaskRuntimeInfo& runtimeInfo);
  // The runtime information of the instances the filter matches, in table
  // order; the count.
  std::size_t GetTasksRuntimeInfo(const TaskFilter& filter, TaskRuntimeInfoList& infos);
  // Each instance matching the filter with its stored and runtime
  // information; the count.
  std::size_t GetTasksInfo(const TaskFilter& filter, TaskInfoList& infos);
  // The instance's statistics; ProductError 102 when no instance has the id.
  Statistics::TaskStatisticsHolderPtr GetTaskStatistics(const platform::Uuid& runtimeTaskId);
  // The statistics of a live instance, or with `searchReports` of a finished
  // run from its report: its task type and the statistics in the binary
  // container form. ProductError 102 (not live, no search), 404 (no report
  // of the run), -1 (a live instance without statistics).
  void GetTaskStatistics(const platform::Uuid& runtimeTaskId, bool searchReports, TaskType& type,
                         std::vector<std::uint8_t>& statistics);
  // Whether the instance runs under another account than the service's, and
  // which; the password is never given.
  bool GetTaskLogin(const platform::Uuid& runtimeTaskId, TaskRunAsInfo& login);
  bool GetTaskSettingsData(const platform::Uuid& runtimeTaskId, std::vector<std::uint8_t>& data);
  // A worker sends the restore context of a running on-demand scan.
  void SaveRestoreContext(const platform::Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context);

  bool GetHistoricalInfo(const platform::Uuid& persistentTaskId, TaskHistoricalInfo& info);
  // In memory only.
  bool SetLastFinalState(const platform::Uuid& persistentTaskId, TaskState state);
  // Inserts the record, or merges it into the one kept (ids and states that
  // are set, times that are not negative, the percentage always), and saves
  // the result; the store's answer.
  bool UpdateHistoricalInfo(const TaskHistoricalInfo& info);

  std::int64_t GetLastFullScanTime();
  std::int64_t GetLastBasesUpdateTime();
  std::int64_t GetLastCriticalAreasScanTime();
  std::int64_t GetLastBasesUpdateAttempt(TaskRuntimeInfo& info);
  bool IsStrongModeOn() const;

  // The recovery attempts an instance of the type starts with.
  std::uint16_t GetRecoveryAttempts(TaskType type) const;
  // A user may not act on a system real-time protection or script-checking
  // task while the predefined tasks policy forbids it.
  bool IsForbiddenByPolicy(const TaskPersistentInfo& info) const;
  // The stored task's settings with its policy applied; empty when they
  // cannot be read.
  Settings::TaskSettingsHolderPtr GetPersistentTaskSettings(const platform::Uuid& persistentTaskId);
  // The requester's account name ("DOMAIN\user"): the caller's when the
  // action carries a caller, else the service's; empty when unknown.
  std::wstring GetRequesterName(const platform::security::Token& callerToken);

  TaskManagerPersistentData& GetPersistentData() { return persistentData_; }

 protected:
  // Nothing in the service switches the strong mode on; tests do.
  void SetStrongMode(bool on) {
    std::lock_guard lock(strongModeLock_);
    strongMode_ = on;
  }

  void SetManagerState(ManagerState state) { managerState_.store(state); }
  // Starts and stops the drain of the actions queue (start-up and shutdown).
  bool StartTaskActionsQueue();
  void StopTaskActionsQueue();
  // Runs one action: its handler, result 6 for anything the handler raised,
  // then its completion.
  void ExecuteTaskAction(TaskAction& action);
  // Appends an instance to the table under the exclusive lock.
  void AddTaskTableEntry(std::int32_t initiator, TaskControllerPtr controller, std::int32_t recoveryAttempts) {
    taskTable_.Add(initiator, std::move(controller), recoveryAttempts);
  }
  // The records of the instances that `filter` matches, read under the
  // table's shared lock.
  std::vector<std::pair<TaskPersistentInfo, TaskRuntimeInfo>> MatchingInstances(const TaskFilter& filter);
  // The policy flags that forbid users to act on the predefined tasks.
  void SetUserActionsForbidden(bool rtp, bool sc);
  // The predefined tasks policy in force (none: nullopt), as the schedule's
  // load finds it.
  void SetPredefinedTasksPolicy(const std::optional<Settings::PredefinedTasksPolicy>& policy);
  std::int64_t Now() const;
  TaskControllerServices ControllerServices();
  // A zeroed statistics holder of the task type; empty for a type without
  // statistics (the bases test).
  static Statistics::TaskStatisticsHolderPtr NewStatisticsHolder(TaskType type);

  TaskManagerDirector& director_;
  EventQueue& TaskEventsQueue() { return taskEventsQueue_; }

 private:
  class Accounts;
  using TableLock = TaskTable::Lock;

  bool ShuttingDown() const { return managerState_.load() == kShuttingDown; }
  // The cause of a controller operation requested by `action`.
  TaskStateChangeCause CauseOf(const TaskAction& action, const std::wstring& requester) const;
  // The start of a handler on one instance: its "begin" line, the shutdown
  // check when `shutdownLogLevel` is not 0 (its line at that level), and the
  // lookup under `table`, taken shared or `exclusive`. end() when the
  // handler is done, with result 4 or 2 set.
  TaskTable::iterator BeginInstanceAction(TaskActionForRunningTasks& action, const std::string& where,
                                          int shutdownLogLevel, TableLock& table, bool exclusive = false);
  // Stop, Suspend and Resume around the controller's call.
  template <class Call>
  void RunInstanceCommand(TaskActionForRunningTasks& action, const char* name, bool shutdownCheck, Call&& call);
  // Finalize's work on an instance that reached a final state.
  void FinalizeInstance(TaskController& controller);
  void DetectFinishedScans(TaskController& controller, const platform::Uuid& runtimeTaskId);
  // Whether an integrity check's statistics count failed checks.
  bool IntegrityCheckFailed(const Statistics::TaskStatisticsHolderBase& statistics);
  // The preparation shared by the stored and the temporary instances: the
  // instance made, added to the table with `initiator`; its runtime id.
  platform::Uuid AddPreparedInstance(std::int32_t initiator, TaskControllerPtr controller);
  // The level of the real-time task with that persistent id.
  std::int32_t ProtectionLevelOf(const platform::Uuid& persistentTaskId);
  // Runs one timer's callback: its failures are logged (a failure that
  // repeats the previous one of that timer only at the detail level).
  void RunTimer(Quenta::threading::periodic_timer& timer, void (TaskManagerImpl::*callback)());
  void StartTimers();
  void CancelTimer(Quenta::threading::periodic_timer& timer, const char* name);
  // Shutdown's passes over the table until it is empty or the deadline
  // passed; false on the deadline.
  bool StopInstances();
  // After the deadline: terminates the workers of what is left and drops it.
  void DropRemainingInstances();
  // The runs whose reports are not in a final state (read at start-up,
  // before any instance is prepared).
  void FindOpenReports();
  static void ProcessTaskEventThunk(void* self, const Events::EventPtr& event);

  TaskTable taskTable_;
  std::atomic<std::int32_t> managerState_{kInitializing};

  mutable std::mutex onBatteryLock_;
  bool onBattery_ = false;

  // The service settings the manager keeps (first load always applies).
  mutable std::mutex blSettingsLock_;
  bool blSettingsLoaded_ = false;
  std::uint16_t rtpProcessCount_ = 1;
  std::uint16_t odsRecoveryAttempts_ = 65535;
  std::uint16_t rtpRecoveryAttempts_ = 65535;
  bool dontStartTasksOnBattery_ = false;
  bool stopScansOnBattery_ = false;

  // Scheduling, and the predefined tasks policy with its two flags.
  mutable std::recursive_mutex schedulingLock_;
  bool appStartCheckPending_ = true;
  bool basesUpdatedCheckPending_ = false;
  std::vector<ScheduledTask> scheduledTasks_;
  bool predefinedTasksPolicyDefined_ = false;
  Settings::PredefinedTasksPolicy predefinedTasksPolicy_;
  bool rtpUserActionsForbidden_ = false;
  bool scUserActionsForbidden_ = false;

  TaskManagerPersistentData persistentData_;
  const TaskClock clock_;
  std::unique_ptr<Accounts> accounts_;

  std::mutex deferredActionsLock_;
  std::vector<TaskActionPtr> deferredActions_;

  // Set while the file monitor runs with its strong settings; nothing in
  // this service turns it on.
  mutable std::mutex strongModeLock_;
  bool strongMode_ = false;

  std::mutex protectionLevelLock_;
  std::int32_t lastProtectionLevel_ = kProtectionNotRunning;

  const std::int64_t shutdownDeadline_;
  const std::uint32_t shutdownPollInterval_;
  std::atomic<bool> shutdownStarted_{false};

  // The open reports CloseZombieReports closes: ptid and rtid texts.
  std::mutex zombieReportsLock_;
  std::vector<std::pair<std::wstring, std::wstring>> openReports_;

  // The last failure text of each timer's callback.
  std::mutex timerFailuresLock_;
  std::map<const void*, std::string> timerFailures_;

  mutable std::mutex historicalInfoLock_;
  std::map<platform::Uuid, TaskHistoricalInfo, Quenta::uuid_less_t> historicalInfo_;

  // The queues and timers run handlers that use everything above: declared
  // last, so they stop first.
  Quenta::threading::timer_queue timerQueue_;
  Quenta::threading::periodic_timer deferredActionsTimer_;
  Quenta::threading::periodic_timer statisticsTimer_;
  Quenta::threading::periodic_timer scheduleTimer_;
  Quenta::threading::periodic_timer healthCheckTimer_;
  Quenta::threading::periodic_timer reportsFlushTimer_;
  Quenta::threading::periodic_timer recoveryRefillTimer_;
  Quenta::threading::event zombieReportsEvent_{false, false};
  Quenta::threading::wait_registration zombieReportsWait_;
  EventQueue taskEventsQueue_;
  TaskActionsQueue taskActionsQueue_;
};

}  // namespace Tarsk::BL
