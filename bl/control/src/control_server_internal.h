// What the registrars of the control interface's procedure groups share: the
// caller check, the error guard, the record forms and the server itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/control_interface.h"
#include "platform/fenn.h"
#include "platform/logging.h"
#include "platform/rpc/interface.h"
#include "platform/rpc/memory_budget.h"
#include "platform/security.h"
#include "platform/text.h"
#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/control_server.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_actions.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tool/error.h"
#include "tool/system/local_time.h"

namespace Tarsk::BL::control_detail {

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

// Unknown counter ids (procedure 83) logged: at most 8 lines an account and
// 64 in all a minute.
constexpr std::uint32_t kUnknownCounterLinesPerAccount = 8;
constexpr std::uint32_t kUnknownCounterLines = 64;
constexpr std::chrono::seconds kUnknownCounterWindow{60};

// How often a thread waiting for a task action looks whether the service stops.
constexpr std::chrono::milliseconds kActionWaitSlice{250};

#define CONTROL_LOG(level, where, ...) NORVA_LOG(GetServiceLogger(), level, "IRpcBLControl_" where, __VA_ARGS__)

// The identity of a procedure's caller, as the kernel named it for the
// connection; kept once the check passed, also after the impersonation
// ended.
class CallerIdentity {
 public:
  explicit CallerIdentity(const rpc::PeerIdentity& peer) : peer_(peer) {}

  platform::security::Credentials Credentials() const {
    return platform::security::Credentials{peer_.uid, peer_.gid, peer_.groups};
  }
  platform::security::Token Token() const {
    return std::make_shared<const platform::security::Credentials>(Credentials());
  }
  // The account name (its uid when the account has no name).
  std::wstring Name() const {
    std::wstring name;
    if (platform::security::LookupQualifiedAccountName(peer_.uid, name) == platform::status::kSuccess) return name;
    return std::to_wstring(peer_.uid);
  }
  std::uint32_t Uid() const { return peer_.uid; }

 private:
  const rpc::PeerIdentity peer_;
};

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

  // The impersonated caller's identity; none when none is impersonated.
  std::optional<CallerIdentity> Identity() const {
    const rpc::PeerIdentity* peer = rpc::ImpersonatedCaller();
    if (!peer) return std::nullopt;
    return CallerIdentity(*peer);
  }
  void Revert() { scope_.reset(); }

 private:
  const ControlManagers& managers_;
  std::optional<rpc::ImpersonationScope> scope_;
};

using FennRegistration = platform::fenn::CheckScope;

// The rights a procedure needs of its caller, and how its work runs: every
// right of a mask or any right of the interface; registered with the
// driver-synchronisation library or not; as the caller (the impersonation
// lasts for the work: the settings manager's events name the caller, the
// files the work opens are the caller's) or as the service.
struct Rights {
  std::uint32_t mask = kAnyRight;
  bool all = false;
  bool registered = false;
  bool impersonating = false;

  Rights Registered() const {
    Rights r = *this;
    r.registered = true;
    return r;
  }
  Rights Impersonating() const {
    Rights r = *this;
    r.impersonating = true;
    return r;
  }
};
inline Rights AllOf(std::uint32_t mask) { return Rights{mask, true}; }
inline Rights AnyRight() { return Rights{}; }

// The low 16 bits of a product error's code; -1 when they are 0, so that a
// failure never reads as success.
inline std::int16_t ProductStatus(const Quenta::Error& e) {
  const auto code = static_cast<std::int16_t>(e.code() & 0xFFFFu);
  return code != 0 ? code : kFailed;
}

// Runs a procedure's work and maps what it raises: a product error to its
// code (when `productCodes`), any other std::exception to -1; each logged at
// level 200 as "IRpcBLControl_<name>: <text><error>", the error's text as
// every log line of the process gives it. A fault of the run-time reaches
// the caller as it is.
template <typename Work>
std::int16_t Guarded(const char* name, const char* text, bool productCodes, Work&& work) {
  try {
    return work();
  } catch (const rpc::Exception&) {
    throw;  // the caller receives the run-time's fault
  } catch (const Quenta::Serialization::DataTooLargeError& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + name,
              text << Quenta::ErrorText(e));
    return kNoMemory;
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + name,
              text << Quenta::ErrorText(e));
    const auto* product = dynamic_cast<const ProductError*>(&e);
    return productCodes && product ? ProductStatus(*product) : kFailed;
  }
}

