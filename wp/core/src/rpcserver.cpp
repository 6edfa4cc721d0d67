/*
 * Serves the control interface through which the main service drives a worker. An incoming call
 * first passes the callback set in Register, which demands strong authentication and asks the
 * admission function; ServiceCallers offers such a check by uid and pid. A handler built in Table
 * then turns the call into one on WorkerServices or its tasks, and turns exceptions into status
 * numbers. The server takes its endpoint when built, gets its handlers in Register, starts in
 * listen and blocks in wait until the Shutdown procedure stops the listening.
 */
#include "wp/rpcserver.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <utility>

#include "platform/identity.h"
#include "platform/rpc/interface.h"
#include "platform/security.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "wp/drivercheck.h"
#include "wp/errors.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace rpc = platform::rpc;
using Control = Rpc::IRpcWPControl;
using Code = WorkingProcessErrorCode;

namespace {

constexpr char kSource[] = "wp\\rpcserver";
// These statuses travel back to the caller as the result of a procedure, so both ends must agree
// on the numbers.
constexpr std::int16_t kFailed = Rpc::kStatusFailed;
constexpr std::int16_t kAccessDenied = 5;
constexpr std::int16_t kEmptyRequest = 6;
constexpr std::int16_t kUnknownTaskType = 101;
constexpr std::int16_t kTaskNotFound = 102;
constexpr std::int16_t kNoRestoreContext = 108;
constexpr std::int16_t kTaskRuns = 109;
constexpr std::int16_t kBadSettings = 111;
// How long a query of the tasks waits for the reports queued before it.
constexpr std::chrono::seconds kReportsBeforeStates{10};

void LogError(const char* message, const std::string& text) { NORVA_LOG_TEXT(GetLogger_wp(), 200, message << text); }

// The worker's one answer to the error being handled: a WorkingProcessError
// by its code (-1 for codes not listed), anything else -1. Errors are logged
// with `message` and their text, a WorkingProcessError only when
// `logWorkerErrors`.
std::int16_t StatusOfError(const char* message, bool logWorkerErrors,
                           std::initializer_list<std::pair<Code, std::int16_t>> codes) {
  // Rethrows the current exception to sort it by type, so this may be called only from within a
  // catch block; with no exception in flight the bare throw would end the process. With the list
  // {{kTaskNotFound, 102}}, a WorkingProcessError of that code gives 102 and one of another code
  // gives kFailed.
  try {
    throw;
  } catch (const WorkingProcessError& e) {
    if (logWorkerErrors) LogError(message, e.GetFullDescription());
    for (const auto& [code, status] : codes) {
      if (e.code() == static_cast<std::uint32_t>(code)) return status;
    }
    return kFailed;
  } catch (...) {
    LogError(message, Quenta::CurrentErrorText());
    return kFailed;
  }
}

ContainerPtr ContainerOf(const Rpc::RpcBlob& bytes) { return Quenta::Serialization::StlDTree::CreateContainer(bytes); }

Rpc::WPTaskRuntimeInfo WireInfo(const TaskRuntimeInfo& info) {
  Rpc::WPTaskRuntimeInfo out;
  out.persistentTaskId = info.persistentTaskId;
  out.runtimeTaskId = info.runtimeTaskId;
  out.taskType = info.taskType;
  out.state = info.state;
  out.previousState = info.previousState;
  // Only the low byte goes over the wire: 100 stays 100, while 256 would arrive as 0.
  out.completePercent = static_cast<std::uint8_t>(info.completePercent & 0xFF);
  out.estimatedFinishTime = info.estimatedFinishTime;
  // The stamp is the moment of this conversion, not of the last state change, so entries of one
  // list carry stamps of their own.
  out.stamp = Tarsk::QueryPerformanceCounterValue();
  return out;
}

// A user as the logs name it: root as the system account, others by uid.
std::string Sid(std::uint32_t uid) { return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid); }

