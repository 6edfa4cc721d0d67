// The worker's real-time file protection task (type 4097). It does not scan
// by itself: it loads the on-access component (norvartp.so), hands it the
// parameter record built from the task's settings and context, an engine
// scanner and its senders, and drives it through the task's operations.
// The component's messages become the task's events; its requests to
// quarantine (1005) or back up (1006) an object are carried out in the
// worker's stores; its statistics become the task's protection record. A
// bases reload of the worker, and new scan settings, are passed on to the
// component so that it forgets the verdicts it remembered.
//
// The task runs in several workers on the same mounts, and only the one
// whose context has tag 8 set (the copy handed to one worker at a time)
// intercepts: the component of every other instance runs without a filter
// (it starts, pauses, resumes and stops, its statistics stay at zero), so
// that an access waits for one scan and not one per worker. The decision is
// taken when the task is made; a new context does not move it.
//
// That context (tag 8) makes the task scan the active threats too: an on-demand scan of the
// programs the processes run, started with the component and again after
// every bases reload while the component runs. Its events are the task's,
// its counters, summed over all its runs, are added to the task's record;
// its completion or failure never changes the task's state. A context with
// the accessing-parties switch (tag 2) lets the component's reports of an
// access to an infected object through as events 8218.
//
//   RegisterOnAccessTask(factory, {&engines, &quarantine, &backup});
//
// Interception needs fanotify's permission events: without them (not root)
// the component's start fails with 20 and the task fails with that code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/records.h"
#include "tarsk/qb/storage.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"
#include "wp/componenthosttask.h"
#include "wp/componenttaskhost.h"
#include "wp/enginemanager.h"
#include "wp/ondemandscan.h"
#include "wp/taskfactory.h"

