// What a client asks the main service to export or import, and what happened
// to each item. Every key is named by the decimal text of its id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/datastruct/task_types.h"

namespace Tarsk {
namespace Settings {

// Names one task settings template.
struct TaskSettingsTemplateKey {
  TaskType Type = 0;
  std::wstring Name;

  friend bool operator==(const TaskSettingsTemplateKey&, const TaskSettingsTemplateKey&) = default;
};

struct ImportExportOptions {
  std::int32_t BuilderOption = 0;
  bool AllAppSettings = true;  // when false, only the sections of AppSettingsSections
  std::vector<AppSettingsSection> AppSettingsSections;
  bool AllTasks = true;  // when false, only the tasks of Tasks
  std::vector<platform::Uuid> Tasks;
  bool AllTemplates = true;  // when false, only the templates of Templates
  std::vector<std::shared_ptr<TaskSettingsTemplateKey>> Templates;
  bool UserPermissions = true;

  // Lists compare element by element (the templates by value).
  friend bool operator==(const ImportExportOptions& a, const ImportExportOptions& b);
};

struct ImportExportResults {
  struct AppSettingsResult {
    AppSettingsSection Section{};
    std::int16_t Result = -1;
    std::wstring Reason;  // why the service refused the section; empty when it says nothing more
    friend bool operator==(const AppSettingsResult&, const AppSettingsResult&) = default;
  };
  struct TaskResult {
    platform::Uuid TaskId;
    std::int16_t Result = -1;
    std::wstring Reason;  // why the service refused the task; empty when it says nothing more
    friend bool operator==(const TaskResult&, const TaskResult&) = default;
  };
  struct TemplateResult {
    TaskSettingsTemplateKey Template;
    std::int16_t Result = -1;
    friend bool operator==(const TemplateResult&, const TemplateResult&) = default;
  };

  std::vector<std::shared_ptr<AppSettingsResult>> AppSettings;
  std::vector<std::shared_ptr<TaskResult>> Tasks;
  std::vector<std::shared_ptr<TemplateResult>> Templates;
  std::int16_t UserPermissionsResult = -1;

  // Lists compare element by element, by value.
  friend bool operator==(const ImportExportResults& a, const ImportExportResults& b);
};

}  // namespace Settings

// Each Load reads into a copy and assigns only when the whole record was read.
void Save(Quenta::Serialization::IContainer& container, const Settings::TaskSettingsTemplateKey& key);
void Load(const Quenta::Serialization::IContainer& container, Settings::TaskSettingsTemplateKey& key);
void Save(Quenta::Serialization::IContainer& container, const Settings::ImportExportOptions& options);
void Load(const Quenta::Serialization::IContainer& container, Settings::ImportExportOptions& options);
void Save(Quenta::Serialization::IContainer& container, const Settings::ImportExportResults::AppSettingsResult& r);
void Load(const Quenta::Serialization::IContainer& container, Settings::ImportExportResults::AppSettingsResult& r);
void Save(Quenta::Serialization::IContainer& container, const Settings::ImportExportResults::TaskResult& r);
void Load(const Quenta::Serialization::IContainer& container, Settings::ImportExportResults::TaskResult& r);
void Save(Quenta::Serialization::IContainer& container, const Settings::ImportExportResults::TemplateResult& r);
void Load(const Quenta::Serialization::IContainer& container, Settings::ImportExportResults::TemplateResult& r);
void Save(Quenta::Serialization::IContainer& container, const Settings::ImportExportResults& results);
void Load(const Quenta::Serialization::IContainer& container, Settings::ImportExportResults& results);

// The options in binary form, replacing `bytes`. 0 on success; -1 on failure
// (logged at level 200 to "blctrl"), `bytes` then unchanged.
std::int32_t SerializeImportExportOptions(const Settings::ImportExportOptions& options,
                                          std::vector<std::uint8_t>& bytes);
// The results from `size` bytes of binary form; the buffer is not freed here.
// 0 on success; -1 on failure (logged likewise), `results` then unchanged.
std::int32_t DeserializeImportExportResults(std::uint32_t size, const std::uint8_t* bytes,
                                            Settings::ImportExportResults& results);

}  // namespace Tarsk
