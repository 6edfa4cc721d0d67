// The director: the hub of the main service. It creates the managers in a
// fixed order, lets them reach each other, completes the start once the RPC
// server listens, and stops them in a fixed order.
//
//   Init          1 the calling thread's token     13 the access manager
//                 2 the service account            14 the quarantine store
//                 3 its own signal subscription    16 the backup store
//                 4 "Data/product.dat"             17 the worker event source
//                 5 the data-protection keys       18 the worker-process manager
//                 6 the power status monitor       19 the host information
//                 7 the bases manager (default        cache ("Data/hostinfo.dat")
//                   bases at the first start)      20 the host blocker
//                 8 the settings manager (its      21 the CAVA notifier, then
//                   stores made at the first start)   the task manager,
//                                                     subscribed to the signals
//                 9 the event manager              22 the controller manager,
//                                                     subscribed to the events
//                11 the configuration check (4109) and the tray's autostart
//                12 the journals manager (the Reports folder; the audit
//                   report takes the service events from here on)
//   InitComplete  power polling, the task manager's start (its store,
//                 queues and timers), the copies of the BL and reporting
//                 settings, signal dispatch, the periodic check (after 1 s,
//                 then 60 s after each run), the notifier with the
//                 notification settings, ApplicationStartedEvent, then
//                 the queues of the event and controller managers and of the
//                 host information cache
//   Shutdown      its signal subscription, the periodic check (a run in
//                 progress ends first), the host information queues, the
//                 controller manager, the task manager (every instance
//                 stopped within its deadline), the host blocker, the
//                 worker-process manager (its workers shut down), the worker
//                 event source, the worker interface, the settings manager
//                 (its stores closed), the access manager, the CAVA notifier,
//                 the event manager (ApplicationShutDownEvent first), the
//                 notifier (after what it was handed), the journals manager, the
//                 bases manager, the power monitor, the keys, signal
//                 dispatch, the stores; each step logged
//
// The getters return the manager, valid between Init and Shutdown, or null
// outside that time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/runtime.h"
#include "platform/security.h"
#include "storages/shared_records.h"
#include "tarsk/signals/signal.h"
#include "tarsk/datastruct/product_info.h"

namespace Tarsk::Storages {
class AppDataStorage;
}

namespace Tarsk::BL {

class AccessManager;
class HostInfoProvider;
class QBEventSink;
class QBStorage;
class AVBasesManager;
class CallGate;
class ControllerManager;
class DataCryptManager;
class EventManager;
class HostBlocker;
class JournalsManager;
class Notifier;
class PowerStatusMonitor;
class SettingsManager;
class TaskManagerImpl;
class WPEventSource;
class WPManager;
class DirectorImpl;

// The application alert kinds of AppAlertStateChangedEvent.
namespace AppAlert {
inline constexpr std::int32_t kFullScan = 2;
inline constexpr std::int32_t kCriticalAreasScan = 3;
inline constexpr std::int32_t kBases = 4;
inline constexpr std::int32_t kCava = 5;
}  // namespace AppAlert

class Director {
 public:
  static Director& Instance();

  // The service's phase: 1 starting, 2 running, 3 stopping, 4 stopped.
  using ServiceState = std::function<std::int32_t()>;

  // Creates the managers. An error leaves those made so far for Shutdown and
  // propagates (the service does not start). `serviceState` tells the
  // service's phase; without one the service reads as running.
  void Init(ServiceState serviceState = {});
  // The rest of the start, once the RPC server listens.
  void InitComplete();
  // Stops the managers in order and releases them; does nothing without Init.
  void Shutdown();

