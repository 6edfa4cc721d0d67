// What every task that runs in the worker implements, and what it may tell
// its controller. The worker never calls a task directly: its TaskController
// runs every operation on the worker's pool, one at a time and in order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "tarsk/datastruct/task_types.h"
#include "tarsk/events/event.h"
#include "wp/eventsource.h"

namespace Tarsk::WP {

using platform::Uuid;
using ContainerPtr = std::shared_ptr<const Quenta::Serialization::IContainer>;

// A running task's statistics, as they travel to the main service: the
// record writes itself into a fresh container.
class TaskStatistics {
 public:
  virtual ~TaskStatistics() = default;
  virtual void Write(Quenta::Serialization::IContainer& container) const = 0;
};

class Task {
 public:
  // Implemented by the task's controller; a task may call it from its
  // operations and from threads of its own.
  class Observer {
   public:
    virtual ~Observer() = default;
    // The quality used by OnTaskEvent.
    virtual void SetQosProfile(const EventQoS& quality) = 0;
    // The task has finished its work, or failed by itself.
    virtual void OnTaskCompleted() = 0;
    virtual void OnTaskFailed() = 0;
    // An event of the task, filtered; true when it was queued.
    virtual bool OnTaskEvent(Events::EventPtr event) = 0;
    // An event sent unfiltered with the mandatory quality.
    virtual bool OnMandatoryTaskEvent(Events::EventPtr event) = 0;
    // The task is alive but busy.
    virtual void NotifyPending() = 0;
    // The task's current restore context, which the main service keeps.
    virtual void OnSendRestoreContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) = 0;
    // The running task has lost what it protects through (interrupted), or
    // has it back; it stays alive and can be stopped meanwhile.
    virtual void OnProtectionInterrupted(bool /*interrupted*/) {}
  };

  virtual ~Task() = default;

  // When an operation returns the task is running, stopped, suspended or
  // running again. Failures are raised as Tarsk::BasicError descendants.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  virtual void ReloadParams(const Quenta::Serialization::IContainer& settings) = 0;
  virtual void ReloadContext(const Quenta::Serialization::IContainer& context) = 0;
  // Called once, by the controller's constructor; a task tells its event
  // quality through SetQosProfile here.
  virtual void SetObserver(Observer* observer) = 0;
  // Null for a task without statistics.
  virtual std::shared_ptr<const TaskStatistics> GetStatistics() = 0;
  virtual std::uint32_t GetCompletePercent() { return 0; }
  // -1: no estimate.
  virtual std::int64_t GetEstimatedFinishTime() { return -1; }
  // Null: no result.
  virtual ContainerPtr GetResult() { return {}; }
  // A task that keeps no restore context raises WorkingProcessError 6.
  virtual void GetRestoreContext(std::vector<std::uint8_t>& context) = 0;

  // For the operations a task has nothing to do for.
  static void NoOp() {}
};

// What the worker reports of one running task.
struct TaskRuntimeInfo {
  Uuid persistentTaskId;
  Uuid runtimeTaskId;
  std::int32_t taskType = 0;
  TaskState state = kTaskStateUnknown;
  TaskState previousState = kTaskStateUnknown;
  std::uint32_t completePercent = 0;
  std::int64_t estimatedFinishTime = -1;
};

// Everything a task is created from.
struct TaskStartArgs {
  Uuid persistentTaskId;
  Uuid runtimeTaskId;
  std::int32_t taskType = 0;
  ContainerPtr settings;
  ContainerPtr context;  // may be null
  std::vector<std::uint8_t> restoreContext;
};

}  // namespace Tarsk::WP
