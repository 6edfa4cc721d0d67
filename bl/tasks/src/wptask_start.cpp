// Starting a worker task: its workers are had and its instances started off
// the task lock, on a thread the task keeps count of.
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "account_names.h"
#include "platform/fenn.h"
#include "tarsk/bl/compound_task.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/events/task_events.h"
#include "wptask_internal.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::DeriveTaskState;
using detail::IdText;
using detail::InstanceStates;
using detail::kInstanceStartFailed;
using detail::kInstanceStartRefused;
using detail::kNoWorkerProcess;

}  // namespace

// ---- Start -----------------------------------------------------------------------------------

void WPTask::Start() {
  std::lock_guard lock(*GetSyncObject());
  if (GetState() != kTaskStatePreparedToStart) throw InvalidOperationError(kSource, __LINE__);
  startPending_ = true;
  SetState(kTaskStateStarting);
  if (!RunDetached("StartComplete", &WPTask::StartComplete, 0)) {
    SetState(kTaskStateFailed);
    SettleStart(false);
  }
}

void WPTask::WhenStartSettled(std::function<void(bool)> settled) {
  std::lock_guard lock(*GetSyncObject());
  if (startPending_) {
    startWaiters_.push_back(std::move(settled));
  } else {
    settled(startSucceeded_);
  }
}

void WPTask::SettleStart(bool started) {
  std::lock_guard lock(*GetSyncObject());
  startPending_ = false;
  startSucceeded_ = started;
  std::vector<std::function<void(bool)>> waiters;
  waiters.swap(startWaiters_);
  for (auto& settled : waiters) settled(started);
}

namespace {

// The start and recovery threads still running, of every task.
struct DetachedWork {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;

  void Begin() {
    std::lock_guard guard(lock);
    ++running;
  }
  void End() {
    {
      std::lock_guard guard(lock);
      --running;
    }
    ended.notify_all();
  }
};

DetachedWork& Detached() {
  static DetachedWork work;
  return work;
}

}  // namespace

bool WPTask::WaitForDetachedWork(std::chrono::milliseconds limit) {
  DetachedWork& work = Detached();
  std::unique_lock guard(work.lock);
  if (work.ended.wait_for(guard, limit, [&] { return work.running == 0; })) return true;
  NORVA_LOG(GetServiceLogger(), 200, "WPTask::WaitForDetachedWork",
            "start or recovery work still running, count=" << work.running);
  return false;
}

