// The settings manager's tasks: information, settings, schedules and run-as
// records in the task store.
#include <ctime>

#include "failure_reason.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/util/impersonation.h"
#include "storages/store_common.h"
#include "tarsk/bl/settings_folders.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/events.h"
#include "task_folders.h"

namespace Tarsk::BL {

namespace {

namespace ev = Tarsk::Events;

constexpr char kSource[] = "bl/settingsmanager";

// Operations of the task storage events.
constexpr std::int32_t kOpCreate = 1;
constexpr std::int32_t kOpRemove = 2;
constexpr std::int32_t kOpInfo = 3;
constexpr std::int32_t kOpSettings = 4;
constexpr std::int32_t kOpSchedule = 5;
constexpr std::int32_t kOpRunAs = 6;

// A task settings holder of another type than the task's.
constexpr std::int16_t kWrongTaskType = 101;
// Invalid argument: a change the settings manager does not make.
constexpr std::int16_t kRefusedTaskChange = 6;

std::string IdText(const platform::Uuid& id) { return platform::text::UuidToString(id); }

// Kept outside the try blocks so that the failure events can name the task. Until the task's
// information has been read, it holds type 0 and an empty name, and an early failure is reported
// with those.
struct TaskIdentity {
  TaskType type = 0;
  std::wstring name;
};

}  // namespace

// Task writes check the holder's own values, and SetPolicy checks the effective ones. A holder of
// another task type matches neither branch and is not checked.
void CheckTaskFolders(const Settings::TaskSettingsHolderBase& holder, bool effective) {
  auto pick = [effective](const auto& field) -> const std::wstring& {
    return effective ? field.Effective() : field.value;
  };
  if (const auto* r =
          dynamic_cast<const Settings::TaskSettingsHolder<Settings::RetranslateUpdatesSettings>*>(&holder)) {
    CheckFolderSetting("RetranslationFolder", pick(r->GetSettings().RetranslationFolder));
  } else if (const auto* t = dynamic_cast<const Settings::TaskSettingsHolder<Settings::TestBasesSettings>*>(&holder)) {
    // A plain path with no policy value beside it, so `effective` makes no difference here.
    CheckFolderSetting("AvdbTempPath", t->GetSettings().AvdbTempPath);
  }
}

// Gives 0 for a task type that no policy governs, which GetTaskSettings takes as nothing to apply.
// Types 16385 and 16386 share policy 11, so that one policy reaches both.
std::int32_t GetPolicyTypeForTaskType(TaskType type) {
  switch (type) {
    case 4097: return 7;
    case 4098: return 9;
    case 4099: return 10;
    case 8193: return 8;
    case 16385: case 16386: return 11;
    case 16387: return 12;
    default: return 0;
  }
}

// The common frame of the simple reads: the service's token, the store, and BasicErrors turned
// into a log line and false. The store is fetched inside the try block, so an error raised for a
// closed store meets the same handler. False alone does not say whether the part is missing or the
// read failed.
template <class Read>
bool SettingsManager::ReadTaskPart(const char* where, Read&& read) {
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  try {
    return read(TaskStore());
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, where, "failed because of error: " << e.GetFullDescription());
    return false;
  }
}

bool SettingsManager::GetTaskInfo(const platform::Uuid& id, TaskPersistentInfo& info) {
  return ReadTaskPart("SettingsManager::GetTaskInfo", [&](Stg::TaskStorage& s) { return s.GetTaskInfo(id, info); });
}

bool SettingsManager::GetTaskSchedule(const platform::Uuid& id, Settings::TaskSchedule& schedule) {
  return ReadTaskPart("SettingsManager::GetTaskSchedule",
                      [&](Stg::TaskStorage& s) { return s.GetTaskSchedule(id, schedule); });
}

bool SettingsManager::GetTaskRunAsInfo(const platform::Uuid& id, TaskRunAsInfo& runas) {
  return ReadTaskPart("SettingsManager::GetTaskRunAsInfo",
                      [&](Stg::TaskStorage& s) { return s.GetTaskRunAsInfo(id, runas); });
}

