// The writer of settings export documents.
#include "platform/text.h"
#include "quenta/xml/xml_container.h"
#include "settings_document_internal.h"
#include "tool/error.h"
#include "tarsk/settings/export/export_names.h"
#include "tarsk/settings/export/path_variables.h"
#include "tarsk/settings/export/settings_document.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk {

namespace {

namespace xml = Quenta::Serialization::Xml;
using namespace export_detail;  // NOLINT(google-build-using-namespace): the document's keys

// The group element of a task type's family; empty outside the three.
const wchar_t* TaskGroupName(TaskType type) {
  // The classes are bits of the type number, so these are mask tests: 4097 (0x1001) comes back as
  // RealTimeProtectionTasks, 8193 (0x2001) as OnDemandTasks. The first match wins.
  if (type & kProtectionTaskClass) return L"RealTimeProtectionTasks";
  if (type & kScanTaskClass) return L"OnDemandTasks";
  if (type & kUpdateTaskClass) return L"UpdateTasks";
  return L"";
}

// Calls `use` with the scan block that a template's data holds (values
// form): ScanSettingsValues for 4097, ScanSettings for 8193. Raises
// ProductError 4 for another type and the back-end's error for data that is
// not such a block, before `use` runs.
template <class Use>
void WithTemplateBlock(TaskType type, const std::vector<std::uint8_t>& data, Use&& use) {
  // The argument's type picks the block: a default-built one comes in by value and is filled from
  // the data. A LoadRecord that throws skips `use`, which is what AddTemplate counts on to leave
  // the document alone.
  auto read = [&](auto block) {
    Settings::LoadRecord(block, *qs::StlDTree::CreateContainer(data), Settings::Form::kValues);
    use(block);
  };
  if (type == Settings::task_type::kOas) {
    read(Settings::ScanSettingsValues{});
  } else if (type == Settings::task_type::kOds) {
    read(Settings::ScanSettings{});
  } else {
    throw ProductError(4, "Only OAS and ODS settings templates are supported", __FILE__, __LINE__);
  }
}

// Keeps one document tree between calls, so CreateDocument has to run first. Group elements are
// made on first use, which means the order of the Add calls becomes the order of the top-level
// elements.
class XmlSettingsBuilderImpl final : public IXmlSettingsBuilder {
 public:
  void CreateDocument(const std::string& productVersion) override {
    version_ = productVersion;
    sections_ = &SectionNamesForVersion(version_);
    document_ = xml::XmlDocument::Create();
    root_ = document_->CreateDocumentElement(kExportRootName);
  }

  void AddProductInfo(const std::wstring& productName) override {
    const auto info = xml::CreateContainer(Root().AddChild(L"ProductInfo"));
    info->Write(kProductName, productName);
    // The reader picks its own section table from this value, so it must be the version that chose
    // `sections_`, or section names would not map back.
    info->Write(kProductVersion, version_);
  }

  void AddAppSettings(const Settings::AppSettingsHolderBase& holder) override {
    const std::wstring name = sections_->GetName(holder.GetSectionType());
    const auto settings = xml::CreateContainer(Root().GetOrAddChild(L"Settings"));
    // A section without a name has no element: the back-end refuses it.
    const auto section = settings->CreateContainer(qs::Tag{1, name.c_str()});
    holder.SaveValues(*section);
  }

  void AddTask(const TaskPersistentInfo& info, const Settings::TaskSettingsHolderBase& settings,
               const Settings::TaskSchedule& schedule, const TaskRunAsInfo& runAs) override {
    const xml::XmlElementPtr group = Root().GetOrAddChild(TaskGroupName(info.Type));
    // The type is stored nowhere else: the reader gets it back from the name of the Task's parent
    // element.
    const xml::XmlElementPtr type = group->GetOrAddChild(TaskTypeExportNameMapper().GetName(info.Type));
    // The id is the key. Adding a task with the same type and id again replaces its element where
    // it stands instead of appending a second one.
    const xml::XmlElementPtr task =
        type->AddChildWithAttribute(L"Task", L"id", platform::text::UuidToWString(info.PersistentTaskId));
    // CreationTime is not written, so a task read back does not carry it.
    const auto infoKeys = xml::CreateContainer(task->AddChild(L"Info"));
    infoKeys->Write(kName, info.Name);
    infoKeys->Write(kAlias, info.Alias);
    infoKeys->Write(kDescription, info.Description);
    infoKeys->Write(kCategory, TaskCategoryExportNameMapper().GetName(info.Category));
    const auto keys = xml::CreateContainer(task);
    settings.SaveValues(*keys->CreateContainer(kSettingsTag));
    ::Tarsk::Save(*keys->CreateContainer(kSchedule), schedule);
    ::Tarsk::Save(*keys->CreateContainer(kRunAs), runAs);
  }

  void AddTemplate(const SettingsTemplateRecord& templ) override {
    // The block is read whole before the document changes: a template whose
    // data is not its block leaves no element behind.
    WithTemplateBlock(templ.type, templ.data, [&](const auto& block) {
      const xml::XmlElementPtr type =
          Root().GetOrAddChild(L"SettingsTemplates")->GetOrAddChild(TaskTypeExportNameMapper().GetName(templ.type));
      // Templates are keyed by name within their type element, so a second "T" for 8193 replaces
      // the first.
      const xml::XmlElementPtr element = type->AddChildWithAttribute(L"Template", L"name", templ.name);
      const auto keys = xml::CreateContainer(element);
      keys->Write(kDescription, templ.description);
      Settings::SaveRecord(block, *keys->CreateContainer(kSettingsTag), Settings::Form::kValues);
    });
  }

  void AddUserPermissions(const std::vector<std::uint8_t>& descriptor) override {
    xml::CreateContainer(root_)->Write(kUserPermissions, descriptor);
  }

  void Save(std::int32_t encoding, std::vector<std::uint8_t>& out) override {
    // Folding changes the tree itself, so it has to come before the text is made.
    UnexpandPaths(Root());
    if (encoding != kEncodingUtf8 && encoding != kEncodingUtf16) {
      throw ProductError(-1, "Unknown encoding " + std::to_string(encoding), __FILE__, __LINE__);
    }
    Root().SetAttribute(L"xmlns", kExportNamespaceV8);
    const std::string text = document_->SaveEncoded(encoding == kEncodingUtf16);
    // `out` is assigned last: when Save throws, the caller's bytes stay as they were.
    out.assign(text.begin(), text.end());
  }

 private:
  xml::XmlElement& Root() {
    // Turns a call made before CreateDocument into a product error instead of a null dereference.
    if (!root_) throw ProductError(-1, "No document", __FILE__, __LINE__);
    return *root_;
  }

  std::string version_;
  const SectionNames* sections_ = &SettingsSectionExportNameMapper2();
  xml::XmlDocumentPtr document_;
  xml::XmlElementPtr root_;
};

}  // namespace

std::shared_ptr<IXmlSettingsBuilder> CreateXmlSettingsBuilder() { return std::make_shared<XmlSettingsBuilderImpl>(); }

}  // namespace Tarsk
