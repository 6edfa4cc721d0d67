/*
 * Holds the worker tasks that scan on demand, scan the quarantine and check the application's
 * integrity. All three hand the base class an instance count of 1; they differ in the settings
 * package, context and process priority they offer. Settings and context are read under the task's
 * lock, and single settings through Effective() rather than from the raw field.
 */
#include "tarsk/bl/scan_tasks.h"

#include "quenta/serialization/stldtree.h"

namespace Tarsk::BL {

namespace {

constexpr char kOdsSource[] = "bl/odstask";
constexpr char kScanQuarantineSource[] = "bl/scanquarantinetask";
constexpr char kCheckAppIntegritySource[] = "bl/checkappintegritytask";

}  // namespace

// ---- OdsTask -------------------------------------------------------------------

OdsTask::OdsTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                 WPManager* wpManager, WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource, kOdsSource, 21) {}

std::shared_ptr<Quenta::Serialization::IContainer> OdsTask::GetSettingsForReport() {
  // Settings and context are packed under one lock, so the report shows both from the same moment.
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::OdsTaskPackage{settings_, context_});
}

void OdsTask::PrepareContext(std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  // The environment is saved as a tree first and then flattened; `context` is replaced as a whole,
  // not appended to.
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  Settings::SaveEnvironment(context_, *container);
  context = Quenta::Serialization::StlDTree::ToBinary(*container);
}

bool OdsTask::UseLowPriorityProcess() {
  std::lock_guard lock(*GetSyncObject());
  return settings_.UseLowPriorityProcess.Effective();
}

// Raises the same kind of error as Task's version, but with this class's source tag.
void OdsTask::UnsupportedOperation() { throw NotSupportedError(kOdsSource, 93); }

void OdsTask::Accept(TaskVisitorBase& visitor) {
  if (!OfferTo<OdsTask>(visitor, *this)) WPTask::Accept(visitor);
}

bool OdsTask::IsFullScanTask() const {
  std::lock_guard lock(*GetSyncObject());
  return settings_.FullScanTaskFlag.Effective();
}

bool OdsTask::IsScanCriticalAreasTask() const {
  std::lock_guard lock(*GetSyncObject());
  // A full scan counts as a critical areas scan too: with only FullScanTaskFlag set both queries
  // say yes, with only the other flag set just this one does.
  return settings_.FullScanTaskFlag.Effective() || settings_.ScanCriticalAreasTaskFlag.Effective();
}

void OdsTask::SetContext(const OdsTaskContext& context) {
  std::lock_guard lock(*GetSyncObject());
  context_ = context;
}

OdsTaskContext OdsTask::GetContext() const {
  std::lock_guard lock(*GetSyncObject());
  return context_;
}

// ---- ScanQuarantineTask --------------------------------------------------------------

ScanQuarantineTask::ScanQuarantineTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                       const platform::Uuid& runtimeTaskId, WPManager* wpManager,
                                       WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource,
                         kScanQuarantineSource, 20) {}

std::shared_ptr<Quenta::Serialization::IContainer> ScanQuarantineTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  // The package's second part is left value-initialised, as no context is supplied for this task.
  return Settings::CreateTaskPackage(Settings::ScanQuarantineTaskPackage{settings_, {}});
}

bool ScanQuarantineTask::UseLowPriorityProcess() {
  std::lock_guard lock(*GetSyncObject());
  return settings_.UseLowPriorityProcess.Effective();
}

// ---- CheckAppIntegrityTask -----------------------------------------------------------

CheckAppIntegrityTask::CheckAppIntegrityTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                             const platform::Uuid& runtimeTaskId, WPManager* wpManager,
                                             WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource,
                         kCheckAppIntegritySource, 18) {}

// A visitor that does not take the task as this type is passed on to the base class, which can
// still offer it in a more general form.
void CheckAppIntegrityTask::Accept(TaskVisitorBase& visitor) {
  if (!OfferTo<CheckAppIntegrityTask>(visitor, *this)) WPTask::Accept(visitor);
}

}  // namespace Tarsk::BL
