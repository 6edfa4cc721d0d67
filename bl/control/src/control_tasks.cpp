// Task actions, task queries and the stored tasks.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

// Joins two sources into one list: the instances known to the task manager come first, then the
// stored tasks that have no instance among them. With stored tasks A and B and two instances of A,
// the answer holds A, A and B.
std::int16_t ControlServer::GetTasksInfo(const RpcBlob& filterBlob, RpcBlob& out) {
  return Checked(AnyRight().Registered(), [&]() -> std::int16_t {
    return Guarded("GetTasksInfo", "error occured: ", true, [&]() -> std::int16_t {
      // The filter is decoded inside the guarded part, so an exception from a malformed blob is
      // raised where Guarded can deal with it.
      const TaskFilter filter = Deserialize<TaskFilter>(filterBlob);
      const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
      const std::shared_ptr<SettingsManager> settings = SettingsMgr();
      // The task manager is required, the settings manager is not: without it the list still holds
      // the instances, but no schedules and no stored tasks.
      if (!tasks) return kFailed;
      TaskRuntimeInfoList instances;
      tasks->GetTasksRuntimeInfo(filter, instances);
      std::vector<TaskPersistentInfo> stored;
      // Stored tasks are fetched just when the filter asks for persistent ones, so for other
      // filters the second loop has nothing to do.
      if (filter.Persistent && settings) settings->GetTasksInfo(filter, stored);

      TaskInfoList list;
      for (const auto& runtime : instances) {
        auto info = std::make_shared<TaskInfo>();
        // Receives the instance's present state, which is then discarded: the call is made for the
        // persistent part. The entry carries the state from the listing, the one the filter was
        // applied to.
        TaskRuntimeInfo current;
        // An instance that ended since it was listed keeps what was listed.
        tasks->GetTaskInfoAndRuntimeInfo(runtime->RuntimeTaskId, info->PersistentInfo, current);
        info->RuntimeInfo = *runtime;
        // Set after the lookup, and from the listed instance, so the entry names its task even
        // when the lookup found nothing.
        info->PersistentInfo.PersistentTaskId = runtime->PersistentTaskId;
        Settings::TaskSchedule schedule;
        // A nil id means that the instance does not come from a stored task, so there is no
        // schedule to ask for. An entry whose schedule is not found is sent without one.
        if (!runtime->PersistentTaskId.IsNil() && settings &&
            settings->GetTaskSchedule(runtime->PersistentTaskId, schedule)) {
          info->ActualSchedule = schedule;
        }
        PackTimes(*info);
        list.push_back(std::move(info));
      }
      for (const TaskPersistentInfo& task : stored) {
        bool listed = false;
        // A stored task is skipped as soon as one instance carries its id, since the first loop
        // has already added an entry for it. Without this check a running task would be listed
        // twice.
        for (const auto& runtime : instances) listed = listed || runtime->PersistentTaskId == task.PersistentTaskId;
        if (listed) continue;
        auto info = std::make_shared<TaskInfo>();
        info->PersistentInfo = task;
        // The runtime part must be present even though nothing runs, so it is filled with the
        // placeholder for a task without an instance, which still carries the task's id.
        info->RuntimeInfo = NoInstance(task.PersistentTaskId);
        // The settings pointer is not null at this point: the stored list can only have entries if
        // the settings manager was there to fill it.
        CompleteTaskInfo(*info, settings.get(), *tasks);
        list.push_back(std::move(info));
      }
      return Deliver(Serialize(list), out);
    });
  });
}

