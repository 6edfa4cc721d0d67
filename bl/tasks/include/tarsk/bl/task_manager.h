// The task manager of the main service: the one owner of the live task
// instances.
//
// It keeps one entry per instance in its task table, each holding the
// instance's TaskController, and changes them only through task actions,
// which its action processor runs one at a time on the drain of its actions
// queue. Requests come from the control interface (prepare, start, stop,
// suspend, resume), from the scheduler and the restart binding, from its
// signal reactions, health check and shutdown. It reacts to the service's
// signals by queuing actions, receives every event of every instance from
// the controllers and hands it on through its task events queue, runs its
// periodic work on six timers, and answers the control interface's and the
// director's queries.
//
//   TaskManagerImpl manager(director);
//   director.SubscribeSignalHandler(manager.SignalHandlers());
//   manager.InitComplete();                 // restart binding, queues, timers
//   auto start = std::make_shared<TaskActionStart>(kInitiatorUser, rtid, token);
//   manager.QueueTaskAction(start);
//   start->WaitCompleted();
//   manager.Shutdown();                     // stops every instance, then itself
//
// It is a facade over objects that each own their state and lock: the task
// table (tarsk/bl/task_table.h); the action processor, with the actions
// queue, the deferred actions and the handler of every action, the only
// writer of the table (task_action_processor.h); the signal reactions, which
// read the table and queue actions (task_signal_reactions.h); the scheduler
// with its timer (task_scheduler.h); the restart binding in its seven phases
// (task_rebinder.h). The manager keeps the task events, the protection
// level, the periodic work, start-up and shutdown, the queries and the task
// factory, and forwards the rest. Its ProcessTaskAction entries are virtual:
// the processor's drain goes through them, so that a subclass can stand in
// for one handler.
//
// Locks: the task table's reader/writer lock is taken before a controller's
// (task) lock, never after; every other lock (the scheduler's, the two flags
// of the signal reactions, the deferred actions', and the manager's own:
// settings cache, protection level, historical information, open reports,
// timer failures) is a leaf, taken alone: never the table lock while one of
// them is held. No handler waits for another queued action, and nothing that
// runs on a queue waits for that queue. docs/design/task-manager.md has the
// whole picture.
//
// Shutdown stops every instance within an overall deadline (180 s by
// default, on the manager's clock); what is still in the table then has its
// worker processes terminated and is dropped, each logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

class TaskScheduler;
class TaskSignalReactions;
class TaskActionProcessor;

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

// An observer of its controllers only so that a controller made outside it
// (a test's) can report to it; its own controllers report to its task events
// observer.
class TaskManagerImpl : public TaskControllerObserver {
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
  // The action processor's queue. The drain runs each action through the
  // ProcessTaskAction entry of its class, which hands it to its handler in
  // the processor; a subclass may replace one.

  // Never waits, never fails; the queue keeps the action until it completed.
  void QueueTaskAction(TaskActionPtr action);
  // Kept for the deferred-actions timer, which queues it later.
  void DeferTaskAction(TaskActionPtr action);

  virtual void ProcessTaskAction(TaskActionDispose& action);
  virtual void ProcessTaskAction(TaskActionFinalize& action);
  virtual void ProcessTaskAction(TaskActionSwitchJournalController& action);
  virtual void ProcessTaskAction(TaskActionResetReportingSettings& action);
  virtual void ProcessTaskAction(TaskActionReloadContextForTaskGroup& action);
  virtual void ProcessTaskAction(TaskActionReloadContext& action);
  virtual void ProcessTaskAction(TaskActionReloadSettingsForTaskGroup& action);
  virtual void ProcessTaskAction(TaskActionReloadSettings& action);
  virtual void ProcessTaskAction(TaskActionResume& action);
  virtual void ProcessTaskAction(TaskActionSuspend& action);
  virtual void ProcessTaskAction(TaskActionStopGroupOfTasks& action);
  virtual void ProcessTaskAction(TaskActionStop& action);
  virtual void ProcessTaskAction(TaskActionStart& action);
  virtual void ProcessTaskAction(TaskActionImmediateStartPersistent& action);
  virtual void ProcessTaskAction(TaskActionCancelPrepare& action);
  virtual void ProcessTaskAction(TaskActionPrepareStartTemporary& action);
  virtual void ProcessTaskAction(TaskActionPrepareStartPersistent& action);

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

  // What the director subscribes to the service's signals: the signal
  // reactions. The Handle entries below hand a signal to them directly.
  SignalHandlerBase& SignalHandlers();

  void Handle(const AppSettingsChangedSignal& signal);
  void Handle(const TaskGroupSettingsChangedSignal& signal);
  void Handle(const TaskRemovedSignal& signal);
  void Handle(const TaskDataChangedSignal& signal);
  void Handle(const WPCrashedSignal& signal);
  void Handle(const NewBasesAttachedSignal& signal);
  void Handle(const BlockedHostsListChangedSignal& signal);
  void Handle(const SystemPowerStatusChangedSignal& signal);
  void Handle(const JournalsFolderChangedSignal& signal);

  void LoadBLSettings(bool force);
  void DisableStrongMode();
  void UpdateTaskInfo(const platform::Uuid& persistentTaskId);
  void ReloadPersistentTaskSettings(const platform::Uuid& persistentTaskId);