Settings::TaskSettingsHolderPtr SettingsManager::GetTaskSettings(const platform::Uuid& id, TaskType type) {
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  try {
    auto holder = TaskStore().GetTaskSettings(id, type);
    if (holder) {
      // The type is asked of the holder that was read, not taken from the argument. The policy
      // goes onto that holder only; nothing is written back to the store.
      const std::int32_t policyType = GetPolicyTypeForTaskType(holder->GetTaskType());
      if (policyType != 0) {
        if (const auto policy = GetPolicyHolder(policyType)) holder->ApplyPolicy(*policy);
      }
    }
    return holder;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::GetTaskSettings failed", e.GetFullDescription());
    return nullptr;
  }
}

// There is no try block here, so an error of the store reaches the caller. A search that gives no
// list returns false and leaves `tasks` alone, while an empty list counts as success.
bool SettingsManager::GetTasksInfo(const TaskFilter& filter, std::vector<TaskPersistentInfo>& tasks) {
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  auto match = [&filter](const TaskPersistentInfo& info) { return filter.Matches(info.Type, info.Category); };
  auto found = TaskStore().FindTasks(match);
  if (!found) return false;
  tasks = std::move(*found);
  return true;
}

bool SettingsManager::GetTaskScheduleAll(std::vector<TaskScheduleEntry>& entries) {
  try {
    std::vector<TaskPersistentInfo> tasks;
    if (!GetTasksInfo(TaskFilter(), tasks)) return false;
    // Entries are gathered in a local list and handed over at the end, so a failure halfway leaves
    // the caller's list as it was.
    std::vector<TaskScheduleEntry> result;
    for (auto& info : tasks) {
      auto schedule = std::make_shared<Settings::TaskSchedule>();
      // A task whose schedule is missing or cannot be read is left out and the rest go on: of five
      // tasks with one such, four entries come back and the result is still true. The id has to be
      // used here, before the next line moves the information away.
      if (!GetTaskSchedule(info.PersistentTaskId, *schedule)) continue;
      result.push_back({std::move(info), std::move(schedule)});
    }
    entries = std::move(result);
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::GetTaskScheduleAll",
              "failed because of error: " << e.GetFullDescription());
    return false;
  }
}

// Failures come back as false together with an event that carries the id the caller gave. Success
// posts an event but fires no signal, unlike the changes made through ChangeTask.
bool SettingsManager::CreateNewTask(const platform::Uuid& id, TaskType type, TaskCategory category,
                                    const std::wstring& name, const std::wstring& description) {
  const std::wstring account = director_.GetCallingAccount();
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  try {
    // System tasks come with the installation only: one made here could
    // never be removed.
    if (category == kTaskCategorySystem) {
      throw ProductError(kRefusedTaskChange, "a system task cannot be created", kSource, __LINE__);
    }
    const TaskPersistentInfo info(id, type, category, name, L"", description, static_cast<std::int64_t>(std::time(nullptr)));
    const auto settings = Settings::CreateTaskSettingsHolder(type);
    // The information, default settings, a default schedule and default run-as data go to the
    // store in one call, so a new task starts with all of its parts.
    TaskStore().AddTask(info, *settings, Settings::TaskSchedule{}, TaskRunAsInfo{});
    Post(std::make_shared<ev::TaskStorageOperationEvent>(id, type, name, kOpCreate, account));
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::CreateNewTask failed", e.GetFullDescription());
    Post(std::make_shared<ev::TaskStorageOperationFailedEvent>(id, type, name, kOpCreate, account, FailureReason(e)));
    return false;
  }
}

bool SettingsManager::CreateNewTask(TaskType type, TaskCategory category, const std::wstring& name,
                                    const std::wstring& description, platform::Uuid& id) {
  // The new id goes to the caller only once the task is stored. On failure the caller's `id` keeps
  // its earlier value.
  const platform::Uuid created = platform::Uuid::Create();
  if (!CreateNewTask(created, type, category, name, description)) return false;
  id = created;
  return true;
}

// Checks nothing but the folders, with the holder's own values, and reports a refusal by throwing.
// SetTaskSettings runs the same check again before it stores.
void SettingsManager::CheckTaskSettings(const Settings::TaskSettingsHolderBase& settings) {
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  CheckTaskFolders(settings, false);
}

