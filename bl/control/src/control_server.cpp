#include "tarsk/bl/control_server.h"

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/control_interface.h"
#include "platform/fenn.h"
#include "platform/logging.h"
#include "platform/rpc/interface.h"
#include "platform/security.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_actions.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/error.h"
#include "tool/system/local_time.h"

namespace Tarsk::BL {

namespace {

namespace rpc = platform::rpc;
namespace tree = Quenta::Serialization::StlDTree;
using Control = Tarsk::Rpc::IRpcBLControl;
using platform::Uuid;
using Tarsk::Rpc::RpcBlob;

constexpr std::int16_t kImpersonationFailed = 5;
constexpr std::int16_t kMissingArgument = 6;
constexpr std::int16_t kNoMemory = 7;
constexpr std::int16_t kRightsRefused = 9;
constexpr std::int16_t kShuttingDown = 11;
constexpr std::int16_t kUnknownTask = 102;
constexpr std::int16_t kFailed = -1;

// Every right of the interface: the mask of the checks that ask for any right.
constexpr std::uint32_t kAnyRight =
    AccessRights::kTaskControl | AccessRights::kWriteSettings | AccessRights::kReadSettings |
    AccessRights::kManageTasks | AccessRights::kQuarantine | AccessRights::kChangeReports | AccessRights::kReadReports |
    AccessRights::kReadStatus | AccessRights::kReadControl | AccessRights::kWriteDac;

// How often a thread waiting for a task action looks whether the service stops.
constexpr std::chrono::milliseconds kActionWaitSlice{250};

#define CONTROL_LOG(level, where, ...) NORVA_LOG(GetServiceLogger(), level, "IRpcBLControl_" where, __VA_ARGS__)

// The caller of the running procedure. Check impersonates it (the access
// manager and the identity below see the caller the kernel named for the
// connection); the impersonation lasts until Revert or the end of the call.
class Caller {
 public:
  explicit Caller(const ControlManagers& managers) : managers_(managers) {}

  // 0, 5 when the caller cannot be impersonated, 9 when it lacks every bit
  // (`all`) or any bit of `mask`.
  std::int16_t Check(std::uint32_t mask, bool all) {
    scope_.emplace();
    if (scope_->status() != platform::status::kSuccess || !rpc::ImpersonatedCaller()) {
      scope_.reset();
      return kImpersonationFailed;
    }
    const std::shared_ptr<AccessManager> access = managers_.access ? managers_.access() : nullptr;
    if (!access) return kRightsRefused;
    return (all ? access->CheckAllRights(mask) : access->CheckAnyRight(mask)) ? 0 : kRightsRefused;
  }
  std::int16_t CheckAll(std::uint32_t mask) { return Check(mask, true); }
  std::int16_t CheckAny() { return Check(kAnyRight, false); }

  // The impersonated caller's identity; null when none is impersonated.
  platform::security::Token Token() const {
    const rpc::PeerIdentity* peer = rpc::ImpersonatedCaller();
    if (!peer) return nullptr;
    return std::make_shared<const platform::security::Credentials>(
        platform::security::Credentials{peer->uid, peer->gid, peer->groups});
  }
  std::uint32_t Uid() const {
    const rpc::PeerIdentity* peer = rpc::ImpersonatedCaller();
    return peer ? peer->uid : 0;
  }
  void Revert() { scope_.reset(); }

 private:
  const ControlManagers& managers_;
  std::optional<rpc::ImpersonationScope> scope_;
};

using FennRegistration = platform::fenn::CheckScope;

// The low 16 bits of a product error's code; -1 when they are 0, so that a
// failure never reads as success.
std::int16_t ProductStatus(const Quenta::Error& e) {
  const auto code = static_cast<std::int16_t>(e.code() & 0xFFFFu);
  return code != 0 ? code : kFailed;
}

// Runs a procedure's work and maps what it raises: a product error to its
// code (when `productCodes`), anything else to -1; each logged at level 200
// as "IRpcBLControl_<name>: <text><error>".
template <typename Work>
std::int16_t Guarded(const char* name, const char* text, bool productCodes, Work&& work) {
  try {
    return work();
  } catch (const ProductError& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + name, text << e.what());
    return productCodes ? ProductStatus(e) : kFailed;
  } catch (const std::bad_alloc&) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + name,
              text << "out of memory");
    return kFailed;
  } catch (const rpc::Exception&) {
    throw;  // the caller receives the run-time's fault
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + name, text << e.what());
    return kFailed;
  }
}