  EventManager* GetEventManager();
  JournalsManager* GetJournalsManager();
  SettingsManager* GetSettingsManager();
  TaskManagerImpl* GetTaskManager();
  ControllerManager* GetControllerManager();
  AccessManager* GetAccessManager();
  Storages::AppDataStorage* GetAppDataStorage();
  DataCryptManager* GetDataCryptManager();
  AVBasesManager* GetAVBasesManager();
  PowerStatusMonitor* GetSystemWatch();
  WPEventSource* GetWPEventSource();
  WPManager* GetWPManager();
  HostBlocker* GetHostBlocker();
  // The notifier exists from InitComplete to Shutdown; null outside.
  Notifier* GetNotifier();
  QBStorage* GetQuarantineStorage();
  QBStorage* GetBackupStorage();
  HostInfoProvider* GetHostInfoProvider();
  // The gate of the worker interface's procedures; closed first by Shutdown.
  CallGate* GetWorkerCallGate();
  // Fills in the worker interface's procedures (the worker-connection server
  // over the worker-process manager), all behind the gate.
  void ServeWorkerInterface(platform::rpc::InterfaceTable& table);
  // Tells the running workers the service's state.
  void NotifyWorkers(std::int32_t state);
  // The same managers for RPC threads and run-downs, which may still hold
  // them while Shutdown releases the director's own references.
  std::shared_ptr<ControllerManager> ShareControllerManager();
  std::shared_ptr<AccessManager> ShareAccessManager();
  std::shared_ptr<SettingsManager> ShareSettingsManager();
  std::shared_ptr<TaskManagerImpl> ShareTaskManager();
  std::shared_ptr<EventManager> ShareEventManager();
  std::shared_ptr<JournalsManager> ShareJournalsManager();
  std::shared_ptr<HostBlocker> ShareHostBlocker();
  std::shared_ptr<QBStorage> ShareQuarantineStorage();
  std::shared_ptr<QBStorage> ShareBackupStorage();
  std::int32_t GetServiceState();
  std::shared_ptr<DataCryptManager> ShareDataCryptManager();

  // The token of the thread that ran Init (null: it ran as the process).
  platform::security::Token GetCallingThreadToken();
  // The service's own account name; empty when it could not be read.
  std::wstring GetServiceAccount();

  // The data folder followed by "Bases/Current/", "Data/" or "Bases/Temp/"; true.
  static bool GetCurrentBasesFolder(std::wstring& folder);
  static bool GetAppDataFolder(std::wstring& folder);
  static bool GetTempBasesFolder(std::wstring& folder);

  // Queues a signal; signals fired before InitComplete are dispatched then.
  void FireSignal(SignalPtr signal);
  void SubscribeSignalHandler(SignalHandlerBase& handler);
  bool UnsubscribeSignalHandler(SignalHandlerBase& handler);

  // The application alerts; a change posts AppAlertStateChangedEvent with the kind.
  void SetFullScanAlert(std::int32_t value);
  void SetCriticalAreasScanAlert(std::int32_t value);
  void SetCavaAlert(std::int32_t value);
  // The current value of an alert kind (0 when none was set).
  std::int32_t GetAlert(std::int32_t kind);

  // What is installed: the install manifest, the registry's "Install" key,
  // the patch database, the bases and the start time. A value that cannot
  // be read leaves its field at its default. Returns the start time, packed.
  std::int64_t GetProductInfo(ProductInfo& info);
  // How the protection stands; the errors of the settings and task managers
  // reach the caller.
  void GetProductAggregatedStatus(ProductAggregatedStatus& status);
  Statistics::ProductGeneralStatistics GetAppStatistics();
  // The product's name and version (install manifest) and the bases' date,
  // as a packed copy of a stored object names them.
  void GetProductIdentity(std::wstring& name, std::wstring& version, std::int64_t& basesDate);
  // Where the events of the changes clients make to the stores go; null
  // outside Init and Shutdown.
  QBEventSink* GetQBEventSink();
  // One run of the periodic check now (the timer runs it by itself).
  void RunCommonCheck();

  Director(const Director&) = delete;
  Director& operator=(const Director&) = delete;

 private:
  Director();
  ~Director();
  void SetAlert(std::int32_t kind, std::int32_t value);
  // Guards impl_ and the manager slots it publishes.
  std::mutex lock_;
  // Shared with the queries still running while Shutdown releases it.
  std::shared_ptr<DirectorImpl> impl_;
};

}  // namespace Tarsk::BL
