// TaskEvent, the base of every event raised on behalf of one running task
// instance, and the task-level events: state changes, internal and
// impersonation errors, access to an infected object.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "quenta/error.h"
#include "tarsk/datastruct/task_types.h"
#include "tarsk/events/event_record.h"
#include "tarsk/events/service_events.h"

namespace Tarsk::Events {

// Public data of every task event; the main service's task controller sets
// taskType and taskName before it passes an event on.
struct TaskEventFields {
  platform::Uuid runtimeTaskId;
  std::int32_t taskType = 0;
  std::wstring taskName;
  bool operator==(const TaskEventFields&) const = default;
};
// Key 1 holds the base event data node directly (no BLEvent level).
TARSK_EVENT_RECORD(TaskEventData, EventData, TaskEventFields, 1, 0, Field<&TaskEventFields::runtimeTaskId, 2>,
                   Field<&TaskEventFields::taskType, 3>, Field<&TaskEventFields::taskName, 4>);

class TaskEvent : public Event, public TaskEventFields {
 public:
  TaskEvent() = default;
  explicit TaskEvent(const platform::Uuid& runtimeTaskId) : TaskEventFields{runtimeTaskId, 0, {}} {}
  TaskEvent(const platform::Uuid& runtimeTaskId, std::wstring userName)
      : Event(std::move(userName)), TaskEventFields{runtimeTaskId, 0, {}} {}

  TARSK_EVENT_RECORD_ACCESS(Event, TaskEventData)
};

// The shared task state (0 Unknown, 5 Stopped, 11 Failed, 12 Completed, ...).
using TaskState = Tarsk::TaskState;

// The reason of a task state event that says a real-time task's protection
// was interrupted.
inline constexpr std::int32_t kProtectionInterruptedReason = 12;

struct TaskStateFields {
  TaskState state = kTaskStateUnknown;
  TaskState previousState = kTaskStateUnknown;
  std::int32_t stateChangeReason = 0;
  platform::Uuid persistentTaskId;
  // With kProtectionInterruptedReason, raised for a time the service
  // answered for the task's file filter while no worker scanned: the
  // accesses it denied inside the protected areas, and how long it answered
  // (seconds, rounded up). 0 otherwise.
  std::uint32_t deniedAccesses = 0;
  std::uint32_t interruptedSeconds = 0;
  bool operator==(const TaskStateFields&) const = default;
};
TARSK_EVENT_RECORD(TaskStateEventData, TaskEventData, TaskStateFields, 1, 2, Field<&TaskStateFields::state, 2>,
                   Field<&TaskStateFields::previousState, 3>, Field<&TaskStateFields::stateChangeReason, 4>,
                   Field<&TaskStateFields::persistentTaskId, 5, 1>, Field<&TaskStateFields::deniedAccesses, 6, 2>,
                   Field<&TaskStateFields::interruptedSeconds, 7, 2>);

// Writes code before subsystem, as the service's internal error does.
TARSK_EVENT_RECORD(TaskInternalErrorEventData, TaskEventData, InternalErrorFields, 1, 0,
                   Field<&InternalErrorFields::code, 2>, Field<&InternalErrorFields::subsystem, 3>,
                   Field<&InternalErrorFields::description, 4>, Field<&InternalErrorFields::codeChain, 5>);

// Severity 1 when the task has failed (state 11), else 3.
class TaskStateEvent : public EventClass<TaskStateEvent, TaskEvent, TaskStateEventData, 8193>,
                       public TaskStateFields {
 public:
  static constexpr TaskState kFailed = kTaskStateFailed;

  TaskStateEvent() = default;
  // Used by the worker: no persistent identifier.
  TaskStateEvent(const platform::Uuid& runtimeTaskId, TaskState state, TaskState previousState, std::int32_t reason)
      : EventClass(runtimeTaskId), TaskStateFields{state, previousState, reason, {}} {}
  // Used by the main service's task controller on every state change.
  TaskStateEvent(const platform::Uuid& runtimeTaskId, const platform::Uuid& persistentTaskId, TaskState state,
                 TaskState previousState, std::wstring userName, std::int32_t reason)
      : EventClass(runtimeTaskId, std::move(userName)),
        TaskStateFields{state, previousState, reason, persistentTaskId} {}

  std::int32_t GetSeverity() const override { return state == kFailed ? 1 : 3; }
};

class TaskInternalErrorEvent
    : public EventClass<TaskInternalErrorEvent, TaskEvent, TaskInternalErrorEventData, 8210, 1>,
      public InternalErrorFields {
 public:
  TaskInternalErrorEvent() = default;
  TaskInternalErrorEvent(const platform::Uuid& runtimeTaskId, const Quenta::Error& error)
      : EventClass(runtimeTaskId), InternalErrorFields(InternalErrorFields::FromError(error)) {}
  TaskInternalErrorEvent(const platform::Uuid& runtimeTaskId, std::int32_t subsystem, std::uint32_t code,
                         std::string description, std::string codeChain)
      : EventClass(runtimeTaskId),
        InternalErrorFields{subsystem, code, std::move(description), std::move(codeChain)} {}
};

// The logon token of the task's run-as account could not be made; the
// account name is the event's userName.
class TaskImpersonationErrorEvent
    : public EventClass<TaskImpersonationErrorEvent, TaskEvent, TaskEventData, 8448, 1> {
 public:
  TaskImpersonationErrorEvent() = default;
  TaskImpersonationErrorEvent(const platform::Uuid& runtimeTaskId, std::wstring accountName)
      : EventClass(runtimeTaskId, std::move(accountName)) {}
};

class InfectedAccessDetectedEvent : public EventClass<InfectedAccessDetectedEvent, TaskEvent, TaskEventData, 8218> {
 public:
  InfectedAccessDetectedEvent() = default;
  explicit InfectedAccessDetectedEvent(const platform::Uuid& runtimeTaskId) : EventClass(runtimeTaskId) {}
};

}  // namespace Tarsk::Events
