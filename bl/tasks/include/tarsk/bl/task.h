// The task base of the main service: one object per task instance.
//
// Tasks that run in worker processes derive from WPTask (tarsk/bl/wptask.h),
// tasks that run inside the service as a sequence of subtasks from
// CompoundMultiStepTask (tarsk/bl/compound_task.h). A task is made by the
// task manager's factory, given its settings, given its controller as its
// observer and from then on driven only through that controller:
//
//   auto sync = std::make_shared<TaskSyncObject>();
//   auto task = std::make_shared<OdsTask>(sync, ptid, rtid, wpManager, events);
//   task->SetSettings(holder);
//   controller->SetTask(task);            // the controller becomes the observer
//   controller->StartTask(cause, L"", {}); // 1 -> 2, the task reports the rest
//
// A task changes its state itself and reports every change, and every event
// it raises, to its observer while it holds its lock. The lock (the task's
// TaskSyncObject) is re-entrant and shared with the task's controller, so the
// controller may call into the task, and be called back by it, on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "tarsk/datastruct/task_types.h"
#include "tool/error.h"
#include "tarsk/events/event.h"

namespace Tarsk::Settings {
class TaskSettingsHolderBase;
}

namespace Tarsk::Statistics {
class TaskStatisticsHolderBase;
}

namespace Tarsk::BL {

// One re-entrant lock per task instance, shared by the task, its controller
// and its subtasks.
using TaskSyncObject = std::recursive_mutex;
using TaskSyncPtr = std::shared_ptr<TaskSyncObject>;

// Receives a task's state changes and events: its controller, or the
// compound task that owns it as a subtask.
class TaskObserver {
 public:
  virtual ~TaskObserver() = default;
  virtual void OnTaskStateChanged(TaskState state) = 0;
  virtual void OnTaskEvent(const Events::EventPtr& event) = 0;
};

// Acyclic visitors: a visitor derives from TaskVisitor<T> for each task class
// T it handles; a task's Accept lets it act only when the task is of one of
// those classes.
class TaskVisitorBase {
 public:
  virtual ~TaskVisitorBase() = default;
};

template <class T>
class TaskVisitor : public virtual TaskVisitorBase {
 public:
  virtual void Visit(T& task) = 0;
};

// Called once per worker instance of a task (its piece in one worker
// process), with the instance's process id and its state as the worker last
// reported it.
class WPTaskInstanceVisitor {
 public:
  virtual ~WPTaskInstanceVisitor() = default;
  virtual void Visit(std::int32_t pid, TaskState state) = 0;
};

class Task {
 public:
  // Base of every error a task class raises; the concrete errors are
  // ProductErrorImpl<code, Task::BaseError>: 103 the operation is not
  // allowed in the task's state, 104 a worker refused, 105 the task has no
  // worker instance, 108 the task does not support the operation.
  class BaseError : public ProductError {
   public:
    BaseError(std::int16_t code, const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr)
        : ProductError(code, file, line, cause) {}
    BaseError(std::int16_t code, const std::string& description, const char* file, std::uint32_t line,
              const Quenta::Error* cause = nullptr)
        : ProductError(code, description, file, line, cause) {}
  };
  using InvalidOperationError = ProductErrorImpl<103, BaseError>;
  using NotSupportedError = ProductErrorImpl<108, BaseError>;

