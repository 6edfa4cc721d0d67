// Script checking (4098) in the main service. The checks run in the task's
// worker instances (one per real-time protection process), each of which
// registers a checker with the script-check dispatcher; this class holds the
// task's settings and its context, turns them into the buffers its workers
// receive and the settings its report keeps, and tells the task manager the
// protection level it gives.
//
// What the workers receive, each a container in its binary form:
//   settings   SCSettings in the full form, 1.2
//   context    the script checker's context, 1.0: "1" an empty record (1.0),
//              "2" the exclusion rules that apply to the script checker
// What the report keeps, version 2.1: "1" the settings in the full form,
// "2" the context as above.
//
//   auto task = std::make_shared<SCTask>(sync, rtid, rtpProcessCount, wpManager, events);
//   task->SetSettings(holder);                                    // holder of SCSettings
//   task->SetContext(Settings::BuildSCTaskEnvironment(trustedZone)); // the context assigner
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tarsk/bl/wptask_with_settings.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::BL {

class SCTask : public WPTaskWithSettings<Settings::SCSettings> {
 public:
  static constexpr TaskType kType = Settings::task_type::kScriptChecker;
  // The one script-checking task: "00000000-0000-0000-0000-000000000002".
  static constexpr platform::Uuid kPersistentId{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

  // `instanceCount` worker instances (the real-time protection process
  // count); default settings and an empty context.
  SCTask(TaskSyncPtr sync, const platform::Uuid& runtimeTaskId, std::uint32_t instanceCount, WPManager* wpManager,
         WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  void PrepareContext(std::vector<std::uint8_t>& context) override;
  // A visitor of SCTask visits it; otherwise the worker-task visitor is tried.
  void Accept(TaskVisitorBase& visitor) override;

  // 3 when suspicious scripts are blocked (action 1), 2 when they are
  // reported (action 2), 4 for anything else.
  Settings::ProtectionLevel GetProtectionLevel() const;

  void SetContext(const Settings::SCTaskEnvironmentSettings& context);
  Settings::SCTaskEnvironmentSettings GetContext() const;

 private:
  // Read and written under the task lock.
  Settings::SCTaskEnvironmentSettings context_;
};

}  // namespace Tarsk::BL
