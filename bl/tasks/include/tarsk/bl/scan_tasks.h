// The on-demand scan (8193: full, critical-areas and user-defined scans), the
// quarantine scan (8194) and the check of the application's own files
// (8195) in the main service. The scanning runs in a worker; these classes
// hold the settings (and the on-demand scan's context),
// turn them into the buffers the worker receives and the settings the task
// report keeps, and answer the task manager's questions about them.
//
// What the worker receives, each a container in its binary form:
//   settings   OdsSettings / ScanQuarantineSettings in the full form, 1.2;
//              CheckAppIntegritySettings, 1.0
//   context    on-demand scan: version 2.0, "1" an empty record (1.0),
//              "2" the exclusion rules, "3" the HSM settings in the full form;
//              the others: none
// What the report keeps, version 2.0: "1" the settings in the full form,
// "2" (on-demand scan) the context as above; nothing for the integrity
// check.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tarsk/bl/wptask_with_settings.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::BL {

// The trusted-zone exclusion rules that apply to on-demand scans and the
// HSM settings, filled by the task manager's context assigner.
using OdsTaskContext = Settings::OdsTaskEnvironmentSettings;

class OdsTask : public WPTaskWithSettings<Settings::OdsSettings> {
 public:
  static constexpr TaskType kType = Settings::task_type::kOds;

  // One worker instance.
  OdsTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
          WPManager* wpManager, WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  void PrepareContext(std::vector<std::uint8_t>& context) override;
  bool UseLowPriorityProcess() override;
  // Raises 108 from this class.
  void UnsupportedOperation() override;
  // A visitor of OdsTask visits it; otherwise the worker-task visitor is tried.
  void Accept(TaskVisitorBase& visitor) override;

  // The effective full-scan flag.
  bool IsFullScanTask() const;
  // A full scan counts as a critical-areas scan too.
  bool IsScanCriticalAreasTask() const;

  void SetContext(const OdsTaskContext& context);
  OdsTaskContext GetContext() const;

 private:
  OdsTaskContext context_;
};

class ScanQuarantineTask : public WPTaskWithSettings<Settings::ScanQuarantineSettings> {
 public:
  static constexpr TaskType kType = Settings::task_type::kScanQuarantine;

  // One worker instance.
  ScanQuarantineTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                     WPManager* wpManager, WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  bool UseLowPriorityProcess() override;
};

class CheckAppIntegrityTask : public WPTaskWithSettings<Settings::CheckAppIntegritySettings> {
 public:
  static constexpr TaskType kType = Settings::task_type::kCheckAppIntegrity;

  // One worker instance.
  CheckAppIntegrityTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                        WPManager* wpManager, WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  // The report of an integrity check holds no settings: empty.
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override { return nullptr; }
  // A visitor of CheckAppIntegrityTask visits it; otherwise the worker-task
  // visitor is tried.
  void Accept(TaskVisitorBase& visitor) override;
};

}  // namespace Tarsk::BL
