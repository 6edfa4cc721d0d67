// Version-6 documents: recognised by their namespace, their records read as
// version-6 records and converted into current ones.
#include <gtest/gtest.h>

#include <cstdlib>

#include "export_test_support.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/xml/xml_container.h"
#include "tool/error.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/export/export_names.h"
#include "tarsk/settings/export/settings_document.h"
#include "tarsk/settings/export/settings_migrator.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/v6_settings_ser.h"

namespace {

using namespace Tarsk;
using export_test::Id;
using export_test::ProductCode;
namespace S = Tarsk::Settings;
namespace V6 = Tarsk::Settings::Version6;
namespace qs = Quenta::Serialization;
namespace xml = Quenta::Serialization::Xml;
using Bytes = std::vector<std::uint8_t>;

// A version-6 export written the way version 6 wrote it: its records in the
// values form under the same elements.
class V6Document {
 public:
  explicit V6Document(const std::string& version = "6.0.2.100") {
    doc_ = xml::XmlDocument::Create();
    root_ = doc_->CreateDocumentElement(kExportRootName);
    root_->SetAttribute(L"xmlns", kExportNamespaceV6);
    const auto info = xml::CreateContainer(root_->AddChild(L"ProductInfo"));
    info->Write(qs::Tag{1, L"ProductName"}, std::wstring(L"Halde 6"));
    info->Write(qs::Tag{2, L"ProductVersion"}, version);
  }

  template <class Record>
  void Section(const wchar_t* name, const Record& record) {
    // GetOrAddChild makes repeated calls share one Settings element, while each section gets its
    // own container inside it. The call order is therefore the document order, which the section
    // list is later compared with.
    const auto settings = xml::CreateContainer(root_->GetOrAddChild(L"Settings"));
    V6::AppSettingsHolder<Record> holder(record);
    holder.SaveValues(*settings->CreateContainer(qs::Tag{1, name}));
  }

  // A section element with nothing in it.
  void EmptySection(const wchar_t* name) { root_->GetOrAddChild(L"Settings")->AddChild(name); }

  template <class Record>
  void Task(const wchar_t* group, const wchar_t* type, const char* id, const Record& record,
            const wchar_t* category = L"UserLocal") {
    // Group and type elements are reused, but a new Task element is added on each call, so two
    // tasks of one type sit side by side and differ by id. The id is parsed and printed again,
    // which gives the attribute the platform's own UUID spelling.
    const auto task = root_->GetOrAddChild(group)->GetOrAddChild(type)->AddChildWithAttribute(
        L"Task", L"id", platform::text::UuidToWString(Id(id)));
    const auto info = xml::CreateContainer(task->AddChild(L"Info"));
    info->Write(qs::Tag{1, L"Name"}, std::wstring(L"Old task"));
    info->Write(qs::Tag{2, L"Alias"}, std::wstring(L"old"));
    info->Write(qs::Tag{3, L"Description"}, std::wstring());
    info->Write(qs::Tag{4, L"Category"}, std::wstring(category));
    // This container wraps the Task element itself, so Settings, Schedule and RunAs become
    // siblings of Info rather than children of it.
    const auto keys = xml::CreateContainer(task);
    V6::TaskSettingsHolder<Record> holder(record);
    holder.SaveValues(*keys->CreateContainer(qs::Tag{1, L"Settings"}));
    // Schedule and run-as data are written from default current types. GetTask hands both back,
    // but the tests here check only the info and the settings.
    Save(*keys->CreateContainer(qs::Tag{2, L"Schedule"}), S::TaskSchedule{});
    Save(*keys->CreateContainer(qs::Tag{3, L"RunAs"}), TaskRunAsInfo{});
  }

  template <class Block>
  void Template(const wchar_t* type, const wchar_t* name, const Block& block) {
    const auto element = root_->GetOrAddChild(L"SettingsTemplates")
                             ->GetOrAddChild(type)
                             ->AddChildWithAttribute(L"Template", L"name", name);
    const auto keys = xml::CreateContainer(element);
    keys->Write(qs::Tag{1, L"Description"}, std::wstring(L"old template"));
    // The version-6 block goes through the current SaveRecord in the values form, the same form
    // the template test uses to read the converted block back.
    S::SaveRecord(block, *keys->CreateContainer(qs::Tag{2, L"Settings"}), S::Form::kValues);
  }