namespace Tarsk::WP {

// The scan of the active threats as the on-access task drives it: the
// on-demand plug-in's scan of the programs the processes run (OnDemandScan),
// or a stand-in. The operations raise as OnDemandScan's do.
class ActiveThreatsScan {
 public:
  virtual ~ActiveThreatsScan() = default;
  virtual void SetObserver(ComponentTaskObserver* observer) = 0;
  // Begins a run (the one going on, if any, ends).
  virtual void Start(EngineManager& engines, PendingObserver* pending) = 0;
  virtual void Stop() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  // The 19 counters of the scan record of the last run begun.
  virtual std::vector<std::uint32_t> GetStatistics() = 0;
  // How many runs have begun; each counts from nothing.
  virtual std::uint64_t Runs() const = 0;
};

// What the worker lends its on-access tasks; all of it outlives the tasks.
struct OnAccessTaskServices {
  EngineManager* engines = nullptr;
  QB::Storage* quarantine = nullptr;
  QB::Storage* backup = nullptr;
  std::wstring user;  // the account stored objects are recorded under
};

// Makes the scan of the active threats of a task (its runtime identifier).
using ActiveThreatsScanMaker = std::function<std::unique_ptr<ActiveThreatsScan>(const platform::Uuid& runtimeTaskId)>;

class OnAccessTask final : public ComponentHostTask,
                           private ComponentCallbackHooks,
                           private EngineManager::IBaseReloadNotification {
 public:
  // Reads the settings and the context (a missing context is an empty one).
  // Raises SettingsError 1, 3 or 255 when they cannot be read, 2 for a value
  // the component has no counterpart of; the task is then not created.
  // `makeActiveThreatsScan` (empty: the on-demand plug-in's scan) makes the
  // scan of the active threats when the context asks for one.
  OnAccessTask(const TaskStartArgs& args, const OnAccessTaskServices& services,
               const ActiveThreatsScanMaker& makeActiveThreatsScan = {});
  // Stops the component (waiting for its threads) and releases it.
  ~OnAccessTask() override;

  // Loads the component (once per process) and starts it on the worker's
  // engine, then the scan of the active threats when there is one (its
  // failure is only logged). Raises ScanToolError: "error obtaining OAS task interface",
  // "error starting OAS" with the component's result (20: no interception
  // here), the engine's "unable to obtain AV scanner interface", or the
  // loader's "error loading module" / "error resolving import function" (1).
  void Start() override;
  // ScanToolError "error stopping OAS", "error suspending OAS", "error
  // resuming OAS" with the component's result; 3 before a start. The scan of
  // the active threats follows the component; its errors are only logged.
  void Stop() override;
  void Suspend() override;
  void Resume() override;
  // New settings, or a new context: the component restarts on the rebuilt
  // record. Settings or a context that cannot be read or translated leave
  // the component as it was and are reported as a TaskInternalErrorEvent
  // (WorkingProcessError 11); a refusal of the component raises ScanToolError
  // "error reloading OAS".
  void ReloadParams(const Quenta::Serialization::IContainer& settings) override;
  void ReloadContext(const Quenta::Serialization::IContainer& context) override;
  void SetObserver(Observer* observer) override;
  // The protection record (27 counters), with the counters of the scan of
  // the active threats added (its 17 object counters to the first 17, its
  // counters 18 and 19 to counters 26 and 27). Those are summed over the
  // scan's runs: each run the scan began since the task was made counts
  // with the last figures read of it (read once more as the next run
  // begins), so that no counter goes down while the task lives. A run
  // whose figures cannot be read counts with those read last. Raises
  // ScanToolError "error querying OAS statistics" with the component's
  // result (3 before a start).
  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  // Raises WorkingProcessError 6.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;

 private:
  // ComponentCallbackHooks: the component's report of an access to an
  // infected object (138) becomes an event 8218 or is dropped.
  std::optional<std::uint32_t> BeforeEvent(const CLEVENTS::CTaskMessage& message) override;
  std::optional<std::uint32_t> HandleRequest(EVSEND::CRequest&) override { return std::nullopt; }
  // IBaseReloadNotification: the active threats are scanned again while the
  // component runs.
  void NotifyBasesReloaded() override;

  // The observer of the scan of the active threats: its events go to the
  // task's observer, its end is only logged.
  class ActiveThreatsObserver final : public ComponentTaskObserver {
   public:
    explicit ActiveThreatsObserver(OnAccessTask& task) : task_(task) {}
    void OnTaskCompleted() override;
    void OnTaskEvent(const Events::EventPtr& event) override;
    void OnSendRestoreContext(const platform::Uuid&, const std::vector<std::uint8_t>&) override {}

   private:
    OnAccessTask& task_;
  };

  void CreateActiveThreatsScan(const ActiveThreatsScanMaker& make);
  // Runs `operation` on the scan of the active threats, when there is one;
  // a standard exception is logged as "<what> failed" and dropped. A run
  // the operation began takes over from the one before (FollowRuns).
  template <class Operation>
  void OnActiveThreatsScan(const char* where, const char* what, Operation operation);
  // Begins a run of the scan of the active threats, the last figures of
  // the run before read first.
  void StartActiveThreatsScan(const char* where);
  // Under activeThreatsLock_: when the scan has begun a run since the last
  // call, the figures of the run before are carried; then, when `read`, the
  // figures of the current run are read (a failed read keeps the last).
  void FollowRuns(bool read);

  // Rebuilds the parameter record; raises SettingsError and leaves the
  // record as it was when the settings or the context cannot be translated.
  void Rebuild(const Settings::OasSettings& settings, const Settings::OasTaskEnvironmentSettings& context);
  CLOASTASK::COASProtectionTask& Record();
  void ReportReloadError(const char* what, std::uint32_t line, const Quenta::Error& cause);

  const platform::Uuid runtimeId_;
  OnAccessTaskServices services_;
  Settings::OasSettings settings_;
  Settings::OasTaskEnvironmentSettings context_;
  ComponentTaskHost host_;
  bool relayAttached_ = false;
  bool intercepts_ = false;  // this instance holds the file filter
  std::atomic<bool> accessingParties_{false};
  ActiveThreatsObserver activeThreatsObserver_{*this};
  // The scan's operations and figures (a bases reload comes on a thread of
  // its own).
  std::mutex activeThreatsLock_;
  std::unique_ptr<ActiveThreatsScan> activeThreats_;  // none unless the context asks for it
  std::uint64_t activeThreatsRun_ = 0;                // the run that currentRun_ is of
  std::vector<std::uint32_t> earlierRuns_;            // the runs before it, summed
  std::vector<std::uint32_t> currentRun_;             // its figures as last read
};

// The event 8218 of the component's report of an access to an infected
// object (138), its accessing party in the first two texts (host, then user
// name); none when the parties are not wanted or the report names none.
Events::EventPtr InfectedAccessEvent(const platform::Uuid& runtimeTaskId, const CLEVENTS::CTaskMessage& message,
                                     bool accessingParties);

// Registers the creator of type 4097.
void RegisterOnAccessTask(TaskFactory& factory, OnAccessTaskServices services);

}  // namespace Tarsk::WP
