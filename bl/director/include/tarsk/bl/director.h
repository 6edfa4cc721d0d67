// The director: the hub of the main service. It creates the managers in a
// fixed order, lets them reach each other, completes the start once the RPC
// server listens, and stops them in a fixed order.
//
//   Init          1 the calling thread's token     13 the access manager
//                 2 the service account            17 the worker event source
//                 4 "Data/product.dat"             22 the controller manager,
//                 5 the data-protection keys          subscribed to the events
//                 6 the power status monitor
//                 7 the bases manager (default bases at the first start)
//                 8 the settings manager (its stores made at the first start)
//                 9 the event manager              18 the worker-process manager
//                                                  20 the host blocker
//                11 the configuration check (4109) and the tray's autostart
//                12 the journals manager (the Reports folder; the audit
//                   report takes the service events from here on)
//                21 the task manager, subscribed to the signals
//   InitComplete  power polling, the task manager's start (its store,
//                 queues and timers), signal dispatch, ApplicationStartedEvent,
//                 then the queues of the event and controller managers
//   Shutdown      worker calls refused, then the controller manager, the
//                 task manager (every instance stopped within its
//                 deadline), the host blocker, the worker-process manager (its workers shut down), the
//                 worker event source, the settings manager (its stores
//                 closed), the access manager, the event
//                 manager (ApplicationShutDownEvent first), the journals
//                 manager, the bases
//                 manager, the power monitor, the keys, signal dispatch, the
//                 store; each step logged
//
// The managers other issues build (quarantine and backup stores, host
// information, notifier) take their places in these lists as they
// come; until then the director holds only what exists. The getters return the manager, valid
// between Init and Shutdown, or null outside that time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rpc/runtime.h"
#include "platform/security.h"
#include "tarsk/bl/signal.h"

namespace Tarsk::Storages {
class AppDataStorage;
}

namespace Tarsk::BL {

class AccessManager;
class AVBasesManager;
class CallGate;
class ControllerManager;
class DataCryptManager;
class EventManager;
class HostBlocker;
class JournalsManager;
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

  // Creates the managers. An error leaves those made so far for Shutdown and
  // propagates (the service does not start).
  void Init();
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

  Director(const Director&) = delete;
  Director& operator=(const Director&) = delete;

 private:
  Director();
  ~Director();
  void SetAlert(std::int32_t kind, std::int32_t value);
  // Guards impl_ and the manager slots it publishes.
  std::mutex lock_;
  std::unique_ptr<DirectorImpl> impl_;
};

}  // namespace Tarsk::BL
