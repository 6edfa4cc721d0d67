#include "tarsk/bl/wptask.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "account_names.h"
#include "log_text.h"
#include "platform/fenn.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "tarsk/statistics/task_statistics_integrator.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;

// Error subsystem of the internal errors a worker task raises, and their
// codes.
constexpr std::int32_t kWPTaskErrorSubsystem = 6;
constexpr std::uint32_t kInstanceStartFailed = 206;
constexpr std::uint32_t kInstanceStartRefused = 208;
constexpr std::uint32_t kNoWorkerProcess = 210;

// "WPTask::<operation>: <text>".
#define NORVA_WPT_LOG(level, operation, ...) \
  NORVA_LOG(GetServiceLogger(), level, "WPTask::" operation, __VA_ARGS__)

bool OneOf(TaskState state, std::initializer_list<TaskState> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

bool IsTransitional(TaskState state) {
  return OneOf(state, {kTaskStateStarting, kTaskStateStopping, kTaskStateSuspending, kTaskStateResuming,
                       kTaskStateReloading});
}

// Which states at least one instance is in.
class InstanceStates {
 public:
  void Add(TaskState state) {
    if (state >= 0 && state < 32) bits_ |= 1u << state;
  }
  bool Has(TaskState state) const { return (bits_ & (1u << state)) != 0; }

 private:
  std::uint32_t bits_ = 0;
};

// The task's state after an instance report, from the task's state (and,
// while reloading, the state it reloads from) and the instances' states.
TaskState DeriveTaskState(TaskState current, TaskState previous, const InstanceStates& s) {
  switch (current) {
    case kTaskStateStarting:
      if (s.Has(kTaskStateStarting)) return current;
      return s.Has(kTaskStateRunning) ? kTaskStateRunning : kTaskStateFailed;
    case kTaskStateRunning:
      if (s.Has(kTaskStateRunning)) return current;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    case kTaskStateStopping:
      if (s.Has(kTaskStateStopping)) return current;
      if (s.Has(kTaskStateFailed)) return kTaskStateFailed;
      return s.Has(kTaskStateStopped) ? kTaskStateStopped : kTaskStateCompleted;
    case kTaskStateSuspending:
      if (s.Has(kTaskStateSuspending)) return current;
      if (s.Has(kTaskStateSuspended)) return kTaskStateSuspended;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    case kTaskStateSuspended:
      if (s.Has(kTaskStateSuspended)) return current;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : current;
    case kTaskStateResuming:
      if (s.Has(kTaskStateResuming)) return current;
      if (s.Has(kTaskStateRunning)) return kTaskStateRunning;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    case kTaskStateReloading:
      if (s.Has(kTaskStateReloading)) return current;
      if (previous == kTaskStateRunning) {
        if (s.Has(kTaskStateRunning)) return kTaskStateRunning;
        return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
      }
      if (previous == kTaskStateSuspended) return s.Has(kTaskStateSuspended) ? kTaskStateSuspended : kTaskStateFailed;
      return current;
    case kTaskStateRecovering:
      if (s.Has(kTaskStateStarting)) return current;
      if (s.Has(kTaskStateResuming)) return kTaskStateResuming;
      if (s.Has(kTaskStateReloading)) return kTaskStateReloading;
      if (s.Has(kTaskStateRunning)) return kTaskStateRunning;
      return s.Has(kTaskStateFailed) ? kTaskStateFailed : kTaskStateCompleted;
    default:
      return current;
  }
}

}  // namespace

WPTask::WPTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
               std::uint32_t instanceCount, WPManager* wpManager, WPEventSource* eventSource)
    : StatefulTask(std::move(sync), persistentTaskId, runtimeTaskId),
      instanceCount_(instanceCount),
      wpManager_(wpManager),
      eventSource_(eventSource) {}

