// The worker's server of IRpcWPControl on "norva_tarsk_wp:<pid>".
//
// The endpoint is owner-only, and a call is served only when it comes from
// the main service itself: the process that serves "norva_tarsk_bl", running
// as the service's user, as the kernel names the caller (a restarted service
// is recognised by the same rule). Calls must also ask for packet privacy
// with NTLM or Kerberos. Anyone else gets access denied (5).
//
// No procedure lets an error cross the RPC boundary: each answers a status
//   0 success, 5 not admitted, 6 empty start request, 101 unknown task
//   type, 102 task not found, 108 no restore context, 109 task runs already,
//   111 unusable task settings, -1 any other failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/wp_interfaces.h"
#include "platform/rpc/runtime.h"
#include "wp/taskmanager.h"

namespace Tarsk::WP {

// What the worker-control procedures reach of the worker.
class WorkerServices {
 public:
  virtual ~WorkerServices() = default;
  virtual std::int32_t ProcessId() const = 0;
  virtual TaskManager& Tasks() = 0;
  virtual void ScheduleBasesReload() = 0;
  // 2: the main service is up.
  virtual void OnStateChange(std::int32_t code) = 0;
  // A set of Rpc::kEnv* bits.
  virtual void InformEnvironmentChange(std::int32_t flags) = 0;
  // Waits at most `limit` until the reports queued now have been sent.
  virtual void WaitForReportsSent(std::chrono::milliseconds /*limit*/) {}
};

// The main service as callers are checked against.
class ServiceCallers {
 public:
  ServiceCallers(std::wstring serviceEndpoint, std::uint32_t serviceUid, std::int32_t servicePid);
  // The service as it serves `serviceEndpoint` now. It must run as root or
  // as this worker's own user; otherwise, or when nobody serves the
  // endpoint, raises Tarsk::RpcError (5 or the run-time's status).
  static std::unique_ptr<ServiceCallers> Identify(const std::wstring& serviceEndpoint);

  // True for the service's own process. A caller with the service's user
  // but another pid is admitted when it is the process serving the service
  // endpoint now (a service that was restarted).
  bool Admit(const platform::rpc::PeerIdentity& caller);
  std::uint32_t uid() const { return uid_; }

 private:
  const std::wstring endpoint_;
  const std::uint32_t uid_;
  std::mutex lock_;
  std::int32_t pid_;
};

struct RpcServerSettings {
  std::uint32_t minCallThreads = 1;
  std::uint32_t maxConcurrentCalls = Rpc::kServiceMaxCalls;
};

class RpcServer {
 public:
  using Admission = std::function<bool(const platform::rpc::PeerIdentity& caller)>;

  // Sets up the endpoint "norva_tarsk_wp:<pid>" (mode 0600). Callers wait
  // until listen(); raises Tarsk::RpcError.
  RpcServer(RpcServerSettings settings, std::int32_t pid, Admission admit);
  // Stops serving the interface, waiting for calls in progress.
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Serves the worker-control interface for `worker`, which must outlive
  // this server.
  void Register(WorkerServices& worker);
  void listen();
  // Returns once procedure 16 (Shutdown) has stopped the listening and the
  // calls in progress have ended.
  void wait();
  const std::wstring& endpoint() const { return endpoint_; }

  // The dispatch table of the interface; `stop` runs for procedure 16.
  static platform::rpc::InterfaceTable Table(WorkerServices& worker, std::function<void()> stop);

 private:
  RpcServerSettings settings_;
  std::wstring endpoint_;
  Admission admit_;
  platform::rpc::Server server_;
  bool registered_ = false;
  bool listening_ = false;
};

}  // namespace Tarsk::WP
