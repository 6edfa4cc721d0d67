// The reader of settings export documents.
#include <string_view>

#include "platform/text.h"
#include "quenta/serialization/errors.h"
#include "quenta/xml/xml_container.h"
#include "settings_document_internal.h"
#include "tool/error.h"
#include "tarsk/settings/export/export_names.h"
#include "tarsk/settings/export/settings_document.h"
#include "tarsk/settings/export/settings_migrator.h"

namespace Tarsk {

namespace {

namespace xml = Quenta::Serialization::Xml;
using namespace export_detail;  // NOLINT(google-build-using-namespace): the document's keys

// The codes Load raises: 6 comes before the bytes are looked at, 20 means a namespace of a version
// that cannot be migrated, such as 7.0, and 21 covers content that is malformed or lacks a
// required part.
constexpr std::int16_t kBadEncoding = 6;
constexpr std::int16_t kIncompatibleVersion = 20;
constexpr std::int16_t kInvalidData = 21;

// The task elements two levels below the root, then those three levels below.
std::vector<xml::XmlElementPtr> TaskElements(const xml::XmlElement& root) {
  // The two passes fix the order: a Task directly below a group comes before those below a type
  // element, which is where the builder puts them. FindTask takes the first match, so with a
  // repeated id the shallower element wins. Nothing deeper than three levels is visited, however
  // deep the document nests.
  std::vector<xml::XmlElementPtr> tasks;
  const std::vector<xml::XmlElementPtr> level1 = root.Elements();
  for (const auto& e : level1) {
    for (auto& t : e->Elements(L"Task")) tasks.push_back(std::move(t));
  }
  for (const auto& e : level1) {
    for (const auto& g : e->Elements()) {
      for (auto& t : g->Elements(L"Task")) tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

// Load has to succeed before the getters can answer. The getters that return whole items read into
// locals and hand them over at the end, so a failed read leaves the caller's objects unchanged.
class XmlSettingsExtractorImpl final : public IXmlSettingsExtractor {
 public:
  void Load(std::int32_t encoding, const std::vector<std::uint8_t>& bytes,
            platform::DecodeAllowance* allowance) override {
    // The value is checked but not handed to the parser, which finds the encoding in the bytes: a
    // UTF-16 document loads with kEncodingUtf8 too.
    if (encoding != kEncodingUtf8 && encoding != kEncodingUtf16) {
      throw ProductError(kBadEncoding, "Unknown encoding " + std::to_string(encoding), __FILE__, __LINE__);
    }
    // Dropped before parsing, so that a failure below does not leave an earlier document readable
    // next to newer state.
    root_.reset();
    try {
      document_ = xml::XmlDocument::Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                          xml::kDefaultMaxDocumentSize, allowance);
      // Text that is no valid Unicode would reach the settings as escaped
      // bytes: such a document is refused whole. The check's copies (the
      // text, then up to 4 bytes a character) are charged once the text's
      // size is known.
      const std::string text = document_->Save(false);
      // For a text of 1000 bytes this takes HeapBytes(1000) + HeapBytes(4000). Without an
      // allowance nothing is charged.
      if (allowance && !allowance->Take(platform::HeapBytes(text.size()) + platform::HeapBytes(4 * text.size())))
        throw qs::DataTooLargeError(__FILE__, __LINE__);
      // The result is dropped on purpose. The call is here for its ConversionError, which becomes
      // code 21 below.
      platform::text::FromUtf8Strict(text);
      xml::XmlElementPtr root = document_->DocumentElement();
      std::wstring ns;
      // The order matters: a null root must be caught before it is used, and the last test also
      // fills `ns`, which the migrator is chosen by.
      if (!root || root->Name() != kExportRootName || !root->GetAttribute(L"xmlns", ns)) {
        throw ProductError(kInvalidData, "Not a settings export document", __FILE__, __LINE__);
      }
      migrator_ = CreateSettingsMigrator(ns);
      // Expanded once here, so the getters below see real folders and need not know about
      // variables.
      migrator_->ExpandPaths(*root);
      // Required, not optional: without ProductInfo or its version the load fails with 21, since
      // the section table could not be chosen.
      xml::CreateConstContainer(root->GetChild(L"ProductInfo"))->Read(kProductVersion, version_);
      sections_ = &SectionNamesForVersion(version_);
      // Set last, after the steps that can throw. A non-null `root_` therefore means that the
      // migrator, version and section table belong to this document.
      root_ = std::move(root);
    } catch (const ProductError&) {
      // Errors that already carry their code pass through; the handlers below give codes to the
      // back-end's own errors.
      throw;
    } catch (const qs::IncompatibleVersionError& e) {
      throw ProductError(kIncompatibleVersion, e.what(), __FILE__, __LINE__, &e);
    } catch (const qs::DataTooLargeError&) {
      throw;  // out of memory, not bad data
    } catch (const qs::InvalidDataError& e) {
      throw ProductError(kInvalidData, e.what(), __FILE__, __LINE__, &e);
    } catch (const qs::XmlElementError& e) {
      throw ProductError(kInvalidData, e.what(), __FILE__, __LINE__, &e);
    } catch (const platform::text::ConversionError& e) {
      throw ProductError(kInvalidData, e.what(), __FILE__, __LINE__);
    }
  }

  void GetProductInfo(std::wstring& name, std::string& version) override {
    xml::CreateConstContainer(Root().GetChild(L"ProductInfo"))->Read(kProductName, name);
    version = version_;
  }

  void GetAppSettingsSections(std::vector<AppSettingsSection>& sections) override {
    sections.clear();
    if (!Root().HasChild(L"Settings")) return;
    for (const auto& e : Root().GetChild(L"Settings")->Elements()) {
      // An unknown element name maps to 0. If the migrator lets 0 through, it is listed, and
      // GetAppSettings then refuses it with 504.
      const AppSettingsSection section = sections_->GetValue(e->Name());
      if (migrator_->IsSectionSupported(section)) sections.push_back(section);
    }
  }

  void GetTaskIds(std::vector<platform::Uuid>& ids) override {
    ids.clear();
    for (const auto& task : TaskElements(Root())) {
      std::wstring text;
      if (!task->GetAttribute(L"id", text)) continue;
      platform::Uuid id;
      if (!platform::text::UuidFromString(text, id)) {
        // One bad id fails the whole listing, while a Task with no id at all is skipped above.
        throw ProductError(kInvalidData, "A task id that is not a UUID", __FILE__, __LINE__);
      }
      if (migrator_->IsTaskSupported(id)) ids.push_back(id);
    }
  }

  void GetTemplateNames(TaskType type, std::vector<std::wstring>& names) override {
    names.clear();
    const std::wstring typeName = TaskTypeExportNameMapper().GetName(type);
    // GetChild raises for a missing element, so the presence checks come first: a type with no
    // export name or no templates gives an empty list, not an error.
    if (typeName.empty() || !Root().HasChild(L"SettingsTemplates")) return;
    const xml::XmlElementPtr templates = Root().GetChild(L"SettingsTemplates");
    if (!templates->HasChild(typeName)) return;
    for (const auto& e : templates->GetChild(typeName)->Elements()) {
      std::wstring name;
      if (e->GetAttribute(L"name", name)) names.push_back(std::move(name));
    }
  }

  bool HasUserPermissions() override { return Root().HasChild(L"UserPermissions"); }

  void GetTask(Settings::TaskSettingsHolderPtr& settings, const platform::Uuid& id, TaskPersistentInfo& info,
               Settings::TaskSchedule& schedule, TaskRunAsInfo& runAs) override {
    const xml::XmlElementPtr task = FindTask(id);
    // Filled in full before the four outputs are assigned, so a broken schedule does not leave the
    // caller with a new name and old settings.
    TaskPersistentInfo read;
    read.PersistentTaskId = id;
    // The builder writes no type into the task, so it comes from the enclosing element's name.
    read.Type = TaskTypeExportNameMapper().GetValue(task->ParentName());
    const auto infoKeys = xml::CreateConstContainer(task->GetChild(L"Info"));
    std::wstring category;
    infoKeys->Read(kName, read.Name);
    infoKeys->Read(kAlias, read.Alias);
    infoKeys->Read(kDescription, read.Description);
    infoKeys->Read(kCategory, category);
    read.Category = TaskCategoryExportNameMapper().GetValue(category);
    const auto keys = xml::CreateConstContainer(task);
    Settings::TaskSettingsHolderPtr holder;
    migrator_->MigrateTaskSettings(holder, read.Type, *keys->GetContainer(kSettingsTag));
    Settings::TaskSchedule readSchedule;
    ::Tarsk::Load(*keys->GetContainer(kSchedule), readSchedule);
    TaskRunAsInfo readRunAs;
    ::Tarsk::Load(*keys->GetContainer(kRunAs), readRunAs);
    settings = std::move(holder);
    info = std::move(read);
    schedule = std::move(readSchedule);
    runAs = std::move(readRunAs);
  }

  void GetAppSettings(Settings::AppSettingsHolderPtr& holder, AppSettingsSection section) override {
    const std::wstring name = sections_->GetName(section);
    // A section the chosen table does not name is refused here, before an empty name could be used
    // as a tag.
    if (name.empty()) {
      throw ProductError(504, "No settings section " + std::to_string(section), __FILE__, __LINE__);
    }
    const auto settings = xml::CreateConstContainer(Root().GetChild(L"Settings"));
    Settings::AppSettingsHolderPtr read;
    migrator_->MigrateAppSettings(read, section, *settings->GetContainer(qs::Tag{1, name.c_str()}));
    holder = std::move(read);
  }

  void GetTemplate(TaskType type, const std::wstring& name, SettingsTemplateRecord& templ) override {
    const xml::XmlElementPtr element = Root()
                                           .GetChild(L"SettingsTemplates")
                                           ->GetChild(TaskTypeExportNameMapper().GetName(type))
                                           ->FindChildByAttribute(L"Template", L"name", name);
    // A missing group or type element raises in GetChild, but the attribute search returns null.
    // This gives the caller the same kind of error for both.
    if (!element) throw qs::XmlElementError("Child not found", __LINE__);
    SettingsTemplateRecord read;
    read.type = type;
    read.name = name;
    const auto keys = xml::CreateConstContainer(element);
    keys->Read(kDescription, read.description);
    migrator_->MigrateTemplate(type, *keys->GetContainer(kSettingsTag), read.data);
    templ = std::move(read);
  }

  void GetUserPermissions(std::vector<std::uint8_t>& descriptor) override {
    xml::CreateConstContainer(root_)->Read(kUserPermissions, descriptor);
  }

 private:
  xml::XmlElement& Root() const {
    // Also the state after a failed load, since `root_` was reset before parsing.
    if (!root_) throw ProductError(kInvalidData, "No document loaded", __FILE__, __LINE__);
    return *root_;
  }

  // Compared as UUIDs, so the letter case of the id in the document does not matter.
  xml::XmlElementPtr FindTask(const platform::Uuid& id) const {
    for (const auto& task : TaskElements(Root())) {
      std::wstring text;
      platform::Uuid found;
      // An id that is missing or no UUID is simply no match here, so one bad task does not keep
      // the others from being read.
      if (task->GetAttribute(L"id", text) && platform::text::UuidFromString(text, found) && found == id) return task;
    }
    throw qs::XmlElementError("Child not found", __LINE__);
  }

  xml::XmlDocumentPtr document_;
  xml::XmlElementPtr root_;
  std::string version_;
  // Starts at a real table so that it is not null before the first load; Load replaces it to suit
  // the document's version.
  const SectionNames* sections_ = &SettingsSectionExportNameMapper2();
  SettingsMigratorPtr migrator_;
};

}  // namespace

std::shared_ptr<IXmlSettingsExtractor> CreateXmlSettingsExtractor() {
  return std::make_shared<XmlSettingsExtractorImpl>();
}

}  // namespace Tarsk