// Registers the actions on tasks. Starting takes two calls: a Prepare procedure returns the
// runtime id of a new instance, and StartTask is then called with that id. Stopping, suspending
// and resuming use the same runtime id, not the id of the stored task.
void ControlServer::ServeTaskActions(Impl& impl) {
  impl.On<Control::PreparePersistentTaskStart>([this](const Uuid& ptid, Uuid& rtid) -> std::int16_t {
        return Checked(AllOf(AccessRights::kTaskControl), [&]() -> std::int16_t {
          // No token: the run-as identity is made when the instance starts.
          auto action = std::make_shared<TaskActionPrepareStartPersistent>(kInitiatorUser, ptid);
          const std::int16_t status = RunAction(action);
          // The action object carries the result, which is why this handler keeps its own pointer
          // to it after handing it to RunAction. The runtime id is read only after status 0;
          // otherwise the output is left alone.
          if (status == 0) rtid = action->GetRuntimeTaskId();
          return status;
        });
      })
      .On<Control::PrepareTemporaryTaskStart>([this](std::int32_t type, const std::wstring& name,
                                                     const std::wstring& alias, const RpcBlob& settings,
                                                     Uuid& rtid) -> std::int16_t {
        // Asks for two rights, since the caller both controls a task and defines a new one.
        // Starting a stored task above needs only the first.
        return Checked(AllOf(AccessRights::kTaskControl | AccessRights::kManageTasks), [&]() -> std::int16_t {
          // Declared outside the guarded step because it is built there and run after it. It stays
          // null when the settings cannot be loaded.
          std::shared_ptr<TaskActionPrepareStartTemporary> action;
          const std::int16_t made =
              Guarded("PrepareTemporaryTaskStart", "failed because of error: ", false, [&]() -> std::int16_t {
                // The type chooses the settings holder, which then reads its values from the
                // caller's blob. Both steps can raise, so they are kept in the guarded part and
                // the error is logged under this procedure's name.
                Settings::TaskSettingsHolderPtr holder = Settings::CreateTaskSettingsHolder(type);
                holder->LoadValues(*CallTree(settings));
                // The task gets an empty id because it is not a stored one; its name and alias
                // come from the call, and its category is fixed to the user's.
                const TaskPersistentInfo info(Uuid{}, type, kTaskCategoryUser, name, alias, L"");
                action = std::make_shared<TaskActionPrepareStartTemporary>(kInitiatorUser, info, std::move(holder));
                return 0;
              });
          // Must stay ahead of RunAction: for any status other than 0 the action was not built and
          // the pointer is null.
          if (made != 0) return made;
          const std::int16_t status = RunAction(action);
          if (status == 0) rtid = action->GetRuntimeTaskId();
          return status;
        });
      })
      .On<Control::StartTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionStart>(rtid); })
      .On<Control::StopTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionStop>(rtid); })
      .On<Control::SuspendTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionSuspend>(rtid); })
      .On<Control::ResumeTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionResume>(rtid); });
}

// Registers the read-only queries. Queries by persistent id look at the stored task first, and
// those by runtime id depend on a live instance; several of them hand over bytes that the task
// manager has already serialized.
void ControlServer::ServeTaskQueries(Impl& impl) {
  impl.On<Control::GetTaskInfoByPersistentId>([this](const Uuid& ptid, RpcBlob& out) {
        // TaskInfoQuery supplies the managers and the record to fill; the lambda does the lookup
        // and returns false when there is no such task.
        return TaskInfoQuery("GetTaskInfoByPersistentId", out,
                             [&ptid](TaskManagerImpl& tasks, SettingsManager* settings, TaskInfo& info) {
                               // The stored record is required. A missing settings manager counts
                               // as an unknown task, since without it nothing can be looked up.
                               if (!settings || !settings->GetTaskInfo(ptid, info.PersistentInfo)) return false;
                               // A stored task that is not running is a valid answer, so a failed
                               // runtime lookup is replaced by the placeholder instead of failing
                               // the query.
                               if (!tasks.GetRuntimeInfoByPtid(ptid, info.RuntimeInfo)) {
                                 info.RuntimeInfo = NoInstance(ptid);
                               }
                               return true;
                             });
      })
      .On<Control::GetTaskInfoByRuntimeId>([this](const Uuid& rtid, RpcBlob& out) {
        return TaskInfoQuery("GetTaskInfoByRuntimeId", out,
                             [&rtid](TaskManagerImpl& tasks, SettingsManager*, TaskInfo& info) {
                               // Both parts come from the task manager in one lookup, so the
                               // settings manager is not used. A stored task without an instance
                               // has no runtime id and cannot be found this way.
                               return tasks.GetTaskInfoAndRuntimeInfo(rtid, info.PersistentInfo, info.RuntimeInfo);
                             });
      })
      .On<Control::GetTasksInfo>([this](const RpcBlob& filter, RpcBlob& out) { return GetTasksInfo(filter, out); })
      .On<Control::GetTaskRuntimeInfo>([this](const Uuid& rtid, Tarsk::Rpc::RuntimeInfoRecord& out) -> std::int16_t {
        return Checked(AnyRight().Registered(), [&]() -> std::int16_t {
          const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
          TaskRuntimeInfo info;
          // A missing task manager gives the same status as an id it does not know, so a caller
          // cannot tell the two apart.
          if (!tasks || !tasks->GetRuntimeInfo(rtid, info)) return kUnknownTask;
          out = ToWire(info);
          return 0;
        });
      })
      .On<Control::GetRuntimeInfos>([this](const Tarsk::Rpc::RpcTaskFilter& wire, std::int32_t,
                                           std::vector<Tarsk::Rpc::RuntimeInfoRecord>& out) -> std::int16_t {
        return Checked(AnyRight().Registered(), [&]() -> std::int16_t {
          const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
          if (!tasks) return kFailed;
          // The wire form carries the flags as numbers, and any value other than 0 counts as true.
          // The second argument of the call is ignored.
          const TaskFilter filter(static_cast<std::uint32_t>(wire.typeMask), wire.type,
                                  static_cast<TaskCategory>(wire.category), wire.persistent != 0, wire.temporary != 0);
          TaskRuntimeInfoList infos;
          tasks->GetTasksRuntimeInfo(filter, infos);
          // Memory for the whole list is taken in one step, so running short is reported as
          // kNoMemory before a single record is converted. For an output that was empty on entry,
          // the loop below then appends without growing the vector.
          try {
            out.reserve(infos.size());
          } catch (const std::bad_alloc&) {
            CONTROL_LOG(logging::levels::error, "GetRuntimeInfos", "failed to allocate memory");
            return kNoMemory;
          }
          for (const auto& info : infos) out.push_back(ToWire(*info));
          return 0;
        });
      })
      .On<Control::GetRunningTaskStatistics>(
          [this](const Uuid& rtid, std::int32_t& kind, RpcBlob& out) -> std::int16_t {
            return Checked(AllOf(AccessRights::kReadStatus).Registered(), [&]() -> std::int16_t {
              return Guarded("GetRunningTaskStatistics", "failed because of error: ", true, [&]() -> std::int16_t {
                const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
                if (!tasks) return kFailed;
                TaskType type = 0;
                std::vector<std::uint8_t> bytes;
                tasks->GetTaskStatistics(rtid, true, type, bytes);
                const std::int16_t status = Deliver(std::move(bytes), out);
                // The kind tells the caller which statistics the bytes hold, so it is set only
                // when Deliver has accepted them. On failure it keeps its earlier value.
                if (status == 0) kind = type;
                return status;
              });
            });
          })
      .On<Control::GetTaskLoginByRuntimeTaskId>([this](const Uuid& rtid, RpcBlob& out) -> std::int16_t {
        // The login and the settings of an instance are read under impersonation and need the
        // right to read settings, unlike the runtime queries above, which accept any right.
        return Impersonated("GetTaskLoginByRuntimeTaskId", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
          TaskRunAsInfo login;
          // An id without a login ends in kFailed here, while the settings query below answers
          // kUnknownTask for an id it cannot serve. Callers that test for a certain status depend
          // on the difference.
          if (!tasks || !tasks->GetTaskLogin(rtid, login)) return kFailed;
          return Deliver(Serialize(login), out);
        });
      })
      .On<Control::GetTaskSettingsByRuntimeTaskId>([this](const Uuid& rtid, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskSettingsByRuntimeTaskId", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
          std::vector<std::uint8_t> bytes;
          if (!tasks || !tasks->GetTaskSettingsData(rtid, bytes)) return kUnknownTask;
          // The bytes are already in wire form, so they are moved into the answer without passing
          // through Serialize.
          return Deliver(std::move(bytes), out);
        });
      });
}