template <typename Record>
RpcBlob Serialize(const Record& record) {
  const auto container = tree::CreateContainer();
  Save(*container, record);
  return tree::ToBinary(*container);
}

// The tree of a blob the running call carries. What the tree and its loader
// take is charged to the call (rpc::CallAllowance) before it is taken:
// beyond the call's share, DataTooLargeError, which Guarded answers with 7.
inline std::shared_ptr<const Quenta::Serialization::IContainer> CallTree(const RpcBlob& blob) {
  return tree::CreateContainer(blob, rpc::CallAllowance());
}

// A record from an input blob (its tree charged as CallTree's); raises what
// the serialization layer raises.
template <typename Record>
Record Deserialize(const RpcBlob& blob) {
  const auto container = CallTree(blob);
  Record record;
  Load(*container, record);
  return record;
}

inline std::int64_t Packed(std::int64_t time) { return static_cast<std::int64_t>(LocalTimeToPacked(time)); }

// Every time of a task information as a packed local date-time.
inline void PackTimes(TaskInfo& info) {
  info.RuntimeInfo.StartTime = Packed(info.RuntimeInfo.StartTime);
  info.RuntimeInfo.EstimatedFinishTime = Packed(info.RuntimeInfo.EstimatedFinishTime);
  info.HistoricalInfo.LastStartTime = Packed(info.HistoricalInfo.LastStartTime);
  info.HistoricalInfo.LastFinishTime = Packed(info.HistoricalInfo.LastFinishTime);
  info.HistoricalInfo.LastCompletedTime = Packed(info.HistoricalInfo.LastCompletedTime);
}

