// RTP and TASK: the service's stored tasks started, stopped, paused,
// resumed, asked for their state or listed.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iomanip>
#include <iostream>

#include "ipc/script_check.h"
#include "platform/rpc/runtime.h"
#include "service_frame.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/processors.h"
#include "shell/return_codes.h"
#include "shell/task_operations.h"

namespace shell {
namespace {

constexpr std::int32_t kGroupCategory = 3;
constexpr std::int32_t kScriptCheckerType = 4098;
// How long the question whether the script-check dispatcher serves may wait
// for it to take the connection.
constexpr int kDispatcherQueryMs = 5000;

bool Refused(std::uint16_t status) { return status == 9 || status == 112; }
// The caller could not be impersonated.
constexpr std::uint16_t kNotImpersonated = 5;
constexpr std::uint16_t kInvalidState = 103;
constexpr std::uint16_t kNoScanArea = 104;

// out N and err N: the message with the task's name on standard output, or
// on standard error in the error colour.
void Out(std::uint32_t id, const TaskEntry& entry) { PrintFormatted(id, entry.name, std::wcout); }
void Err(std::uint32_t id, const TaskEntry& entry) { PrintFormatted(id, entry.name, std::wcerr, kErrorColor); }

// err N, then the message of `result`; the result.
std::int16_t Failed(std::uint32_t id, const TaskEntry& entry, std::int16_t result) {
  Err(id, entry);
  PrintReturnCodeMessage(result);
  return result;
}

// err N and the message of a watch the service did not take: "Access
// denied" when it refused the caller, else the message of `otherwise`.
std::int16_t WatchFailed(std::uint32_t id, const TaskEntry& entry, std::uint16_t status, std::int16_t otherwise) {
  return Failed(id, entry, Refused(status) || status == kNotImpersonated ? -3 : otherwise);
}

// out N; the result.
std::int16_t Say(std::uint32_t id, const TaskEntry& entry, std::int16_t result) {
  Out(id, entry);
  return result;
}

// Why the table of states refuses an operation.
enum class Act { kAlreadyRunning, kNotRunning, kAlreadyPaused };

bool Running(std::int32_t state) {
  switch (state) {
    case Tarsk::kTaskStatePreparedToStart:
    case Tarsk::kTaskStateStarting:
    case Tarsk::kTaskStateRunning:
    case Tarsk::kTaskStateResuming:
    case Tarsk::kTaskStateReloading:
    case Tarsk::kTaskStateRecovering: return true;
    default: return false;
  }
}
bool Paused(std::int32_t state) {
  return state == Tarsk::kTaskStateSuspending || state == Tarsk::kTaskStateSuspended;
}

// A control call on a watched task and the wait for the state it asks for.
// `failed` is the message of a refusal and of an invalid state.
std::int16_t Control(ExecutorBase& executor, const TaskEntry& entry, std::uint16_t status, std::int32_t awaited,
                     std::uint32_t done, std::uint32_t failed) {
  if (status == 0) {
    if (!executor.wait_for_state(awaited)) return executor.service_ended() ? -2 : -99;
    return Say(done, entry, 0);
  }
  executor.end_watch();
  if (Refused(status)) return Failed(failed, entry, -3);
  if (status == kInvalidState) return Failed(failed, entry, -6);
  return -99;
}

// Whether anybody serves the script-check dispatcher's endpoint: script
// checking cannot start without it, and nothing else tells the utility why
// its start failed.
bool ScriptDispatcherServes() {
  platform::rpc::PeerIdentity server;
  return platform::rpc::QueryServerIdentity(Tarsk::Rpc::kScriptDispatcherEndpoint, server, kDispatcherQueryMs) == 0;
}

// err 277, the reason when it is known (script checking without a
// dispatcher), then the message of -99.
std::int16_t StartFailed(const TaskEntry& entry) {
  Err(277, entry);
  if (entry.type == kScriptCheckerType && !ScriptDispatcherServes()) PrintError(396);
  PrintReturnCodeMessage(-99);
  return -99;
}

std::int16_t StartAnew(ExecutorBase& executor, const TaskEntry& entry) {
  Out(138, entry);
  // Watched before it is prepared: a watch the service refuses leaves no
  // task prepared.
  if (const std::uint16_t watched = executor.watch_task(platform::Uuid{}); watched != 0) {
    return WatchFailed(277, entry, watched, -404);
  }
  platform::Uuid runtime_id;
  const std::uint16_t prepared = executor.service().PreparePersistentTaskStart(entry.persistent_id, runtime_id);
  if (prepared != 0) executor.end_watch();
  if (Refused(prepared)) return Failed(277, entry, -3);
  if (prepared == kNoScanArea) {
    Err(277, entry);
    PrintError(391);
    return -6;
  }
  if (prepared != 0) return -99;
  executor.await_task(runtime_id);
  const std::uint16_t started = executor.service().StartTask(runtime_id);
  if (started == 0) {
    if (executor.wait_for_state(Tarsk::kTaskStateRunning)) return Say(140, entry, 0);
    if (executor.service_ended()) return -2;
    if (executor.watched_task_failed()) return StartFailed(entry);
    return -99;
  }
  executor.end_watch();
  if (Refused(started)) return Failed(277, entry, -3);
  if (started == kInvalidState) return Failed(277, entry, -6);
  return -99;
}

// START of a paused task.
std::int16_t ResumeToStart(ExecutorBase& executor, const TaskEntry& entry) {
  Out(138, entry);
  if (const std::uint16_t watched = executor.watch_task(entry.runtime_id); watched != 0) {
    return WatchFailed(277, entry, watched, -6);
  }
  const std::uint16_t status = executor.service().ResumeTask(entry.runtime_id);
  if (Refused(status)) {
    PrintError(124);
    return -3;
  }
  return Control(executor, entry, status, Tarsk::kTaskStateRunning, 140, 281);
}

std::int16_t Stop(ExecutorBase& executor, const TaskEntry& entry) {
  Out(139, entry);
  if (const std::uint16_t watched = executor.watch_task(entry.runtime_id); watched != 0) {
    return WatchFailed(279, entry, watched, -404);
  }
  return Control(executor, entry, executor.service().StopTask(entry.runtime_id), Tarsk::kTaskStateStopped, 141, 279);
}

std::int16_t Pause(ExecutorBase& executor, const TaskEntry& entry) {
  Out(172, entry);
  if (const std::uint16_t watched = executor.watch_task(entry.runtime_id); watched != 0) {
    return WatchFailed(280, entry, watched, -404);
  }
  return Control(executor, entry, executor.service().SuspendTask(entry.runtime_id), Tarsk::kTaskStateSuspended, 173,
                 280);
}

std::int16_t Resume(ExecutorBase& executor, const TaskEntry& entry) {
  Out(174, entry);
  if (const std::uint16_t watched = executor.watch_task(entry.runtime_id); watched != 0) {
    if (Refused(watched) || watched == kNotImpersonated) return Failed(281, entry, -3);
    return -99;
  }
  return Control(executor, entry, executor.service().ResumeTask(entry.runtime_id), Tarsk::kTaskStateRunning, 140,
                 281);
}

// Messages and results of what the table forbids.
std::int16_t Refuse(Act act, const TaskEntry& entry) {
  switch (act) {
    case Act::kAlreadyRunning: return Say(137, entry, -6);
    case Act::kAlreadyPaused: return Say(171, entry, -6);
    default: return Say(142, entry, -6);
  }
}

bool GroupTask(const TaskEntry& entry) {
  if (entry.category != kGroupCategory) return false;
  PrintError(124);
  return true;
}

// A text cut to `width` columns: longer ones end in "...".
std::wstring Fit(const std::wstring& text, std::size_t width) {
  if (text.size() <= width) return text;
  return text.substr(0, width >= 3 ? width - 3 : 0) + L"...";
}

constexpr std::uint32_t kCategoryTexts[] = {192, 189, 190, 191};
constexpr std::uint32_t kStateTexts[] = {193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 206, 203, 204, 205};

std::wstring CategoryText(std::int32_t category) {
  return category >= 0 && category < 4 ? LoadMessage(kCategoryTexts[category]) : std::wstring();
}

std::wstring StateText(std::int32_t state) {
  return state >= 0 && state < 14 ? LoadMessage(kStateTexts[state]) : std::wstring();
}

}  // namespace

TaskEntry MakeTaskEntry(const Tarsk::TaskInfo& info) {
  TaskEntry entry;
  entry.name = DisplayName(info);
  entry.persistent_id = info.PersistentInfo.PersistentTaskId;
  entry.type = info.PersistentInfo.Type;
  entry.category = info.PersistentInfo.Category;
  entry.state = info.RuntimeInfo.CurrentState;
  entry.runtime_id = info.RuntimeInfo.RuntimeTaskId;
  entry.complete_percent = info.RuntimeInfo.CompletePercent;
  entry.start_time = info.RuntimeInfo.StartTime;
  entry.estimated_finish_time = info.RuntimeInfo.EstimatedFinishTime;
  return entry;
}

std::int16_t start_task(ExecutorBase& executor, const TaskEntry& entry) {
  if (GroupTask(entry)) return -3;
  if (entry.state == Tarsk::kTaskStateSuspended) return ResumeToStart(executor, entry);
  switch (entry.state) {
    case Tarsk::kTaskStateUnknown:
    case Tarsk::kTaskStateStopped:
    case Tarsk::kTaskStateFailed:
    case Tarsk::kTaskStateCompleted:
    case Tarsk::kTaskStateDisposed: return StartAnew(executor, entry);
    default: return Refuse(Act::kAlreadyRunning, entry);
  }
}

std::int16_t stop_task(ExecutorBase& executor, const TaskEntry& entry) {
  if (GroupTask(entry)) return -3;
  if (Running(entry.state) || Paused(entry.state)) return Stop(executor, entry);
  return Refuse(Act::kNotRunning, entry);
}

std::int16_t pause_task(ExecutorBase& executor, const TaskEntry& entry) {
  if (GroupTask(entry)) return -3;
  if (Running(entry.state) || entry.state == Tarsk::kTaskStateDisposed) return Pause(executor, entry);
  return Refuse(Paused(entry.state) ? Act::kAlreadyPaused : Act::kNotRunning, entry);
}

std::int16_t resume_task(ExecutorBase& executor, const TaskEntry& entry) {
  if (GroupTask(entry)) return -3;
  if (Paused(entry.state) || entry.state == Tarsk::kTaskStateDisposed) return Resume(executor, entry);
  return Refuse(Running(entry.state) ? Act::kAlreadyRunning : Act::kNotRunning, entry);
}

std::int16_t state_task(ExecutorBase&, const TaskEntry& entry) {
  if (entry.runtime_id.IsNil()) return Say(142, entry, 401);
  // Recovering: alive, but not protecting until it is running again (a
  // worker that took the crashed one's place, a checker that registers
  // again with its dispatcher).
  if (entry.state == Tarsk::kTaskStateRecovering) return Say(138, entry, 401);
  if (Running(entry.state)) return Say(140, entry, 402);
  if (Paused(entry.state)) return Say(173, entry, 403);
  if (entry.state == Tarsk::kTaskStateUnknown || entry.state == Tarsk::kTaskStateDisposed) return 0;
  return Say(142, entry, 401);
}

int TaskListWidth(int fd) {
  winsize size{};
  if (!::isatty(fd) || ::ioctl(fd, TIOCGWINSZ, &size) != 0) return 80;
  return std::clamp(static_cast<int>(size.ws_col), 80, 180);
}

std::int16_t print_task_list(ExecutorBase& executor, int width, std::wostream& os) {
  std::size_t legend = 15;
  for (std::uint32_t id = 181; id <= 184; ++id) legend = std::max(legend, LoadMessage(id).size());
  for (std::uint32_t id = 181; id <= 184; ++id) {
    os << std::left << std::setw(static_cast<int>(legend)) << LoadMessage(id) << L": " << LoadMessage(id + 4)
       << std::endl;
  }
  os << std::endl;
  const int columns[] = {static_cast<int>(width * 0.4625), static_cast<int>(width * 0.125),
                         static_cast<int>(width * 0.125), static_cast<int>(width * 0.275)};
  // No column runs into the next: a text of the first three columns that
  // fills its column ("Recovering" in the 10 of a state at 80) is cut so that
  // a space still ends it.
  auto room = [&](int i) { return static_cast<std::size_t>(i < 3 ? columns[i] - 1 : columns[i]); };
  for (int i = 0; i < 4; ++i) os << std::left << std::setw(columns[i]) << Fit(LoadMessage(181 + i), room(i));
  os << std::endl << std::wstring(static_cast<std::size_t>(width - 1), L'-') << std::endl;
  Tarsk::TaskInfoList tasks;
  if (executor.service().GetTasksInfo(Tarsk::TaskFilter{}, tasks) != 0) return 0;
  for (const auto& task : tasks) {
    if (!task) continue;
    const std::wstring texts[] = {
        DisplayName(*task), CategoryText(task->PersistentInfo.Category),
        task->RuntimeInfo.RuntimeTaskId.IsNil() ? std::wstring() : StateText(task->RuntimeInfo.CurrentState),
        task->PersistentInfo.Name};
    for (int i = 0; i < 4; ++i) {
      os << std::left << std::setw(columns[i]) << Fit(texts[i], room(i));
    }
    os.clear();
    os << std::endl;
  }
  return 0;
}

std::int16_t ServiceProcessors::Rtp(const rtpcmd& command) {
  if (!executor_) return DisconnectedProcessors::Rtp(command);
  ExecutorBase& executor = *executor_;
  return InServiceFrame(executor, "rtpcmd", RightsRow::kTaskControl, [&]() -> std::int16_t {
    if (command.action() != 1 && command.action() != 2) return 0;
    std::int16_t result = 0;
    // File protection first, then script checking.
    for (const std::uint8_t number : {1, 2}) {
      const platform::Uuid id = WellKnownTaskId(number);
      Tarsk::TaskInfo info;
      bool found = executor.look_for_task(id, info) == 0;
      if (!found && command.action() == 1) found = executor.service().GetTaskInfoByPersistentId(id, info) == 0;
      std::int16_t outcome;
      if (!found) {
        PrintFormatted(170, GetWellKnownTaskName(id), std::wcerr, kErrorColor);
        outcome = -4;
      } else {
        const TaskEntry entry = MakeTaskEntry(info);
        outcome = command.action() == 1 ? start_task(executor, entry) : stop_task(executor, entry);
      }
      if (result == 0) result = outcome;
    }
    return result;
  });
}

std::int16_t ServiceProcessors::Task(const taskcmd& command) {
  if (!executor_) return DisconnectedProcessors::Task(command);
  ExecutorBase& executor = *executor_;
  const int action = command.action();
  const RightsRow rights = action == 7                  ? RightsRow::kTaskStatistics
                           : action >= 2 && action <= 5 ? RightsRow::kTaskControl
                                                        : RightsRow::kTaskQuery;
  return InServiceFrame(executor, "taskcmd", rights, [&]() -> std::int16_t {
    if (action == 1) return print_task_list(executor, TaskListWidth(STDOUT_FILENO), std::wcout);
    if (action < 2 || action > 7) return 0;
    // The error message of each operation, by action 2 to 7.
    static constexpr std::uint32_t kNotFound[] = {277, 279, 280, 281, 295, 296};
    Tarsk::TaskInfo info;
    if (executor.look_for_task(command.alias(), info, false) != 0) {
      PrintFormatted(kNotFound[action - 2], command.alias(), std::wcerr, kErrorColor);
      PrintError(294);
      return -4;
    }
    const TaskEntry entry = MakeTaskEntry(info);
    switch (action) {
      case 2: return start_task(executor, entry);
      case 3: return stop_task(executor, entry);
      case 4: return pause_task(executor, entry);
      case 5: return resume_task(executor, entry);
      case 6: return state_task(executor, entry);
      default: return executor.get_statistics(entry);
    }
  });
}

}  // namespace shell
