// The settings export document: what the builder writes, what the reader
// gives back, and the documents the reader refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "export_test_support.h"
#include "platform/text.h"
#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/xml/xml_element.h"
#include "tool/error.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/export/export_names.h"
#include "tarsk/settings/export/settings_document.h"
#include "tarsk/settings/task_settings_ser.h"

namespace {

using namespace Tarsk;
using export_test::Id;
using export_test::ProductCode;
namespace S = Tarsk::Settings;
namespace xml = Quenta::Serialization::Xml;
using Bytes = std::vector<std::uint8_t>;

// Makes the bytes a stored template holds: the block in values form, then binary. The builder
// loads the same form, so what the reader returns can be compared with this byte for byte.
template <class Block>
Bytes Data(const Block& block) {
  const auto c = Quenta::Serialization::StlDTree::CreateContainer();
  S::SaveRecord(block, *c, S::Form::kValues);
  return Quenta::Serialization::StlDTree::ToBinary(*c);
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Copies by range, not as a C string, so zero bytes inside the text survive.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One task as AddTask takes it and GetTask returns it. `settings` is a pointer and stays null
// until MakeTask or GetTask fills it.
struct Task {
  TaskPersistentInfo info;
  S::TaskSettingsHolderPtr settings;
  S::TaskSchedule schedule;
  TaskRunAsInfo runAs;
};

class SettingsDocumentTest : public ::testing::Test {
 protected:
  // A fixed data folder, so the tests know which paths must leave as %NorvaHaldeAppData%.
  void SetUp() override { setenv("NORVAHALDEAPPDATA", "/srv/norva-data", 1); }
  void TearDown() override { unsetenv("NORVAHALDEAPPDATA"); }

  // Builds a task whose settings holder fits its type; the schedule and account values are the
  // same for each task, and the alias comes from the name.
  static Task MakeTask(const char* id, TaskType type, TaskCategory category, const wchar_t* name) {
    Task t;
    t.info = TaskPersistentInfo(Id(id), type, category, name, L"alias-" + std::wstring(name), L"about it");
    t.settings = S::CreateTaskSettingsHolder(type);
    t.schedule.Enable = true;
    t.schedule.Frequency = 3;
    t.schedule.StartTime = 3600;
    t.runAs.Enable = true;
    t.runAs.ImpersonationLogin = L"scanner";
    // Raw bytes, not text: 0xFF is not valid UTF-8, so the password comes back intact only if the
    // document encodes it.
    t.runAs.ImpersonationPassword = {1, 2, 3, 0xFF};
    return t;
  }
};

TEST_F(SettingsDocumentTest, WhatIsExportedReadsBackUnchangedInBothEncodings) {
  S::AppSettingsHolder<S::BLSettings> common;
  common.GetSettings().TraceFolder.value = L"/srv/norva-data/Trace";  // folded on export, back on import
  common.GetSettings().CpuUsageThreshold.value = 55;
  S::AppSettingsHolder<S::QuarantineSettings> quarantine;
  quarantine.GetSettings().SizeLimit.value = 1234;

  Task ods = MakeTask("6c2b3a51-0f6e-4d8a-9e0e-5b1f2a3c4d5e", 8193, kTaskCategoryUser, L"Nightly scan");
  // The factory returns the base holder, so the cast is needed to reach the scan areas. It also
  // shows that 8193 gives OdsSettings; the assertion after it is fatal because the pointer is used
  // next.
  auto* odsSettings = dynamic_cast<S::TaskSettingsHolder<S::OdsSettings>*>(ods.settings.get());
  ASSERT_NE(odsSettings, nullptr);
  S::OdsSettings::ScanArea area;
  // A second path below the data folder, nested deep in a task's settings, so folding is tested
  // beyond the application sections.
  area.AreaName = L"/srv/norva-data/Quarantine";
  area.ScanSettings.ScanArchived.value = false;
  odsSettings->GetSettings().ScanScope.value.push_back(area);
  // With 8193 above, 4097 and 16385 complete one task from each of the three families, so each
  // group element is written once.
  Task oas = MakeTask("00000000-0000-0000-0000-000000000001", 4097, kTaskCategorySystem, L"File protection");
  Task update = MakeTask("00000000-0000-0000-0000-000000000004", 16385, kTaskCategorySystem, L"Bases update");

  S::ScanSettingsValues oasBlock;
  oasBlock.ScanType = 3;
  S::ScanSettings odsBlock;
  odsBlock.TimeLimit.value = 77;
  // The apostrophe is there for the lookup by name: GetTemplate must find the template although
  // its name holds a quote character.
  const SettingsTemplateRecord oasTemplate{4097, L"Admin's quick", L"with an apostrophe", Data(oasBlock)};
  const SettingsTemplateRecord odsTemplate{8193, L"Deep", L"", Data(odsBlock)};
  // The zero byte is appended separately because a string built from a literal stops at the first
  // zero. It must come back as part of the descriptor.
  const Bytes permissions = ToBytes(std::string("O:SYG:SYD:(A;;0xf03fe;;;SY)") + '\0');

  // The inputs are built once and used for both rounds, so exporting must not change them, and
  // both encodings must give the same values.
  for (const std::int32_t encoding : {kEncodingUtf8, kEncodingUtf16}) {
    SCOPED_TRACE(encoding);
    const auto builder = CreateXmlSettingsBuilder();
    builder->CreateDocument("8.0.1.120");
    builder->AddProductInfo(L"Norva HALDE");
    builder->AddAppSettings(common);
    builder->AddAppSettings(quarantine);
    // The on-demand task goes in first on purpose: its group then has to stand before
    // RealTimeProtectionTasks, which shows that the order comes from the calls and not from a
    // fixed list.
    builder->AddTask(ods.info, *ods.settings, ods.schedule, ods.runAs);
    builder->AddTask(oas.info, *oas.settings, oas.schedule, oas.runAs);
    builder->AddTask(update.info, *update.settings, update.schedule, update.runAs);
    builder->AddTemplate(oasTemplate);
    builder->AddTemplate(odsTemplate);
    builder->AddUserPermissions(permissions);
    Bytes document;
    builder->Save(encoding, document);
    const std::string text = Text(document);
    if (encoding == kEncodingUtf8) {
      EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NORVA-HALDE-Settings xmlns=\"urn:"))
          << text.substr(0, 200);
      // The data folder went out as its variable; the top-level order is the order of first use.
      EXPECT_NE(text.find("%NorvaHaldeAppData%/Trace"), std::string::npos);
      // Not one unfolded path may be left, neither the trace folder nor the scan area.
      EXPECT_EQ(text.find("/srv/norva-data"), std::string::npos);
      const auto at = [&](const char* s) { return text.find(s); };
      EXPECT_LT(at("<ProductInfo>"), at("<Settings>"));
      EXPECT_LT(at("<Settings>"), at("<OnDemandTasks>"));
      EXPECT_LT(at("<OnDemandTasks>"), at("<RealTimeProtectionTasks>"));
      EXPECT_LT(at("<RealTimeProtectionTasks>"), at("<UpdateTasks>"));
      EXPECT_LT(at("<UpdateTasks>"), at("<SettingsTemplates>"));
      EXPECT_LT(at("<SettingsTemplates>"), at("<UserPermissions>"));
    } else {
      // Fatal, so that the two bytes compared next exist.
      ASSERT_GE(text.size(), 2u);
      // The UTF-16 little-endian byte order mark.
      EXPECT_EQ(text.substr(0, 2), std::string("\xFF\xFE"));
    }

    const auto reader = CreateXmlSettingsExtractor();
    reader->Load(kEncodingUtf8, document);  // the encoding is taken from the text
    std::wstring name;
    std::string version;
    reader->GetProductInfo(name, version);
    EXPECT_EQ(name, L"Norva HALDE");
    EXPECT_EQ(version, "8.0.1.120");

    std::vector<AppSettingsSection> sections;
    reader->GetAppSettingsSections(sections);
    EXPECT_EQ(sections, (std::vector<AppSettingsSection>{kBLSettingsSection, kQuarantineSettingsSection}));
    S::AppSettingsHolderPtr read;
    reader->GetAppSettings(read, kBLSettingsSection);
    // `common` still holds the full folder, so equality also proves that the variable was expanded
    // again.
    EXPECT_TRUE(read->Equals(common));
    reader->GetAppSettings(read, kQuarantineSettingsSection);
    EXPECT_TRUE(read->Equals(quarantine));

    std::vector<platform::Uuid> ids;
    reader->GetTaskIds(ids);
    // The order is that of the document, which here matches the order of the AddTask calls.
    EXPECT_EQ(ids, (std::vector<platform::Uuid>{ods.info.PersistentTaskId, oas.info.PersistentTaskId,
                                                update.info.PersistentTaskId}));
    for (const Task* t : {&ods, &oas, &update}) {
      // Starts empty for each task, so nothing left from the one before can hide a value that was
      // not read.
      Task back;
      reader->GetTask(back.settings, t->info.PersistentTaskId, back.info, back.schedule, back.runAs);
      back.info.CreationTime = t->info.CreationTime;  // not part of the document
      EXPECT_EQ(back.info, t->info);
      EXPECT_TRUE(back.settings->Equals(*t->settings));
      EXPECT_EQ(back.schedule, t->schedule);
      EXPECT_EQ(back.runAs, t->runAs);
    }

    std::vector<std::wstring> names;
    reader->GetTemplateNames(4097, names);
    EXPECT_EQ(names, std::vector<std::wstring>{L"Admin's quick"});
    // `names` still holds the entry read above, so this also checks that the list is cleared for a
    // type without templates.
    reader->GetTemplateNames(4098, names);
    EXPECT_TRUE(names.empty());
    SettingsTemplateRecord templ;
    reader->GetTemplate(4097, L"Admin's quick", templ);
    // The builder turned these bytes into XML elements and the reader built them anew, so equality
    // shows that no value was lost in either step.
    EXPECT_EQ(templ.data, oasTemplate.data);
    EXPECT_EQ(templ.description, oasTemplate.description);
    // Reuses the record filled above: the whole of it must be replaced, not merged.
    reader->GetTemplate(8193, L"Deep", templ);
    EXPECT_EQ(templ.data, odsTemplate.data);

    Bytes descriptor;
    ASSERT_TRUE(reader->HasUserPermissions());
    reader->GetUserPermissions(descriptor);
    EXPECT_EQ(descriptor, permissions);
  }
}