  // ---- Task events --------------------------------------------------------

  // From a controller, under its lock: queued for ProcessTaskEvent; never
  // waits for it (the task events observer's).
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
  // The scheduler's load and pass (TaskScheduler::Load and Process).
  void LoadTaskSchedule();
  void ProcessScheduling();
  // TaskScheduler::EvaluateSchedule.
  static std::int32_t EvaluateSchedule(ScheduledTask& entry, std::int64_t reference, std::int32_t instanceState,
                                       std::int32_t mode, std::int64_t now);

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
  void SetStrongMode(bool on);

  void SetManagerState(ManagerState state) { managerState_.store(state); }
  // Starts and stops the drain of the actions queue (start-up and shutdown).
  bool StartTaskActionsQueue();
  void StopTaskActionsQueue();
  // Runs one action: its handler, result 6 for anything the handler raised,
  // then its completion.
  void ExecuteTaskAction(TaskAction& action);
  // Appends an instance to the table under the exclusive lock, through the
  // action processor (the table's only writer).
  void AddTaskTableEntry(std::int32_t initiator, TaskControllerPtr controller, std::int32_t recoveryAttempts);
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

  // The processor's stand-in visitor: each action to the manager's entry.
  class ActionEntries final : public TaskActionVisitor {
   public:
    explicit ActionEntries(TaskManagerImpl& manager) : manager_(manager) {}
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

   private:
    TaskManagerImpl& manager_;
  };

  // What the manager's controllers report their events to: the task events
  // queue, never waiting for it.
  class TaskEventsObserver final : public TaskControllerObserver {
   public:
    explicit TaskEventsObserver(EventQueue& queue) : queue_(queue) {}
    void OnTaskEvent(const Events::EventPtr& event) override;

   private:
    EventQueue& queue_;
  };

  bool ShuttingDown() const { return managerState_.load() == kShuttingDown; }
  // The level of the real-time task with that persistent id.
  std::int32_t ProtectionLevelOf(const platform::Uuid& persistentTaskId);
  // Runs one timer's callback: its failures are logged (a failure that
  // repeats the previous one of that timer only at the detail level).
  void RunTimer(const Quenta::threading::periodic_timer& timer, const std::function<void()>& callback);
  void StartTimers();
  void CancelTimer(Quenta::threading::periodic_timer& timer, const char* name);
  void CancelTimer(const std::function<void()>& cancel, const char* name);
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

  // The service settings the manager keeps (first load always applies).
  mutable std::mutex blSettingsLock_;
  bool blSettingsLoaded_ = false;
  std::uint16_t rtpProcessCount_ = 1;
  std::uint16_t odsRecoveryAttempts_ = 65535;
  std::uint16_t rtpRecoveryAttempts_ = 65535;
  bool dontStartTasksOnBattery_ = false;
  bool stopScansOnBattery_ = false;

  TaskManagerPersistentData persistentData_;
  const TaskClock clock_;
  std::unique_ptr<Accounts> accounts_;

  std::mutex protectionLevelLock_;
  std::int32_t lastProtectionLevel_ = kProtectionNotRunning;

  const std::int64_t shutdownDeadline_;
  const std::uint32_t shutdownPollInterval_;
  std::atomic<bool> shutdownStarted_{false};

  // The open reports CloseZombieReports closes: ptid and rtid texts.
  std::mutex zombieReportsLock_;
  std::vector<std::pair<std::wstring, std::wstring>> openReports_;
  // The stored records of runs that did not survive, kept for their restore
  // points until their reports are closed.
  std::vector<platform::Uuid> zombieRecords_;

  // The last failure text of each timer's callback; nullopt after a run
  // that did not fail.
  std::mutex timerFailuresLock_;
  std::map<const void*, std::optional<std::string>> timerFailures_;

  mutable std::mutex historicalInfoLock_;
  std::map<platform::Uuid, TaskHistoricalInfo, Quenta::uuid_less_t> historicalInfo_;

  // The queues and timers run handlers that use everything above: declared
  // last, so they stop first.
  Quenta::threading::timer_queue timerQueue_;
  // The schedule with the predefined tasks policy, and its timer.
  std::unique_ptr<TaskScheduler> scheduler_;
  // The signal handlers, with the mains supply and strong mode flags.
  std::unique_ptr<TaskSignalReactions> reactions_;
  Quenta::threading::periodic_timer statisticsTimer_;
  Quenta::threading::periodic_timer healthCheckTimer_;
  Quenta::threading::periodic_timer reportsFlushTimer_;
  Quenta::threading::periodic_timer recoveryRefillTimer_;
  Quenta::threading::event zombieReportsEvent_{false, false};
  Quenta::threading::wait_registration zombieReportsWait_;
  EventQueue taskEventsQueue_;
  TaskEventsObserver taskEventsObserver_{taskEventsQueue_};
  ActionEntries actionEntries_{*this};
  // The actions queue, the deferred actions and the handlers; the only
  // writer of the table. Declared last: stopped first.
  std::unique_ptr<TaskActionProcessor> processor_;
};

}  // namespace Tarsk::BL