// Checks and logs the caller, decodes the request and hands it to the task manager. The answer is
// 5 when the caller cannot be impersonated, 6 for a request without settings, 111 for a
// SettingsError, 109 for a task that already runs and 101 for an unknown type; other errors give
// kFailed.
std::int16_t StartTask(WorkerServices& worker, const Rpc::WPStartTaskRequest& request) {
  try {
    std::optional<rpc::ImpersonationScope> impersonated(std::in_place);
    if (impersonated->status() != 0) return kAccessDenied;
    NORVA_LOG_TEXT(GetLogger_wp(), 400, "Start task: impersonated");
    const rpc::PeerIdentity* caller = rpc::ImpersonatedCaller();
    platform::security::ProcessIds own;
    platform::security::GetProcessIds(own);
    // Without a caller identity the worker's own uid stands in, so the two strings match. A caller
    // with uid 1000 is written as S-1-22-1-1000.
    const std::string psid = Sid(own.euid), tsid = Sid(caller ? caller->uid : own.euid);
    // The task never takes the caller's identity: a worker runs as the
    // account its tasks are to run as (the service starts run-as tasks in
    // workers of their own), and the caller is the service itself.
    if (psid == tsid) {
      NORVA_LOG_TEXT(GetLogger_wp(), 400,
                     "Start task: impersonate reverted to self"
                         << "psid: " << psid << ", tsid: " << tsid);
    } else {
      NORVA_LOG_TEXT(GetLogger_wp(), 400,
                     "Start task: runs as the worker's own account "
                         << "psid: " << psid << ", tsid: " << tsid);
    }
    // Impersonation ends before the task is created: TaskController::Start takes the token of the
    // thread that calls it, so a scope still open on that thread would make the task start as the
    // caller.
    impersonated.reset();
    if (request.settings.empty()) return kEmptyRequest;
    TaskStartArgs args;
    args.persistentTaskId = request.persistentTaskId;
    args.runtimeTaskId = request.runtimeTaskId;
    args.taskType = request.taskType;
    args.settings = ContainerOf(request.settings);
    // The context is optional; without one args.context keeps its default value.
    if (!request.context.empty()) args.context = ContainerOf(request.context);
    args.restoreContext = request.restoreContext;
    worker.Tasks().StartTask(std::move(args));
    return Rpc::kStatusOk;
  } catch (const SettingsError& e) {
    // Handled apart from the other errors, since the list given to StatusOfError below has no
    // entry that leads to 111.
    LogError("error while starting task: ", e.GetFullDescription());
    return kBadSettings;
  } catch (...) {
    return StatusOfError("error while starting task: ", true,
                         {{Code::kTaskAlreadyRuns, kTaskRuns}, {Code::kUnknownTaskType, kUnknownTaskType}});
  }
}

// Procedures 7 to 9, 11 and 12: the task by its id, 102 when there is none.
template <typename Op>
std::int16_t TaskOperation(const char* message, Op op) {
  // The operation runs before this returns, so the lambdas passed in may hold references to the
  // handler's arguments. An OK means that the request was taken: TaskController queues the work
  // itself and makes the outcome known later as a state event.
  try {
    op();
    return Rpc::kStatusOk;
  } catch (...) {
    return StatusOfError(message, true, {{Code::kTaskNotFound, kTaskNotFound}});
  }
}

}  // namespace

ServiceCallers::ServiceCallers(std::wstring serviceEndpoint, std::uint32_t serviceUid, std::int32_t servicePid)
    : endpoint_(std::move(serviceEndpoint)), uid_(serviceUid), pid_(servicePid) {}

