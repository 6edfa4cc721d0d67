// A worker task that holds one task settings record R: what every task class
// of the service does with its settings. SetSettings takes a copy of R from a
// holder of R (any other holder raises ProductError 101 naming the task
// class's source and line, and the settings stay), and the worker receives
// R in the full form of the settings archive, as a container in its binary
// form.
#pragma once

#include <cstdint>
#include <vector>

#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/wptask.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::BL {

template <class R>
class WPTaskWithSettings : public WPTask {
 public:
  // `source` and `settingsLine` name the task class in the error of a
  // wrong holder; `source` must outlive the task (a literal).
  WPTaskWithSettings(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                     std::uint32_t instanceCount, WPManager* wpManager, WPEventSource* eventSource, const char* source,
                     std::uint32_t settingsLine)
      : WPTask(std::move(sync), persistentTaskId, runtimeTaskId, instanceCount, wpManager, eventSource),
        source_(source),
        settingsLine_(settingsLine) {}

  void SetSettings(const Settings::TaskSettingsHolderBase& settings) override {
    const auto* typed = dynamic_cast<const Settings::TaskSettingsHolder<R>*>(&settings);
    if (!typed) throw ProductError(101, source_, settingsLine_);
    std::lock_guard lock(*GetSyncObject());
    settings_ = typed->GetSettings();
  }

  void GetSettingsData(std::vector<std::uint8_t>& data) override {
    auto container = Quenta::Serialization::StlDTree::CreateContainer();
    {
      std::lock_guard lock(*GetSyncObject());
      Settings::SaveFull(settings_, *container);
    }
    data = Quenta::Serialization::StlDTree::ToBinary(*container);
  }

  R GetSettings() const {
    std::lock_guard lock(*GetSyncObject());
    return settings_;
  }

 protected:
  // Read and written under the task lock.
  R settings_;

 private:
  const char* const source_;
  const std::uint32_t settingsLine_;
};

}  // namespace Tarsk::BL