  // Saves the tree to UTF-8 text and loads that into a new extractor, so the tests go through
  // parsing and recognition instead of sharing objects with the writer. Sections, tasks or
  // templates added after this call are not seen by the returned reader.
  std::shared_ptr<IXmlSettingsExtractor> Load() const {
    const std::string text = doc_->Save();
    auto reader = CreateXmlSettingsExtractor();
    reader->Load(kEncodingUtf8, Bytes(text.begin(), text.end()));
    return reader;
  }

 private:
  xml::XmlDocumentPtr doc_;
  xml::XmlElementPtr root_;
};

// Picks the holder family at compile time from the pointer type. The cast is to a reference, so a
// holder of another record type throws std::bad_cast and fails the test instead of giving a null
// to dereference. Finish with the result before the same holder variable is filled again; the
// tests below follow that order.
template <class Record, class Holder>
const Record& As(const Holder& holder) {
  if constexpr (std::is_same_v<Holder, S::AppSettingsHolderPtr>) {
    return dynamic_cast<const S::AppSettingsHolder<Record>&>(*holder).GetSettings();
  } else {
    return dynamic_cast<const S::TaskSettingsHolder<Record>&>(*holder).GetSettings();
  }
}

class MigrationV6Test : public ::testing::Test {
 protected:
  // Folder expectations such as /var/lib/norva/Reports/ depend on this variable. The last
  // argument, 1, replaces a value already present in the environment, so the result does not vary
  // with the machine.
  void SetUp() override { setenv("NORVAHALDEAPPDATA", "/var/lib/norva", 1); }
  void TearDown() override { unsetenv("NORVAHALDEAPPDATA"); }
};

TEST_F(MigrationV6Test, SectionsConvertFieldByField) {
  V6Document doc;
  V6::BLSettings common;
  common.CpuUsageThreshold.value = 42;
  common.TraceFolder.value = L"%SYSTEMROOT%/trace";  // version-6 paths stay as written
  // Set here to show that it does not travel: version 6 keeps this period in the common section,
  // and the reporting section read below must still have its own default, not 99.
  common.AuditStorePeriod.value = 99;
  doc.Section(L"Common", common);
  V6::ReportingSettings reporting;
  reporting.OdsEventsStoreSettings.value.EventSeverity = 2;
  S::ReportingSettings::EventStoreSettings::EventParams custom;
  custom.EventType = 4105;
  custom.WriteToReports = false;
  // Set to false on purpose. The current default is true, so reading true back proves that the
  // field was not carried by the version-6 form; leaving it at true would prove nothing.
  custom.WriteToEventLog = false;
  reporting.OdsEventsStoreSettings.value.CustomEvents.push_back(custom);
  doc.Section(L"Reporting", reporting);
  V6::NotificationSettings notification;
  S::NotificationSettings::EventAlertOptions alert;
  // Alert events can be renumbered by the conversion: 4106 written here is expected as 4867 below,
  // while the reporting event 4105 above keeps its number.
  alert.EventType = 4106;
  alert.AdminMessage = L"done";
  notification.EventsAlertOptions.value.push_back(alert);
  notification.TerminalUsersNotificationTimeout.value = 15;
  doc.Section(L"Notification", notification);
  V6::TrustedZoneSettings zone;
  V6::TrustedZoneSettings::ExclusionRule rule;
  // The field has another name in the current record: RuleDescription is read back as Description,
  // and the threat masks keep theirs.
  rule.RuleDescription = L"backup agent";
  rule.ThreatNameMasks = {L"not-a-virus:*"};
  zone.ExclusionRules.value.push_back(rule);
  doc.Section(L"TrustedZone", zone);
  doc.Section(L"HostBlocking", V6::HostBlockingSettings{});
  // An empty element is enough for the section to be listed. Listing and reading are separate
  // steps: the section appears in the list below, yet asking for its settings is refused.
  doc.EmptySection(L"HSM");

  const auto reader = doc.Load();
  std::vector<AppSettingsSection> sections;
  // The expected list follows the order of writing, not the section numbers: notification is
  // section 7 and comes before the trusted zone, section 6.
  reader->GetAppSettingsSections(sections);
  // Host blocking is not taken from version 6.
  EXPECT_EQ(sections, (std::vector<AppSettingsSection>{kBLSettingsSection, kReportingSettingsSection,
                                                       kNotificationSettingsSection, kTrustedZoneSettingsSection,
                                                       kHSMSettingsSection}));
  S::AppSettingsHolderPtr holder;
  reader->GetAppSettings(holder, kBLSettingsSection);
  const auto& bl = As<S::BLSettings>(holder);
  EXPECT_EQ(bl.CpuUsageThreshold.value, 42);
  EXPECT_EQ(bl.TraceFolder.value, L"%SYSTEMROOT%/trace");
  // Compared with a freshly built current record instead of a literal, so the check still holds if
  // the default is changed.
  EXPECT_EQ(bl.CriticalAreasScanOutdateThreshold, S::BLSettings{}.CriticalAreasScanOutdateThreshold);

  reader->GetAppSettings(holder, kReportingSettingsSection);
  const auto& rep = As<S::ReportingSettings>(holder);
  EXPECT_EQ(rep.OdsEventsStoreSettings.value.EventSeverity, 2);
  ASSERT_EQ(rep.OdsEventsStoreSettings.value.CustomEvents.size(), 1u);
  EXPECT_EQ(rep.OdsEventsStoreSettings.value.CustomEvents[0]->EventType, 4105);
  EXPECT_FALSE(rep.OdsEventsStoreSettings.value.CustomEvents[0]->WriteToReports);
  EXPECT_TRUE(rep.OdsEventsStoreSettings.value.CustomEvents[0]->WriteToEventLog);  // not a version-6 field
  // The document set no folder, so this is a default with the fixture's variable already expanded
  // and forward slashes in place.
  EXPECT_EQ(rep.JournalsStoreFolder.value, L"/var/lib/norva/Reports/");
  EXPECT_EQ(rep.AuditStorePeriod, S::ReportingSettings{}.AuditStorePeriod);

  reader->GetAppSettings(holder, kNotificationSettingsSection);
  const auto& note = As<S::NotificationSettings>(holder);
  ASSERT_EQ(note.EventsAlertOptions.value.size(), 1u);
  EXPECT_EQ(note.EventsAlertOptions.value[0]->EventType, 4867);
  EXPECT_EQ(note.EventsAlertOptions.value[0]->AdminMessage, L"done");
  EXPECT_EQ(note.TerminalUsersNotificationTimeout.value, 15);

  reader->GetAppSettings(holder, kTrustedZoneSettingsSection);
  const auto& tz = As<S::TrustedZoneSettings>(holder);
  ASSERT_EQ(tz.ExclusionRules.value.size(), 1u);
  EXPECT_EQ(tz.ExclusionRules.value[0]->Description, L"backup agent");
  EXPECT_EQ(tz.ExclusionRules.value[0]->ThreatNameMasks, std::vector<std::wstring>{L"not-a-virus:*"});

  // Section 9 has no version-6 record.
  EXPECT_EQ(ProductCode([&] { reader->GetAppSettings(holder, kHSMSettingsSection); }), 504);
}

TEST_F(MigrationV6Test, OlderVersionsNameTheTrustedZoneTrustedProcesses) {
  V6Document doc("6.0.0.25");
  // The namespace is the same as in the other documents, but the section stands under its older
  // element name. It must still be reported as the trusted zone section.
  doc.Section(L"TrustedProcesses", V6::TrustedZoneSettings{});
  const auto reader = doc.Load();
  std::vector<AppSettingsSection> sections;
  reader->GetAppSettingsSections(sections);
  EXPECT_EQ(sections, std::vector<AppSettingsSection>{kTrustedZoneSettingsSection});
}

TEST_F(MigrationV6Test, TasksConvertAndUnsupportedOnesAreLeftOut) {
  V6Document doc;
  V6::OdsSettings ods;
  // The flag changes its meaning on the way: a version-6 full scan task is expected below with
  // ScanCriticalAreasTaskFlag set and the current FullScanTaskFlag clear.
  ods.FullScanTaskFlag.value = true;
  V6::OdsSettings::ScanArea custom;
  custom.AreaName = L"/srv";
  custom.ScanSettings.ScanMailBases.value = true;  // no predefined level has this with level 2's actions
  custom.ScanSettings.InfectedFirstAction.value.ActionType = 3;
  custom.ScanSettings.InfectedSecondAction.value.ActionType = 3;
  custom.ScanSettings.SuspiciousFirstAction.value.ActionType = 3;
  custom.ScanSettings.SuspiciousSecondAction.value.ActionType = 3;
  // An unusual number, so that finding 17 in the result shows the area was converted field by
  // field and not replaced by a predefined level.
  custom.ScanSettings.TimeLimit.value = 17;
  ods.ScanScope.value.push_back(custom);
  V6::OdsSettings::ScanArea level3;
  // The fields from here on make the area match level 3. The converter is then expected to apply
  // the current level 3 as a whole, so the mail base mode of 7 set at the end leaves no trace in
  // the result.
  level3.ScanSettings.ScanType.value = 2;
  level3.ScanSettings.ScanArchived.value = false;
  level3.ScanSettings.UseTimeLimit.value = true;
  level3.ScanSettings.UseSizeLimit.value = true;
  level3.ScanSettings.InfectedFirstAction.value.ActionType = 1;
  level3.ScanSettings.InfectedSecondAction.value.ActionType = 2;
  level3.ScanSettings.SuspiciousFirstAction.value.ActionType = 5;
  level3.ScanSettings.SuspiciousSecondAction.value.ActionType = 4;
  level3.ScanSettings.ScanOnlyNewAndChangedFiles.value = true;
  level3.ScanSettings.ScanMailBasesMode.value = 7;  // not looked at for level 3
  ods.ScanScope.value.push_back(level3);
  doc.Task(L"OnDemandTasks", L"OnDemand", "6c2b3a51-0f6e-4d8a-9e0e-5b1f2a3c4d5e", ods);
  V6::RetranslateUpdatesSettings retranslate;
  // This folder is not kept: the converted task must point to the Update/Distribution folder under
  // the application data path. The proxy and source values do survive, but move from flat fields
  // into ConnectionOptions and SourceOptions.
  retranslate.RetranslationFolder.value = L"C:\\old\\place";
  retranslate.CommonSettings.ProxyServer.value = L"proxy.example";
  retranslate.CommonSettings.SourceType.value = 1;
  doc.Task(L"UpdateTasks", L"RetranslateUpdates", "00000000-0000-0000-0000-000000000007", retranslate, L"SystemLocal");
  // Written with an id ending in 0A and missing from the expected ids below: this is the task that
  // is left out of the listing.
  doc.Task(L"UpdateTasks", L"UpdateBases", "00000000-0000-0000-0000-00000000000A", V6::UpdateBasesSettings{});
  // The task is listed whatever its settings hold; the refusal with code 101 comes only when it is
  // read.
  doc.Task(L"RealTimeProtectionTasks", L"WebTrafficMonitor", "00000000-0000-0000-0000-000000000005", V6::SCSettings{});

  const auto reader = doc.Load();
  std::vector<platform::Uuid> ids;
  reader->GetTaskIds(ids);
  // The order counts, because the reads below pick tasks by index: 0 is the on-demand scan, 1 the
  // retranslation and 2 the traffic monitor.
  EXPECT_EQ(ids, (std::vector<platform::Uuid>{Id("6c2b3a51-0f6e-4d8a-9e0e-5b1f2a3c4d5e"),
                                              Id("00000000-0000-0000-0000-000000000007"),
                                              Id("00000000-0000-0000-0000-000000000005")}));

  S::TaskSettingsHolderPtr settings;
  TaskPersistentInfo info;
  S::TaskSchedule schedule;
  TaskRunAsInfo runAs;
  reader->GetTask(settings, ids[0], info, schedule, runAs);
  EXPECT_EQ(info.Type, 8193);
  EXPECT_EQ(info.Category, kTaskCategoryUser);
  const auto& converted = As<S::OdsSettings>(settings);
  EXPECT_TRUE(converted.ScanCriticalAreasTaskFlag.value);
  EXPECT_FALSE(converted.FullScanTaskFlag.value);
  // A fatal check, since the lines after it index both areas.
  ASSERT_EQ(converted.ScanScope.value.size(), 2u);
  const S::ScanSettings& customBlock = converted.ScanScope.value[0]->ScanSettings;
  EXPECT_EQ(customBlock.TimeLimit.value, 17u);
  EXPECT_TRUE(customBlock.ScanMailBases.value);
  EXPECT_EQ(customBlock.InfectedFirstAction.value.ActionType, 3);
  EXPECT_EQ(customBlock.UseMicrosoftSignChecking, S::ScanSettings{}.UseMicrosoftSignChecking);
  // The expected block starts from current defaults and has level 3 applied to it, so fields that
  // the level does not touch are compared as well.
  S::ScanSettings expectedLevel3;
  S::ApplySecurityLevel(expectedLevel3, 3);
  EXPECT_EQ(converted.ScanScope.value[1]->ScanSettings, expectedLevel3);

  reader->GetTask(settings, ids[1], info, schedule, runAs);
  const auto& retr = As<S::RetranslateUpdatesSettings>(settings);
  EXPECT_EQ(retr.RetranslationFolder.value, L"/var/lib/norva/Update/Distribution/");
  EXPECT_EQ(retr.CommonSettings.ConnectionOptions.value.ProxyServer, L"proxy.example");
  EXPECT_EQ(retr.CommonSettings.SourceOptions.value.SourceType, 1);

  // Traffic monitors have no version-6 record.
  EXPECT_EQ(ProductCode([&] { reader->GetTask(settings, ids[2], info, schedule, runAs); }), 101);
}

TEST_F(MigrationV6Test, TemplatesBecomeCurrentBlocks) {
  V6Document doc;
  V6::OasScanSettings level2;  // level 2 but for the size limit: custom after 1 fails too
  level2.UseSizeLimit.value = false;
  level2.InfectedFirstAction.value.ActionType = 3;
  level2.InfectedSecondAction.value.ActionType = 3;
  level2.SuspiciousFirstAction.value.ActionType = 3;
  level2.SuspiciousSecondAction.value.ActionType = 3;
  level2.ScanExtensionMasks.value = {L"*.exe"};
  doc.Template(L"OnAccess", L"Almost level 2", level2);
  doc.Template(L"ScriptChecker", L"SC", V6::OasScanSettings{});
  const auto reader = doc.Load();

  SettingsTemplateRecord templ;
  reader->GetTemplate(4097, L"Almost level 2", templ);
  S::ScanSettingsValues block;
  // The template comes back as serialized bytes, so it is parsed into a container first and then
  // loaded as a current block.
  S::LoadRecord(block, *qs::StlDTree::CreateContainer(templ.data), S::Form::kValues);
  // Had the block been rounded to level 2, the size limit would be on again. False here, together
  // with the kept mask, shows it stayed custom.
  EXPECT_FALSE(block.UseSizeLimit);
  EXPECT_EQ(block.ScanExtensionMasks, std::vector<std::wstring>{L"*.exe"});
  EXPECT_EQ(block.InfectedFirstAction.ActionType, 3);
  // The script checker template is present in the document, yet asking for it gives code 4.
  EXPECT_EQ(ProductCode([&] { reader->GetTemplate(4098, L"SC", templ); }), 4);
}

TEST(MigrationCodes, TextsAndConversionRefusals) {
  EXPECT_EQ(GetMigrationErrorText(0), "Migration is OK");
  EXPECT_EQ(GetMigrationErrorText(3), "Migration error: SettingsTypeMismatch");
  EXPECT_EQ(GetMigrationErrorText(10), "Migration error: InputPointersAreZero");
  // 9 has no name of its own, so the text falls back to the number, joined to the word before it
  // without a space.
  EXPECT_EQ(GetMigrationErrorText(9), "Migration error: Unknown error9");
  S::AppSettingsHolderPtr current;
  // A missing source is reported through the return value, code 10, and not by an exception.
  EXPECT_EQ(ConvertAppSettingsV6(nullptr, current), 10);
  // A current holder of another section is not overwritten.
  current = S::CreateAppSettingsHolder(kQuarantineSettingsSection);
  const auto v6 = V6::CreateAppSettingsHolder(kBLSettingsSection);
  // The source is section 1 and the target is the quarantine section, hence 3, the type mismatch.
  // The check after it makes sure the target kept its section.
  EXPECT_EQ(ConvertAppSettingsV6(v6.get(), current), 3);
  EXPECT_EQ(current->GetSectionType(), kQuarantineSettingsSection);
  // A namespace without a migrator is refused on creation, before any document is read.
  EXPECT_EQ(ProductCode([] { CreateSettingsMigrator(L"urn:velmorlab.com/products/halde/7.0/export/settings"); }), 20);
}

}  // namespace