WPTask::~WPTask() {
  // A task dropped without its disposal (a restart binding that gave it up)
  // must not stay the receiver of its events.
  if (eventSource_) eventSource_->UnregisterTaskEventSink(this);
  // Nobody waits for a start forever.
  for (auto& settled : startWaiters_) settled(false);
}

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
    std::string error;  // the call failed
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
    } else if (call.error.empty()) {
      NORVA_WPT_LOG(200, "StartComplete",
                    "working process refused to start task instance, rtid=" << rtid << ", pid=" << call.pid);
      RaiseInternalError(kInstanceStartRefused);
    } else {
      NORVA_WPT_LOG(200, "StartComplete",
                    "failed to start task instance (rtid=" << rtid << ", pid=" << call.pid
                                                           << ") because of error: " << call.error);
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
  if (eventSource_) eventSource_->RegisterTaskEventSink(GetRuntimeTaskId(), this);
}

// ---- Commands to every instance ---------------------------------------------------------------

namespace {

// Runs `call` on every instance `qualifies` lets through, in table order;
// false when one refused or failed (each logged, the loop goes on).
template <typename Table, typename Qualifies, typename Call>
bool RunOnInstances(const char* operation, const platform::Uuid& runtimeTaskId, Table& instances,
                    Qualifies&& qualifies, Call&& call) {
  bool allAccepted = true;
  for (auto& [pid, entry] : instances) {
    if (!qualifies(entry.instance->GetState())) continue;
    try {
      if (!call(*entry.instance, pid)) allAccepted = false;
    } catch (...) {
      NORVA_LOG(GetServiceLogger(), 200, std::string("WPTask::") + operation,
                "task instance failed, rtid=" << IdText(runtimeTaskId) << ", pid=" << pid
                                              << ", error: " << CurrentErrorText());
      allAccepted = false;
    }
  }
  return allAccepted;
}

auto InStates(std::initializer_list<TaskState> states) {
  return [v = std::vector<TaskState>(states)](TaskState s) { return std::find(v.begin(), v.end(), s) != v.end(); };
}

auto Every() {
  return [](TaskState) { return true; };
}

}  // namespace

void WPTask::CheckCommand(std::initializer_list<TaskState> allowed, std::uint32_t line) const {
  if (instances_.empty()) throw NoInstancesError(kSource, line);
  if (!OneOf(GetState(), allowed)) throw InvalidOperationError(kSource, line);
}

template <typename Qualifies, typename Call>
void WPTask::CommandInstances(const char* operation, TaskState next, Qualifies&& qualifies, Call&& call) {
  // The caller holds the lock and has prepared what the command sends.
  if (!RunOnInstances(operation, GetRuntimeTaskId(), instances_, qualifies, call)) {
    throw InstanceFailedError(kSource, __LINE__);
  }
  if (next != kTaskStateUnknown) SetState(next);
}

void WPTask::Suspend() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateRunning}, __LINE__);
  CommandInstances("Suspend", kTaskStateSuspending, InStates({kTaskStateRunning}),
                   [](WPTaskInstance& instance, std::int32_t) { return instance.Suspend(); });
}

void WPTask::Resume() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateSuspended}, __LINE__);
  CommandInstances("Resume", kTaskStateResuming, InStates({kTaskStateSuspended}),
                   [](WPTaskInstance& instance, std::int32_t) { return instance.Resume(); });
}

void WPTask::Stop() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateRunning, kTaskStateSuspended}, __LINE__);
  CommandInstances("Stop", kTaskStateStopping,
                   InStates({kTaskStateRunning, kTaskStateSuspended}), [](WPTaskInstance& instance, std::int32_t pid) {
                     const bool accepted = instance.Stop();
                     if (!accepted) NORVA_WPT_LOG(200, "Stop", "WP refused to stop task instance, pid=" << pid);
                     return accepted;
                   });
}

void WPTask::ReloadSettings() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateRunning, kTaskStateSuspended}, __LINE__);
  std::vector<std::uint8_t> settings;
  try {
    GetSettingsData(settings);
  } catch (const BasicError& e) {
    NORVA_WPT_LOG(200, "ReloadSettings",
                  "failed to serialize task settings, rtid=" << IdText(GetRuntimeTaskId())
                                                             << ", error: " << e.GetFullDescription());
    throw InstanceFailedError(kSource, __LINE__, &e);
  }
  // Every instance is asked: one that cannot reload in its state refuses.
  CommandInstances("ReloadSettings", kTaskStateReloading, Every(),
                   [&](WPTaskInstance& instance, std::int32_t) { return instance.ReloadSettings(settings); });
}

