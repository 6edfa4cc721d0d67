// The worker's traffic-monitor tasks: web (4100) and mail (4101). Each runs
// one task of the traffic-monitor plug-in (norvatraffic.so, which this
// product does not ship: it comes with the traffic monitor) with the
// parameters translated from the task's settings, relays its events and
// reports its statistics. The plug-in needs the traffic-monitor service
// "norvasrvtm"; the task starts that service's systemd unit first; when it
// cannot, WorkingProcessError 14 goes to the task's report as an internal
// error and the plug-in's task starts all the same.
//
//   TrafficMonitorConnector connector;           // one per worker
//   RegisterTrafficMonitorTasks(factory, {&engines, &connector});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component/records.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"
#include "wp/componenthosttask.h"
#include "wp/componenttaskhost.h"
#include "wp/enginemanager.h"
#include "wp/taskfactory.h"

namespace Tarsk::WP {

// Starts a service by its name and waits until it runs, or raises
// std::runtime_error whose text is the failed step ("OpenSCManager failed",
// "OpenService failed", "StartService failed", "QueryServiceStatus failed"),
// with the reason in parentheses when one is known.
using ServiceStarter = std::function<void(const std::wstring& name)>;

// The starter for systemd: the service is the unit "<name>.service", which
// must be installed in one of `unitFolders`; systemctl starts it (waiting
// `timeout` at most) and tells whether it is active.
class SystemdServiceStarter {
 public:
  explicit SystemdServiceStarter(std::string systemctl = "/bin/systemctl",
                                 std::vector<std::string> unitFolders = {"/etc/systemd/system", "/run/systemd/system",
                                                                         "/lib/systemd/system",
                                                                         "/usr/lib/systemd/system"},
                                 std::chrono::seconds timeout = std::chrono::seconds(30));
  void operator()(const std::wstring& name) const;

 private:
  std::string systemctl_;
  std::vector<std::string> unitFolders_;
  std::chrono::seconds timeout_;
};

// Makes sure the traffic-monitor service runs. One per worker.
class TrafficMonitorConnector {
 public:
  explicit TrafficMonitorConnector(ServiceStarter starter = SystemdServiceStarter());
  // Raises WorkingProcessError 14 "Traffic Monitor service start error: "
  // followed by the starter's text (logged) when the service cannot be made
  // to run.
  void EnsureTrafficMonitorService() const;

 private:
  ServiceStarter starter_;
};

struct TrafficMonitorTaskServices {
  EngineManager* engines = nullptr;
  TrafficMonitorConnector* connector = nullptr;
};

// What tells the web monitor from the mail monitor.
struct WebTrafficMonTraits;
struct MailTrafficMonTraits;

template <class Traits>
class TrafficMonTask final : public ComponentHostTask {
 public:
  // Reads and translates the settings: SettingsError 1, 3 or 255 when they
  // cannot be read, 2 for a value the plug-in has no counterpart of. The
  // context is kept as it came; the task does not read it.
  TrafficMonTask(const TaskStartArgs& args, const TrafficMonitorTaskServices& services);
  ~TrafficMonTask() override;

  // Loads the plug-in, makes sure the traffic-monitor service runs (a
  // service that cannot run becomes a TaskInternalErrorEvent 14), starts the
  // plug-in's task on the worker's engine. Raises ScanToolError "error
  // obtaining <name> task interface" or "error starting <name>" with the
  // plug-in's result, or the loader's errors (1).
  void Start() override;
  void Stop() override;
  void Suspend() override;
  void Resume() override;
  // Settings that cannot be read or translated are reported as a
  // TaskInternalErrorEvent (WorkingProcessError 11) and change nothing; a
  // refusal of the plug-in raises ScanToolError "error reloading <name>".
  void ReloadParams(const Quenta::Serialization::IContainer& settings) override;
  void ReloadContext(const Quenta::Serialization::IContainer& context) override;
  void SetObserver(Observer* observer) override;
  // The monitor's record (version 1.0: key 1 the twelve scan counters,
  // then the monitor's own).
  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  // Raises WorkingProcessError 6.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;

 private:
  void ReportReloadError(const char* what, std::uint32_t line, const Quenta::Error& cause);

  const platform::Uuid runtimeId_;
  TrafficMonitorTaskServices services_;
  ContainerPtr context_;
  ComponentTaskHost host_;
};

using WebTrafficMonTask = TrafficMonTask<WebTrafficMonTraits>;
using MailTrafficMonTask = TrafficMonTask<MailTrafficMonTraits>;

// Registers the creators of types 4100 and 4101.
void RegisterTrafficMonitorTasks(TaskFactory& factory, TrafficMonitorTaskServices services);

}  // namespace Tarsk::WP
