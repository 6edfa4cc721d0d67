// The worker process as one object: it connects to the main service, owns
// the worker's parts and serves the worker-control interface until the main
// service tells it to shut down.
//
// Start-up (Initialize), in this order:
//   1. the client of the main service; the service is the process serving
//      "norva_tarsk_bl", which must run as root or as the worker's user
//   2. the endpoint "norva_tarsk_wp:<pid>" (calls wait until Run serves it)
//   3. registration, which brings the environment and the settings key
//   4. the quarantine and backup stores (the environment's folders, else
//      "Quarantine" and "Backup" in the data folder)
//   5. privileges: the worker keeps what it needs, or takes its run-as
//      account (SettlePrivileges); no thread of the worker runs before this.
//      A run-as worker then checks that it can still connect to the
//      service as the account (it does for every call that overlaps
//      another, and to a restarted service), and ends if it cannot
//   6. the event source (queue limit 1000), the engine manager, the task
//      manager with the environment's event filters, the engine health watch
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "tarsk/qb/storage.h"
#include "wp/enginehealthwatch.h"
#include "wp/enginemanager.h"
#include "wp/eventsource.h"
#include "wp/managingprocessproxy.h"
#include "wp/rpcserver.h"
#include "wp/taskfactory.h"
#include "wp/taskmanager.h"

namespace Tarsk::WP {

// How a worker program sets its worker up.
struct WorkerOptions {
  std::wstring serviceEndpoint = Rpc::kServiceEndpoint;
  // Registers the task types the worker runs.
  std::function<void(TaskFactory&)> registerTasks = RegisterProductTasks;
  EventBackoff eventBackoff;
};

class WorkingProcess : public WorkerServices {
 public:
  // The process's one instance, created on first use and never destroyed.
  static WorkingProcess& Instance();

  // Raises on failure: Tarsk::RpcError when the main service cannot be
  // reached, WorkingProcessError 255 when it refuses the worker,
  // Tarsk::Win32Error when privileges cannot be settled.
  void Initialize(const WorkerOptions& options);
  // Serves the worker-control interface until procedure 16 (Shutdown).
  void Run();
  // Advises the event source, then destroys the health watch, the task
  // manager (disposing of every task), the engine manager, the event source
  // (which sends what it can) and the client, in this order.
  void Shutdown();

  // Worker-control procedures 0, 1, 4 and 5.
  std::int32_t ProcessId() const override { return pid_; }
  TaskManager& Tasks() override;
  void ScheduleBasesReload() override;
  void OnStateChange(std::int32_t code) override;
  void InformEnvironmentChange(std::int32_t flags) override;

  // Sends an internal-error event {priority 1, policy 1}; true when queued.
  bool ReportInternalError(const Quenta::Error& error);
  // Replaces a value encrypted under the settings key by its plain text;
  // false when it was not encrypted under that key. A worker that holds no
  // key asks the service for it first; raises std::runtime_error "Key is
  // not initialized." when it still holds none. The caller clears the plain
  // text once used.
  bool DecryptProtected(std::vector<std::uint8_t>& bytes);

  EngineManager& Engine();
  EventSource& Events();
  void WaitForReportsSent(std::chrono::milliseconds limit) override;
  QB::Storage& Quarantine();
  QB::Storage& Backup();
  RestoreContextSender& RestoreContexts();

 private:
  WorkingProcess();

  void OpenStores(const ProcessEnvironment& environment);
  // Raises Tarsk::RpcError when the service cannot be reached as `account`.
  void CheckServiceReachable(const std::wstring& account);
  // The store on `folder`, else on the data folder's `fallback`.
  static std::unique_ptr<QB::Storage> OpenStore(std::int32_t kind, const std::wstring& folder, const wchar_t* fallback);
  static void MoveStore(QB::Storage& store, const std::wstring& folder, const wchar_t* fallback);

  WorkerOptions options_;
  const std::int32_t pid_;
  std::unique_ptr<ServiceCallers> callers_;
  std::unique_ptr<ManagingProcessProxy> client_;
  std::unique_ptr<RpcServer> server_;
  std::unique_ptr<EventSource> events_;
  std::unique_ptr<EngineManager> engine_;
  std::unique_ptr<TaskManager> tasks_;
  std::unique_ptr<EngineHealthWatch> health_;
  std::unique_ptr<QB::Storage> quarantine_;
  std::unique_ptr<QB::Storage> backup_;
  std::mutex key_lock_;
  std::unique_ptr<SettingsKey> key_;
};

}  // namespace Tarsk::WP