void WPTask::ReloadContext() {
  std::lock_guard lock(*GetSyncObject());
  CheckCommand({kTaskStateRunning, kTaskStateSuspended}, __LINE__);
  std::vector<std::uint8_t> context;
  try {
    PrepareContext(context);
  } catch (const BasicError& e) {
    NORVA_WPT_LOG(200, "ReloadContext",
                  "failed to prepare context, rtid=" << IdText(GetRuntimeTaskId())
                                                     << ", error: " << e.GetFullDescription());
    throw InstanceFailedError(kSource, __LINE__, &e);
  }
  const std::wstring rtid = IdText(GetRuntimeTaskId());
  CommandInstances("ReloadContext", kTaskStateUnknown, Every(),
                   [&](WPTaskInstance& instance, std::int32_t pid) {
                     if (AssignInstanceContext(pid, context)) {
                       NORVA_WPT_LOG(500, "ReloadContext", "special context assigned to the task instance, pid=" << pid);
                     }
                     const bool accepted = instance.ReloadContext(context);
                     if (!accepted) {
                       NORVA_WPT_LOG(200, "ReloadContext",
                                     "working process, pid=" << pid << ", refused to reload task context, rtid=" << rtid);
                     }
                     return accepted;
                   });
}

// ---- Dispose -----------------------------------------------------------------------------------

void WPTask::OnBeforeDispose() {
  if (!eventSource_) return;
  NORVA_WPT_LOG(500, "OnBeforeDispose", "unregistering event sink, rtid=" << IdText(GetRuntimeTaskId()));
  eventSource_->UnregisterTaskEventSink(this);
  NORVA_WPT_LOG(500, "OnBeforeDispose", "event sink unregistered, rtid=" << IdText(GetRuntimeTaskId()));
}

void WPTask::Dispose() {
  std::lock_guard lock(*GetSyncObject());
  const std::wstring rtid = IdText(GetRuntimeTaskId());
  const TaskState state = GetState();
  if (state == kTaskStateDisposed) {
    NORVA_WPT_LOG(200, "Dispose", "task has been already disposed, rtid=" << rtid);
    return;
  }
  if (!OneOf(state, {kTaskStateStopped, kTaskStateFailed, kTaskStateCompleted})) {
    NORVA_WPT_LOG(300, "Dispose", "can't dispose task in such state, rtid=" << rtid << ", state=" << state);
    return;
  }
  for (auto& [pid, entry] : instances_) {
    try {
      if (entry.instance->Dispose()) {
        NORVA_WPT_LOG(500, "Dispose", "task instance disposed, rtid=" << rtid << ", pid=" << pid);
      } else {
        NORVA_WPT_LOG(300, "Dispose", "WP refused to dispose task instance, rtid=" << rtid << ", pid=" << pid);
      }
    } catch (...) {
      NORVA_WPT_LOG(200, "Dispose",
                    "failed to dispose task instance, rtid=" << rtid << ", pid=" << pid
                                                             << ", because of error:" << CurrentErrorText());
    }
  }
  instances_.clear();
  SetState(kTaskStateDisposed);
}

// ---- Instances, statistics and results ----------------------------------------------------------

void WPTask::EnumerateInstances(WPTaskInstanceVisitor& visitor) {
  std::lock_guard lock(*GetSyncObject());
  for (auto& [pid, entry] : instances_) visitor.Visit(pid, entry.instance->GetState());
}

