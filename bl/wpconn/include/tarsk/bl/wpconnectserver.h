// The main service's side of IRpcBLConnectWP: workers register, fetch their
// environment, report an unhealthy engine, send their events and save the
// restore contexts of their task instances.
//
// Only processes that the service started are served. The caller is the
// process the kernel names for the connection (pid and uid, and the process
// that connected must still hold that pid), never the pid that a message
// claims: a call whose pid argument is not the caller's own, or whose caller
// is not a living worker the service started as that uid, is refused. Any
// local user may reach the service's endpoint (a run-as worker runs as an
// ordinary account), so these checks are what keeps the interface to the
// service's own workers. Procedures with a status answer -1 and fill nothing; those
// without one fail with access denied (5). The settings-protection key goes
// only to a worker that has registered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "platform/rpc/runtime.h"
#include "tarsk/bl/wpenvironment.h"
#include "tarsk/bl/wpeventsource.h"

namespace Tarsk::BL {

// What the worker-process manager offers the server.
class WorkerRegistry {
 public:
  virtual ~WorkerRegistry() = default;
  // True when `pid` is a worker process that this service started, that
  // still runs and that runs as `uid` (the service's user, or the account of
  // a run-as worker), registered or still waiting for its registration.
  virtual bool IsStartedWorker(std::int32_t pid, std::uint32_t uid) = 0;
  // True once the worker's registration was accepted.
  virtual bool IsRegisteredWorker(std::int32_t pid) = 0;
  // Accepts the registration of a worker waiting for it; false otherwise.
  virtual bool RegisterWP(std::int32_t pid, const std::wstring& endpoint) = 0;
  // Queues the worker's termination and returns at once.
  virtual void TerminateWP(std::int32_t pid) = 0;
};

// Where the task manager keeps the restore contexts of task instances. A
// context is handed on once the task events its worker sent before it have
// reached the task (or a bound of waiting for them passed).
class RestoreContextStore {
 public:
  virtual ~RestoreContextStore() = default;
  virtual void SaveRestoreContext(std::int32_t pid, const platform::Uuid& runtimeTaskId,
                                  std::vector<std::uint8_t> context) = 0;
};

class WorkerConnectionServer {
 public:
  // The identity of the process making the current call, or null.
  using CallerLookup = std::function<const platform::rpc::PeerIdentity*()>;

  // `caller` defaults to the run-time's identity of the current call.
  WorkerConnectionServer(WorkerRegistry& workers, WPEventSource& events, RestoreContextStore& restoreContexts,
                         WorkerEnvironmentProvider& environment, CallerLookup caller = {});

  // The dispatch table of IRpcBLConnectWP 2.0, to register with the service's
  // RPC server. It refers to this object, which must outlive the registration.
  platform::rpc::InterfaceTable Table();

  void ReportUnhealthy(std::int32_t pid);
  std::int16_t Register(std::int32_t pid, const std::wstring& endpoint);
  std::int16_t RegisterEx(std::int32_t pid, const std::wstring& endpoint, Rpc::WPEnvironmentInfo& env);
  std::int16_t GetEnvironmentInfo(std::int32_t pid, Rpc::WPEnvironmentInfo& env);
  void ReceiveEvent(std::int32_t pid, std::int32_t type, const Rpc::RpcBlob& event);
  void SaveRestoreContext(std::int32_t pid, const platform::Uuid& runtimeTaskId, const Rpc::RpcBlob& context);

 private:
  // True when the caller is worker `pid` itself.
  bool Admitted(const char* where, std::int32_t pid);
  std::int16_t DoRegister(std::int32_t pid, const std::wstring& endpoint);
  std::int16_t FillEnvironment(std::int32_t pid, Rpc::WPEnvironmentInfo& env);

  WorkerRegistry& workers_;
  WPEventSource& events_;
  RestoreContextStore& restoreContexts_;
  WorkerEnvironmentProvider& environment_;
  CallerLookup caller_;
};

}  // namespace Tarsk::BL
