// What the worker's on-demand scan task (type 8193) does, apart from the
// task framework that drives it: it reads the task's settings and context,
// translates them into the on-demand plug-in's parameters, runs the plug-in
// through a component host on the worker's engine, and answers for its
// statistics, completion and restore context.
//
//   OnDemandScan scan(runtimeId, *settings, *context, restoreContext, stores);
//   scan.SetObserver(&observer);
//   scan.Start(engineManager, &pendingObserver);
//   ...
//   std::vector<std::uint32_t> figures = scan.GetStatistics();   // the 19 counters of the scan record
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "component/records.h"
#include "quenta/serialization/container.h"
#include "wp/componenttaskhost.h"
#include "wp/enginemanager.h"

namespace Tarsk::WP {

// Loads the on-demand plug-in (once per process) and starts its task in
// `host` on the engine's scanner, with the restore context (none when empty).
// `pending` hears the engine's pending signals while the engine loads. Raises
// ScanToolError with `source` ("error obtaining ODS task interface", "error
// starting ODS", and the loader's "error loading module" or "error resolving
// import function").
void StartOnDemandPlugin(ComponentTaskHost& host, EngineManager& engines, PendingObserver* pending,
                         const std::vector<std::uint8_t>& restoreContext, const char* source);

class OnDemandScan {
 public:
  // Raises SettingsError 1, 3 or 255 when the settings or the context cannot
  // be read, and SettingsError 2 for a value the plug-in has no counterpart of.
  OnDemandScan(const platform::Uuid& runtimeTaskId, const Quenta::Serialization::IContainer& settings,
               const Quenta::Serialization::IContainer& context, std::vector<std::uint8_t> restoreContext,
               StoreAccess stores);
  OnDemandScan(const OnDemandScan&) = delete;
  OnDemandScan& operator=(const OnDemandScan&) = delete;

  void SetObserver(ComponentTaskObserver* observer) { host_.SetObserver(observer); observer_ = observer; }

  // Loads the plug-in (once per process) and starts it on the engine's
  // scanner with the restore context the scan was created with. `pending`
  // hears the engine's pending signals while the engine loads. Raises
  // ScanToolError ("error obtaining ODS task interface", "error starting
  // ODS", "unable to obtain AV scanner interface", and the loader's "error
  // loading module" or "error resolving import function").
  void Start(EngineManager& engines, PendingObserver* pending);
  // Raise ScanToolError "error stopping ODS", "error suspending ODS", "error
  // resuming ODS" with the plug-in's result.
  void Stop();
  void Suspend();
  void Resume();
  // A new context: its trusted zone goes to the running plug-in. A context
  // that cannot be read is reported as an internal error event and the scan
  // goes on; a refusal of the plug-in raises ScanToolError "error reloading ODS".
  void ReloadContext(const Quenta::Serialization::IContainer& context);

  // The scan record's 19 counters; also updates the completion percentage
  // and the estimated finish time. Raises ScanToolError "error querying ODS
  // statistics".
  std::vector<std::uint32_t> GetStatistics();
  std::uint32_t CompletePercent() const;
  std::int64_t EstimatedFinishTime() const;
  // The restore context the scan was created with.
  std::vector<std::uint8_t> GetRestoreContext() const;

 private:
  CLODSTASK::CODSProtectionTask& Record();
  void PrepareContext(const Quenta::Serialization::IContainer& context);

  platform::Uuid runtimeId_;
  bool useTrustedZone_ = true;
  ComponentTaskHost host_;
  ComponentTaskObserver* observer_ = nullptr;
  mutable std::mutex lock_;  // the restore context and the runtime figures
  std::vector<std::uint8_t> restoreContext_;
  std::uint32_t completePercent_ = 0;
  std::int64_t estimatedFinishTime_ = -1;
};

}  // namespace Tarsk::WP
