// The migrator of current-version documents and the choice of migrator.
#include "tarsk/settings/export/settings_migrator.h"

#include "quenta/serialization/stldtree.h"
#include "settings_document_internal.h"
#include "settings_migrator_internal.h"
#include "tool/error.h"
#include "tarsk/settings/export/export_names.h"
#include "tarsk/settings/export/path_variables.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk {

namespace {

namespace qs = Quenta::Serialization;

// Current records are read as they are; only the path variables change.
class SettingsMigrator final : public ISettingsMigrator {
 public:
  // Loads into a fresh holder and hands it over last, so the caller's holder is unchanged if
  // LoadValues throws.
  void MigrateAppSettings(Settings::AppSettingsHolderPtr& holder, AppSettingsSection section,
                          const qs::IContainer& container) override {
    Settings::AppSettingsHolderPtr read = Settings::CreateAppSettingsHolder(section);
    read->LoadValues(container);
    holder = std::move(read);
  }

  void MigrateTaskSettings(Settings::TaskSettingsHolderPtr& holder, TaskType type,
                           const qs::IContainer& container) override {
    Settings::TaskSettingsHolderPtr read = Settings::CreateTaskSettingsHolder(type);
    read->LoadValues(container);
    holder = std::move(read);
  }

  // The block goes through its typed record instead of being copied as a container, and comes out
  // in binary form. On-access templates use the plain-value block and on-demand ones the block of
  // setting fields, so the branches can't share a type. Other task types throw before `data` is
  // touched.
  void MigrateTemplate(TaskType type, const qs::IContainer& container, std::vector<std::uint8_t>& data) override {
    if (type == Settings::task_type::kOas) {
      Settings::ScanSettingsValues block;
      Settings::LoadRecord(block, container, Settings::Form::kValues);
      data = export_detail::BlockToData(block);
    } else if (type == Settings::task_type::kOds) {
      Settings::ScanSettings block;
      Settings::LoadRecord(block, container, Settings::Form::kValues);
      data = export_detail::BlockToData(block);
    } else {
      throw ProductError(4, "Only OAS and ODS settings templates are supported", __FILE__, __LINE__);
    }
  }

  bool IsSectionSupported(AppSettingsSection) const override { return true; }
  bool IsTaskSupported(const platform::Uuid&) const override { return true; }
  // The global qualification is needed: a plain ExpandPaths would find this member first and call
  // itself without end.
  void ExpandPaths(Quenta::Serialization::Xml::XmlElement& root) override { ::Tarsk::ExpandPaths(root); }
};

}  // namespace

// The namespace must match exactly; it alone decides how the rest of the document is read, so an
// unknown one throws instead of falling back to a default.
SettingsMigratorPtr CreateSettingsMigrator(const std::wstring& xmlNamespace) {
  if (xmlNamespace == kExportNamespaceV8) return std::make_shared<SettingsMigrator>();
  if (xmlNamespace == kExportNamespaceV6) return export_detail::CreateSettingsMigratorV6();
  throw ProductError(20, "Unknown XML namespace", __FILE__, __LINE__);
}

}  // namespace Tarsk
