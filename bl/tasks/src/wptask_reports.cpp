// What the workers report, and how it becomes the task's state.
#include "tarsk/events/task_events.h"
#include "wptask_internal.h"

namespace Tarsk::BL {

namespace {

using detail::DeriveTaskState;
using detail::IdText;
using detail::InstanceStates;
using detail::OneOf;

// Reports kept for a task bound again until its controller is attached.
constexpr std::size_t kUnobservedLimit = 20000;

}  // namespace

namespace detail {

// The task's state after an instance report, from the task's state (and,
// while reloading, the state it reloads from) and the instances' states.
TaskState DeriveTaskState(TaskState current, TaskState previous, const InstanceStates& s) {
  // In each case the tests run in order of precedence. One instance still in the transitional
  // state holds the whole task there, and the later tests decide only once none is left. The order
  // of the lines is therefore part of the result, not a matter of style.
  switch (current) {
    case kTaskStateStarting:
      // With two instances, {Starting, Failed} stays Starting, {Running, Failed} becomes Running,
      // and {Failed, Failed} becomes Failed. One instance that came up is enough for the task to
      // run.
      if (s.Has(kTaskStateStarting)) return current;
      return s.Has(kTaskStateRunning) ? kTaskStateRunning : kTaskStateFailed;
    case kTaskStateRunning:
      if (s.Has(kTaskStateRunning)) return current;
      // The instance lives but its protection is interrupted.
      if (s.Has(kTaskStateRecovering)) return kTaskStateRecovering;
      // Reached only when no instance is Running or Recovering. A failure outranks a completion,
      // so {Completed, Failed} ends as Failed.
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    case kTaskStateStopping:
      if (s.Has(kTaskStateStopping)) return current;
      // Failed outranks Stopped and Stopped outranks Completed: {Stopped, Completed} gives
      // Stopped, {Stopped, Failed} gives Failed.
      if (s.Has(kTaskStateFailed)) return kTaskStateFailed;
      return s.Has(kTaskStateStopped) ? kTaskStateStopped : kTaskStateCompleted;
    case kTaskStateSuspending:
      if (s.Has(kTaskStateSuspending)) return current;
      if (s.Has(kTaskStateSuspended)) return kTaskStateSuspended;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    case kTaskStateSuspended:
      if (s.Has(kTaskStateSuspended)) return current;
      // Without a Suspended instance only a failure moves the task; any other mix leaves it
      // Suspended.
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : current;
    case kTaskStateResuming:
      if (s.Has(kTaskStateResuming)) return current;
      if (s.Has(kTaskStateRunning)) return kTaskStateRunning;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    case kTaskStateReloading:
      if (s.Has(kTaskStateReloading)) return current;
      // A reload returns to the state it began from, so the instances' states are read against the
      // task's previous state. After Running, {Running, Completed} gives Running; after Suspended,
      // a set without a Suspended instance gives Failed. With any other previous state the task
      // stays Reloading.
      if (previous == kTaskStateRunning) {
        if (s.Has(kTaskStateRunning)) return kTaskStateRunning;
        return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
      }
      if (previous == kTaskStateSuspended) return s.Has(kTaskStateSuspended) ? kTaskStateSuspended : kTaskStateFailed;
      return current;
    case kTaskStateRecovering:
      // A Starting instance keeps the task Recovering. Resuming and Reloading are tested ahead of
      // Running so that an unfinished step shows: {Resuming, Running} gives Resuming.
      if (s.Has(kTaskStateStarting)) return current;
      if (s.Has(kTaskStateResuming)) return kTaskStateResuming;
      if (s.Has(kTaskStateReloading)) return kTaskStateReloading;
      // Tested before Recovering, so {Running, Recovering} returns the task to Running, matching
      // the Running case, which also stays put for that pair.
      if (s.Has(kTaskStateRunning)) return kTaskStateRunning;
      if (s.Has(kTaskStateRecovering)) return current;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    default:
      return current;
  }
}

}  // namespace detail

// ---- What the workers report -------------------------------------------------------------------

void WPTask::OnWPTaskEvent(std::int32_t pid, const Events::EventPtr& event) {
  if (!event) return;
  NORVA_WPT_LOG(500, "OnWPTaskEvent", "begin, pid=" << pid << ", type=0x" << std::hex << event->GetType());
  {
    // Held until the event is dealt with, observer calls included. OnWPTaskInstanceStateChange
    // locks the same object again on this thread, so it has to be a recursive lock.
    std::lock_guard lock(*GetSyncObject());
    const TaskState state = GetState();
    const auto* report = dynamic_cast<const Events::TaskStateEvent*>(event.get());
    const bool own = instances_.find(pid) != instances_.end();
    // Remembered beyond the instance's entry, so that a late event from this pid is still
    // recognised once the entry is gone.
    if (own) reporters_.insert(pid);
    // A report of a worker that ended, routed after another worker took its
    // instance over, is the task's too: what it did is in the run.
    const bool formerOwn = !own && !report && reporters_.count(pid) != 0;
    // Reported by one of its workers while no service took it, of a run that
    // ended meanwhile: handed over while the task registers, it reaches the
    // observer in the state the run ended in.
    const bool heldOfEndedRun =
        handingHeld_ && !report && own && GetObserver() && OneOf(state, {kTaskStateFailed, kTaskStateCompleted});
    // Stopped is not in this list, so a worker's remaining events still reach the observer after a
    // stop, although OnWPTaskInstanceStateChange refuses state reports by then.
    if (!heldOfEndedRun && OneOf(state, {kTaskStateUnknown, kTaskStatePreparedToStart, kTaskStateFailed,
                                         kTaskStateCompleted, kTaskStateDisposed})) {
      NORVA_WPT_LOG(200, "OnWPTaskEvent",
                    "inconsistent task state, rtid=" << IdText(GetRuntimeTaskId()) << ", state=" << state);
    } else if (report) {
      if (report->state != kTaskStateDisposed) OnWPTaskInstanceStateChange({pid, event->GetId(), report->state});
    } else if (!own && !formerOwn) {
      // Only the task's own workers speak for it.
      NORVA_WPT_LOG(200, "OnWPTaskEvent",
                    "event from unregistered instance received, rtid=" << IdText(GetRuntimeTaskId())
                                                                       << ", pid=" << pid);
    } else if (TaskObserver* observer = GetObserver()) {
      // Earlier events go first, so the observer gets them in the order they arrived.
      HandUnobserved();
      observer->OnTaskEvent(event);
    } else if (unobserved_.size() < kUnobservedLimit) {
      // When the list is full the newest event is dropped and those already kept stay.
      unobserved_.push_back(event);
    } else {
      NORVA_WPT_LOG(200, "OnWPTaskEvent",
                    "event lost before the task had an observer, rtid=" << IdText(GetRuntimeTaskId()));
    }
  }
  NORVA_WPT_LOG(500, "OnWPTaskEvent", "end, pid=" << pid);
}

// Takes no lock itself; both callers hold the task's.
void WPTask::HandUnobserved() {
  TaskObserver* observer = GetObserver();
  if (!observer || unobserved_.empty()) return;
  std::vector<Events::EventPtr> events;
  // Emptied before the first call, so a nested call made from the observer finds nothing and hands
  // no event over twice.
  events.swap(unobserved_);
  for (const Events::EventPtr& event : events) observer->OnTaskEvent(event);
}

void WPTask::OnWPTaskInstanceStateChange(const WPTaskInstanceStateReport& report) {
  std::lock_guard lock(*GetSyncObject());
  const std::wstring rtid = IdText(GetRuntimeTaskId());
  NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange",
                "begin, pid=" << report.pid << ", timestamp=" << report.timestamp << ", state=" << report.state);
  auto it = instances_.find(report.pid);
  if (it == instances_.end()) {
    NORVA_WPT_LOG(200, "OnWPTaskInstanceStateChange",
                  "state from unregistered instance received, rtid=" << rtid << ", pid=" << report.pid);
    return;
  }
  if (it->second.timestamp != 0 && it->second.timestamp >= report.timestamp) {
    NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange",
                  "task state ignored because of timestamp value, pid=" << report.pid);
    return;
  }
  const TaskState current = GetState();
  // Once a run has ended, a late report changes neither the instance nor the task.
  if (OneOf(current, {kTaskStateUnknown, kTaskStatePreparedToStart, kTaskStateStopped, kTaskStateFailed,
                      kTaskStateCompleted})) {
    NORVA_WPT_LOG(200, "OnWPTaskInstanceStateChange",
                  "task is in invalid state, rtid=" << rtid << ", state=" << current);
    return;
  }
  WPTaskInstance& instance = *it->second.instance;
  // Applied without checking the transition. It also raises the instance's change counter, which
  // is how EndStart learns that a worker reported while its start call was running.
  instance.SetState(report.state);
  NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange",
                "task instance state changed, rtid=" << rtid << ", pid=" << report.pid << ", currentState="
                                                     << instance.GetState()
                                                     << ", previousState=" << instance.GetPreviousState());
  InstanceStates states;
  for (const auto& [pid, entry] : instances_) states.Add(entry.instance->GetState());
  // The previous state matters only while the task is Reloading.
  const TaskState next = DeriveTaskState(current, GetPreviousState(), states);
  if (next == current) {
    NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange", "task state remains unchanged, state=" << current);
    // SetState is not called on this branch, so the observer is told directly.
    if (TaskObserver* observer = GetObserver()) observer->OnTaskStateChanged(current);
  } else {
    SetState(next);
    NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange",
                  "task state changed, currentState=" << next << ", previousState=" << current);
  }
}

}  // namespace Tarsk::BL
