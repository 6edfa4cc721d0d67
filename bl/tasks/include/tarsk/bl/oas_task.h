// Real-time file protection (4097) in the main service. The protection runs
// in the task's worker instances (one per real-time protection process);
// this class holds the task's settings and its trusted-zone context, turns
// them into the buffers its workers receive and the settings its report
// keeps, and tells the task manager the protection level it gives.
//
// What the workers receive, each a container in its binary form:
//   settings   OasSettings in the full form, 1.2
//   context    the real-time protection context, 1.2: "1" an empty record
//              (1.0), "2" a flag and "3" names (never set here), "4" the
//              trusted processes, "5" trust every backup read, "6" trusted
//              processes enabled, "7" the exclusion rules, "8" special
// "8" is set in the context of exactly one instance (the first that asks
// while no live instance holds it); when that worker dies the next instance
// that asks gets it. That instance is the task's protection: when it is lost
// and not replaced (no recovery left, no worker for a new one), the task
// fails whatever the other instances do.
// What the report keeps, version 2.0: "1" the settings in the full form,
// "2" a record, 1.0: "1" an empty record, "2" trusted processes enabled,
// "3" the trusted processes, "4" trust every backup read, "5" the rules.
//
//   auto task = std::make_shared<OasTask>(sync, rtid, rtpProcessCount, wpManager, events);
//   task->SetSettings(holder);                          // holder of OasSettings
//   task->SetContext(BuildOasTaskContext(trustedZone)); // the context assigner
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tarsk/bl/wpmanager.h"
#include "tarsk/bl/wptask_with_settings.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::BL {

class OasTask : public WPTaskWithSettings<Settings::OasSettings> {
 public:
  static constexpr TaskType kType = Settings::task_type::kOas;
  // The one real-time protection task: "00000000-0000-0000-0000-000000000001".
  static constexpr platform::Uuid kPersistentId{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

  // `instanceCount` worker instances (the real-time protection process
  // count); default settings and an empty context.
  OasTask(TaskSyncPtr sync, const platform::Uuid& runtimeTaskId, std::uint32_t instanceCount, WPManager* wpManager,
          WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  // The context with "8" clear.
  void PrepareContext(std::vector<std::uint8_t>& context) override;
  // The context with "8" set for the instance in worker `pid` when no other
  // worker holds it (true); false, and nothing written, otherwise.
  bool AssignInstanceContext(std::int32_t pid, std::vector<std::uint8_t>& context) override;
  // Frees the special context when `pid` held it, then the worker-task base
  // handles the crash.
  bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed) override;
  // Raises into the run's report and the event log, for each time the
  // service answered for the file filter since the last, the task state
  // event with reason 12 (protection interrupted) that says how long and
  // counts the accesses denied meanwhile.
  void OnFilterStandInEnded() override;
  // A visitor of OasTask visits it; otherwise the worker-task visitor is tried.
  void Accept(TaskVisitorBase& visitor) override;

  // The preset level (1 to 3) that every effective scan area's settings
  // match; 4 with no area or when they differ or match no preset.
  Settings::ProtectionLevel GetProtectionLevel() const;

  // Replaces the context (its special flag is never kept: only the copy one
  // instance receives carries it).
  void SetContext(const OasTaskContext& context);
  OasTaskContext GetContext() const;
  // The process id of the worker that holds the special context; 0 for none.
  std::int32_t GetSpecialInstance() const;

  // After a restart of the service, once its instances are bound: the bound
  // instance whose worker holds the file filter (`holdsFilter`) keeps the
  // special context (true). When none does, the run protects nothing and
  // cannot be taken over: its instances are disposed of in their workers and
  // the task is left Disposed (false).
  bool BindInterceptor(const std::function<bool(std::int32_t)>& holdsFilter);

 protected:
  // Only while the holder of the special context runs in the table.
  bool InstancesLeftSuffice() const override;
  // Protection is over: the worker manager lets the kept file filter go and
  // takes the area mounts down, and what the service denied while no worker
  // scanned reaches the run's report before the run ends.
  void OnRunEnding(TaskState finalState) override;

 private:
  // Under the task lock: one interruption event per stand-in.
  void ReportInterruptions(const std::vector<FilterStandInCounts>& standIns);

  // Read and written under the task lock.
  OasTaskContext context_;
  OasContextHandover special_;
};

}  // namespace Tarsk::BL
