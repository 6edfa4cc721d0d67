// The base of every task whose work is done in worker processes.
//
// A worker task runs as N instances, one per worker process (N fixed at
// construction: the real-time protection count for the protection tasks, 1
// for every other type). The task classes supply the settings, the context
// and a few answers:
//
//   GetSettingsData         the settings sent to every instance
//   PrepareContext          the context sent to every instance (default none)
//   AssignInstanceContext   a context of its own for one instance (default no)
//   UseLowPriorityProcess   whether the worker runs at idle priority (no)
//
// The base keeps the state, the restore context and the instance table
// (worker pid -> instance), and drives the instances: it acquires the
// worker processes from the worker-process manager, starts, suspends,
// resumes, stops and disposes of the instances, and folds what the workers
// report into the one state the service sees:
//
//   task->Start();                        // 1 -> 2; the instances start on a
//                                         // thread of their own
//   ... workers report Running            // 2 -> 3 (OnWPTaskEvent)
//   task->OnWPCrashed(pid, true);         // 3 -> 10, a new worker takes over,
//                                         // its Running gives 3 again
//
// Locks. Every operation takes the task lock (shared with the controller,
// re-entrant) and calls the observer with it held. The lock is never held
// while a worker process is acquired, which may take minutes when a new
// worker has to start: Start and the recovery after a crash acquire their
// workers on a thread of their own between two turns under the lock, so the
// task's events, queries and the task manager's actions go on meanwhile.
// Nor is it held while a worker answers the start call of an instance, at
// the start or in a recovery: the instance is Starting (and in the instance
// table) before it is called, so what its worker reports during the call is
// heard and kept (WPTaskInstance::BeginStart, CallStart, EndStart).
// A task is owned by a shared pointer (its start and recovery keep it alive).
//
// Only the task's own workers are heard: an event from a process that runs
// no instance of the task is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tarsk/bl/task.h"
#include "tarsk/bl/wpeventsource.h"
#include "tarsk/bl/wptaskinstance.h"
#include "tarsk/datastruct/task_results.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL {

// The worker-process manager: it hands out the worker processes of task
// instances.
class WPManager;

// One instance state report: the reporting worker, the report's stamp (the
// identifier of the state event, a monotonic clock value) and the state.
struct WPTaskInstanceStateReport {
  std::int32_t pid = 0;
  std::int64_t timestamp = 0;
  TaskState state = kTaskStateUnknown;
};

class WPTask : public StatefulTask, public WPTaskEventSink, public std::enable_shared_from_this<WPTask> {
 public:
  // 104: an instance refused or failed a command; 105: no instance.
  using InstanceFailedError = ProductErrorImpl<104, BaseError>;
  using NoInstancesError = ProductErrorImpl<105, BaseError>;
  // Restart binding: 202 the process runs an instance of the task already;
  // 207 no state can be derived from the bound instances.
  using InstanceBoundError = ProductErrorImpl<202, BaseError>;
  using StateNotDerivedError = ProductErrorImpl<207, BaseError>;
  // The worker of an instance ended and the instance was not recovered.
  using WorkerCrashedError = ProductErrorImpl<209, BaseError>;