template <typename Record>
RpcBlob Serialize(const Record& record) {
  const auto container = tree::CreateContainer();
  Save(*container, record);
  return tree::ToBinary(*container);
}

// A record from an input blob; raises what the serialization layer raises.
template <typename Record>
Record Deserialize(const RpcBlob& blob) {
  const auto container = tree::CreateContainer(blob);
  Record record;
  Load(*container, record);
  return record;
}

std::int64_t Packed(std::int64_t time) { return static_cast<std::int64_t>(LocalTimeToPacked(time)); }

// Every time of a task information as a packed local date-time.
void PackTimes(TaskInfo& info) {
  info.RuntimeInfo.StartTime = Packed(info.RuntimeInfo.StartTime);
  info.RuntimeInfo.EstimatedFinishTime = Packed(info.RuntimeInfo.EstimatedFinishTime);
  info.HistoricalInfo.LastStartTime = Packed(info.HistoricalInfo.LastStartTime);
  info.HistoricalInfo.LastFinishTime = Packed(info.HistoricalInfo.LastFinishTime);
  info.HistoricalInfo.LastCompletedTime = Packed(info.HistoricalInfo.LastCompletedTime);
}

Tarsk::Rpc::RuntimeInfoRecord ToWire(const TaskRuntimeInfo& info) {
  Tarsk::Rpc::RuntimeInfoRecord record;
  record.persistentTaskId = info.PersistentTaskId;
  record.runtimeTaskId = info.RuntimeTaskId;
  record.state = info.CurrentState;
  record.previousState = info.PreviousState;
  record.completePercent = info.CompletePercent;
  record.startTime = LocalTimeToPacked(info.StartTime);
  record.estimatedFinishTime = LocalTimeToPacked(info.EstimatedFinishTime);
  return record;
}

// The runtime part of a stored task without an instance: states 0, no times.
TaskRuntimeInfo NoInstance(const Uuid& ptid) {
  TaskRuntimeInfo info;
  info.PersistentTaskId = ptid;
  info.StartTime = -1;
  info.EstimatedFinishTime = -1;
  return info;
}

// The schedule and the historical part of a task information: the stored ones
// for a stored task, the defaults otherwise.
void CompleteTaskInfo(TaskInfo& info, SettingsManager* settings, TaskManagerImpl& tasks) {
  const Uuid& ptid = info.PersistentInfo.PersistentTaskId;
  Settings::TaskSchedule schedule;
  if (ptid.IsNil() || !settings || !settings->GetTaskSchedule(ptid, schedule)) schedule = Settings::TaskSchedule();
  info.ActualSchedule = schedule;
  TaskHistoricalInfo historical;
  if (ptid.IsNil() || !tasks.GetHistoricalInfo(ptid, historical)) historical = TaskHistoricalInfo();
  info.HistoricalInfo = historical;
  PackTimes(info);
}

// Copies bytes into an output blob: 0, or -1 for no bytes.
std::int16_t Deliver(std::vector<std::uint8_t> bytes, RpcBlob& out) {
  if (bytes.empty()) return kFailed;
  out = std::move(bytes);
  return 0;
}

class ControlServer {
 public:
  explicit ControlServer(ControlManagers managers) : m_(std::move(managers)) {}

  void Serve(rpc::InterfaceTable& table);

 private:
  std::shared_ptr<TaskManagerImpl> Tasks() const { return m_.tasks ? m_.tasks() : nullptr; }
  std::shared_ptr<SettingsManager> SettingsMgr() const { return m_.settings ? m_.settings() : nullptr; }
  std::shared_ptr<ControllerManager> Controllers() const { return m_.controllers ? m_.controllers() : nullptr; }
  std::int32_t ServiceState() const { return m_.serviceState ? m_.serviceState() : 0; }
  bool Stopping() const { return ServiceState() >= kServiceStopping; }