void WPTask::QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                             Statistics::TaskStatisticsHolderBase& statistics) {
  std::lock_guard lock(*GetSyncObject());
  if (instances_.empty()) throw NoInstancesError(kSource, __LINE__);
  if (OneOf(GetState(), {kTaskStatePreparedToStart, kTaskStateStarting, kTaskStateDisposed})) {
    throw InvalidOperationError(kSource, __LINE__);
  }
  try {
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
    std::int64_t latest = -1;
    std::vector<Statistics::TaskStatisticsHolderPtr> records;
    for (auto& [pid, entry] : instances_) {
      // Each instance's record is read into a holder of the task's type.
      Statistics::TaskStatisticsHolderPtr record = statistics.Clone();
      std::uint8_t percent = 0;
      std::int64_t finish = -1;
      entry.instance->QueryStatistics(percent, finish, *record);
      sum += percent;
      ++count;
      latest = std::max(latest, finish);
      records.push_back(std::move(record));
    }
    Statistics::TaskStatisticsHolderPtr combined = statistics.Clone();
    IntegrateStatistics(records, *combined);
    statistics.Assign(*combined);
    completePercent = static_cast<std::uint8_t>(count ? sum / count : 0);
    estimatedFinishTime = latest;
  } catch (...) {
    NORVA_WPT_LOG(500, "QueryStatistics", "failed because of error: " << CurrentErrorText());
  }
}

void WPTask::IntegrateStatistics(const std::vector<Statistics::TaskStatisticsHolderPtr>& instances,
                                 Statistics::TaskStatisticsHolderBase& into) {
  if (instances.size() == 1) {
    into.Assign(*instances.front());
    return;
  }
  // Several instances (real-time protection in two workers): one record by
  // the rules of the task type.
  const auto integrator = Statistics::CreateTaskStatisticsIntegrator(into.GetType());
  for (const auto& record : instances) integrator->Add(*record);
  integrator->IntegrateInto(into);
}

std::shared_ptr<TaskResultHolderBase> WPTask::QueryTaskResult() {
  std::lock_guard lock(*GetSyncObject());
  if (instances_.empty() || GetState() != kTaskStateCompleted) return nullptr;
  std::shared_ptr<TaskResultHolderBase> result = TaskResultHolderBase::Create(GetType());
  for (auto& [pid, entry] : instances_) {
    try {
      if (auto part = entry.instance->QueryTaskResult()) result->Append(*part);
    } catch (const WPTaskInstance::BaseError& e) {
      NORVA_WPT_LOG(200, "QueryTaskResult",
                    "no result of task instance, pid=" << pid << ", error: " << e.GetFullDescription());
    }
  }
  return result;
}

// ---- What the workers report -------------------------------------------------------------------

void WPTask::OnWPTaskEvent(std::int32_t pid, const Events::EventPtr& event) {
  if (!event) return;
  NORVA_WPT_LOG(500, "OnWPTaskEvent", "begin, pid=" << pid << ", type=0x" << std::hex << event->GetType());
  {
    std::lock_guard lock(*GetSyncObject());
    const TaskState state = GetState();
    if (OneOf(state, {kTaskStateUnknown, kTaskStatePreparedToStart, kTaskStateFailed, kTaskStateCompleted,
                      kTaskStateDisposed})) {
      NORVA_WPT_LOG(200, "OnWPTaskEvent",
                    "inconsistent task state, rtid=" << IdText(GetRuntimeTaskId()) << ", state=" << state);
    } else if (const auto* report = dynamic_cast<const Events::TaskStateEvent*>(event.get())) {
      if (report->state != kTaskStateDisposed) OnWPTaskInstanceStateChange({pid, event->GetId(), report->state});
    } else if (instances_.find(pid) == instances_.end()) {
      // Only the task's own workers speak for it.
      NORVA_WPT_LOG(200, "OnWPTaskEvent",
                    "event from unregistered instance received, rtid=" << IdText(GetRuntimeTaskId())
                                                                       << ", pid=" << pid);
    } else if (TaskObserver* observer = GetObserver()) {
      observer->OnTaskEvent(event);
    }
  }
  NORVA_WPT_LOG(500, "OnWPTaskEvent", "end, pid=" << pid);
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
  if (OneOf(current, {kTaskStateUnknown, kTaskStatePreparedToStart, kTaskStateStopped, kTaskStateFailed,
                      kTaskStateCompleted})) {
    NORVA_WPT_LOG(200, "OnWPTaskInstanceStateChange",
                  "task is in invalid state, rtid=" << rtid << ", state=" << current);
    return;
  }
  WPTaskInstance& instance = *it->second.instance;
  instance.SetState(report.state);
  NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange",
                "task instance state changed, rtid=" << rtid << ", pid=" << report.pid << ", currentState="
                                                     << instance.GetState()
                                                     << ", previousState=" << instance.GetPreviousState());
  InstanceStates states;
  for (const auto& [pid, entry] : instances_) states.Add(entry.instance->GetState());
  const TaskState next = DeriveTaskState(current, GetPreviousState(), states);
  if (next == current) {
    NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange", "task state remains unchanged, state=" << current);
    if (TaskObserver* observer = GetObserver()) observer->OnTaskStateChanged(current);
  } else {
    SetState(next);
    NORVA_WPT_LOG(500, "OnWPTaskInstanceStateChange",
                  "task state changed, currentState=" << next << ", previousState=" << current);
  }
}