// Asks the endpoint which process serves it and remembers that process as the only one to admit.
// Throws when the endpoint gives no identity or its owner is not acceptable, so a ServiceCallers
// made here has a checked uid and pid.
std::unique_ptr<ServiceCallers> ServiceCallers::Identify(const std::wstring& serviceEndpoint) {
  rpc::PeerIdentity service;
  if (const platform::Status s = rpc::QueryServerIdentity(serviceEndpoint, service)) {
    ThrowRpcError(s, kSource, __LINE__);
  }
  // The service may run as root or under the worker's own account; a process of another user could
  // have taken the endpoint's name.
  if (service.uid != 0 && service.uid != platform::identity::ProcessUid()) {
    NORVA_LOG(GetLogger_wp(), 200, "ServiceCallers::Identify",
              "the process serving the service endpoint runs as uid " << service.uid << ", pid " << service.pid);
    ThrowRpcError(platform::status::kAccessDenied, kSource, __LINE__);
  }
  return std::make_unique<ServiceCallers>(serviceEndpoint, service.uid, service.pid);
}

// Admits the known service process at once, and a new pid only if the endpoint confirms it. If the
// service restarts and its pid goes from 100 to 200, the first call from 200 leads to a query, and
// later ones match the stored pid. The uid never changes over a restart: a service that comes back
// under another uid is refused.
bool ServiceCallers::Admit(const rpc::PeerIdentity& caller) {
  if (caller.uid != uid_) return false;
  {
    // The lock covers only the comparison, so calls from the known pid do not wait while another
    // thread queries the endpoint.
    std::lock_guard lock(lock_);
    if (caller.pid == pid_) return true;
  }
  rpc::PeerIdentity now;
  // Having the right uid is not enough: the caller must be the very process that serves the
  // endpoint now.
  if (rpc::QueryServerIdentity(endpoint_, now) != 0 || now.pid != caller.pid || now.uid != uid_) return false;
  NORVA_LOG(GetLogger_wp(), 400, "ServiceCallers::Admit", "the main service now runs as pid " << caller.pid);
  std::lock_guard lock(lock_);
  pid_ = caller.pid;
  return true;
}