  // Queues the action and waits until it completed: its mapped result. The
  // queue completes every action it was given, also when it stops; the wait
  // also ends, with 11, once the service stops, so no call holds up the stop.
  template <typename Action>
  std::int16_t RunAction(const std::shared_ptr<Action>& action) {
    const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
    if (!tasks) return kShuttingDown;
    tasks->QueueTaskAction(action);
    while (!action->WaitCompleted(static_cast<std::uint32_t>(kActionWaitSlice.count()))) {
      if (Stopping()) return kShuttingDown;
    }
    return static_cast<std::int16_t>(ToProcedureStatus(action->GetResult()));
  }

  // Start, stop, suspend and resume: the caller's identity goes with the action.
  template <typename Action>
  std::int16_t InstanceAction(const Uuid& rtid) {
    Caller caller(m_);
    if (const std::int16_t s = caller.CheckAll(AccessRights::kTaskControl)) return s;
    platform::security::Token token = caller.Token();
    caller.Revert();
    return RunAction(std::make_shared<Action>(kInitiatorUser, rtid, std::move(token)));
  }

  template <typename Change>
  std::int16_t ChangeSubscriptions(const rpc::ServerContext& context, std::uint32_t mask, bool all, Change change) {
    if (!context.user) return kMissingArgument;
    Caller caller(m_);
    if (const std::int16_t s = caller.Check(mask, all)) return s;
    caller.Revert();
    const std::shared_ptr<ControllerManager> controllers = Controllers();
    return controllers && change(*controllers, *static_cast<const std::uint32_t*>(context.user)) ? 0 : kFailed;
  }

  // Reads a task information whose persistent part `read` fills: 0, or 102
  // when it finds none.
  template <typename Read>
  std::int16_t TaskInfoQuery(const char* name, RpcBlob& out, Read read) {
    Caller caller(m_);
    if (const std::int16_t s = caller.CheckAny()) return s;
    caller.Revert();
    FennRegistration fenn;
    return Guarded(name, "failed because of error: ", true, [&]() -> std::int16_t {
      const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
      const std::shared_ptr<SettingsManager> settings = SettingsMgr();
      if (!tasks) return kFailed;
      TaskInfo info;
      if (!read(*tasks, settings.get(), info)) return kUnknownTask;
      CompleteTaskInfo(info, settings.get(), *tasks);
      return Deliver(Serialize(info), out);
    });
  }

  // A procedure that keeps impersonating its caller while it works (the
  // settings manager's events name the caller): the check of all of `mask`,
  // then `work`, registered with the driver-synchronisation library and
  // guarded (errors give -1).
  template <typename Work>
  std::int16_t Impersonated(const char* name, std::uint32_t mask, Work&& work) {
    Caller caller(m_);
    if (const std::int16_t s = caller.CheckAll(mask)) return s;
    FennRegistration fenn;
    return Guarded(name, "failed because of error: ", false, std::forward<Work>(work));
  }

  std::int16_t GetTasksInfo(const RpcBlob& filterBlob, RpcBlob& out);

  ControlManagers m_;
};