// ---- A worker ended ----------------------------------------------------------------------------

bool WPTask::OnWPCrashed(std::int32_t pid, bool recoveryAllowed) {
  std::lock_guard lock(*GetSyncObject());
  auto it = instances_.find(pid);
  if (it == instances_.end()) return false;
  const TaskState current = GetState();
  const TaskState previous = GetPreviousState();
  const TaskType type = GetType();
  NORVA_WPT_LOG(500, "OnWPCrashed",
                "process task, ptid=" << IdText(GetPersistentTaskId()) << ", rtid=" << IdText(GetRuntimeTaskId())
                                      << ", type=" << type << ", currentState=" << current
                                      << ", previousState=" << previous);
  const bool recoverableType = (type & kProtectionTaskClass) != 0 || type == Settings::task_type::kOds;
  const bool recoverableState =
      OneOf(current, {kTaskStateStarting, kTaskStateRunning, kTaskStateResuming}) ||
      (OneOf(current, {kTaskStateReloading, kTaskStateRecovering}) && previous == kTaskStateRunning);
  if (recoveryAllowed && recoverableType && recoverableState) {
    if (current != kTaskStateRecovering) SetState(kTaskStateRecovering);
    NORVA_WPT_LOG(500, "OnWPCrashed", "try to restore task instance, pid=" << pid);
    // Its worker is gone: until it runs again or fails, the instance counts
    // for nothing in the task's state.
    it->second.instance->SetState(kTaskStateRecovering);
    if (!RunDetached("RecoverInstance", &WPTask::RecoverInstance, pid)) ForceInstanceFailed(pid);
    return true;
  }
  if (OneOf(current, {kTaskStateStopped, kTaskStateFailed, kTaskStateCompleted})) {
    NORVA_WPT_LOG(500, "OnWPCrashed", "task has already finished in some way, instance simply removed, pid=" << pid);
  } else {
    NORVA_WPT_LOG(500, "OnWPCrashed", "force task state to Failed, pid=" << pid);
    const WorkerCrashedError crashed(kSource, __LINE__);
    if (TaskObserver* observer = GetObserver()) {
      observer->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(GetRuntimeTaskId(), crashed));
    }
    OnWPTaskInstanceStateChange({pid, QueryPerformanceCounterValue(), kTaskStateFailed});
  }
  instances_.erase(pid);
  return true;
}

