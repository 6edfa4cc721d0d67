// The worker's task of type 8193, the on-demand scan: the on-demand scan of
// ondemandscan.h behind the worker's task interface. Its controller drives it;
// its events wait for room in a full event queue rather than being refused.
//
//   RegisterOnDemandTask(factory, {&engines, &quarantine, &backup, user});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarsk/qb/storage.h"
#include "wp/enginemanager.h"
#include "wp/ondemandscan.h"
#include "wp/task.h"
#include "wp/taskfactory.h"

namespace Tarsk::WP {

// A statistics record of numbered counters: "__VersionInfo" {major, minor},
// then the counters as unsigned longs under the keys 1, 2, ... (the scan
// record is version 1.1 with 19 counters, the integrity record 1.0 with 3).
class CounterStatistics final : public TaskStatistics {
 public:
  CounterStatistics(std::vector<std::uint32_t> counters, std::uint32_t major, std::uint32_t minor)
      : counters_(std::move(counters)), major_(major), minor_(minor) {}
  void Write(Quenta::Serialization::IContainer& container) const override;

 private:
  std::vector<std::uint32_t> counters_;
  std::uint32_t major_;
  std::uint32_t minor_;
};

// What the worker lends its on-demand scans.
struct OnDemandTaskServices {
  EngineManager* engines = nullptr;
  QB::Storage* quarantine = nullptr;
  QB::Storage* backup = nullptr;
  std::wstring user;  // the account stored objects are recorded under
};

class OnDemandTask final : public Task, private ComponentTaskObserver, private PendingObserver {
 public:
  // Raises SettingsError when the settings or the context cannot be read
  // (a task without a context is refused with 1).
  OnDemandTask(const TaskStartArgs& args, const OnDemandTaskServices& services);

  void Start() override;
  void Stop() override { scan_.Stop(); }
  void Suspend() override { scan_.Suspend(); }
  void Resume() override { scan_.Resume(); }
  // A running scan keeps the parameters it started with.
  void ReloadParams(const Quenta::Serialization::IContainer&) override {}
  void ReloadContext(const Quenta::Serialization::IContainer& context) override { scan_.ReloadContext(context); }
  void SetObserver(Observer* observer) override;
  // The scan record (version 1.1, keys 1 to 19).
  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  std::uint32_t GetCompletePercent() override { return scan_.CompletePercent(); }
  std::int64_t GetEstimatedFinishTime() override { return scan_.EstimatedFinishTime(); }
  // The restore context the task was created with.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override { context = scan_.GetRestoreContext(); }

 private:
  void OnTaskCompleted() override;
  void OnTaskEvent(const Events::EventPtr& event) override;
  void OnSendRestoreContext(const platform::Uuid& runtimeTaskId, const std::vector<std::uint8_t>& data) override;
  void NotifyPending() override;

  OnDemandTaskServices services_;
  OnDemandScan scan_;
  Observer* observer_ = nullptr;
};

// Registers the creator of type 8193.
void RegisterOnDemandTask(TaskFactory& factory, OnDemandTaskServices services);

}  // namespace Tarsk::WP