  // The token and the observer start empty.
  Task(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // A copy of the shared lock; callers lock it themselves.
  TaskSyncPtr GetSyncObject() const { return sync_; }
  void SetObserver(TaskObserver* observer);
  // The identity of the run-as account, set by the controller before Start;
  // empty for the service's own account.
  void SetRunAsToken(platform::security::Token token);
  platform::security::Token GetRunAsToken() const;
  const platform::Uuid& GetPersistentTaskId() const { return persistentTaskId_; }
  const platform::Uuid& GetRuntimeTaskId() const { return runtimeTaskId_; }

  virtual TaskType GetType() const = 0;
  virtual TaskState GetState() const = 0;
  virtual TaskState GetPreviousState() const = 0;
  virtual void Start() = 0;
  // Calls `settled` once, with whether the start that Start began got going:
  // at once for a task whose Start does all of its part (true unless it is
  // Failed), later for one that sets its start going on a thread of its own
  // (a worker task: once its instances were handed to workers, or not). May
  // be called on any thread; `settled` must not take the task lock.
  virtual void WhenStartSettled(std::function<void(bool started)> settled);
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
  // Called before Dispose, without the task lock held by the caller.
  virtual void OnBeforeDispose() {}
  virtual void Dispose() = 0;
  // A holder of another task type's settings raises ProductError 101 and
  // keeps the previous settings.
  virtual void SetSettings(const Settings::TaskSettingsHolderBase& settings) = 0;
  virtual void ReloadSettings() = 0;
  virtual void Accept(TaskVisitorBase& visitor);
  // A worker process of the task ended; true when the task took the crash
  // over. The base does not handle crashes.
  virtual bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed);
  // The service stopped answering for the workers' file filter, which it did
  // while no worker scanned. The base has no file filter and ignores it.
  virtual void OnFilterStandInEnded();
  // Recovering because its instances reported their protection interrupted
  // (their workers run), not because a worker ended. The base never is.
  virtual bool InterruptedByItsInstances() const { return false; }
  virtual void EnumerateInstances(WPTaskInstanceVisitor& visitor);
  // Fills the percentage, the estimated finish time and the statistics of
  // the task's type.
  virtual void QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                               Statistics::TaskStatisticsHolderBase& statistics) = 0;
  // Raises 108 unless a task class keeps a restore context.
  virtual void GetRestoreContext(std::vector<std::uint8_t>& context);
  virtual void SetRestoreContext(const std::vector<std::uint8_t>& context);
  // An operation no task class of the service supports: raises 108.
  virtual void UnsupportedOperation();
  // The settings the task report stores; may be empty.
  virtual std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() = 0;
  // Exchanges the caller's buffer with the stored restore context.
  virtual void SwapRestoreContext(std::vector<std::uint8_t>& context);
  // The task's settings in the binary container form.
  virtual void GetSettingsData(std::vector<std::uint8_t>& data) = 0;

 protected:
  // Both read under the task lock.
  TaskObserver* GetObserver() const;

  // The error sources of the base.
  static constexpr char kSource[] = "bl/Task";

 private:
  const TaskSyncPtr sync_;
  const platform::Uuid persistentTaskId_;
  const platform::Uuid runtimeTaskId_;
  platform::security::Token runAsToken_;
  TaskObserver* observer_ = nullptr;
};

using TaskPtr = std::shared_ptr<Task>;

// A task that keeps its state and previous state itself: the base of the
// compound and the worker task bases. A new one is PreparedToStart (1), with
// previous state Unknown (0).
class StatefulTask : public Task {
 public:
  using Task::Task;
  // Both read under the task lock.
  TaskState GetState() const override;
  TaskState GetPreviousState() const override;

 protected:
  // previous := current; current := state; then the observer hears of it.
  // Takes the task lock.
  void SetState(TaskState state);
  // Sets both without telling the observer (a state taken over after a
  // service restart). Takes the task lock.
  void RestoreStates(TaskState current, TaskState previous);
  // Called by SetState under the task lock when the task is about to take a
  // final state (5, 11 or 12) it is not in yet, before anyone hears of it:
  // what the run leaves behind is cleared here.
  virtual void OnRunEnding(TaskState /*finalState*/) {}

 private:
  TaskState currentState_ = kTaskStatePreparedToStart;
  TaskState previousState_ = kTaskStateUnknown;
};

// Lets a task class offer itself to a visitor of its own class; false when
// the visitor does not handle that class.
template <class T>
bool OfferTo(TaskVisitorBase& visitor, T& task) {
  if (auto* typed = dynamic_cast<TaskVisitor<T>*>(&visitor)) {
    typed->Visit(task);
    return true;
  }
  return false;
}

}  // namespace Tarsk::BL
