/*
 * Converts the options and results of a settings export or import between structs and tagged
 * containers, and wraps two of these conversions for callers that want a status instead of an
 * exception. Options travel outwards through SerializeImportExportOptions, results come back
 * through DeserializeImportExportResults. The top-level records save and load their nested records
 * through the overloads here, directly or by way of the list helpers. A Load assigns its target as
 * the last step, and the failure promises of the two wrappers rest on that order.
 */
#include "platform/logging.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/datastruct/import_export.h"
#include "tool/error.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
using Settings::ImportExportOptions;
using Settings::ImportExportResults;
using Settings::TaskSettingsTemplateKey;

constexpr const char kSource[] = "common/settings_export/import_export_struct_ser";

// The tags are shared by the record types below, and each type numbers its own fields in its own
// container: k1 is the Type of a template key but the BuilderOption of the options. Renumbering
// one therefore changes several stored formats at once.
constexpr qs::Tag k1{1, L"1"};
constexpr qs::Tag k2{2, L"2"};
constexpr qs::Tag k3{3, L"3"};
constexpr qs::Tag k4{4, L"4"};
constexpr qs::Tag k5{5, L"5"};
constexpr qs::Tag k6{6, L"6"};
constexpr qs::Tag k7{7, L"7"};
constexpr qs::Tag k8{8, L"8"};

// The logger is made on the first call rather than at program start, so it does not depend on the
// order in which static objects are initialized.
const logging::logger& Log() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("blctrl");
  return log;
}

}  // namespace

namespace Settings {

bool operator==(const ImportExportOptions& a, const ImportExportOptions& b) {
  return a.BuilderOption == b.BuilderOption && a.AllAppSettings == b.AllAppSettings &&
         a.AppSettingsSections == b.AppSettingsSections && a.AllTasks == b.AllTasks && a.Tasks == b.Tasks &&
         a.AllTemplates == b.AllTemplates && detail::ListsEqual(a.Templates, b.Templates) &&
         a.UserPermissions == b.UserPermissions;
}

bool operator==(const ImportExportResults& a, const ImportExportResults& b) {
  return detail::ListsEqual(a.AppSettings, b.AppSettings) && detail::ListsEqual(a.Tasks, b.Tasks) &&
         detail::ListsEqual(a.Templates, b.Templates) && a.UserPermissionsResult == b.UserPermissionsResult;
}

}  // namespace Settings

void Save(qs::IContainer& c, const TaskSettingsTemplateKey& k) {
  detail::WriteHeader(c, 1, 0);
  // The braces reject a narrowing conversion at compile time, so Type cannot be widened beyond 32
  // bits without this line being noticed.
  c.Write(k1, std::int32_t{k.Type});
  c.Write(k2, k.Name);
}

void Load(const qs::IContainer& c, TaskSettingsTemplateKey& target) {
  detail::ReadHeader(c, 1, kSource, 60, 66);
  TaskSettingsTemplateKey k = target;
  detail::ReadInt32(c, k1, k.Type);
  c.Read(k2, k.Name);
  target = std::move(k);
}

// Sections are stored as signed 32-bit numbers and task ids as text, each in an array created at
// its full size and then filled by index. Load has to convert both back in the same way.
void Save(qs::IContainer& c, const ImportExportOptions& o) {
  detail::WriteHeader(c, 1, 0);
  c.Write(k1, o.BuilderOption);
  c.Write(k2, o.AllAppSettings);
  auto sections = c.CreateArray(k3, static_cast<std::uint32_t>(o.AppSettingsSections.size()));
  for (std::uint32_t i = 0; i < o.AppSettingsSections.size(); ++i) {
    sections->Set(i, static_cast<std::int32_t>(o.AppSettingsSections[i]));
  }
  c.Write(k4, o.AllTasks);
  auto tasks = c.CreateArray(k5, static_cast<std::uint32_t>(o.Tasks.size()));
  for (std::uint32_t i = 0; i < o.Tasks.size(); ++i) tasks->Set(i, Quenta::uuid_to_wstring(o.Tasks[i]));
  c.Write(k6, o.AllTemplates);
  detail::SaveList(c, k7, o.Templates);
  c.Write(k8, o.UserPermissions);
}

void Load(const qs::IContainer& c, ImportExportOptions& target) {
  detail::ReadHeader(c, 1, kSource, 149, 155);
  ImportExportOptions o = target;
  c.Read(k1, o.BuilderOption);
  c.Read(k2, o.AllAppSettings);
  {
    auto array = c.GetArray(k3);
    // A fresh vector is filled and then moved in, so sections already held by the target are
    // replaced and not added to.
    std::vector<AppSettingsSection> sections;
    sections.reserve(array->Size());
    for (std::uint32_t i = 0; i < array->Size(); ++i) {
      std::int32_t section = 0;
      array->Get(i, section);
      sections.push_back(static_cast<AppSettingsSection>(section));
    }
    o.AppSettingsSections = std::move(sections);
  }
  c.Read(k4, o.AllTasks);
  {
    auto array = c.GetArray(k5);
    std::vector<platform::Uuid> tasks;
    tasks.reserve(array->Size());
    for (std::uint32_t i = 0; i < array->Size(); ++i) {
      std::wstring text;
      array->Get(i, text);
      tasks.push_back(Quenta::uuid_from_string(text));
    }
    o.Tasks = std::move(tasks);
  }
  c.Read(k6, o.AllTemplates);
  o.Templates = detail::LoadList<TaskSettingsTemplateKey>(c, k7);
  c.Read(k8, o.UserPermissions);
  target = std::move(o);
}

