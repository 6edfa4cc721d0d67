#include "tarsk/bl/scan_tasks.h"

#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::BL {

namespace {

namespace QS = Quenta::Serialization;

// The record of a task settings holder of R, or ProductError 101 naming the
// task class's source.
template <class R>
const R& SettingsOf(const Settings::TaskSettingsHolderBase& holder, const char* source, std::uint32_t line) {
  const auto* typed = dynamic_cast<const Settings::TaskSettingsHolder<R>*>(&holder);
  if (!typed) throw ProductError(101, source, line);
  return typed->GetSettings();
}

// The full form of a settings record in the binary container form.
template <class R>
std::vector<std::uint8_t> FullFormBytes(const R& settings) {
  auto container = QS::StlDTree::CreateContainer();
  Settings::SaveFull(settings, *container);
  return QS::StlDTree::ToBinary(*container);
}

constexpr char kOdsSource[] = "bl/odstask";
constexpr char kScanQuarantineSource[] = "bl/scanquarantinetask";

}  // namespace

// ---- OdsTask -------------------------------------------------------------------

OdsTask::OdsTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                 WPManager* wpManager, WPEventSource* eventSource)
    : WPTask(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource) {}

void OdsTask::SetSettings(const Settings::TaskSettingsHolderBase& settings) {
  const auto& record = SettingsOf<Settings::OdsSettings>(settings, kOdsSource, 21);
  std::lock_guard lock(*GetSyncObject());
  settings_ = record;
}

void OdsTask::GetSettingsData(std::vector<std::uint8_t>& data) {
  std::lock_guard lock(*GetSyncObject());
  data = FullFormBytes(settings_);
}

std::shared_ptr<Quenta::Serialization::IContainer> OdsTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::OdsTaskPackage{settings_, context_});
}

void OdsTask::PrepareContext(std::vector<std::uint8_t>& context) {
  std::lock_guard lock(*GetSyncObject());
  auto container = QS::StlDTree::CreateContainer();
  Settings::SaveEnvironment(context_, *container);
  context = QS::StlDTree::ToBinary(*container);
}

bool OdsTask::UseLowPriorityProcess() {
  std::lock_guard lock(*GetSyncObject());
  return settings_.UseLowPriorityProcess.Effective();
}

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

Settings::OdsSettings OdsTask::GetSettings() const {
  std::lock_guard lock(*GetSyncObject());
  return settings_;
}

// ---- ScanQuarantineTask --------------------------------------------------------------

ScanQuarantineTask::ScanQuarantineTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                       const platform::Uuid& runtimeTaskId, WPManager* wpManager,
                                       WPEventSource* eventSource)
    : WPTask(std::move(sync), persistentTaskId, runtimeTaskId, 1, wpManager, eventSource) {}

void ScanQuarantineTask::SetSettings(const Settings::TaskSettingsHolderBase& settings) {
  const auto& record = SettingsOf<Settings::ScanQuarantineSettings>(settings, kScanQuarantineSource, 20);
  std::lock_guard lock(*GetSyncObject());
  settings_ = record;
}

void ScanQuarantineTask::GetSettingsData(std::vector<std::uint8_t>& data) {
  std::lock_guard lock(*GetSyncObject());
  data = FullFormBytes(settings_);
}

std::shared_ptr<Quenta::Serialization::IContainer> ScanQuarantineTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::ScanQuarantineTaskPackage{settings_, {}});
}

bool ScanQuarantineTask::UseLowPriorityProcess() {
  std::lock_guard lock(*GetSyncObject());
  return settings_.UseLowPriorityProcess.Effective();
}

Settings::ScanQuarantineSettings ScanQuarantineTask::GetSettings() const {
  std::lock_guard lock(*GetSyncObject());
  return settings_;
}

}  // namespace Tarsk::BL
