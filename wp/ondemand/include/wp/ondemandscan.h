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
#include "tarsk/events/scan_restore_point.h"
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

// The bases stamp of a restore context (tarsk/events/scan_restore_point.h).
using Events::ScanRestore::BasesStamp;
using Events::ScanRestore::RestoreContextFor;
using Events::ScanRestore::StampRestoreContext;

class OnDemandScan {
 public:
  // Raises SettingsError 1, 3 or 255 when the settings or the context cannot
  // be read, and SettingsError 2 for a value the plug-in has no counterpart of.
  OnDemandScan(const platform::Uuid& runtimeTaskId, const Quenta::Serialization::IContainer& settings,
               const Quenta::Serialization::IContainer& context, std::vector<std::uint8_t> restoreContext,
               StoreAccess stores);
  OnDemandScan(const OnDemandScan&) = delete;
  OnDemandScan& operator=(const OnDemandScan&) = delete;

  // The observer gets the restore contexts stamped with the bases the scan
  // started on.
  void SetObserver(ComponentTaskObserver* observer) {
    observer_ = observer;
    host_.SetObserver(observer ? &relay_ : nullptr);
  }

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
  // How many runs Start has begun (a start that failed before the plug-in
  // gave a task object begins none); each run's statistics start from
  // nothing, and GetStatistics answers for the last one.
  std::uint64_t Runs() const { return host_.runs(); }
  std::uint32_t CompletePercent() const;
  std::int64_t EstimatedFinishTime() const;
  // The restore context the scan was created with. Start resumes from it
  // only when it was written with the bases in use; otherwise the scan
  // starts from the beginning.
  std::vector<std::uint8_t> GetRestoreContext() const;

 private:
  CLODSTASK::CODSProtectionTask& Record();
  void PrepareContext(const Quenta::Serialization::IContainer& context);

  platform::Uuid runtimeId_;
  bool useTrustedZone_ = true;
  ComponentTaskHost host_;
  // Hands the plug-in's callbacks on, its restore contexts stamped.
  class Relay final : public ComponentTaskObserver {
   public:
    explicit Relay(OnDemandScan& scan) : scan_(scan) {}
    void OnTaskCompleted() override;
    void OnTaskEvent(const Events::EventPtr& event) override;
    void OnSendRestoreContext(const platform::Uuid& runtimeTaskId, const std::vector<std::uint8_t>& data) override;

   private:
    OnDemandScan& scan_;
  };

  ComponentTaskObserver* observer_ = nullptr;
  Relay relay_{*this};
  mutable std::mutex lock_;  // the restore context, the bases and the runtime figures
  std::vector<std::uint8_t> restoreContext_;
  BasesStamp bases_;  // those the scan started on
  std::uint32_t completePercent_ = 0;
  std::int64_t estimatedFinishTime_ = -1;
};

}  // namespace Tarsk::WP