TEST_F(SettingsDocumentTest, ItemsAddedAgainReplaceTheirElementInPlace) {
  const auto builder = CreateXmlSettingsBuilder();
  builder->CreateDocument("8.0.1.120");
  builder->AddProductInfo(L"Norva HALDE");
  Task first = MakeTask("6c2b3a51-0f6e-4d8a-9e0e-5b1f2a3c4d5e", 8193, kTaskCategoryUser, L"First");
  Task second = MakeTask("7c2b3a51-0f6e-4d8a-9e0e-5b1f2a3c4d5e", 8193, kTaskCategoryUser, L"Second");
  builder->AddTask(first.info, *first.settings, first.schedule, first.runAs);
  builder->AddTask(second.info, *second.settings, second.schedule, second.runAs);
  // The id stays the same and just the name changes, so the next AddTask must hit the first task's
  // element.
  first.info.Name = L"First, renamed";
  builder->AddTask(first.info, *first.settings, first.schedule, first.runAs);
  builder->AddTemplate({8193, L"T", L"one", Data(S::ScanSettings{})});
  // Same type and same name as the line above; the description tells which of the two was kept.
  builder->AddTemplate({8193, L"T", L"two", Data(S::ScanSettings{})});
  Bytes document;
  builder->Save(kEncodingUtf8, document);
  const std::string text = Text(document);
  // The renamed task still stands before the second one: it was replaced in place, not removed and
  // appended.
  EXPECT_LT(text.find("First, renamed"), text.find("Second"));
  // The closing tag is part of the search, because "First" alone would also match the new name.
  EXPECT_EQ(text.find("<Name>First</Name>"), std::string::npos);
  EXPECT_EQ(text.find("<Description>one</Description>"), std::string::npos);
  EXPECT_NE(text.find("<Description>two</Description>"), std::string::npos);
}

