// The migrators that turn the records of an export document into current
// records: one for documents of the current version (which converts
// nothing) and one for version-6 documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "quenta/serialization/container.h"
#include "quenta/xml/xml_element.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/settings/v6_settingsholder.h"

namespace Tarsk {

class ISettingsMigrator {
 public:
  virtual ~ISettingsMigrator() = default;
  virtual void MigrateAppSettings(Settings::AppSettingsHolderPtr& holder, AppSettingsSection section,
                                  const Quenta::Serialization::IContainer& container) = 0;
  virtual void MigrateTaskSettings(Settings::TaskSettingsHolderPtr& holder, TaskType type,
                                   const Quenta::Serialization::IContainer& container) = 0;
  // `data`: a binary-form container with the current scan block (values
  // form). Types other than 4097 and 8193 raise ProductError 4.
  virtual void MigrateTemplate(TaskType type, const Quenta::Serialization::IContainer& container,
                               std::vector<std::uint8_t>& data) = 0;
  virtual bool IsSectionSupported(AppSettingsSection section) const = 0;
  virtual bool IsTaskSupported(const platform::Uuid& id) const = 0;
  virtual void ExpandPaths(Quenta::Serialization::Xml::XmlElement& root) = 0;
};

using SettingsMigratorPtr = std::shared_ptr<ISettingsMigrator>;

// By the root element's namespace (exact comparison): the current or the
// version-6 migrator; any other namespace raises ProductError 20 "Unknown
// XML namespace".
SettingsMigratorPtr CreateSettingsMigrator(const std::wstring& xmlNamespace);

// Conversion codes of the version-6 migration and their texts.
namespace migration {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kSettingsTypeMismatch = 3;
inline constexpr std::int32_t kInputPointersAreZero = 10;
}  // namespace migration
std::string GetMigrationErrorText(std::int32_t code);

// The record conversions of the version-6 migration. `current` empty: a
// current holder of the section or type is made. 0, 3 (no conversion for the
// holder, or a holder of the wrong record) or 10 (no version-6 holder).
std::int32_t ConvertAppSettingsV6(const Settings::Version6::AppSettingsHolderBase* v6,
                                  Settings::AppSettingsHolderPtr& current);
std::int32_t ConvertTaskSettingsV6(const Settings::Version6::TaskSettingsHolderBase* v6,
                                   Settings::TaskSettingsHolderPtr& current);

}  // namespace Tarsk