std::int16_t ControlServer::GetTasksInfo(const RpcBlob& filterBlob, RpcBlob& out) {
  Caller caller(m_);
  if (const std::int16_t s = caller.CheckAny()) return s;
  caller.Revert();
  FennRegistration fenn;
  return Guarded("GetTasksInfo", "error occured: ", true, [&]() -> std::int16_t {
    const TaskFilter filter = Deserialize<TaskFilter>(filterBlob);
    const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
    const std::shared_ptr<SettingsManager> settings = SettingsMgr();
    if (!tasks) return kFailed;
    TaskRuntimeInfoList instances;
    tasks->GetTasksRuntimeInfo(filter, instances);
    std::vector<TaskPersistentInfo> stored;
    if (filter.Persistent && settings) settings->GetTasksInfo(filter, stored);

    TaskInfoList list;
    for (const auto& runtime : instances) {
      auto info = std::make_shared<TaskInfo>();
      TaskRuntimeInfo current;
      // An instance that ended since it was listed keeps what was listed.
      tasks->GetTaskInfoAndRuntimeInfo(runtime->RuntimeTaskId, info->PersistentInfo, current);
      info->RuntimeInfo = *runtime;
      info->PersistentInfo.PersistentTaskId = runtime->PersistentTaskId;
      Settings::TaskSchedule schedule;
      if (!runtime->PersistentTaskId.IsNil() && settings &&
          settings->GetTaskSchedule(runtime->PersistentTaskId, schedule)) {
        info->ActualSchedule = schedule;
      }
      PackTimes(*info);
      list.push_back(std::move(info));
    }
    for (const TaskPersistentInfo& task : stored) {
      bool listed = false;
      for (const auto& runtime : instances) listed = listed || runtime->PersistentTaskId == task.PersistentTaskId;
      if (listed) continue;
      auto info = std::make_shared<TaskInfo>();
      info->PersistentInfo = task;
      info->RuntimeInfo = NoInstance(task.PersistentTaskId);
      CompleteTaskInfo(*info, settings.get(), *tasks);
      list.push_back(std::move(info));
    }
    return Deliver(Serialize(list), out);
  });
}