TEST_F(SettingsDocumentTest, BuilderRefusals) {
  const auto builder = CreateXmlSettingsBuilder();
  builder->CreateDocument("8.0.1.120");
  // A task type without an export name, a template type that takes none.
  Task testBases = MakeTask("6c2b3a51-0f6e-4d8a-9e0e-5b1f2a3c4d5e", 16389, kTaskCategorySystem, L"Test");
  // The group for 16389 exists, but its type has no name, and the element layer refuses an empty
  // one. The error is therefore the back-end's, not a ProductError.
  EXPECT_THROW(builder->AddTask(testBases.info, *testBases.settings, testBases.schedule, testBases.runAs),
               Quenta::Serialization::XmlElementError);
  // The type is refused before the data is read, so the empty data plays no part in the code 4.
  EXPECT_EQ(ProductCode([&] { builder->AddTemplate({4098, L"SC", L"", {}}); }), 4);
  // A marker byte: it must still be there after the refused Save, which shows that the output is
  // not cleared early.
  Bytes document{9};
  EXPECT_EQ(ProductCode([&] { builder->Save(2, document); }), -1);
  EXPECT_EQ(document, Bytes{9});
}

// A stored template whose data is not the scan block of its type is refused
// before the document changes: the document saved afterwards holds the good
// template only and reads back whole.
TEST_F(SettingsDocumentTest, ATemplateWhoseDataIsNotItsBlockLeavesTheDocumentAsItWas) {
  // Readable as a container but without the scan block, so this row fails one step later than the
  // junk bytes do.
  const Bytes emptyContainer = Quenta::Serialization::StlDTree::ToBinary(*Quenta::Serialization::StlDTree::CreateContainer());
  const struct {
    const char* what;
    TaskType type;
    Bytes data;
  } cases[] = {
      {"five junk bytes", 8193, {1, 2, 3, 4, 5}},
      {"no data", 8193, {}},
      {"junk for the other type", 4097, {0xff, 0xfe, 0x00}},
      {"a container without the block", 8193, emptyContainer},
  };
  for (const auto& c : cases) {
    const auto builder = CreateXmlSettingsBuilder();
    builder->CreateDocument("8.0.1.120");
    builder->AddProductInfo(L"Norva HALDE");
    // The good template comes first, so a bad one of type 8193 would land beside it, and the 4097
    // row would need a new type element.
    builder->AddTemplate({8193, L"good", L"kept", Data(S::ScanSettings{})});
    // The kind of error differs with how the data is broken, so the test asks for no particular
    // type.
    EXPECT_ANY_THROW(builder->AddTemplate({c.type, L"bad", L"dropped", c.data})) << c.what;
    Bytes document;
    builder->Save(kEncodingUtf8, document);
    const std::string text = Text(document);
    // Searches the saved text for the template's name, which would show even an element left
    // without content.
    EXPECT_EQ(text.find("bad"), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << c.what;
    const auto reader = CreateXmlSettingsExtractor();
    ASSERT_NO_THROW(reader->Load(kEncodingUtf8, document)) << c.what;
    std::vector<std::wstring> names;
    reader->GetTemplateNames(8193, names);
    EXPECT_EQ(names, std::vector<std::wstring>{L"good"}) << c.what;
    SettingsTemplateRecord read;
    ASSERT_NO_THROW(reader->GetTemplate(8193, L"good", read)) << c.what;
    // The surviving template is compared by content, so damage to a neighbour would show as well,
    // not just a stray element.
    EXPECT_EQ(read.data, Data(S::ScanSettings{})) << c.what;
  }
}

// A document around `body` with `ns` as the root's namespace.
Bytes Document(const std::string& body,
               const std::string& ns = "urn:velmorlab.com/products/halde/8.0/export/settings") {
  // Wraps the body in the root the reader expects. The default namespace is one it accepts, so a
  // test has to pass another to get a version refusal.
  return ToBytes("<?xml version=\"1.0\"?><NORVA-HALDE-Settings xmlns=\"" + ns + "\">" + body +
                 "</NORVA-HALDE-Settings>");
}

// The part without which no load succeeds. Rows that include it are therefore refused for the
// reason they name and not for a missing version.
const std::string kProductInfo =
    "<ProductInfo><ProductName>N</ProductName><ProductVersion>8.0.1.120</ProductVersion></ProductInfo>";

TEST_F(SettingsDocumentTest, LoadRefusesWhatIsNoDocumentOfAKnownVersion) {
  std::string deep;
  // Opened and not closed, 200000 levels deep: the parser has to report this as bad data rather
  // than run out of stack.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  // The rows with encoding 0 pass the encoding check, so their codes come from the content. The
  // size row pads with 17 << 20 = 17825792 bytes, above the limit of 16777216. The two entity rows
  // carry a valid root and product information, which leaves the declarations as the reason for
  // the refusal.
  const struct {
    const char* name;
    std::int32_t encoding;
    Bytes bytes;
    std::int16_t code;
  } cases[] = {
      {"bad encoding", 5, Document(kProductInfo), 6},
      {"not XML", 0, ToBytes("this is not xml"), 21},
      {"empty", 0, {}, 21},
      {"no namespace", 0, ToBytes("<NORVA-HALDE-Settings>" + kProductInfo + "</NORVA-HALDE-Settings>"), 21},
      {"another root", 0, ToBytes("<Settings xmlns=\"urn:velmorlab.com/products/halde/8.0/export/settings\"/>"), 21},
      {"version 7", 0, Document(kProductInfo, "urn:velmorlab.com/products/halde/7.0/export/settings"), 20},
      {"namespace in another case", 0, Document(kProductInfo, "URN:velmorlab.com/products/halde/8.0/export/settings"),
       20},
      {"no product information", 0, Document("<Settings/>"), 21},
      {"no product version", 0, Document("<ProductInfo><ProductName>N</ProductName></ProductInfo>"), 21},
      {"entity declarations", 0,
       ToBytes("<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
               "<NORVA-HALDE-Settings xmlns=\"urn:velmorlab.com/products/halde/8.0/export/settings\">&b;" +
               kProductInfo + "</NORVA-HALDE-Settings>"),
       21},
      {"external entity", 0,
       ToBytes("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><NORVA-HALDE-Settings "
               "xmlns=\"urn:velmorlab.com/products/halde/8.0/export/settings\">" +
               kProductInfo + "&x;</NORVA-HALDE-Settings>"),
       21},
      {"invalid UTF-8", 0,
       Document(kProductInfo + "<Settings><Common><TraceFolder>/a\xff\xfe/b</TraceFolder></Common></Settings>"), 21},
      {"larger than 16 MiB", 0, Document(kProductInfo + "<Pad>" + std::string(17u << 20, 'x') + "</Pad>"), 21},
      {"unclosed nesting", 0, Document(kProductInfo + deep), 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reader = CreateXmlSettingsExtractor();
    // ProductCode catches nothing but ProductError, so this also checks that the back-end's own
    // exceptions do not leave Load untranslated.
    EXPECT_EQ(ProductCode([&] { reader->Load(c.encoding, c.bytes); }), c.code);
    // A reader whose load failed answers nothing.
    std::vector<AppSettingsSection> sections;
    EXPECT_THROW(reader->GetAppSettingsSections(sections), ProductError);
  }
}

TEST_F(SettingsDocumentTest, MalformedItemsFailOnTheirOwnAndListingsSkipWhatIsMissing) {
  std::string deep;
  // Closed properly this time, so the document is well formed and must load despite its 100000
  // levels.
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  for (int i = 0; i < 100000; ++i) deep += "</d>";
  // Each defect sits in its own item: a value that cannot be parsed, an unknown section, a task
  // without an id and one with a bad id. What Load needs is intact.
  const Bytes document =
      Document(kProductInfo +
               "<Settings><Common><EnableTrace>maybe</EnableTrace></Common><Unknown/></Settings>"
               "<OnDemandTasks><OnDemand><Task/><Task id=\"not-a-uuid-at-all\"/></OnDemand></OnDemandTasks>"
               "<Deep>" +
               deep + "</Deep>");
  const auto reader = CreateXmlSettingsExtractor();
  // Succeeds, because Load looks at the root, the namespace, the Unicode text and the product
  // version, and leaves the items to the getters.
  reader->Load(kEncodingUtf8, document);
  std::vector<AppSettingsSection> sections;
  reader->GetAppSettingsSections(sections);
  // A name that is no section lists as section 0, which cannot be read.
  EXPECT_EQ(sections, (std::vector<AppSettingsSection>{kBLSettingsSection, static_cast<AppSettingsSection>(0)}));
  S::AppSettingsHolderPtr holder;
  // The section is listed because its name is known; the value "maybe" comes to light when its
  // settings are read.
  EXPECT_THROW(reader->GetAppSettings(holder, kBLSettingsSection), Quenta::Serialization::InvalidDataError);
  // No name belongs to 0, so the request ends before the document is searched.
  EXPECT_EQ(ProductCode([&] { reader->GetAppSettings(holder, static_cast<AppSettingsSection>(0)); }), 504);
  // The name is known here but the element is missing, hence the back-end's error and not 504.
  EXPECT_THROW(reader->GetAppSettings(holder, kQuarantineSettingsSection), Quenta::Serialization::InvalidDataError);
  // Three failed reads have gone before, and the holder is still null because it is assigned after
  // a complete read.
  EXPECT_EQ(holder, nullptr);
  // A task without an id is skipped; one whose id is no UUID is an error.
  std::vector<platform::Uuid> ids;
  // The task without an id stands first and does not stop the listing; the code 21 comes from the
  // one after it.
  EXPECT_EQ(ProductCode([&] { reader->GetTaskIds(ids); }), 21);
  EXPECT_FALSE(reader->HasUserPermissions());
  Bytes descriptor;
  // Reading a missing descriptor is an error and not an empty result, so callers ask
  // HasUserPermissions first.
  EXPECT_THROW(reader->GetUserPermissions(descriptor), Quenta::Serialization::InvalidDataError);
  SettingsTemplateRecord templ;
  // The document has no SettingsTemplates element at all, so the search ends at its first step.
  EXPECT_THROW(reader->GetTemplate(4097, L"x", templ), Quenta::Serialization::XmlElementError);
}

TEST(ExportNames, VersionsAndTheSectionTableTheyChoose) {
  const struct {
    const char* text;
    bool parses;
    const wchar_t* section6;
  } cases[] = {
      {"6.0.0.25", true, L"TrustedProcesses"},
      {"6.0.1.0", true, L"TrustedZone"},
      {"8.0.1.120", true, L"TrustedZone"},
      {"..6..0.0.25.", true, L"TrustedProcesses"},
      {"6.0.0.25.99", true, L"TrustedProcesses"},
      {"8.0.1", false, L"TrustedZone"},
      {"6.0.0.x", false, L"TrustedZone"},
      {"6.0.0.65536", false, L"TrustedZone"},
      {"6.0.0.-1", false, L"TrustedZone"},
      {"6.0.0.2x", false, L"TrustedZone"},
      {"", false, L"TrustedZone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseProductVersion(c.text).has_value(), c.parses);
    EXPECT_EQ(SectionNamesForVersion(c.text).GetName(kTrustedZoneSettingsSection), c.section6);
  }
  // 0 stands for a name the table does not know. HSM is in the second table but not in the first,
  // so the choice of table decides whether that section can be read.
  EXPECT_EQ(SettingsSectionExportNameMapper().GetValue(L"HSM"), 0);
  EXPECT_EQ(SettingsSectionExportNameMapper2().GetValue(L"HSM"), kHSMSettingsSection);
  EXPECT_EQ(TaskTypeExportNameMapper().GetValue(L"onaccess"), 0);  // names are case-sensitive
  // The other direction reports a missing entry as an empty name, which GetTemplateNames tests
  // for.
  EXPECT_EQ(TaskTypeExportNameMapper().GetName(16390), L"");
  EXPECT_EQ(TaskCategoryExportNameMapper().GetName(kTaskCategoryGroup), L"Group");
}

}  // namespace