// The common frame of the changes to a stored task. The callable gets the stored information to
// compare with or build on, and answers whether the store took the change; the signal, the events
// and the log are handled here.
template <class Write>
bool SettingsManager::ChangeTask(const platform::Uuid& id, std::int32_t operation, std::int32_t signalKind,
                                 const char* where, Write&& write) {
  const std::wstring account = director_.GetCallingAccount();
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  TaskPersistentInfo stored;
  // A task that is not stored, or whose information cannot be read, ends here with false and no
  // event, because there is no name or type to report.
  if (!GetTaskInfo(id, stored)) return false;
  try {
    if (!write(stored)) {
      // Reason 0 goes with a store that answered no without raising an error. A raised error is
      // reported below with the reason taken from it.
      Post(std::make_shared<ev::TaskStorageOperationFailedEvent>(id, stored.Type, stored.Name, operation, account, 0));
      return false;
    }
    // Kind 0 means that the change is not signalled. SetTaskRunAsInfo passes it, so new run-as
    // data is announced by the event alone.
    if (signalKind != 0) Fire(std::make_shared<TaskDataChangedSignal>(id, signalKind));
    Post(std::make_shared<ev::TaskStorageOperationEvent>(id, stored.Type, stored.Name, operation, account));
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, where, "failed because of error: " << e.GetFullDescription());
    Post(std::make_shared<ev::TaskStorageOperationFailedEvent>(id, stored.Type, stored.Name, operation, account, FailureReason(e)));
    return false;
  }
}

bool SettingsManager::SetTaskInfo(const platform::Uuid& id, const std::wstring& name, const std::wstring& description) {
  return ChangeTask(id, kOpInfo, TaskDataChangedSignal::kTaskInfo, "SettingsManager::SetTaskInfo",
                    [&](const TaskPersistentInfo& stored) {
                      // Starts from the stored record, so everything but the name and the
                      // description keeps its value, the type and category among them.
                      TaskPersistentInfo info = stored;
                      info.Name = name;
                      info.Description = description;
                      return TaskStore().SetTaskInfo(id, info);
                    });
}

bool SettingsManager::SetTaskInfo(const platform::Uuid& id, const TaskPersistentInfo& info) {
  return ChangeTask(id, kOpInfo, TaskDataChangedSignal::kTaskInfo, "SettingsManager::SetTaskInfo",
                    [&](const TaskPersistentInfo& stored) {
                      // What a task is stays what it was created as: another
                      // type would not read its settings, another category
                      // would make a system task removable or a task
                      // unremovable.
                      if (info.Type != stored.Type || info.Category != stored.Category) {
                        throw ProductError(kRefusedTaskChange, "a task's type or category cannot be changed", kSource,
                                           __LINE__);
                      }
                      TaskPersistentInfo whole = info;
                      // The id argument decides. An id inside the caller's record that differs
                      // from it is overwritten, so one task's information cannot be stored under
                      // another's.
                      whole.PersistentTaskId = id;
                      return TaskStore().SetTaskInfo(id, whole);
                    });
}

bool SettingsManager::SetTaskSchedule(const platform::Uuid& id, const Settings::TaskSchedule& schedule) {
  return ChangeTask(id, kOpSchedule, TaskDataChangedSignal::kSchedule, "SettingsManager::SetTaskSchedule",
                    [&](const TaskPersistentInfo&) { return TaskStore().SetTaskSchedule(id, schedule); });
}

bool SettingsManager::SetTaskRunAsInfo(const platform::Uuid& id, const TaskRunAsInfo& runas) {
  return ChangeTask(id, kOpRunAs, 0, "SettingsManager::SetTaskRunAsInfo", [&](const TaskPersistentInfo&) {
    // An empty password is accepted as it is. Any other must already be protected by the caller,
    // since nothing here does it, and an unprotected one is refused before the store is touched.
    if (!runas.ImpersonationPassword.empty() && !director_.IsProtectedPassword(runas.ImpersonationPassword)) {
      throw ProductError(kRefusedTaskChange, "the run-as password is not protected with the service's key", kSource,
                         __LINE__);
    }
    return TaskStore().SetTaskRunAsInfo(id, runas);
  });
}

