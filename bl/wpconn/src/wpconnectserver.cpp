/*
 * Answers the calls that worker processes make to the service: registration, environment queries,
 * events, restore contexts and reports of ill health. Table() binds each procedure to a method,
 * and each method first puts the claimed pid through Admitted, which compares it with the identity
 * of the connection's caller. Admitted calls go on to the worker registry, the event source, the
 * restore-context store or the environment provider, all held by reference. A refusal becomes
 * kStatusFailed where the procedure returns a status, and an access-denied exception where it
 * returns nothing.
 */
#include "tarsk/bl/wpconnectserver.h"

#include <chrono>
#include <exception>

#include "logger.h"
#include "platform/rpc/interface.h"
#include "platform/text.h"
#include "quenta/error.h"

namespace Tarsk::BL {

namespace rpc = platform::rpc;
using Connect = Rpc::IRpcBLConnectWP;

namespace {

constexpr char kReportUnhealthy[] = "IRpcBLConnectWP_ReportUnhealthy";
constexpr char kRegister[] = "IRpcBLConnectWP_Register";
constexpr char kRegisterEx[] = "IRpcBLConnectWP_RegisterEx";
constexpr char kGetEnvironmentInfo[] = "IRpcBLConnectWP_GetEnvironmentInfo";
constexpr char kReceiveEvent[] = "IRpcBLConnectWP_ReceiveEvent";
constexpr char kSaveRestoreContext[] = "IRpcBLConnectWP_SaveRestoreContext";
// How long a restore point waits for the events sent before it.
constexpr std::chrono::seconds kEventsBeforePointBound{10};

// The caller of the current call, while the process that made its
// connection still holds the pid the kernel gave for it: a connection made
// by a process that has ended since (and handed on, or kept by a child)
// cannot speak for a worker that was later given the same pid.
const rpc::PeerIdentity* CurrentCaller() {
  const rpc::CallAttributes* call = rpc::CurrentCall();
  // Outside a call, or on a connection without an identity, there is no caller; Admitted takes the
  // null as a refusal.
  if (!call || !call->identity) return nullptr;
  return rpc::PeerHoldsItsPid(*call->identity) ? call->identity : nullptr;
}

// Logs "begin" on entry and "end" on every way out.
class Trace {
 public:
  // Keeps the pointer, not a copy of the text, so `where` must outlive the object; the constants
  // above do.
  Trace(const char* where, int level, std::int32_t pid) : where_(where), level_(level), pid_(pid) {
    NORVA_LOG(detail::ServiceLog(), level_, where_, "begin" << ", pid=" << pid_);
  }
  ~Trace() { NORVA_LOG(detail::ServiceLog(), level_, where_, "end" << ", pid=" << pid_); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  const char* where_;
  int level_;
  std::int32_t pid_;
};

// To be called inside a catch block.
void LogFailure(const char* where, std::int32_t pid) {
  NORVA_LOG(detail::ServiceLog(), 200, where,
            "failed"
                << ", pid=" << pid << ", error=" << Quenta::CurrentErrorText());
}

}  // namespace

// The four collaborators are kept by reference and must outlive the server. An empty `caller`
// falls back to CurrentCaller, so caller_ can be called without a check.
WorkerConnectionServer::WorkerConnectionServer(WorkerRegistry& workers, WPEventSource& events,
                                               RestoreContextStore& restoreContexts,
                                               WorkerEnvironmentProvider& environment, CallerLookup caller)
    : workers_(workers),
      events_(events),
      restoreContexts_(restoreContexts),
      environment_(environment),
      caller_(caller ? std::move(caller) : CallerLookup(CurrentCaller)) {}

// The handlers capture `this`, so the server must stay alive for as long as calls can arrive
// through the table.
rpc::InterfaceTable WorkerConnectionServer::Table() {
  rpc::Implementation<Connect> impl;
  impl.On<Connect::ReportUnhealthy>([this](std::int32_t pid) { ReportUnhealthy(pid); })
      .On<Connect::Register>([this](std::int32_t pid, const std::wstring& endpoint) { return Register(pid, endpoint); })
      .On<Connect::RegisterEx>([this](std::int32_t pid, const std::wstring& endpoint, Rpc::WPEnvironmentInfo& env) {
        return RegisterEx(pid, endpoint, env);
      })
      .On<Connect::GetEnvironmentInfo>(
          [this](std::int32_t pid, Rpc::WPEnvironmentInfo& env) { return GetEnvironmentInfo(pid, env); })
      .On<Connect::ReceiveEvent>([this](std::int32_t pid, std::int32_t type, const Rpc::RpcBlob& event) {
        ReceiveEvent(pid, type, event);
      })
      .On<Connect::SaveRestoreContext>([this](std::int32_t pid, const platform::Uuid& id, const Rpc::RpcBlob& ctx) {
        SaveRestoreContext(pid, id, ctx);
      });
  return impl.Table();
}

bool WorkerConnectionServer::Admitted(const char* where, std::int32_t pid) {
  const rpc::PeerIdentity* who = caller_();
  bool ok = false;
  try {
    // The order matters: the null test guards the reads of `who`, and the registry is asked only
    // once the claimed pid is positive and equals the caller's. A caller with pid 40 that claims
    // 41 is refused without a lookup.
    ok = who && pid > 0 && who->pid == pid && workers_.IsStartedWorker(pid, who->uid);
  } catch (...) {
    // A registry that throws leaves `ok` false, so a failed check counts as a refusal.
    LogFailure(where, pid);
  }
  if (!ok) {
    NORVA_LOG(detail::ServiceLog(), 300, where,
              "refused: the caller is not this worker" << ", pid=" << pid << ", caller pid="
                                                       << (who ? who->pid : 0) << ", caller uid="
                                                       << (who ? who->uid : 0));
  }
  return ok;
}

void WorkerConnectionServer::ReportUnhealthy(std::int32_t pid) {
  Trace trace(kReportUnhealthy, 300, pid);
  // Thrown outside the try block below, which would otherwise swallow it and make the refusal look
  // like a success to the worker.
  if (!Admitted(kReportUnhealthy, pid)) throw rpc::Exception(platform::status::kAccessDenied);
  try {
    workers_.TerminateWP(pid);
  } catch (...) {
    LogFailure(kReportUnhealthy, pid);
  }
}

// Shared by Register and RegisterEx, which must have admitted the caller before. A refusal by the
// registry and an exception from it both give kStatusFailed; only the exception is logged here.
std::int16_t WorkerConnectionServer::DoRegister(std::int32_t pid, const std::wstring& endpoint) {
  try {
    return workers_.RegisterWP(pid, endpoint) ? Rpc::kStatusOk : Rpc::kStatusFailed;
  } catch (...) {
    LogFailure(kRegister, pid);
    return Rpc::kStatusFailed;
  }
}

std::int16_t WorkerConnectionServer::Register(std::int32_t pid, const std::wstring& endpoint) {
  Trace trace(kRegister, 500, pid);
  if (!Admitted(kRegister, pid)) return Rpc::kStatusFailed;
  return DoRegister(pid, endpoint);
}

std::int16_t WorkerConnectionServer::RegisterEx(std::int32_t pid, const std::wstring& endpoint,
                                                Rpc::WPEnvironmentInfo& env) {
  Trace trace(kRegisterEx, 500, pid);
  if (!Admitted(kRegisterEx, pid)) return Rpc::kStatusFailed;
  NORVA_LOG(detail::ServiceLog(), 500, kRegisterEx, "perform registration" << ", pid=" << pid);
  // Registration comes before the filling because FillEnvironment asks the registry whether the
  // pid is registered, and the settings key is given only if it is.
  const std::int16_t status = DoRegister(pid, endpoint);
  NORVA_LOG(detail::ServiceLog(), 500, kRegisterEx, "get environment info" << ", pid=" << pid);
  // The status of the filling is dropped: the worker gets the result of its registration, even
  // when the service is stopping and `env` was not filled.
  FillEnvironment(pid, env);
  return status;
}

std::int16_t WorkerConnectionServer::GetEnvironmentInfo(std::int32_t pid, Rpc::WPEnvironmentInfo& env) {
  Trace trace(kGetEnvironmentInfo, 500, pid);
  if (!Admitted(kGetEnvironmentInfo, pid)) return Rpc::kStatusFailed;
  return FillEnvironment(pid, env);
}

// Both questions are asked before anything is written, so `env` is left as it was when one of them
// throws or the service is stopping. Once filling begins the result is kStatusOk, even if single
// parts could not be obtained.
std::int16_t WorkerConnectionServer::FillEnvironment(std::int32_t pid, Rpc::WPEnvironmentInfo& env) {
  bool stopping = false;
  bool registered = false;
  try {
    stopping = environment_.IsServiceStopping();
    registered = workers_.IsRegisteredWorker(pid);
  } catch (...) {
    LogFailure(kGetEnvironmentInfo, pid);
    return Rpc::kStatusFailed;
  }
  if (stopping) return Rpc::kStatusServiceStopping;
  BuildWorkerEnvironment(environment_, registered, env);
  return Rpc::kStatusOk;
}

void WorkerConnectionServer::ReceiveEvent(std::int32_t pid, std::int32_t type, const Rpc::RpcBlob& event) {
  // Logged by hand and not through Trace, to add the event type in hex: type 8193 shows as 0x2001.
  // The "end" line is therefore missing when the caller is refused.
  NORVA_LOG(detail::ServiceLog(), 500, kReceiveEvent,
            "begin" << ", pid=" << pid << ", event_type=0x" << std::hex << type);
  if (!Admitted(kReceiveEvent, pid)) throw rpc::Exception(platform::status::kAccessDenied);
  try {
    // ProcessEvent works on the blob's bytes directly. An exception from it is logged and the call
    // still completes normally, so the worker is not told that its event failed.
    events_.ProcessEvent(pid, type, event.data(), event.size());
  } catch (...) {
    LogFailure(kReceiveEvent, pid);
  }
  NORVA_LOG(detail::ServiceLog(), 500, kReceiveEvent, "end" << ", pid=" << pid);
}

void WorkerConnectionServer::SaveRestoreContext(std::int32_t pid, const platform::Uuid& runtimeTaskId,
                                                const Rpc::RpcBlob& context) {
  Trace trace(kSaveRestoreContext, 500, pid);
  if (!Admitted(kSaveRestoreContext, pid)) throw rpc::Exception(platform::status::kAccessDenied);
  try {
    // The rows the worker sent before the point reach the task's report
    // first, so that a point the task stores never names less than what the
    // report is still missing.
    if (!events_.AwaitDelivered(runtimeTaskId, kEventsBeforePointBound)) {
      // Running out of time is only logged: the point is still saved below, so a slow sink delays
      // the worker's call by about ten seconds at most in this wait but does not cost it the
      // restore point.
      NORVA_LOG(detail::ServiceLog(), 200, kSaveRestoreContext,
                "the events sent before the restore point were not delivered in time, pid=" << pid);
    }
    restoreContexts_.SaveRestoreContext(pid, runtimeTaskId, context);
  } catch (...) {
    LogFailure(kSaveRestoreContext, pid);
  }
}

}  // namespace Tarsk::BL
