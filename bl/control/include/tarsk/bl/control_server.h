// The server of the control interface IRpcBLControl: what every client
// process (command-line utility, management service, tray, SNMP agent) asks of
// the main service goes through these procedures.
//
// Served here:
//   0 RegisterController, 1 UnregisterController, 8 to 11 the event
//   subscriptions, and the run-down of the controller context;
//   2 to 7 the task actions (prepare, start, stop, suspend, resume), queued to
//   the task manager and waited for;
//   12 to 17, 86, 87 the task queries; 18 to 27 the stored tasks;
//   33 to 37, 76, 83 the status, information, statistics and counters
//   (36 and 37 for every caller);
//   38 the reserved procedure (always 4);
//   28 to 32 the application settings and policies, 65 to 68 the task
//   settings templates (501 an unknown policy type, 502 no such policy, 504
//   an unknown settings section), 74 and 75 the user rights (1336 for a
//   descriptor text the access manager refuses), 77 and 78 the halves of the
//   settings-protection key pair (the private one only in its protected form);
//   84 and 85 the settings export and import (settings_transfer.h).
// Every other procedure stays unserved (the run-time answers it).
//
// Each procedure checks its rights with the access manager first, for the
// caller the kernel names for the connection: 5 when the caller cannot be
// impersonated, 9 without the right, and then nothing else happens. Statuses:
// 0 success, 6 a missing input, 7 no memory, 102 an unknown task, the task
// manager's refusals (109, 103, 11, 12, 112), 110 a system task that cannot be
// removed, the low 16 bits of a product error's code, and 0xFFFF (-1) for any
// other failure.
//
// A controller's callback endpoint must be served by a process running as the
// registering caller (the controller manager checks the endpoint's server).
// Registering needs any right; the events a controller receives name users,
// paths and hosts, so subscribing needs the right to read reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rpc/runtime.h"
#include "tarsk/events/event.h"

namespace Tarsk::Rpt {
class ReportManager;
}
#include "storages/shared_records.h"
#include "tarsk/datastruct/product_info.h"

namespace Tarsk::BL {

class AccessManager;
class ControllerManager;
class HostBlocker;
class DataCryptManager;
class QBEventSink;
class QBStorage;
class SettingsManager;
class TaskManagerImpl;

inline constexpr std::int32_t kServiceRunning = 2;
inline constexpr std::int32_t kServiceStopping = 3;

// The managers the procedures work with. Each getter is asked once per call
// and gives the manager for the time of that call, or null while there is
// none (the procedure then answers -1, or 11 for a task action).
struct ControlManagers {
  std::function<std::shared_ptr<AccessManager>()> access;
  std::function<std::shared_ptr<ControllerManager>()> controllers;
  std::function<std::shared_ptr<SettingsManager>()> settings;
  std::function<std::shared_ptr<TaskManagerImpl>()> tasks;
  std::function<std::shared_ptr<DataCryptManager>()> keys;
  // The quarantine (kind 1) or the backup (any other kind), and where the
  // events of the changes clients make to them go.
  std::function<std::shared_ptr<QBStorage>(std::int32_t kind)> store;
  std::function<QBEventSink*()> storeEvents;
  // The product's name, version and bases date (seconds since 1970 UTC), as
  // the packed copy of a stored object tells them.
  std::function<void(std::wstring& name, std::wstring& version, std::int64_t& basesDate)> productIdentity;
  // The report manager of the current Reports folder.
  std::function<std::shared_ptr<Rpt::ReportManager>()> reports;
  std::function<std::shared_ptr<HostBlocker>()> hostBlocker;
  // Hands an event to the event manager (nothing while there is none).
  std::function<void(Events::EventPtr)> postEvent;
  // The director's product information, aggregated status and general
  // statistics; their errors reach the procedure.
  std::function<void(ProductInfo&)> productInfo;
  std::function<void(ProductAggregatedStatus&)> aggregatedStatus;
  std::function<Statistics::ProductGeneralStatistics()> appStatistics;
  // The service's state: 1 starting, 2 started and listening, 3 stopping, 4
  // stopped. A run-down unregisters its controller only in state 2; a call
  // waiting for a task action stops waiting (11) from state 3 on, so that no
  // call holds up the stop.
  std::function<std::int32_t()> serviceState;
};

// Fills in the served procedures of IRpcBLControl and its run-down.
void ServeControlInterface(platform::rpc::InterfaceTable& table, ControlManagers managers);

}  // namespace Tarsk::BL