void Save(qs::IContainer& c, const ImportExportResults::AppSettingsResult& r) {
  // Minor version 1 marks a record that carries Reason under key 3; the matching Load looks for
  // that key only from this minor on.
  detail::WriteHeader(c, 1, 1);
  c.Write(k1, static_cast<std::int32_t>(r.Section));
  c.Write(k2, r.Result);
  c.Write(k3, r.Reason);
}

void Load(const qs::IContainer& c, ImportExportResults::AppSettingsResult& target) {
  const std::uint16_t minor = detail::ReadHeader(c, 1, kSource, 238, 244);
  ImportExportResults::AppSettingsResult r = target;
  detail::ReadInt32(c, k1, r.Section);
  c.Read(k2, r.Result);
  // Because r starts as a copy of the target, Reason is emptied first. A record of version 1.0
  // then yields an empty Reason, where otherwise the target's old one would seem to belong to the
  // new result.
  r.Reason.clear();
  if (minor >= 1) c.Read(k3, r.Reason);
  target = r;
}

void Save(qs::IContainer& c, const ImportExportResults::TaskResult& r) {
  detail::WriteHeader(c, 1, 1);
  qs::WriteGuid(c, k1, r.TaskId);
  c.Write(k2, r.Result);
  c.Write(k3, r.Reason);
}

void Load(const qs::IContainer& c, ImportExportResults::TaskResult& target) {
  const std::uint16_t minor = detail::ReadHeader(c, 1, kSource, 303, 309);
  ImportExportResults::TaskResult r = target;
  qs::ReadGuid(c, k1, r.TaskId);
  c.Read(k2, r.Result);
  // Emptied for the same cause as in the application settings result: a record of minor 0 has no
  // Reason to overwrite the old one.
  r.Reason.clear();
  if (minor >= 1) c.Read(k3, r.Reason);
  target = r;
}

void Save(qs::IContainer& c, const ImportExportResults::TemplateResult& r) {
  detail::WriteHeader(c, 1, 0);
  // The key gets a child container of its own, since its tags 1 and 2 would otherwise collide with
  // those of this record.
  Save(*c.CreateContainer(k1), r.Template);
  c.Write(k2, r.Result);
}

void Load(const qs::IContainer& c, ImportExportResults::TemplateResult& target) {
  detail::ReadHeader(c, 1, kSource, 368, 374);
  ImportExportResults::TemplateResult r = target;
  Load(*c.GetContainer(k1), r.Template);
  c.Read(k2, r.Result);
  target = std::move(r);
}

void Save(qs::IContainer& c, const ImportExportResults& r) {
  detail::WriteHeader(c, 1, 0);
  detail::SaveList(c, k1, r.AppSettings);
  detail::SaveList(c, k2, r.Tasks);
  detail::SaveList(c, k3, r.Templates);
  c.Write(k4, r.UserPermissionsResult);
}

void Load(const qs::IContainer& c, ImportExportResults& target) {
  detail::ReadHeader(c, 1, kSource, 441, 447);
  // Starts from an empty object and not from a copy, as the three lists and the permissions result
  // are all replaced by what is read.
  ImportExportResults r;
  r.AppSettings = detail::LoadList<ImportExportResults::AppSettingsResult>(c, k1);
  r.Tasks = detail::LoadList<ImportExportResults::TaskResult>(c, k2);
  r.Templates = detail::LoadList<ImportExportResults::TemplateResult>(c, k3);
  c.Read(k4, r.UserPermissionsResult);
  target = std::move(r);
}

// Returns 0 on success and -1 when a standard exception is caught and logged. The output is
// assigned only once the binary form is complete, so a failed save leaves the caller's bytes
// unchanged.
std::int32_t SerializeImportExportOptions(const ImportExportOptions& options, std::vector<std::uint8_t>& bytes) {
  try {
    auto container = qs::StlDTree::CreateContainer();
    Save(*container, options);
    bytes = qs::StlDTree::ToBinary(*container);
    return 0;
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "SerializeImportExportOptions", "error occured: " << Quenta::ErrorText(e));
  }
  return -1;
}

// Returns 0 or -1 like the function above. Load assigns results only after reading the whole
// record, so a failure does not leave a half-filled one behind.
std::int32_t DeserializeImportExportResults(std::uint32_t size, const std::uint8_t* bytes,
                                            ImportExportResults& results) {
  try {
    auto container = qs::StlDTree::CreateContainer(bytes, size);
    Load(*container, results);
    return 0;
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "DeserializeImportExportResults", "error occured: " << Quenta::ErrorText(e));
  }
  return -1;
}

}  // namespace Tarsk