RpcServer::RpcServer(RpcServerSettings settings, std::int32_t pid, Admission admit)
    : settings_(settings), endpoint_(Rpc::WorkerEndpoint(pid)), admit_(std::move(admit)) {
  if (const platform::Status s = server_.UseEndpoint(endpoint_)) ThrowRpcError(s, kSource, 63);
  // Nobody but the owner (the main service runs as root) may connect.
  std::string path;
  std::error_code ec;
  if (rpc::EndpointPath(endpoint_, path) == 0) {
    // Replaces the whole mode, which leaves 0600. A failure lands in ec rather than being thrown
    // here, and the check below then makes the construction fail.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  }
  if (ec) ThrowRpcError(platform::StatusFromErrno(ec.value()), kSource, 63);
}

// Undoes only what succeeded, as both flags are set after their calls return without error. The
// interface goes first because its handlers hold pointers to the worker and to this server; the
// wait then keeps the server in place until the listening has ended.
RpcServer::~RpcServer() {
  if (registered_) server_.UnregisterInterface(Control::kId, true);
  if (listening_) {
    server_.StopListening();
    server_.WaitForStop();
  }
}

// The handlers keep a plain pointer to `worker`, so it must outlive the registration.
void RpcServer::Register(WorkerServices& worker) {
  // The callback gets its own copy, so it does not reach into this object when a call arrives.
  const Admission admit = admit_;
  auto callback = [admit](const rpc::CallAttributes& call) -> platform::Status {
    // Both parts are needed: packet privacy as the level, and NTLM or Kerberos as the service.
    const bool strong =
        call.authn_level == rpc::authn::kLevelPktPrivacy &&
        (call.authn_service == rpc::authn::kServiceWinNt || call.authn_service == rpc::authn::kServiceKerberos);
    // A missing piece means refusal: a call without an identity and a server built without an
    // admission function are both turned away.
    if (!strong || !call.identity || !admit || !admit(*call.identity)) {
      NORVA_LOG(GetLogger_wp(), 300, "RpcServer",
                "call refused"
                    << ", caller pid=" << (call.identity ? call.identity->pid : 0)
                    << ", uid=" << (call.identity ? call.identity->uid : 0));
      return platform::status::kAccessDenied;
    }
    return platform::status::kSuccess;
  };
  // The stop function holds `this`, which is one more reason for the destructor to unregister the
  // interface before the server goes.
  if (const platform::Status s = server_.RegisterInterface(Table(worker, [this] { server_.StopListening(); }),
                                                           settings_.maxConcurrentCalls, callback)) {
    ThrowRpcError(s, kSource, 76);
  }
  registered_ = true;
}

void RpcServer::listen() {
  if (const platform::Status s = server_.Listen(settings_.maxConcurrentCalls)) ThrowRpcError(s, kSource, 103);
  listening_ = true;
}

void RpcServer::wait() { server_.WaitForStop(); }

// Binds each procedure to a lambda that holds only the worker pointer, or the stop function for
// Shutdown. The handlers catch what the worker throws, so its exceptions do not reach the RPC
// layer; procedures without a status can only log the error.
rpc::InterfaceTable RpcServer::Table(WorkerServices& worker, std::function<void()> stop) {
  WorkerServices* w = &worker;
  rpc::Implementation<Control> impl;
  impl.On<Control::GetProcessInfo>([w](Rpc::WPProcessInfo& info) {
        try {
          // There is no status to return here, so after an error the caller gets `info` as it was.
          info.processId = w->ProcessId();
        } catch (...) {
          StatusOfError("Unexpected error while getting process information: ", true, {});
        }
      })
      .On<Control::ScheduleBasesReload>([w]() -> std::int16_t {
        try {
          w->ScheduleBasesReload();
          return Rpc::kStatusOk;
        } catch (...) {
          return StatusOfError("Unexpected error while scheduling database reloading: ", true, {});
        }
      })
      .On<Control::GetTasksRuntimeInfo>([w](std::int32_t, std::vector<Rpc::WPTaskRuntimeInfo>& out) -> std::int16_t {
        try {
          // The main service asks when it binds the tasks again after a
          // restart: what they reported before reaches it first, so that a
          // task that ended meanwhile has its reports.
          w->WaitForReportsSent(kReportsBeforeStates);
          std::vector<TaskRuntimeInfo> infos;
          // Read after the wait, not before it: states taken earlier could be older than the
          // reports the service has just received.
          w->Tasks().GetTasksRuntimeInfo(infos);
          out.clear();
          for (const auto& info : infos) out.push_back(WireInfo(info));
          return Rpc::kStatusOk;
        } catch (...) {
          // A list that was filled halfway must not go out with a failure status.
          out.clear();
          return StatusOfError("Unexpected error while getting tasks runtime information: ", true, {});
        }
      })
      .On<Control::GetTaskRuntimeInfo>([w](const Uuid& id, Rpc::WPTaskRuntimeInfo& out) -> std::int16_t {
        try {
          TaskRuntimeInfo info;
          w->Tasks().GetTaskRuntimeInfo(id, info);
          out = WireInfo(info);
          return Rpc::kStatusOk;
        } catch (...) {
          const std::string message =
              "Unexpected error while getting task runtime information. RTID=" + platform::text::UuidToString(id) +
              ": ";
          // An unknown id is answered with 102 and not logged; errors that are not a
          // WorkingProcessError are logged together with the id.
          return StatusOfError(message.c_str(), false, {{Code::kTaskNotFound, kTaskNotFound}});
        }
      })
      .On<Control::NotifyStateChange>([w](std::int32_t code) {
        try {
          w->OnStateChange(code);
        } catch (...) {
          StatusOfError("Unexpected error while state change notification: ", true, {});
        }
      })
      .On<Control::NotifyEnvironment>([w](std::int32_t flags) {
        try {
          // Has a name so that it lives until the call below returns; an unnamed temporary would
          // end at once.
          const DriverCheck touchesFiles;
          w->InformEnvironmentChange(flags);
        } catch (...) {
          StatusOfError("error while notifying environment: ", true, {});
        }
      })
      .On<Control::StartTask>([w](const Rpc::WPStartTaskRequest& request) { return StartTask(*w, request); })
      .On<Control::StopTask>([w](const Uuid& id) {
        return TaskOperation("error while stopping task: ", [&] { w->Tasks().StopTask(id); });
      })
      .On<Control::SuspendTask>([w](const Uuid& id) {
        return TaskOperation("error while suspending task: ", [&] { w->Tasks().SuspendTask(id); });
      })
      .On<Control::ResumeTask>([w](const Uuid& id) {
        return TaskOperation("error while resuming task: ", [&] { w->Tasks().ResumeTask(id); });
      })
      .On<Control::DisposeTask>([w](const Uuid& id) -> std::int16_t {
        try {
          w->Tasks().DisposeTask(id);
          return Rpc::kStatusOk;
        } catch (...) {
          // As in GetTaskRuntimeInfo, a task that is already gone is answered with 102 and leaves
          // no line in the log.
          return StatusOfError("error while disposing task: ", false, {{Code::kTaskNotFound, kTaskNotFound}});
        }
      })
      .On<Control::ReloadTaskSettings>([w](const Uuid& id, const Rpc::RpcBlob& bytes) {
        // The bytes are decoded inside the operation, so settings that cannot be read also become
        // a status.
        return TaskOperation("error while reloading task settings: ",
                             [&] { w->Tasks().ReloadTaskParams(id, ContainerOf(bytes)); });
      })
      .On<Control::ReloadTaskContext>([w](const Uuid& id, const Rpc::RpcBlob& bytes) {
        return TaskOperation("error while reloading task context: ",
                             [&] { w->Tasks().ReloadTaskContext(id, ContainerOf(bytes)); });
      })
      .On<Control::GetTaskStatistics>([w](const Uuid& id, Rpc::RpcBlob& out) -> std::int16_t {
        out.clear();
        try {
          const auto statistics = w->Tasks().GetTaskStatistics(id);
          // A task without statistics gives a failure status with an empty blob, and nothing is
          // logged.
          if (!statistics) return kFailed;
          auto container = Quenta::Serialization::StlDTree::CreateContainer();
          statistics->Write(*container);
          out = Quenta::Serialization::StlDTree::ToBinary(*container);
          return Rpc::kStatusOk;
        } catch (...) {
          out.clear();
          return StatusOfError("error while getting task statistics: ", true, {});
        }
      })
      .On<Control::GetTaskRestoreContext>([w](const Uuid& id, Rpc::RpcBlob& out) -> std::int16_t {
        out.clear();
        try {
          w->Tasks().GetTaskRestoreContext(id, out);
          return Rpc::kStatusOk;
        } catch (...) {
          out.clear();
          // A task that does not support restore contexts is an expected answer, 108, and is not
          // logged. A missing task has no entry here and gives kFailed.
          return StatusOfError("error while getting task restore context: ", false,
                               {{Code::kNotSupported, kNoRestoreContext}});
        }
      })
      .On<Control::GetTaskResult>([w](const Uuid& id, Rpc::RpcBlob& out) -> std::int16_t {
        out.clear();
        try {
          const ContainerPtr result = w->Tasks().GetTaskResult(id);
          // No result is a failure for the caller, as an empty blob could not be told from a real
          // answer.
          if (!result) return kFailed;
          out = Quenta::Serialization::StlDTree::ToBinary(*result);
          return Rpc::kStatusOk;
        } catch (...) {
          out.clear();
          return StatusOfError("error while getting task result: ", true, {});
        }
      })
      .On<Control::Shutdown>([stop = std::move(stop)] {
        // Only ends the listening, which releases the thread in wait; ending tasks and the process
        // is left to whoever waited there.
        if (stop) stop();
      });
  return impl.Table();
}

}  // namespace Tarsk::WP
