/*
 * Supplies what sets this worker task apart from its base: a settings package for reports, its
 * environment in binary form for the workers, and a protection level derived from a single
 * setting. The context is read and replaced under the task's lock, and callers get copies.
 */
#include "tarsk/bl/sc_task.h"

#include "quenta/serialization/stldtree.h"

namespace Tarsk::BL {

namespace {

constexpr char kSCSource[] = "bl/sctask";

}  // namespace

SCTask::SCTask(TaskSyncPtr sync, const platform::Uuid& runtimeTaskId, std::uint32_t instanceCount, WPManager* wpManager,
               WPEventSource* eventSource)
    : WPTaskWithSettings(std::move(sync), kPersistentId, runtimeTaskId, instanceCount, wpManager, eventSource,
                         kSCSource, 20) {}

std::shared_ptr<Quenta::Serialization::IContainer> SCTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  return Settings::CreateTaskPackage(Settings::SCTaskPackage{settings_, context_});
}

void SCTask::PrepareContext(std::vector<std::uint8_t>& context) {
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  {
    // The lock covers only the reading of context_; the container is local, so turning it into
    // bytes needs none.
    std::lock_guard lock(*GetSyncObject());
    Settings::SaveEnvironment(context_, *container);
  }
  context = Quenta::Serialization::StlDTree::ToBinary(*container);
}

void SCTask::Accept(TaskVisitorBase& visitor) {
  if (!OfferTo<SCTask>(visitor, *this)) WPTask::Accept(visitor);
}

Settings::ProtectionLevel SCTask::GetProtectionLevel() const {
  std::lock_guard lock(*GetSyncObject());
  // The level follows from the effective action alone: 1 gives level 3, 2 gives level 2, and any
  // other value counts as custom.
  switch (settings_.SuspiciousScriptAction.Effective()) {
    case 1:
      return Settings::kProtectionLevel3;
    case 2:
      return Settings::kProtectionLevel2;
    default:
      return Settings::kProtectionLevelCustom;
  }
}

void SCTask::SetContext(const Settings::SCTaskEnvironmentSettings& context) {
  std::lock_guard lock(*GetSyncObject());
  context_ = context;
}

Settings::SCTaskEnvironmentSettings SCTask::GetContext() const {
  std::lock_guard lock(*GetSyncObject());
  return context_;
}

}  // namespace Tarsk::BL