// The caller stays impersonated while the settings manager works, so that its
// events name the caller.
void ControlServer::ServeStoredTasks(Impl& impl) {
  // The settings manager chooses the id of the new task and the caller gets it back.
  // CreatePersistentTaskEx below differs in that the caller supplies the id.
  impl.On<Control::CreatePersistentTask>([this](std::int32_t type, std::int32_t category, const std::wstring& name,
                                                const std::wstring& description, Uuid& ptid) -> std::int16_t {
        return Impersonated(
            "CreatePersistentTask", AccessRights::kWriteSettings | AccessRights::kManageTasks, [&]() -> std::int16_t {
              const auto settings = SettingsMgr();
              Uuid id;
              // The null check comes first, so a missing settings manager takes the same path as a
              // refused creation: one log line and kFailed.
              if (!settings ||
                  !settings->CreateNewTask(type, static_cast<TaskCategory>(category), name, description, id)) {
                CONTROL_LOG(logging::levels::error, "CreatePersistentTask", "SettingsManager failed to create task.");
                return kFailed;
              }
              CONTROL_LOG(logging::levels::detail, "CreatePersistentTask",
                          "SettingsManager created task with id={" << platform::text::UuidToString(id) << "}");
              // The new id is copied out only on success; until then it stays in the local
              // variable, and the caller's output is untouched.
              ptid = id;
              return 0;
            });
      })
      .On<Control::CreatePersistentTaskEx>([this](const Uuid& ptid, std::int32_t type, std::int32_t category,
                                                  const std::wstring& name,
                                                  const std::wstring& description) -> std::int16_t {
        return Impersonated(
            "CreatePersistentTaskEx", AccessRights::kWriteSettings | AccessRights::kManageTasks, [&]() -> std::int16_t {
              const auto settings = SettingsMgr();
              if (!settings ||
                  !settings->CreateNewTask(ptid, type, static_cast<TaskCategory>(category), name, description)) {
                CONTROL_LOG(logging::levels::error, "CreatePersistentTaskEx", "SettingsManager failed to create task.");
                return kFailed;
              }
              CONTROL_LOG(logging::levels::detail, "CreatePersistentTaskEx",
                          "SettingsManager created task with id={" << platform::text::UuidToString(ptid) << "}");
              return 0;
            });
      })
      .On<Control::SetTaskInfo>(
          [this](const Uuid& ptid, const std::wstring& name, const std::wstring& description) -> std::int16_t {
            // Changing the name and the description asks for the right to manage tasks, not for
            // the right to write settings, which the setters further down require.
            return Impersonated("SetTaskInfo", AccessRights::kManageTasks, [&]() -> std::int16_t {
              const auto settings = SettingsMgr();
              return settings && settings->SetTaskInfo(ptid, name, description) ? 0 : kFailed;
            });
          })
      .On<Control::GetTaskSettings>([this](const Uuid& ptid, std::int32_t type, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskSettings", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          const Settings::TaskSettingsHolderPtr holder = settings ? settings->GetTaskSettings(ptid, type) : nullptr;
          // The holder is null when the settings manager is missing as well as when it has no
          // settings for this id and type; both give kUnknownTask.
          if (!holder) return kUnknownTask;
          const auto container = tree::CreateContainer();
          // SaveFull here and LoadFull in SetTaskSettings form a pair: what this query returns is
          // the form the setter reads. PrepareTemporaryTaskStart uses LoadValues instead, so the
          // two forms must not be mixed.
          holder->SaveFull(*container);
          return Deliver(tree::ToBinary(*container), out);
        });
      })
      .On<Control::SetTaskSettings>([this](const Uuid& ptid, std::int32_t type, const RpcBlob& blob) -> std::int16_t {
        // An empty blob is refused before the caller is impersonated, so this status says nothing
        // about the caller's rights.
        if (blob.empty()) return kMissingArgument;
        return Impersonated("SetTaskSettings", AccessRights::kWriteSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          Settings::TaskSettingsHolderPtr holder = Settings::CreateTaskSettingsHolder(type);
          // The blob is read into a fresh holder before the settings manager is asked to store
          // anything. If reading raises, control leaves here and the stored settings remain as
          // they were.
          holder->LoadFull(*CallTree(blob));
          return settings && settings->SetTaskSettings(ptid, *holder) ? 0 : kFailed;
        });
      })
      .On<Control::GetTaskSchedule>([this](const Uuid& ptid, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskSchedule", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          Settings::TaskSchedule schedule;
          // The local schedule is serialized only after a successful lookup, so a default one is
          // never sent in place of a missing one.
          if (!settings || !settings->GetTaskSchedule(ptid, schedule)) return kFailed;
          return Deliver(Serialize(schedule), out);
        });
      })
      .On<Control::SetTaskSchedule>([this](const Uuid& ptid, const RpcBlob& blob) -> std::int16_t {
        if (blob.empty()) return kMissingArgument;
        return Impersonated("SetTaskSchedule", AccessRights::kWriteSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          // Decoded in full before SetTaskSchedule is called, so a blob that cannot be read does
          // not reach the stored schedule.
          const auto schedule = Deserialize<Settings::TaskSchedule>(blob);
          return settings && settings->SetTaskSchedule(ptid, schedule) ? 0 : kFailed;
        });
      })
      .On<Control::GetTaskRunAsInfo>([this](const Uuid& ptid, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskRunAsInfo", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          TaskRunAsInfo runAs;
          // A task without a stored run-as record and a missing settings manager both give
          // kFailed, as in GetTaskSchedule.
          if (!settings || !settings->GetTaskRunAsInfo(ptid, runAs)) return kFailed;
          return Deliver(Serialize(runAs), out);
        });
      })
      .On<Control::SetTaskRunAsInfo>([this](const Uuid& ptid, const RpcBlob& blob) -> std::int16_t {
        if (blob.empty()) return kMissingArgument;
        return Impersonated("SetTaskRunAsInfo", AccessRights::kWriteSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          // As with the schedule, the record is decoded first and stored second, so an exception
          // while decoding leaves the stored one in place.
          const auto runAs = Deserialize<TaskRunAsInfo>(blob);
          return settings && settings->SetTaskRunAsInfo(ptid, runAs) ? 0 : kFailed;
        });
      })
      .On<Control::RemoveTask>([this](const Uuid& ptid) -> std::int16_t {
        return Impersonated("RemoveTask", AccessRights::kManageTasks, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          // RemoveTask returns a status of its own, which goes to the caller as it is, while the
          // setters above reduce a yes or no to 0 or kFailed.
          return settings ? settings->RemoveTask(ptid) : kFailed;
        });
      });
}

}  // namespace Tarsk::BL::control_detail