namespace detail {

bool RunCountedWork(std::function<void()> work, int& error) {
  Detached().Begin();
  try {
    std::thread([work = std::move(work)]() mutable {
      {
        platform::fenn::CheckScope fenn;
        work();
        // What the work held goes before the count drops: the last release
        // of a task reaches the worker event source.
        work = nullptr;
      }
      Detached().End();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    Detached().End();
    error = e.code().value();
    return false;
  }
}

}  // namespace detail

bool WPTask::RunDetached(const char* what, void (WPTask::*work)(std::int32_t), std::int32_t argument) {
  int error = 0;
  if (std::shared_ptr<WPTask> self = weak_from_this().lock()) {
    if (detail::RunCountedWork(
            [self = std::move(self), work, argument, what] {
              try {
                ((*self).*work)(argument);
              } catch (...) {
                NORVA_LOG(GetServiceLogger(), 200, std::string("WPTask::") + what,
                          "failed, rtid=" << IdText(self->GetRuntimeTaskId()) << ", error: " << CurrentErrorText());
              }
            },
            error)) {
      return true;
    }
  } else {
    error = EINVAL;  // a task not owned by a shared pointer cannot outlive the call
  }
  NORVA_LOG(GetServiceLogger(), 200, std::string("WPTask::") + what,
            "failed to queue the work, rtid=" << IdText(GetRuntimeTaskId()) << ", errno=" << error);
  const Win32Error failure(static_cast<std::uint32_t>(platform::StatusFromErrno(error)), kSource, __LINE__);
  if (TaskObserver* observer = GetObserver()) {
    observer->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(GetRuntimeTaskId(), failure));
  }
  return false;
}

WPTask::Worker WPTask::AcquireWorker(TaskType type, bool lowPriority, const platform::security::Token& runAs) {
  if (!wpManager_) {
    NORVA_WPT_LOG(200, "AcquireWorker", "no worker-process manager, rtid=" << IdText(GetRuntimeTaskId()));
    return nullptr;
  }
  std::optional<WPRunAs> account;
  if (runAs) account = WPRunAs{runAs->uid, detail::UserNameOfUid(runAs->uid)};
  try {
    return wpManager_->AcquireWPForTaskInstance(GetRuntimeTaskId(), type, lowPriority, account);
  } catch (...) {
    NORVA_WPT_LOG(200, "AcquireWorker",
                  "failed to acquire a working process, rtid=" << IdText(GetRuntimeTaskId())
                                                               << ", error: " << CurrentErrorText());
    return nullptr;
  }
}

void WPTask::StartComplete(std::int32_t) {
  const std::wstring rtid = IdText(GetRuntimeTaskId());
  // However this ends (an error too), the start is settled, and a task left
  // Starting without an instance fails.
  bool started = false;
  struct Settle {
    WPTask& task;
    const bool& started;
    ~Settle() {
      std::lock_guard lock(*task.GetSyncObject());
      if (!started && task.GetState() == kTaskStateStarting) task.SetState(kTaskStateFailed);
      task.SettleStart(started);
    }
  } settle{*this, started};
  std::vector<std::uint8_t> settings, context;
  TaskType type = 0;
  bool lowPriority = false;
  platform::security::Token runAs;
  {
    std::lock_guard lock(*GetSyncObject());
    if (GetState() != kTaskStateStarting) {
      NORVA_WPT_LOG(300, "StartComplete", "task is not starting any more, rtid=" << rtid << ", state=" << GetState());
      return;
    }
    if (!PrepareBinarySettings(settings) || !PrepareBinaryContext(context)) {
      SetState(kTaskStateFailed);
      return;
    }
    RegisterEventSink();
    type = GetType();
    lowPriority = UseLowPriorityProcess();
    runAs = GetRunAsToken();
  }

  // The workers are had without the task lock: a new one may take minutes
  // to come up, and the task's events and queries must not wait for it.
  std::vector<Worker> workers;
  for (std::uint32_t i = 0; i < instanceCount_; ++i) workers.push_back(AcquireWorker(type, lowPriority, runAs));

  std::unique_lock lock(*GetSyncObject());
  if (GetState() != kTaskStateStarting) {
    NORVA_WPT_LOG(300, "StartComplete",
                  "task left Starting while its workers were prepared, rtid=" << rtid << ", state=" << GetState());
    return;
  }
  for (Worker& worker : workers) {
    if (!worker) {
      NORVA_WPT_LOG(500, "StartComplete", "failed to create working process.");
      RaiseInternalError(kNoWorkerProcess);
      continue;
    }
    const std::int32_t pid = worker->GetProcessId();
    NORVA_WPT_LOG(500, "StartComplete", "working process created, pid=" << pid);
    auto instance = std::make_shared<WPTaskInstance>(type, GetPersistentTaskId(), GetRuntimeTaskId());
    instance->AttachProxy(std::move(worker));
    instances_.emplace(pid, InstanceEntry{std::move(instance), 0});
  }

  // Each instance is Starting before its worker is called, and the calls are
  // made without the task lock: a slow worker holds up neither the task's
  // events and queries nor the other instances' reports, and what a worker
  // reports while its call runs is kept.
  struct Call {
    std::int32_t pid;
    WPTaskInstancePtr instance;
    std::vector<std::uint8_t> context;
    std::uint64_t stamp = 0;
    bool accepted = false;
    std::optional<std::string> error;  // the call failed: why
  };
  std::vector<Call> calls;
  for (auto& [pid, entry] : instances_) {
    Call call{pid, entry.instance, {}, 0, false, {}};
    try {
      if (AssignInstanceContext(pid, call.context)) {
        NORVA_WPT_LOG(500, "StartComplete", "special context assigned to the task instance, pid=" << pid);
      } else {
        call.context = context;
      }
      call.stamp = entry.instance->BeginStart();
      calls.push_back(std::move(call));
    } catch (...) {
      NORVA_WPT_LOG(200, "StartComplete",
                    "failed to start task instance (rtid=" << rtid << ", pid=" << pid
                                                           << ") because of error: " << CurrentErrorText());
      RaiseInternalError(kInstanceStartFailed);
    }
  }
  // The workers' saves replace the restore context at any time.
  const std::vector<std::uint8_t> restoreContext = restoreContext_;

  lock.unlock();
  for (Call& call : calls) {
    try {
      call.accepted = call.instance->CallStart(settings, call.context, restoreContext);
    } catch (...) {
      call.error = CurrentErrorText();
    }
  }
  lock.lock();

  for (Call& call : calls) {
    call.instance->EndStart(call.stamp, call.accepted);
    if (call.accepted) {
      started = true;
    } else if (!call.error) {
      NORVA_WPT_LOG(200, "StartComplete",
                    "working process refused to start task instance, rtid=" << rtid << ", pid=" << call.pid);
      RaiseInternalError(kInstanceStartRefused);
    } else {
      NORVA_WPT_LOG(200, "StartComplete",
                    "failed to start task instance (rtid=" << rtid << ", pid=" << call.pid
                                                           << ") because of error: " << *call.error);
      RaiseInternalError(kInstanceStartFailed);
    }
  }
  // A task that left Starting while the workers answered (a worker's report,
  // a crash) is not failed here.
  if (GetState() != kTaskStateStarting) return;
  if (!started) {
    SetState(kTaskStateFailed);
    return;
  }
  // The reports heard during the calls were weighed against instances that
  // were still Starting: with those that were refused put back, the task
  // may have left Starting already (as a report after the start would tell).
  InstanceStates states;
  for (const auto& [pid, entry] : instances_) states.Add(entry.instance->GetState());
  const TaskState next = DeriveTaskState(kTaskStateStarting, GetPreviousState(), states);
  if (next != kTaskStateStarting) SetState(next);
}

void WPTask::RegisterEventSink() {
  std::lock_guard lock(*GetSyncObject());
  HandUnobserved();
  if (!eventSource_) return;
  // The source hands the reports it held for the task over on this thread,
  // under the task's lock, before it returns.
  struct Handing {
    bool& flag;
    explicit Handing(bool& f) : flag(f) { flag = true; }
    ~Handing() { flag = false; }
  } const handing{handingHeld_};
  eventSource_->RegisterTaskEventSink(GetRuntimeTaskId(), this);
}

}  // namespace Tarsk::BL