  // State 1 (PreparedToStart), previous state 0, empty restore context.
  WPTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
         std::uint32_t instanceCount, WPManager* wpManager, WPEventSource* eventSource);
  ~WPTask() override;

  // Waits, at most `limit`, until the start and recovery work of every task
  // has ended and released its task (whose last release reaches the worker
  // event source). The owner of the worker-process manager and the worker
  // event source calls it once the manager has shut down (which ends the
  // acquisitions that work waits on), before the event source goes; false,
  // logged, when work is still running at the limit.
  static bool WaitForDetachedWork(std::chrono::milliseconds limit);

  // 1 -> 2 (else 103); the instances are started on a thread of their own.
  // A start that cannot get going (no thread) raises an internal-error event
  // and sets 11.
  void Start() override;
  // Settled once that thread handed an instance to a worker (true) or
  // failed the task (false).
  void WhenStartSettled(std::function<void(bool started)> settled) override;
  // Commands to every instance: 105 without instances, 103 in a state that
  // does not allow them, 104 (the state unchanged) when an instance refused
  // or failed; otherwise the state given.
  void Suspend() override;         // 3 -> 6
  void Resume() override;          // 7 -> 8
  // 3, 7, or 10 while InterruptedByItsInstances -> 4
  void Stop() override;
  void ReloadSettings() override;  // 3 or 7 -> 9
  virtual void ReloadContext();    // 3 or 7, the state stays
  void OnBeforeDispose() override;
  // 5, 11 or 12: disposes of every instance and empties the table (13);
  // any other state is only logged.
  void Dispose() override;
  // The worker `pid` ended: false when it ran no instance of the task.
  // A running on-demand scan or protection task (recovery allowed) goes to
  // 10 and gets a new worker for the instance; otherwise the instance fails.
  bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed) override;
  bool InterruptedByItsInstances() const override;
  void EnumerateInstances(WPTaskInstanceVisitor& visitor) override;
  // 105 without instances, 103 in 1, 2 and 13. The percentages averaged,
  // the latest finish time and the instances' statistics combined into
  // `statistics`; when an instance cannot answer, nothing is written (the
  // failure is logged, not raised).
  void QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                       Statistics::TaskStatisticsHolderBase& statistics) override;
  // Completed (12) with instances: the instances' results merged; else empty.
  std::shared_ptr<TaskResultHolderBase> QueryTaskResult();

  void OnWPTaskEvent(std::int32_t pid, const Events::EventPtr& event) override;
  // Applies one instance state report and derives the task's state anew.
  void OnWPTaskInstanceStateChange(const WPTaskInstanceStateReport& report);

  // After a restart of the service.
  // Adds an instance found running in worker `pid`; reports stamped up to
  // `timestamp` are older than what the worker told and are ignored. 202
  // when the pid has an instance already.
  void BindInstance(std::int32_t pid, std::int64_t timestamp, WPTaskInstancePtr instance);
  // Takes the task's state from the bound instances without telling the
  // observer; registers the event sink for 3, 4, 6 and 7. 105, 207.
  void RestoreState();
  // Stopping or Suspending: repeats the command to the instances still
  // Running. Failures are logged.
  void ResendMissedCommandsToInstances();
  // Makes the task the event sink of its runtime id, and hands its observer
  // what its workers reported before it had one. The reports the event
  // source held for the task reach it before this returns, under the task's
  // lock; those of its own instances pass even when it was bound in the
  // state it ended in (Completed or Failed: a run that ended while no service
  // took its events).
  void RegisterEventSink();

  // Offers itself to a visitor of WPTask; the task classes try their own
  // class first and fall back to this.
  void Accept(TaskVisitorBase& visitor) override;

  // The restore context the task's workers saved; sent to every instance
  // that is started. Read and written under the task lock.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;
  void SetRestoreContext(const std::vector<std::uint8_t>& context) override;
  void SwapRestoreContext(std::vector<std::uint8_t>& context) override;

  // What the task classes supply.
  virtual void PrepareContext(std::vector<std::uint8_t>& context);
  virtual bool AssignInstanceContext(std::int32_t pid, std::vector<std::uint8_t>& context);
  virtual bool UseLowPriorityProcess();

  std::uint32_t GetInstanceCount() const { return instanceCount_; }

 protected:
  // GetSettingsData and PrepareContext into `data`; false, logged, when the
  // task class raised.
  bool PrepareBinarySettings(std::vector<std::uint8_t>& data);
  bool PrepareBinaryContext(std::vector<std::uint8_t>& data);
  // A TaskInternalErrorEvent of subsystem 6 and `code` to the observer.
  void RaiseInternalError(std::uint32_t code);
  // Whether the instances in the table still do the task's work once the
  // instance of an ended worker failed and was not replaced (default: yes).
  // Under the task lock. A running task whose instances no longer suffice
  // fails, with an internal-error event (209).
  virtual bool InstancesLeftSuffice() const { return true; }
  // Under the task lock: whether worker `pid` runs an instance of the task.
  bool HasInstance(std::int32_t pid) const { return instances_.count(pid) != 0; }
  // Under the task lock: every instance in the table fails with the task,
  // so that the task's disposal removes them from their workers.
  void FailInstances();
  // Combines the statistics of the instances (one holder each, of the
  // task's type) into `into`.
  virtual void IntegrateStatistics(const std::vector<Statistics::TaskStatisticsHolderPtr>& instances,
                                   Statistics::TaskStatisticsHolderBase& into);

  WPManager* GetWPManager() const { return wpManager_; }
  WPEventSource* GetEventSource() const { return eventSource_; }

  static constexpr char kSource[] = "bl/wptask";

 private:
  struct InstanceEntry {
    WPTaskInstancePtr instance;
    std::int64_t timestamp = 0;  // 0: started by this run of the service
    bool lost = false;           // its worker ended; the instance waits for a new one
  };
  using InstanceTable = std::map<std::int32_t, InstanceEntry>;
  using Worker = std::shared_ptr<WPProxy>;

  bool PrepareBinary(const char* where, const char* what, void (WPTask::*fill)(std::vector<std::uint8_t>&),
                     std::vector<std::uint8_t>& data);
  // Runs `work` with a strong reference to the task on a thread of its own;
  // false when there is none.
  bool RunDetached(const char* what, void (WPTask::*work)(std::int32_t), std::int32_t argument);
  // The start's work after Start: instances acquired without the lock,
  // started under it.
  void StartComplete(std::int32_t);
  // The recovery of the instance of the ended worker `pid` in a new worker.
  void RecoverInstance(std::int32_t pid);
  // A worker for a new instance, asked without the task lock (`runAs` read
  // under it); null when the manager has none.
  Worker AcquireWorker(TaskType type, bool lowPriority, const platform::security::Token& runAs);
  // Ends the start under way and tells whoever waits for its outcome.
  void SettleStart(bool started);
  // The instance of `pid` fails: its report goes in as Failed, its entry
  // goes; the task fails when the instances left do not suffice.
  void ForceInstanceFailed(std::int32_t pid);
  // A task not yet ended whose instances left do not suffice fails; the
  // internal-error event goes to the observer unless `told` already.
  void FailWhenInstancesLeftDoNotSuffice(bool told);
  // The checks of every command, in this order: 105, then 103. The caller
  // holds the lock.
  void CheckCommand(std::initializer_list<TaskState> allowed, std::uint32_t line) const;
  // Suspend, Resume, Stop, ReloadSettings and ReloadContext over the table:
  // `call` on every instance that `qualifies`, then the task's state `next`
  // (kTaskStateUnknown: unchanged), or 104 when one refused or failed.
  template <typename Qualifies, typename Call>
  void CommandInstances(const char* operation, TaskState next, Qualifies&& qualifies, Call&& call);
  // Under the task lock: the reports kept while there was no observer go to
  // the observer, once there is one.
  void HandUnobserved();

  const std::uint32_t instanceCount_;
  WPManager* const wpManager_;
  WPEventSource* const eventSource_;
  // Under the task lock.
  std::vector<std::uint8_t> restoreContext_;
  InstanceTable instances_;
  // Reports of the instances that came before the task had an observer (a
  // task bound again after a restart, its controller not yet made), in order.
  std::vector<Events::EventPtr> unobserved_;
  // While the event source hands over the reports it held for the task: they
  // may come after the task was bound again in the state it ended in.
  bool handingHeld_ = false;
  // The workers that reported for the task: a report one sent before it
  // ended may be routed after another worker took its instance over.
  std::set<std::int32_t> reporters_;
  // The start under way (between Start and the end of StartComplete) and
  // those waiting for its outcome; the outcome of the last start.
  bool startPending_ = false;
  bool startSucceeded_ = true;
  std::vector<std::function<void(bool)>> startWaiters_;
};

// The visitors of a restart of the service (each acts on a WPTask only).
class WPTaskInstanceBinder : public TaskVisitor<WPTask> {
 public:
  WPTaskInstanceBinder(std::int32_t pid, std::int64_t timestamp, WPTaskInstancePtr instance)
      : pid_(pid), timestamp_(timestamp), instance_(std::move(instance)) {}
  void Visit(WPTask& task) override {
    task.BindInstance(pid_, timestamp_, instance_);
    bound = true;
  }
  bool bound = false;

 private:
  const std::int32_t pid_;
  const std::int64_t timestamp_;
  const WPTaskInstancePtr instance_;
};

class WPTaskStateRestorer : public TaskVisitor<WPTask> {
 public:
  void Visit(WPTask& task) override { task.RestoreState(); }
};

class WPTaskMissedCommandsSender : public TaskVisitor<WPTask> {
 public:
  void Visit(WPTask& task) override { task.ResendMissedCommandsToInstances(); }
};

class WPTaskEventSourceRegistar : public TaskVisitor<WPTask> {
 public:
  void Visit(WPTask& task) override { task.RegisterEventSink(); }
};

}  // namespace Tarsk::BL