// Does not go through ChangeTask, because here a task that is not stored is an error with its own
// reason and event, where ChangeTask would return false without one.
bool SettingsManager::SetTaskSettings(const platform::Uuid& id, const Settings::TaskSettingsHolderBase& settings) {
  const std::wstring account = director_.GetCallingAccount();
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  TaskIdentity task;
  try {
    // Settings of a task that is not stored would be an orphan row, and
    // settings of another type could not be read back.
    TaskPersistentInfo stored;
    if (!TaskStore().GetTaskInfo(id, stored)) {
      throw ProductError(kTaskNotFoundError, "the task is not stored", kSource, __LINE__);
    }
    // Filled in before the type check, so that a refusal for the wrong type is reported with the
    // task's real type and name.
    task = {stored.Type, stored.Name};
    if (settings.GetTaskType() != stored.Type) {
      throw ProductError(kWrongTaskType, "the settings are of another task type", kSource, __LINE__);
    }
    CheckTaskFolders(settings, false);
    // The task was found above but may be removed by another thread before this write, so a store
    // that answers no is treated as a missing task.
    if (!TaskStore().SetTaskSettings(id, settings)) {
      throw ProductError(kTaskNotFoundError, "the task's settings are not stored", kSource, __LINE__);
    }
    Post(std::make_shared<ev::TaskStorageOperationEvent>(id, task.type, task.name, kOpSettings, account));
    Fire(std::make_shared<TaskDataChangedSignal>(id, TaskDataChangedSignal::kTaskSettings));
    return true;
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::SetTaskSettings",
              "failed because of error: " << e.GetFullDescription());
    Post(std::make_shared<ev::TaskStorageOperationFailedEvent>(id, task.type, task.name, kOpSettings, account, FailureReason(e)));
    return false;
  }
}

std::int16_t SettingsManager::RemoveTask(const platform::Uuid& id) {
  NORVA_LOG(GetServiceLogger(), 500, "SettingsManager::RemoveTask", "begin, ptid=" << IdText(id));
  const std::wstring account = director_.GetCallingAccount();
  Quenta::security::ThreadImpersonation scope(director_.GetServiceToken());
  // Failure is the starting value, so an error before the removal needs no assignment in the
  // handler.
  std::int16_t result = kTaskRemoveFailed;
  TaskIdentity task;
  try {
    TaskPersistentInfo stored;
    // The category has to be read before anything is removed, because a system task must be
    // refused with all its rows still in place.
    const bool found = TaskStore().GetTaskInfo(id, stored);
    if (found && stored.Category == kTaskCategorySystem) {
      NORVA_LOG(GetServiceLogger(), 300, "SettingsManager::RemoveTask",
                "remove request for system task rejected, ptid=" << IdText(id)
                                                                 << ", user=" << platform::text::ToUtf8(account));
      result = kSystemTaskNotRemovable;
    } else {
      task = {stored.Type, stored.Name};
      // Rows a task left without its information go too; only a stored task
      // is announced as removed.
      TaskStore().RemoveTask(id);
      // An id that is not stored also ends as removed, so removing the same task twice gives the
      // same result. The second time there is no event and no signal.
      result = kTaskRemoved;
      if (found) {
        Post(std::make_shared<ev::TaskStorageOperationEvent>(id, task.type, task.name, kOpRemove, account));
        Fire(std::make_shared<TaskRemovedSignal>(id));
      }
    }
  } catch (const BasicError& e) {
    NORVA_LOG(GetServiceLogger(), 200, "SettingsManager::RemoveTask",
              "failed because of error: " << e.GetFullDescription());
    // If the lookup itself failed, the event carries type 0 and an empty name, and only the id
    // tells which task was meant.
    Post(std::make_shared<ev::TaskStorageOperationFailedEvent>(id, task.type, task.name, kOpRemove, account, FailureReason(e)));
  }
  NORVA_LOG(GetServiceLogger(), 500, "SettingsManager::RemoveTask", "end");
  return result;
}

void SettingsManager::RemoveAllGroupTasks() {
  std::vector<TaskPersistentInfo> tasks;
  if (!GetTasksInfo(TaskFilter(0, 0, kTaskCategoryGroup, true, true), tasks)) {
    NORVA_LOG(GetServiceLogger(), 300, "SettingsManager::RemoveAllGroupTasks", "failed to get list of group tasks");
    return;
  }
  // Works from a list read beforehand, so removing tasks does not disturb the loop. Each result is
  // ignored: a task that cannot be removed is logged by RemoveTask, and the next one is tried.
  for (const auto& task : tasks) RemoveTask(task.PersistentTaskId);
}

}  // namespace Tarsk::BL