void WPTask::RecoverInstance(std::int32_t pid) {
  TaskType type = 0;
  bool lowPriority = false;
  platform::security::Token runAs;
  {
    std::lock_guard lock(*GetSyncObject());
    type = GetType();
    lowPriority = UseLowPriorityProcess();
    runAs = GetRunAsToken();
  }
  // As at the start: no task lock while a worker is had.
  Worker worker = AcquireWorker(type, lowPriority, runAs);

  std::unique_lock lock(*GetSyncObject());
  auto it = instances_.find(pid);
  if (it == instances_.end()) {
    NORVA_WPT_LOG(300, "OnWPCrashed", "task instance gone before its recovery, pid=" << pid);
    return;
  }
  if (GetState() != kTaskStateRecovering) {
    NORVA_WPT_LOG(300, "OnWPCrashed", "task is not recovering any more, pid=" << pid << ", state=" << GetState());
    ForceInstanceFailed(pid);
    return;
  }
  if (!worker) {
    NORVA_WPT_LOG(200, "OnWPCrashed", "failed to prepare process for new instance");
    ForceInstanceFailed(pid);
    return;
  }
  // The new instance takes the lost one's place, Starting, before its worker
  // is called: the call is made without the task lock (as at the start), and
  // the new worker's reports are heard meanwhile.
  std::int32_t newPid = 0;
  WPTaskInstancePtr instance;
  std::vector<std::uint8_t> settings, context;
  std::uint64_t stamp = 0;
  try {
    newPid = worker->GetProcessId();
    NORVA_WPT_LOG(500, "OnWPCrashed", "process for new instance was prepared, pid=" << newPid);
    if (instances_.count(newPid) != 0) throw InstanceBoundError(kSource, __LINE__);
    instance = std::make_shared<WPTaskInstance>(type, GetPersistentTaskId(), GetRuntimeTaskId());
    instance->AttachProxy(std::move(worker));
    if (!PrepareBinarySettings(settings) || !PrepareBinaryContext(context)) {
      ForceInstanceFailed(pid);
      return;
    }
    if (AssignInstanceContext(newPid, context)) {
      NORVA_WPT_LOG(500, "OnWPCrashed", "special context assigned to the task instance, pid=" << newPid);
    }
    stamp = instance->BeginStart();
  } catch (...) {
    NORVA_WPT_LOG(200, "OnWPCrashed", "error occured while task recovering: " << CurrentErrorText());
    ForceInstanceFailed(pid);
    return;
  }
  instances_.erase(it);
  instances_.emplace(newPid, InstanceEntry{instance, 0});
  const std::vector<std::uint8_t> restoreContext = restoreContext_;

  lock.unlock();
  bool accepted = false;
  std::string error;
  try {
    accepted = instance->CallStart(settings, context, restoreContext);
  } catch (...) {
    error = CurrentErrorText();
  }
  lock.lock();

  instance->EndStart(stamp, accepted);
  const auto mine = instances_.find(newPid);
  // The new worker may have ended meanwhile too: its own crash handling took
  // the instance over.
  const bool present = mine != instances_.end() && mine->second.instance == instance;
  if (accepted) {
    if (present) NORVA_WPT_LOG(400, "OnWPCrashed", "task instance restored, pid=" << pid << ", new pid=" << newPid);
    return;
  }
  if (error.empty()) {
    NORVA_WPT_LOG(200, "OnWPCrashed", "working process refused to start task instance, pid=" << newPid);
  } else {
    NORVA_WPT_LOG(200, "OnWPCrashed", "error occured while task recovering: " << error);
  }
  if (present) ForceInstanceFailed(newPid);
}

void WPTask::ForceInstanceFailed(std::int32_t pid) {
  NORVA_WPT_LOG(500, "OnWPCrashed", "force task instance state to Failed, pid=" << pid);
  OnWPTaskInstanceStateChange({pid, QueryPerformanceCounterValue(), kTaskStateFailed});
  instances_.erase(pid);
}

// ---- After a restart of the service ------------------------------------------------------------

void WPTask::BindInstance(std::int32_t pid, std::int64_t timestamp, WPTaskInstancePtr instance) {
  std::lock_guard lock(*GetSyncObject());
  if (instances_.count(pid) != 0) throw InstanceBoundError(kSource, __LINE__);
  instances_.emplace(pid, InstanceEntry{std::move(instance), timestamp});
}

