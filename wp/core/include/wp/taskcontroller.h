// The owner of one running task: it enforces the task state machine shared
// with the main service, runs every operation of the task on the worker's
// pool one at a time and in order, and turns what the task reports into
// events for the main service.
//
//   1 PreparedToStart -> 2 Starting -> 3 Running
//   3 Running        -> 4 Stopping, 6 Suspending, 9 Reloading, 11 Failed, 12 Completed
//   4 Stopping       -> 5 Stopped, 11, 12
//   6 Suspending     -> 7 Suspended, 11
//   7 Suspended      -> 4, 8 Resuming, 9, 11
//   8 Resuming       -> 3, 11
//   9 Reloading      -> 3, 7, 10, 11
//   3 Running        -> 10 Recovering while the task reports its protection
//                       interrupted; 10 -> 3 when it is back, or 4, 9, 11, 12
// A reload returns to the state it came from (3, 7 or 10); news of the
// protection that comes during it changes that state (3 <-> 10).
// Every state change but the last (13 Disposed) is sent as a task state
// event. An operation the table does not allow raises WorkingProcessError 4.
//
// Locks: the task manager's before a controller's; a controller's before the
// event source's. Events are published with no controller lock held when
// the publisher may have to wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "wp/eventfilter.h"
#include "wp/eventsource.h"
#include "wp/task.h"
#include "wp/thread_pool.h"

namespace Tarsk::WP {

// A task's restore context, guarded by a lock of its own: the controller
// reads it from RPC threads while the task's threads replace it.
class RestoreContext {
 public:
  void Set(std::vector<std::uint8_t> context);
  std::vector<std::uint8_t> Get() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::uint8_t> context_;
};

// Takes the restore contexts that tasks report to the main service.
class RestoreContextSender {
 public:
  virtual ~RestoreContextSender() = default;
  // Raises Tarsk::RpcError when the main service cannot be reached.
  virtual void SaveRestoreContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) = 0;
};

// What a controller works with; all of it outlives the controllers.
struct ControllerServices {
  EventPublisher& events;
  RestoreContextSender& restoreContexts;
  tpl::thread_pool& pool;
};

class TaskController : public Task::Observer {
 public:
  // Takes the task over, gives it this controller as its observer and sets
  // state 1 without an event.
  TaskController(const Uuid& persistentTaskId, const Uuid& runtimeTaskId, std::int32_t taskType,
                 std::unique_ptr<Task> task, const EventFilterSet& filters, ControllerServices services);
  // Cancels queued work, waits for the operation that runs, destroys the
  // task and ends in state 13 without an event. Must not run on a thread
  // that is running this controller's work.
  ~TaskController() override;
  TaskController(const TaskController&) = delete;
  TaskController& operator=(const TaskController&) = delete;

  void Start();
  // Drops the work still queued before it queues the stop.
  void Stop();
  void Suspend();
  void Resume();
  void ReloadParams(ContainerPtr settings);
  // No state check and no state change.
  void ReloadContext(ContainerPtr context);

  std::shared_ptr<const TaskStatistics> GetStatistics();
  void GetRuntimeInfo(TaskRuntimeInfo& info);
  // Raises WorkingProcessError 5 unless the task has completed.
  ContainerPtr GetResult();
  void GetRestoreContext(std::vector<std::uint8_t>& context);
  void ResetEventFilter(const EventFilterSet& filters);
  bool PassesEventFilter(const Events::Event& event);

  // Task::Observer.
  void SetQosProfile(const EventQoS& quality) override;
  void OnTaskCompleted() override;
  void OnTaskFailed() override;
  bool OnTaskEvent(Events::EventPtr event) override;
  bool OnMandatoryTaskEvent(Events::EventPtr event) override;
  void NotifyPending() override;
  void OnSendRestoreContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) override;
  // Running <-> Recovering, in order with the task's operations; in any
  // other state nothing changes.
  void OnProtectionInterrupted(bool interrupted) override;

  static bool IsTransitionAllowed(TaskState from, TaskState to);

 private:
  // How a queued task operation ends: the state after it (none: unchanged)
  // and the code and line of its failure.
  struct Step {
    TaskState after = kTaskStateUnknown;
    std::uint32_t failCode = 0;
    std::uint32_t failLine = 0;
    bool start = false;
    // Ends in reloadReturn_ rather than `after`.
    bool reload = false;
  };
  // Under the lock: checks the transition to `first` (raising code 4 with
  // `line`) and switches to it; returns the state before.
  TaskState Begin(TaskState first, std::uint32_t line);
  void Queue(std::function<void()> operation, Step step);
  void RunWork(const std::function<void()>& operation, const Step& step);
  void SwitchState(TaskState state);
  void OnInternalError(const Quenta::Error& error);
  bool Send(Events::EventPtr event, EventQoS quality);

  std::unique_ptr<Task> task_;
  EventQoS quality_{1, EventQoS::kRefuse};
  ControllerServices services_;
  TaskState current_ = kTaskStateUnknown;
  TaskState previous_ = kTaskStateUnknown;
  // Where the reload under way returns to.
  TaskState reloadReturn_ = kTaskStateUnknown;
  const Uuid persistentTaskId_;
  const Uuid runtimeTaskId_;
  const std::int32_t taskType_;
  std::unique_ptr<EventFilter::Impl> filter_;
  std::recursive_mutex lock_;
  Tarsk::sync::scheduler jobs_;
};

}  // namespace Tarsk::WP