inline Tarsk::Rpc::RuntimeInfoRecord ToWire(const TaskRuntimeInfo& info) {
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
inline TaskRuntimeInfo NoInstance(const Uuid& ptid) {
  TaskRuntimeInfo info;
  info.PersistentTaskId = ptid;
  info.StartTime = -1;
  info.EstimatedFinishTime = -1;
  return info;
}

// The schedule and the historical part of a task information: the stored ones
// for a stored task, the defaults otherwise.
inline void CompleteTaskInfo(TaskInfo& info, SettingsManager* settings, TaskManagerImpl& tasks) {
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
inline std::int16_t Deliver(std::vector<std::uint8_t> bytes, RpcBlob& out) {
  if (bytes.empty()) return kFailed;
  out = std::move(bytes);
  return 0;
}

// How many lines a kind of caller-driven message may add to the log: at
// most `perAccount` for one account and `total` for all accounts together
// in each `window`; a message beyond either is not logged. One window's
// counts are kept for at most `total` accounts.
class LogAllowance {
 public:
  using Clock = std::chrono::steady_clock;

  LogAllowance(std::uint32_t perAccount, std::uint32_t total, Clock::duration window)
      : perAccount_(perAccount), total_(total), window_(window) {}

  // Whether `uid` may log one more line at `now`; counts it when so.
  bool Take(std::uint32_t uid, Clock::time_point now = Clock::now()) {
    std::lock_guard guard(lock_);
    if (!started_ || now - start_ >= window_) {
      started_ = true;
      start_ = now;
      taken_ = 0;
      accounts_.clear();
    }
    if (taken_ >= total_) return false;
    std::uint32_t& mine = accounts_[uid];
    if (mine >= perAccount_) return false;
    ++mine;
    ++taken_;
    return true;
  }

 private:
  const std::uint32_t perAccount_;
  const std::uint32_t total_;
  const Clock::duration window_;
  std::mutex lock_;
  bool started_ = false;
  Clock::time_point start_{};
  std::uint32_t taken_ = 0;
  std::map<std::uint32_t, std::uint32_t> accounts_;  // at most total_ entries
};

class ControlServer {
 public:
  explicit ControlServer(ControlManagers managers) : m_(std::move(managers)) {}

  void Serve(rpc::InterfaceTable& table);

 private:
  using Impl = rpc::Implementation<Control>;

  // One registrar per procedure group, each in a file of its own.
  void ServeControllers(Impl& impl);   // 0, 1, 8-11, 38 and the run-down
  void ServeTaskActions(Impl& impl);   // 2-7
  void ServeTaskQueries(Impl& impl);   // 12-17, 86, 87
  void ServeStoredTasks(Impl& impl);   // 18-27
  void ServeStatus(Impl& impl);        // status, information, statistics, counters
  void ServeSettings(Impl& impl);      // settings, policies, templates, rights, keys
  void ServeStores(Impl& impl);        // quarantine and backup
  void ServeReports(Impl& impl);       // task and audit reports
  void ServeExportImport(Impl& impl);  // settings export and import
  void ServeHostBlocking(Impl& impl);  // blocked hosts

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

  // The one form of a procedure's rights check: the caller impersonated and
  // checked (5 or 9 as Caller::Check gives them), the impersonation ended
  // unless the work runs as the caller, then `work` run, registered when
  // asked. A work that takes the caller's identity is given it; `refused`
  // hears of a refusal (its status) before it is answered.
  template <typename Work, typename Refused = void (*)(std::int16_t)>
  std::int16_t Checked(
      const Rights& rights, Work&& work, Refused&& refused = [](std::int16_t) {}) {
    Caller caller(m_);
    std::int16_t status = caller.Check(rights.mask, rights.all);
    const std::optional<CallerIdentity> identity = caller.Identity();
    if (status == 0 && !identity) status = kImpersonationFailed;
    if (status != 0) {
      refused(status);
      return status;
    }
    if (!rights.impersonating) caller.Revert();
    std::optional<FennRegistration> fenn;
    if (rights.registered) fenn.emplace();
    if constexpr (std::is_invocable_v<Work&, const CallerIdentity&>) {
      return work(*identity);
    } else {
      return work();
    }
  }

  // Start, stop, suspend and resume: the caller's identity goes with the action.
  // No instance has the nil id: a call naming it is how a client asks whether
  // it may control tasks (the utility does before each such command), and is
  // answered "task not found" once its rights are checked, with no action
  // queued and nothing logged as a failure.
  template <typename Action>
  std::int16_t InstanceAction(const Uuid& rtid) {
    return Checked(AllOf(AccessRights::kTaskControl), [&](const CallerIdentity& caller) -> std::int16_t {
      if (rtid.IsNil()) return static_cast<std::int16_t>(ToProcedureStatus(kTaskActionTaskNotFound));
      return RunAction(std::make_shared<Action>(kInitiatorUser, rtid, caller.Token()));
    });
  }

  template <typename Change>
  std::int16_t ChangeSubscriptions(const rpc::ServerContext& context, const Rights& rights, Change change) {
    if (!context.user) return kMissingArgument;
    return Checked(rights, [&]() -> std::int16_t {
      const std::shared_ptr<ControllerManager> controllers = Controllers();
      return controllers && change(*controllers, *static_cast<const std::uint32_t*>(context.user)) ? 0 : kFailed;
    });
  }

  // Reads a task information whose persistent part `read` fills: 0, or 102
  // when it finds none.
  template <typename Read>
  std::int16_t TaskInfoQuery(const char* name, RpcBlob& out, Read read) {
    return Checked(AnyRight().Registered(), [&] {
      return Guarded(name, "failed because of error: ", true, [&]() -> std::int16_t {
        const std::shared_ptr<TaskManagerImpl> tasks = Tasks();
        const std::shared_ptr<SettingsManager> settings = SettingsMgr();
        if (!tasks) return kFailed;
        TaskInfo info;
        if (!read(*tasks, settings.get(), info)) return kUnknownTask;
        CompleteTaskInfo(info, settings.get(), *tasks);
        return Deliver(Serialize(info), out);
      });
    });
  }

  // A procedure that keeps impersonating its caller while it works (the
  // settings manager's events name the caller): the check of all of `mask`,
  // then `work`, registered with the driver-synchronisation library and
  // guarded (errors give -1).
  template <typename Work>
  std::int16_t Impersonated(const char* name, std::uint32_t mask, Work&& work) {
    return Checked(AllOf(mask).Registered().Impersonating(),
                   [&] { return Guarded(name, "failed because of error: ", false, std::forward<Work>(work)); });
  }

  std::int16_t GetTasksInfo(const RpcBlob& filterBlob, RpcBlob& out);

  ControlManagers m_;
  // The lines of unknown counter ids (procedure 83) a caller adds to the log.
  LogAllowance unknownCounterLines_{kUnknownCounterLinesPerAccount, kUnknownCounterLines, kUnknownCounterWindow};
};

}  // namespace Tarsk::BL::control_detail