void WPTask::RestoreState() {
  std::lock_guard lock(*GetSyncObject());
  if (instances_.empty()) throw NoInstancesError(kSource, __LINE__);
  for (const auto& [pid, entry] : instances_) {
    const TaskState state = entry.instance->GetState();
    if (IsTransitional(state)) {
      RestoreStates(state, entry.instance->GetPreviousState());
      return;
    }
  }
  InstanceStates s;
  for (const auto& [pid, entry] : instances_) s.Add(entry.instance->GetState());
  TaskState derived = kTaskStateUnknown;
  if (s.Has(kTaskStateStopped)) {
    derived = s.Has(kTaskStateRunning) ? kTaskStateStopping
              : s.Has(kTaskStateFailed) ? kTaskStateFailed
                                        : kTaskStateStopped;
  } else if (s.Has(kTaskStateSuspended)) {
    derived = s.Has(kTaskStateRunning) ? kTaskStateSuspending : kTaskStateSuspended;
  } else if (s.Has(kTaskStateRunning)) {
    derived = kTaskStateRunning;
  } else if (s.Has(kTaskStateFailed)) {
    derived = kTaskStateFailed;
  } else if (s.Has(kTaskStateCompleted)) {
    derived = kTaskStateCompleted;
  } else {
    throw StateNotDerivedError(kSource, __LINE__);
  }
  RestoreStates(derived, kTaskStateUnknown);
  if (OneOf(derived, {kTaskStateRunning, kTaskStateStopping, kTaskStateSuspending, kTaskStateSuspended})) {
    RegisterEventSink();
  }
}

void WPTask::ResendMissedCommandsToInstances() {
  std::lock_guard lock(*GetSyncObject());
  const TaskState state = GetState();
  if (state != kTaskStateStopping && state != kTaskStateSuspending) return;
  const bool stop = state == kTaskStateStopping;
  for (auto& [pid, entry] : instances_) {
    if (entry.instance->GetState() != kTaskStateRunning) continue;
    try {
      if (!(stop ? entry.instance->Stop() : entry.instance->Suspend())) {
        NORVA_LOG(GetServiceLogger(), 200, "Task::ResendMissedCommandsToInstances",
                  "WP refused " << (stop ? "to stop task instance" : "to suspend task instance") << ", pid=" << pid);
      }
    } catch (...) {
      NORVA_LOG(GetServiceLogger(), 200, "Task::ResendMissedCommandsToInstances",
                (stop ? "failed to stop task instance" : "failed to suspend task instance")
                    << ", pid=" << pid << ", because of error:" << CurrentErrorText());
    }
  }
}

// ---- Restore context and what the task classes supply --------------------------------------------

void WPTask::Accept(TaskVisitorBase& visitor) { OfferTo<WPTask>(visitor, *this); }

void WPTask::GetRestoreContext(std::vector<std::uint8_t>& context) {
  // Under the lock: the workers' saves replace it at any time.
  std::lock_guard lock(*GetSyncObject());
  context = restoreContext_;
}

void WPTask::SetRestoreContext(const std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  restoreContext_ = context;
}

void WPTask::SwapRestoreContext(std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  restoreContext_.swap(context);
}

void WPTask::PrepareContext(std::vector<std::uint8_t>& context) { context.clear(); }

bool WPTask::AssignInstanceContext(std::int32_t, std::vector<std::uint8_t>&) { return false; }

bool WPTask::UseLowPriorityProcess() { return false; }

bool WPTask::PrepareBinary(const char* where, const char* what, void (WPTask::*fill)(std::vector<std::uint8_t>&),
                           std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> fresh;
  try {
    (this->*fill)(fresh);
  } catch (const BasicError& e) {
    NORVA_LOG(
        GetServiceLogger(), 200, where,
        what << ", rtid=" << Quenta::uuid_to_wstring(GetRuntimeTaskId()) << ", error: " << e.GetFullDescription());
    return false;
  }
  data.swap(fresh);
  return true;
}

bool WPTask::PrepareBinarySettings(std::vector<std::uint8_t>& data) {
  return PrepareBinary("WPTask::PrepareBinarySettings", "failed to serialize task settings", &WPTask::GetSettingsData,
                       data);
}

bool WPTask::PrepareBinaryContext(std::vector<std::uint8_t>& data) {
  return PrepareBinary("WPTask::StartComplete", "failed to prepare task context", &WPTask::PrepareContext, data);
}

void WPTask::RaiseInternalError(std::uint32_t code) {
  auto event = std::make_shared<Events::TaskInternalErrorEvent>(GetRuntimeTaskId(), kWPTaskErrorSubsystem, code,
                                                                std::string(), std::string());
  if (TaskObserver* observer = GetObserver()) observer->OnTaskEvent(event);
}

}  // namespace Tarsk::BL
