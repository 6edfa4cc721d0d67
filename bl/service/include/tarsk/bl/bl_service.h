// The service wrapper of the main service: starts the director, serves the
// RPC endpoint "norva_tarsk_bl" (the worker-connection interface first, then
// the control interface, each at most 1234 calls at once), reports every phase
// of start and stop (to systemd and the status file, platform/service), and
// stops in order on SIGTERM or SIGINT.
//
// The director plugs in through ServiceDirector. Without one the service runs
// with no managers: both interfaces are registered with their identity and
// procedure count and no procedure is served (a call gets the run-time's
// status for an unserved procedure).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/runtime.h"
#include "platform/service.h"
#include "quenta/threading/timer.h"
#include "tarsk/bl/service_director.h"

namespace Tarsk::BL {

// The RPC endpoint of the main service.
inline constexpr wchar_t kServiceEndpoint[] = L"norva_tarsk_bl";
// Concurrent calls per interface and overall.
inline constexpr std::uint32_t kMaxCalls = 1234;

// The security callback of both interfaces: only calls at packet-privacy
// level with the NTLM or Kerberos service run; others get 5.
platform::Status RpcSecurityCallback(const platform::rpc::CallAttributes& call);

class BLService {
 public:
  // The service's own phase, as RPC procedures and the status file see it.
  enum class State : std::int32_t { kNone = 0, kStarting = 1, kRunning = 2, kStopping = 3, kStopped = 4 };

  static BLService& Instance();

  void SetDirector(std::unique_ptr<ServiceDirector> director);
  // Called once the service is running (and reported so). Only a test build
  // of the service sets one (a fault on a thread of the pool, for the tests
  // of the crash handler); the service as it ships has none.
  using RunningHook = void (*)();
  static void SetRunningHook(RunningHook hook);

  // Runs the service in this process until it has stopped. `foreground` is
  // set when the program was started to run as the service (by systemd or
  // by hand); without it nothing runs, as a service program started outside
  // the service manager. Returns the process's exit code: 0 after an ordered
  // stop (or when nothing ran), 1 when the start failed.
  int Run(bool foreground);

  State GetState() const;
  void SetState(State state);

  // A control request: stop (1), interrogate (4) or shutdown (5).
  void ServiceCtrl(std::uint32_t code);

  BLService(const BLService&) = delete;
  BLService& operator=(const BLService&) = delete;

 private:
  BLService() = default;

  void ServiceMain();
  bool ServiceStart();
  void ServiceStop();
  void DoServiceStop();
  void ChangeServiceStatus(std::uint32_t state, std::uint32_t exit_code, std::uint32_t wait_hint);
  void ReportCurrentStatusToSCM();
  void StopDirector();

  mutable std::recursive_mutex lock_;
  std::uint32_t checkpoint_ = 0;
  platform::service::ServiceStatus status_;
  State state_ = State::kNone;
  bool stop_queued_ = false;
  bool stop_requested_while_starting_ = false;
  std::uint32_t failure_ = 0;

  std::unique_ptr<ServiceDirector> director_;
  bool director_started_ = false;
  std::unique_ptr<platform::service::StatusReporter> reporter_;
  std::unique_ptr<platform::rpc::Server> server_;
};

}  // namespace Tarsk::BL