void ControlServer::Serve(rpc::InterfaceTable& table) {
  rpc::Implementation<Control> impl;

  // ---- Controllers and their subscriptions --------------------------------

  impl.On<Control::RegisterController>([this](const std::wstring& endpoint, rpc::ServerContext& out) -> std::int16_t {
        Caller caller(m_);
        if (const std::int16_t s = caller.CheckAny()) return s;
        const std::uint32_t uid = caller.Uid();
        caller.Revert();
        const std::shared_ptr<ControllerManager> controllers = Controllers();
        // The manager talks only to an endpoint that `uid` serves.
        const std::uint32_t ticket = controllers ? controllers->RegisterController(endpoint, uid) : 0;
        if (ticket == 0) return kFailed;
        auto* cell = new (std::nothrow) std::uint32_t(ticket);
        if (!cell) {
          controllers->UnregisterController(ticket);
          return kFailed;
        }
        out.user = cell;
        return 0;
      })
      .On<Control::UnregisterController>([this](const rpc::ServerContext& in, rpc::ServerContext& out) {
        out = in;
        if (!in.user) return;
        Caller caller(m_);
        // Without a right the controller stays, with its handle, until its run-down.
        if (caller.CheckAny()) return;
        caller.Revert();
        const std::uint32_t ticket = *static_cast<const std::uint32_t*>(in.user);
        if (const auto controllers = Controllers()) controllers->UnregisterController(ticket);
        rpc::ServerContext released = in;
        if (rpc::ReleaseContext(released) == platform::status::kSuccess) delete static_cast<std::uint32_t*>(in.user);
        out = released;
      })
      .On<Control::SubscribeEvent>([this](const rpc::ServerContext& context, std::int32_t type) {
        return ChangeSubscriptions(context, kSubscribeRights, true, [type](ControllerManager& m, std::uint32_t id) {
          return m.SubscribeEvent(id, type);
        });
      })
      .On<Control::SubscribeMultipleEvents>([this](const rpc::ServerContext& context,
                                                   const Tarsk::Rpc::ShortList<std::int32_t>& types) {
        return ChangeSubscriptions(context, kSubscribeRights, true, [&types](ControllerManager& m, std::uint32_t id) {
          return m.SubscribeMultipleEvents(id, types);
        });
      })
      .On<Control::UnsubscribeEvent>([this](const rpc::ServerContext& context, std::int32_t type) {
        return ChangeSubscriptions(context, kAnyRight, false, [type](ControllerManager& m, std::uint32_t id) {
          return m.UnsubscribeEvent(id, type);
        });
      })
      .On<Control::UnsubscribeMultipleEvents>(
          [this](const rpc::ServerContext& context, const Tarsk::Rpc::ShortList<std::int32_t>& types) {
            return ChangeSubscriptions(context, kAnyRight, false, [&types](ControllerManager& m, std::uint32_t id) {
              return m.UnsubscribeMultipleEvents(id, types);
            });
          })
      .Rundown([this](void* user) {
        if (!user) return;
        auto* cell = static_cast<std::uint32_t*>(user);
        CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                    "begin"
                        << ", ticket=" << *cell);
        const std::int32_t state = ServiceState();
        if (state == kServiceRunning) {
          if (const auto controllers = Controllers()) controllers->UnregisterController(*cell);
          CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                      "controller unregistered"
                          << ", ticket=" << *cell);
        } else {
          CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                      "can't unregister controller because service state"
                          << ", state=" << state);
        }
        CONTROL_LOG(logging::levels::detail, "ContextHandle_rundown",
                    "end"
                        << ", ticket=" << *cell);
        delete cell;
      })
      .On<Control::Reserved38>([]() -> std::int16_t { return 4; });

  // ---- Task actions -------------------------------------------------------

  impl.On<Control::PreparePersistentTaskStart>([this](const Uuid& ptid, Uuid& rtid) -> std::int16_t {
        Caller caller(m_);
        if (const std::int16_t s = caller.CheckAll(AccessRights::kTaskControl)) return s;
        caller.Revert();
        // No token: the run-as identity is made when the instance starts.
        auto action = std::make_shared<TaskActionPrepareStartPersistent>(kInitiatorUser, ptid);
        const std::int16_t status = RunAction(action);
        if (status == 0) rtid = action->GetRuntimeTaskId();
        return status;
      })
      .On<Control::PrepareTemporaryTaskStart>([this](std::int32_t type, const std::wstring& name,
                                                     const std::wstring& alias, const RpcBlob& settings,
                                                     Uuid& rtid) -> std::int16_t {
        Caller caller(m_);
        if (const std::int16_t s = caller.CheckAll(AccessRights::kTaskControl | AccessRights::kManageTasks)) return s;
        caller.Revert();
        std::shared_ptr<TaskActionPrepareStartTemporary> action;
        const std::int16_t made =
            Guarded("PrepareTemporaryTaskStart", "failed because of error: ", false, [&]() -> std::int16_t {
              Settings::TaskSettingsHolderPtr holder = Settings::CreateTaskSettingsHolder(type);
              holder->LoadValues(*tree::CreateContainer(settings));
              const TaskPersistentInfo info(Uuid{}, type, kTaskCategoryUser, name, alias, L"");
              action = std::make_shared<TaskActionPrepareStartTemporary>(kInitiatorUser, info, std::move(holder));
              return 0;
            });
        if (made != 0) return made;
        const std::int16_t status = RunAction(action);
        if (status == 0) rtid = action->GetRuntimeTaskId();
        return status;
      })
      .On<Control::StartTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionStart>(rtid); })
      .On<Control::StopTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionStop>(rtid); })
      .On<Control::SuspendTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionSuspend>(rtid); })
      .On<Control::ResumeTask>([this](const Uuid& rtid) { return InstanceAction<TaskActionResume>(rtid); });

  // ---- Task queries -------------------------------------------------------

  impl.On<Control::GetTaskInfoByPersistentId>([this](const Uuid& ptid, RpcBlob& out) {
        return TaskInfoQuery("GetTaskInfoByPersistentId", out,
                             [&ptid](TaskManagerImpl& tasks, SettingsManager* settings, TaskInfo& info) {
                               if (!settings || !settings->GetTaskInfo(ptid, info.PersistentInfo)) return false;
                               if (!tasks.GetRuntimeInfoByPtid(ptid, info.RuntimeInfo)) {
                                 info.RuntimeInfo = NoInstance(ptid);
                               }
                               return true;
                             });
      })
      .On<Control::GetTaskInfoByRuntimeId>([this](const Uuid& rtid, RpcBlob& out) {
        return TaskInfoQuery("GetTaskInfoByRuntimeId", out,
                             [&rtid](TaskManagerImpl& tasks, SettingsManager*, TaskInfo& info) {
                               return tasks.GetTaskInfoAndRuntimeInfo(rtid, info.PersistentInfo, info.RuntimeInfo);
                             });
      })
      .On<Control::GetTasksInfo>([this](const RpcBlob& filter, RpcBlob& out) { return GetTasksInfo(filter, out); })
      .On<Control::GetTaskRuntimeInfo>([this](const Uuid& rtid, Tarsk::Rpc::RuntimeInfoRecord& out) -> std::int16_t {
        Caller caller(m_);
        if (const std::int16_t s = caller.CheckAny()) return s;
        caller.Revert();
        FennRegistration fenn;
        const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
        TaskRuntimeInfo info;
        if (!tasks || !tasks->GetRuntimeInfo(rtid, info)) return kUnknownTask;
        out = ToWire(info);
        return 0;
      })
      .On<Control::GetRuntimeInfos>([this](const Tarsk::Rpc::RpcTaskFilter& wire, std::int32_t,
                                           std::vector<Tarsk::Rpc::RuntimeInfoRecord>& out) -> std::int16_t {
        Caller caller(m_);
        if (const std::int16_t s = caller.CheckAny()) return s;
        caller.Revert();
        FennRegistration fenn;
        const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
        if (!tasks) return kFailed;
        const TaskFilter filter(static_cast<std::uint32_t>(wire.typeMask), wire.type,
                                static_cast<TaskCategory>(wire.category), wire.persistent != 0, wire.temporary != 0);
        TaskRuntimeInfoList infos;
        tasks->GetTasksRuntimeInfo(filter, infos);
        try {
          out.reserve(infos.size());
        } catch (const std::bad_alloc&) {
          CONTROL_LOG(logging::levels::error, "GetRuntimeInfos", "failed to allocate memory");
          return kNoMemory;
        }
        for (const auto& info : infos) out.push_back(ToWire(*info));
        return 0;
      })
      .On<Control::GetRunningTaskStatistics>(
          [this](const Uuid& rtid, std::int32_t& kind, RpcBlob& out) -> std::int16_t {
            Caller caller(m_);
            if (const std::int16_t s = caller.CheckAll(AccessRights::kReadStatus)) return s;
            caller.Revert();
            FennRegistration fenn;
            return Guarded("GetRunningTaskStatistics", "failed because of error: ", true, [&]() -> std::int16_t {
              const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
              if (!tasks) return kFailed;
              TaskType type = 0;
              std::vector<std::uint8_t> bytes;
              tasks->GetTaskStatistics(rtid, true, type, bytes);
              const std::int16_t status = Deliver(std::move(bytes), out);
              if (status == 0) kind = type;
              return status;
            });
          })
      .On<Control::GetTaskLoginByRuntimeTaskId>([this](const Uuid& rtid, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskLoginByRuntimeTaskId", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
          TaskRunAsInfo login;
          if (!tasks || !tasks->GetTaskLogin(rtid, login)) return kFailed;
          return Deliver(Serialize(login), out);
        });
      })
      .On<Control::GetTaskSettingsByRuntimeTaskId>([this](const Uuid& rtid, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskSettingsByRuntimeTaskId", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
          std::vector<std::uint8_t> bytes;
          if (!tasks || !tasks->GetTaskSettingsData(rtid, bytes)) return kUnknownTask;
          return Deliver(std::move(bytes), out);
        });
      });

  // ---- Stored tasks: the caller stays impersonated while the settings
  // manager works, so that its events name the caller. ---------------------

  impl.On<Control::CreatePersistentTask>([this](std::int32_t type, std::int32_t category, const std::wstring& name,
                                                const std::wstring& description, Uuid& ptid) -> std::int16_t {
        return Impersonated(
            "CreatePersistentTask", AccessRights::kWriteSettings | AccessRights::kManageTasks, [&]() -> std::int16_t {
              const auto settings = SettingsMgr();
              Uuid id;
              if (!settings ||
                  !settings->CreateNewTask(type, static_cast<TaskCategory>(category), name, description, id)) {
                CONTROL_LOG(logging::levels::error, "CreatePersistentTask", "SettingsManager failed to create task.");
                return kFailed;
              }
              CONTROL_LOG(logging::levels::detail, "CreatePersistentTask",
                          "SettingsManager created task with id={" << platform::text::UuidToString(id) << "}");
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
            return Impersonated("SetTaskInfo", AccessRights::kManageTasks, [&]() -> std::int16_t {
              const auto settings = SettingsMgr();
              return settings && settings->SetTaskInfo(ptid, name, description) ? 0 : kFailed;
            });
          })
      .On<Control::GetTaskSettings>([this](const Uuid& ptid, std::int32_t type, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskSettings", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          const Settings::TaskSettingsHolderPtr holder = settings ? settings->GetTaskSettings(ptid, type) : nullptr;
          if (!holder) return kUnknownTask;
          const auto container = tree::CreateContainer();
          holder->SaveFull(*container);
          return Deliver(tree::ToBinary(*container), out);
        });
      })
      .On<Control::SetTaskSettings>([this](const Uuid& ptid, std::int32_t type, const RpcBlob& blob) -> std::int16_t {
        if (blob.empty()) return kMissingArgument;
        return Impersonated("SetTaskSettings", AccessRights::kWriteSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          Settings::TaskSettingsHolderPtr holder = Settings::CreateTaskSettingsHolder(type);
          holder->LoadValues(*tree::CreateContainer(blob));
          return settings && settings->SetTaskSettings(ptid, *holder) ? 0 : kFailed;
        });
      })
      .On<Control::GetTaskSchedule>([this](const Uuid& ptid, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskSchedule", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          Settings::TaskSchedule schedule;
          if (!settings || !settings->GetTaskSchedule(ptid, schedule)) return kFailed;
          return Deliver(Serialize(schedule), out);
        });
      })
      .On<Control::SetTaskSchedule>([this](const Uuid& ptid, const RpcBlob& blob) -> std::int16_t {
        if (blob.empty()) return kMissingArgument;
        return Impersonated("SetTaskSchedule", AccessRights::kWriteSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          const auto schedule = Deserialize<Settings::TaskSchedule>(blob);
          return settings && settings->SetTaskSchedule(ptid, schedule) ? 0 : kFailed;
        });
      })
      .On<Control::GetTaskRunAsInfo>([this](const Uuid& ptid, RpcBlob& out) -> std::int16_t {
        return Impersonated("GetTaskRunAsInfo", AccessRights::kReadSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          TaskRunAsInfo runAs;
          if (!settings || !settings->GetTaskRunAsInfo(ptid, runAs)) return kFailed;
          return Deliver(Serialize(runAs), out);
        });
      })
      .On<Control::SetTaskRunAsInfo>([this](const Uuid& ptid, const RpcBlob& blob) -> std::int16_t {
        if (blob.empty()) return kMissingArgument;
        return Impersonated("SetTaskRunAsInfo", AccessRights::kWriteSettings, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          const auto runAs = Deserialize<TaskRunAsInfo>(blob);
          return settings && settings->SetTaskRunAsInfo(ptid, runAs) ? 0 : kFailed;
        });
      })
      .On<Control::RemoveTask>([this](const Uuid& ptid) -> std::int16_t {
        return Impersonated("RemoveTask", AccessRights::kManageTasks, [&]() -> std::int16_t {
          const auto settings = SettingsMgr();
          return settings ? settings->RemoveTask(ptid) : kFailed;
        });
      });

  table = impl.Table();
}

}  // namespace

void ServeControlInterface(rpc::InterfaceTable& table, ControlManagers managers) {
  // The handlers keep the server, which keeps the managers' getters.
  auto server = std::make_shared<ControlServer>(std::move(managers));
  rpc::InterfaceTable served;
  server->Serve(served);
  table.id = served.id;
  table.major = served.major;
  table.minor = served.minor;
  table.procedures.resize(served.procedures.size());
  for (std::size_t n = 0; n < served.procedures.size(); ++n) {
    if (!served.procedures[n]) continue;
    table.procedures[n] = [server, handler = std::move(served.procedures[n])](rpc::Reader& in, rpc::Writer& out) {
      handler(in, out);
    };
  }
  table.rundown = [server, rundown = std::move(served.rundown)](void* user) { rundown(user); };
}

}  // namespace Tarsk::BL
