// The worker's two other tasks of the on-demand plug-in:
//
// - the quarantine scan (8194) scans the quarantined objects through the
//   quarantine as an object system; it brings each object's row up to date
//   with the verdict the plug-in reports, backs an object up into the backup
//   store before the plug-in changes it, and reports the objects the plug-in
//   deleted from the quarantine;
// - the application integrity check (8195) has the plug-in compare the
//   product's files with the digests recorded for them.
//
// Both follow the on-demand scan in everything else (plug-in, engine, error
// texts); neither keeps a restore context.
//
//   RegisterStoredObjectTasks(factory, {&engines, &quarantine, &backup, user});
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wp/componenthosttask.h"
#include "wp/ondemandtask.h"
#include "wp/qbaccess.h"

class cDetectObjectInfo;

namespace Tarsk::WP {

// What an event of the quarantine scan's plug-in does to the row of the
// object it concerns; false (row unchanged) for a kind that changes no row.
// Kinds 103 and 110 become the status. Kinds 104 to 106 first give a new row
// (status 100) the detection's details, its entries: virus type and name
// (entry 3, 301 and no name without a detection), level (entry 4: 401 to
// 404, else 404); then the status is the object status the plug-in gave
// (entry 5, when it is one a detected row can take: 104, 105, 106, 110),
// else the kind.
bool UpdateQuarantineRow(qb::object& row, std::uint32_t kind, const cDetectObjectInfo* detection);

class ScanQuarantineTask final : public ComponentHostTask, private ComponentCallbackHooks, private QB::AvOsObserver {
 public:
  // Raises SettingsError when the settings cannot be read, and the store's
  // error when the quarantine cannot be opened as an object system.
  ScanQuarantineTask(const TaskStartArgs& args, const OnDemandTaskServices& services);

  void Start() override;
  void Stop() override { host_.Stop(); }
  void Suspend() override { host_.Suspend(); }
  void Resume() override { host_.Resume(); }
  void ReloadParams(const Quenta::Serialization::IContainer&) override {}
  void ReloadContext(const Quenta::Serialization::IContainer&) override {}
  void SetObserver(Observer* observer) override;
  // The scan record (version 1.1, keys 1 to 19).
  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  std::uint32_t GetCompletePercent() override;
  std::int64_t GetEstimatedFinishTime() override;
  // Raises WorkingProcessError 6: the scan keeps no restore context.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;

 private:
  // ComponentCallbackHooks: the row of the object an event names is updated
  // and written back before the event is relayed; backup requests copy the
  // quarantined object into the backup; quarantine requests are ignored.
  std::optional<std::uint32_t> BeforeEvent(const CLEVENTS::CTaskMessage& message) override;
  std::optional<std::uint32_t> HandleRequest(EVSEND::CRequest& request) override;
  // QB::AvOsObserver
  void AVStreamDeleted(std::int32_t storeKind, const qb::object& row) override;
  void AVStreamDeleteError(std::int32_t storeKind, const qb::object& row, std::uint32_t code) override;

  OnDemandTaskServices services_;
  platform::Uuid runtimeId_;
  ComponentTaskHost host_;
  mutable std::mutex lock_;  // the runtime figures
  std::uint32_t completePercent_ = 0;
  std::int64_t estimatedFinishTime_ = -1;
};

class AppIntegrityTask final : public ComponentHostTask {
 public:
  // Raises SettingsError when the settings cannot be read.
  AppIntegrityTask(const TaskStartArgs& args, const OnDemandTaskServices& services);

  void Start() override;
  void Stop() override { host_.Stop(); }
  void Suspend() override { host_.Suspend(); }
  void Resume() override { host_.Resume(); }
  void ReloadParams(const Quenta::Serialization::IContainer&) override {}
  void ReloadContext(const Quenta::Serialization::IContainer&) override {}
  void SetObserver(Observer* observer) override;
  // The integrity record (version 1.0, keys 1 to 3: files checked, failed
  // checks, processing errors).
  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  std::uint32_t GetCompletePercent() override;
  std::int64_t GetEstimatedFinishTime() override;
  // Raises WorkingProcessError 6.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;

 private:
  OnDemandTaskServices services_;
  ComponentTaskHost host_;
  mutable std::mutex lock_;
  std::uint32_t completePercent_ = 0;
  std::int64_t estimatedFinishTime_ = -1;
};

// Registers the creators of types 8194 and 8195.
void RegisterStoredObjectTasks(TaskFactory& factory, OnDemandTaskServices services);

}  // namespace Tarsk::WP
