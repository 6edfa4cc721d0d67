// The web (4100) and mail (4101) traffic monitors in the main service: one
// class template over the traits of each. The monitoring runs in the
// workers (one instance per real-time worker); these classes hold the
// settings and the environment the task manager assigns, send the settings
// alone to the workers, keep settings and environment together in the task
// report, and tell which predefined security level the settings match.
//
//   settings   the monitor's settings in the full form (binary container)
//   context    none
//   report     version 2.0: "1" the settings in the full form, "2" the
//              environment
#pragma once

#include <cstdint>
#include <memory>

#include "tarsk/bl/wptask_with_settings.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::BL {

template <class Traits>
class TrafficMonitorTaskImpl : public WPTaskWithSettings<typename Traits::SettingsRecord> {
 public:
  using Environment = typename Traits::Environment;
  static constexpr TaskType kType = Traits::kType;

  TrafficMonitorTaskImpl(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                         const platform::Uuid& runtimeTaskId, std::uint32_t instanceCount, WPManager* wpManager,
                         WPEventSource* eventSource)
      : WPTaskWithSettings<typename Traits::SettingsRecord>(std::move(sync), persistentTaskId, runtimeTaskId, instanceCount,
                                                      wpManager, eventSource, "bl/TrafficMonitorTaskImpl", 55) {}

  TaskType GetType() const override { return kType; }

  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override {
    std::lock_guard lock(*this->GetSyncObject());
    return Settings::CreateTaskPackage(typename Traits::SettingsForReport{this->settings_, environment_});
  }

  // A visitor of this monitor visits it; otherwise the worker-task visitor
  // is tried.
  void Accept(TaskVisitorBase& visitor) override {
    if (!OfferTo<TrafficMonitorTaskImpl>(visitor, *this)) WPTask::Accept(visitor);
  }

  // The predefined level (2, 1, 3 tested in this order) that the effective
  // settings match; 4 when none.
  std::int32_t GetSecurityLevel() const {
    std::lock_guard lock(*this->GetSyncObject());
    return Settings::GetSecurityLevel(this->settings_);
  }

  void SetEnvironment(const Environment& environment) {
    std::lock_guard lock(*this->GetSyncObject());
    environment_ = environment;
  }
  Environment GetEnvironment() const {
    std::lock_guard lock(*this->GetSyncObject());
    return environment_;
  }

 private:
  Environment environment_;
};

struct WebTrafficMonitorTaskTraits {
  static constexpr TaskType kType = Settings::task_type::kWebTrafficMonitor;
  using SettingsRecord = Tarsk::Settings::WebTrafficMonitorSettings;
  using Environment = Tarsk::Settings::TrafficMonitorTaskEnvironmentSettings;
  using SettingsForReport = Tarsk::Settings::WebTrafficMonitorSettingsForReport;
};

struct MailTrafficMonitorTaskTraits {
  static constexpr TaskType kType = Settings::task_type::kMailTrafficMonitor;
  using SettingsRecord = Tarsk::Settings::MailTrafficMonitorSettings;
  using Environment = Tarsk::Settings::TrafficMonitorTaskEnvironmentSettings;
  using SettingsForReport = Tarsk::Settings::MailTrafficMonitorSettingsForReport;
};

using WebTrafficMonitorTask = TrafficMonitorTaskImpl<WebTrafficMonitorTaskTraits>;
using MailTrafficMonitorTask = TrafficMonitorTaskImpl<MailTrafficMonitorTaskTraits>;

extern template class TrafficMonitorTaskImpl<WebTrafficMonitorTaskTraits>;
extern template class TrafficMonitorTaskImpl<MailTrafficMonitorTaskTraits>;

}  // namespace Tarsk::BL
