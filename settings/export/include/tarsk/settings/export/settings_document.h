// The settings export document: the XML file in which the main service hands
// its settings to an administrator and takes them back.
//
//   <NORVA-HALDE-Settings xmlns="urn:velmorlab.com/products/halde/8.0/export/settings">
//     <ProductInfo><ProductName/><ProductVersion/></ProductInfo>
//     <Settings><Common>...</Common>...</Settings>          one per section
//     <RealTimeProtectionTasks|OnDemandTasks|UpdateTasks>    by task family
//       <OnAccess|OnDemand|...><Task id="uuid">
//         <Info><Name/><Alias/><Description/><Category/></Info>
//         <Settings/><Schedule/><RunAs/></Task>...
//     <SettingsTemplates><OnAccess|OnDemand><Template name="...">
//         <Description/><Settings/></Template>...
//     <UserPermissions>hex of the descriptor text</UserPermissions>
//   </NORVA-HALDE-Settings>
//
// Records are written through the XML container back-end in their values
// form (no policy values, no locks). The builder writes one document; the
// extractor reads one, of the current version or of version 6 (whose records
// are converted on the way, settings_migrator.h). Documents are untrusted:
// no DTD, no entities, at most 16 MiB, and every failure to read one is an
// error, never a partial record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/decode_allowance.h"
#include "platform/types.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk {

// Document encodings.
inline constexpr std::int32_t kEncodingUtf8 = 0;
inline constexpr std::int32_t kEncodingUtf16 = 1;

// A task settings template: `data` is a binary-form container holding the
// template's scan block in the values form (ScanSettingsValues for type
// 4097, ScanSettings for 8193).
struct SettingsTemplateRecord {
  TaskType type = 0;
  std::wstring name;
  std::wstring description;
  std::vector<std::uint8_t> data;
};

// Writes a document. Element failures raise Quenta::Serialization::
// XmlElementError, container failures the back-end's errors; nothing added
// before a failure is taken back.
class IXmlSettingsBuilder {
 public:
  virtual ~IXmlSettingsBuilder() = default;
  // A new document; the product version chooses the section names.
  virtual void CreateDocument(const std::string& productVersion) = 0;
  virtual void AddProductInfo(const std::wstring& productName) = 0;
  virtual void AddAppSettings(const Settings::AppSettingsHolderBase& holder) = 0;
  // A task of the same id already in the document is replaced in its place.
  virtual void AddTask(const TaskPersistentInfo& info, const Settings::TaskSettingsHolderBase& settings,
                       const Settings::TaskSchedule& schedule, const TaskRunAsInfo& runAs) = 0;
  // A template of the same type and name is replaced in its place; a type
  // other than 4097 and 8193 raises ProductError 4, data that is not the
  // type's scan block the back-end's error, and then the document is left as
  // it was.
  virtual void AddTemplate(const SettingsTemplateRecord& templ) = 0;
  virtual void AddUserPermissions(const std::vector<std::uint8_t>& descriptor) = 0;
  // Folds this server's folders into path variables, then the text in
  // `encoding` (kEncodingUtf8 or kEncodingUtf16, else ProductError -1).
  virtual void Save(std::int32_t encoding, std::vector<std::uint8_t>& out) = 0;
};

std::shared_ptr<IXmlSettingsBuilder> CreateXmlSettingsBuilder();

// Reads a document. Load first; the listings give empty lists for missing
// parts, the item reads raise when their item is missing or malformed.
class IXmlSettingsExtractor {
 public:
  virtual ~IXmlSettingsExtractor() = default;
  // ProductError 6 for an encoding other than 0 and 1, 21 for a text that is
  // not a well-formed document (too large, a DTD, no namespace, no product
  // information, a bad key), 20 for a namespace of an unknown version. With
  // an `allowance`, the document's nodes and the copies its check makes are
  // taken from it first: Quenta::Serialization::DataTooLargeError when it
  // refuses them.
  virtual void Load(std::int32_t encoding, const std::vector<std::uint8_t>& bytes,
                    platform::DecodeAllowance* allowance = nullptr) = 0;
  virtual void GetProductInfo(std::wstring& name, std::string& version) = 0;
  virtual void GetAppSettingsSections(std::vector<AppSettingsSection>& sections) = 0;
  // Task ids two levels below the root, then those three levels below; a
  // task element without an id is skipped, one whose id is no UUID raises
  // ProductError 21.
  virtual void GetTaskIds(std::vector<platform::Uuid>& ids) = 0;
  virtual void GetTemplateNames(TaskType type, std::vector<std::wstring>& names) = 0;
  virtual bool HasUserPermissions() = 0;
  virtual void GetTask(Settings::TaskSettingsHolderPtr& settings, const platform::Uuid& id, TaskPersistentInfo& info,
                       Settings::TaskSchedule& schedule, TaskRunAsInfo& runAs) = 0;
  virtual void GetAppSettings(Settings::AppSettingsHolderPtr& holder, AppSettingsSection section) = 0;
  virtual void GetTemplate(TaskType type, const std::wstring& name, SettingsTemplateRecord& templ) = 0;
  virtual void GetUserPermissions(std::vector<std::uint8_t>& descriptor) = 0;
};

std::shared_ptr<IXmlSettingsExtractor> CreateXmlSettingsExtractor();

}  // namespace Tarsk
