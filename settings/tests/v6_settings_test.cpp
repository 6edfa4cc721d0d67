// The version-6 settings records, their holders and factories, and the
// recognition of protection levels in version-6 scan settings blocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "holder_test_util.h"
#include "named_container.h"
#include "policy_test_util.h"
#include "quenta/xml/xml_container.h"
#include "quenta/xml/xml_element.h"
#include "tool/error.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/v6_settings_ser.h"
#include "tarsk/settings/v6_settingsholder.h"

namespace Tarsk::Settings::Version6 {
namespace {

namespace QS = Quenta::Serialization;
using Testing::Busy;
using Testing::ExpectProductError;

TEST(Version6HolderTest, AppSettingsFactory) {
  struct Case {
    std::uint32_t section;
    std::int32_t policyType;
  };
  // The section number and the policy type agree up to 6 and part after that: section 7 has policy
  // type 14 and section 8 has 13. One cannot be used in place of the other.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 14}, {8, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto holder = CreateAppSettingsHolder(c.section);
    ASSERT_TRUE(holder);
    EXPECT_EQ(static_cast<std::uint32_t>(holder->GetSection()), c.section);
    EXPECT_EQ(holder->GetPolicyType(), c.policyType);
    // The copy is reached through the base interface, so this checks that Clone keeps the kind of
    // holder.
    EXPECT_EQ(holder->Clone()->GetSection(), holder->GetSection());
  }
  // Takes the values on both sides of the valid range 1 to 8, and the largest 32-bit number. The
  // refusal is pinned down by code, source name and line number, not just by its type.
  for (std::uint32_t section : {0u, 9u, 10u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(section);
    ExpectProductError([&] { CreateAppSettingsHolder(section); }, 504, "settings/appsettingsholder", 73);
  }
}

TEST(Version6HolderTest, TaskSettingsFactory) {
  // The accepted types lie in three separate runs, 4097 to 4098, 8193 to 8195 and 16385 to 16389,
  // so a simple check against a lowest and a highest number would not do.
  for (TaskType type : {4097, 4098, 8193, 8194, 8195, 16385, 16386, 16387, 16388, 16389}) {
    SCOPED_TRACE(type);
    auto holder = CreateTaskSettingsHolder(type);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->GetTaskType(), type);
    EXPECT_EQ(holder->Clone()->GetTaskType(), type);
  }
  // Version 6 had no traffic monitors and no download tasks.
  for (TaskType type : {0, 4099, 4100, 4101, 8196, 16390, 16391, -1}) {
    SCOPED_TRACE(type);
    ExpectProductError([&] { CreateTaskSettingsHolder(type); }, 101, "settings/tasksettingsholder", 81);
  }
}

TEST(Version6HolderTest, NoPolicyIsEverLaidOverAVersion6Record) {
  // Several kinds of policy are tried on every holder, so a refusal cannot be put down to one
  // unsuitable pairing: eight sections with five policies make 40 refused calls.
  const std::vector<PolicyHolderPtr> policies = {CreatePolicyHolder(1), CreatePolicyHolder(7),
                                                 CreatePolicyHolder(8), CreatePolicyHolder(11),
                                                 CreatePolicyHolder(14)};
  for (std::uint32_t section = 1; section <= 8; ++section) {
    SCOPED_TRACE(section);
    auto holder = CreateAppSettingsHolder(section);
    for (const auto& policy : policies) {
      ExpectProductError([&] { holder->ApplyPolicy(*policy); }, 503, "settings/PolicyApplier", 74);
    }
  }
  struct Case {
    TaskType type;
    // The refusal is raised in two places in the same source, and the line tells them apart. A
    // type that moved from one group to the other would fail here although the code 503 stayed the
    // same.
    std::uint32_t line;
  };
  const Case cases[] = {{4097, 74}, {4098, 74}, {8193, 74}, {16385, 74}, {16386, 74},
                        {16387, 74}, {8194, 53}, {8195, 53}, {16388, 53}, {16389, 53}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto holder = CreateTaskSettingsHolder(c.type);
    for (const auto& policy : policies) {
      ExpectProductError([&] { holder->ApplyPolicy(*policy); }, 503, "settings/PolicyApplier", c.line);
    }
  }
}

TEST(Version6HolderTest, CloneCopiesListsDeeply) {
  TrustedZoneSettings zone;
  TrustedZoneSettings::ExclusionRule rule;
  rule.RuleDescription = L"one";
  zone.ExclusionRules.value.push_back(rule);
  // The local rule is changed and pushed again. The list must hold two separate rules, "one" and
  // "two", and not the same rule twice.
  rule.RuleDescription = L"two";
  zone.ExclusionRules.value.push_back(rule);
  AppSettingsHolder<TrustedZoneSettings> holder(zone);
  // Clone returns the base type. The cast gives access to the typed settings and fails with null
  // if the copy were of another kind.
  auto clone = std::dynamic_pointer_cast<AppSettingsHolder<TrustedZoneSettings>>(holder.Clone());
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->GetSettings(), zone);
  // Elements are reached through a pointer-like wrapper, so a copy of the list alone could still
  // share its rules. Changing the clone and finding "two" in the source rules that out.
  clone->GetSettings().ExclusionRules.value[1]->RuleDescription = L"changed";
  EXPECT_EQ(holder.GetSettings().ExclusionRules.value[1]->RuleDescription, L"two");
}

// ---- forms --------------------------------------------------------------------

struct FormCase {
  // Hides the record and holder types behind a plain function, so that checks made from different
  // template arguments can stand in one array.
  const char* label;
  std::function<void()> run;
};

// A record with every value changed comes back from the values form equal,
// by identifiers and by names, and from the full form with its policy parts.
template <class R, class Holder>
FormCase MakeFormCase(const char* label) {
  return {label, [] {
            R busy = Busy<R>();
            // Without this the test could pass for nothing: if the changed record equalled the
            // default, a holder that loaded no values at all would still compare equal.
            ASSERT_FALSE(busy == R{});
            Holder source(busy);
            {
              // First form, by identifiers: the container is turned into bytes and rebuilt from
              // them, so values have to survive the binary format and not just stay in memory.
              auto c = QS::StlDTree::CreateContainer();
              source.SaveValues(*c);
              Holder back;
              back.LoadValues(*QS::StlDTree::CreateContainer(QS::StlDTree::ToBinary(*c)));
              EXPECT_TRUE(back.GetSettings() == busy);
            }
            {
              namespace Xml = QS::Xml;
              // Second form, by names: the document is saved as text and parsed again. A value
              // written under one name and read under another would come back as its default.
              auto doc = Xml::XmlDocument::Create();
              source.SaveValues(*Xml::CreateContainer(doc->CreateDocumentElement(L"Settings")));
              const std::string text = doc->Save();
              Holder back;
              back.LoadValues(*Xml::CreateConstContainer(Xml::XmlDocument::Parse(text)->DocumentElement()));
              EXPECT_TRUE(back.GetSettings() == busy) << text;
            }
            {
              // Third form, with the policy parts. It loads straight from the container it was
              // saved to, since the two storage formats have been covered above.
              auto c = QS::StlDTree::CreateContainer();
              source.SaveFull(*c);
              Holder back;
              back.LoadFull(*c);
              EXPECT_TRUE(back.GetSettings() == busy);
            }
          }};
}

TEST(Version6FormsTest, EveryRecordRoundTrips) {
  // Application records go with AppSettingsHolder and task records with TaskSettingsHolder. A new
  // record needs a row here to get all three round trips.
  const FormCase cases[] = {
      MakeFormCase<BLSettings, AppSettingsHolder<BLSettings>>("BLSettings"),
      MakeFormCase<QuarantineSettings, AppSettingsHolder<QuarantineSettings>>("QuarantineSettings"),
      MakeFormCase<BackupSettings, AppSettingsHolder<BackupSettings>>("BackupSettings"),
      MakeFormCase<ReportingSettings, AppSettingsHolder<ReportingSettings>>("ReportingSettings"),
      MakeFormCase<HostBlockingSettings, AppSettingsHolder<HostBlockingSettings>>("HostBlockingSettings"),
      MakeFormCase<TrustedZoneSettings, AppSettingsHolder<TrustedZoneSettings>>("TrustedZoneSettings"),
      MakeFormCase<NotificationSettings, AppSettingsHolder<NotificationSettings>>("NotificationSettings"),
      MakeFormCase<PredefinedTasksSettings, AppSettingsHolder<PredefinedTasksSettings>>("PredefinedTasksSettings"),
      MakeFormCase<OasSettings, TaskSettingsHolder<OasSettings>>("OasSettings"),
      MakeFormCase<OdsSettings, TaskSettingsHolder<OdsSettings>>("OdsSettings"),
      MakeFormCase<SCSettings, TaskSettingsHolder<SCSettings>>("SCSettings"),
      MakeFormCase<ScanQuarantineSettings, TaskSettingsHolder<ScanQuarantineSettings>>("ScanQuarantineSettings"),
      MakeFormCase<CheckAppIntegritySettings, TaskSettingsHolder<CheckAppIntegritySettings>>(
          "CheckAppIntegritySettings"),
      MakeFormCase<UpdateBasesSettings, TaskSettingsHolder<UpdateBasesSettings>>("UpdateBasesSettings"),
      MakeFormCase<UpdateComponentsSettings, TaskSettingsHolder<UpdateComponentsSettings>>(
          "UpdateComponentsSettings"),
      MakeFormCase<RetranslateUpdatesSettings, TaskSettingsHolder<RetranslateUpdatesSettings>>(
          "RetranslateUpdatesSettings"),
      MakeFormCase<TestBasesSettings, TaskSettingsHolder<TestBasesSettings>>("TestBasesSettings"),
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.label);
    // An ASSERT that fails inside the function leaves that function alone, so the remaining
    // records are still checked.
    c.run();
  }
}

// The keys version 6 wrote, where they differ from today's.
TEST(Version6FormsTest, OwnTagsAndNames) {
  struct Case {
    const char* label;
    std::function<void(QS::IContainer&)> save;
    // Pairs of identifier and name. They are a selection, so a key that is not listed can change
    // without this test noticing.
    std::vector<std::pair<std::uint32_t, const wchar_t*>> keys;
  };
  // Identifiers belong to a record and are not shared by name: ScanOnlyNewAndChangedFiles is 30 in
  // the on-demand block but 27 in the file monitor block, and ScanOleMode is 36 in one and 33 in
  // the other. Stored data depends on these numbers, so they must not be renumbered.
  const Case cases[] = {
      {"BLSettings", [](QS::IContainer& c) { SaveValues(BLSettings{}, c); },
       {{13, L"UseReportsStorePeriod"}, {24, L"CreateCrashDump"}, {27, L"UseAuditStorePeriod"},
        {29, L"AutoStartTrayIconApplication"}}},
      {"ReportingSettings", [](QS::IContainer& c) { SaveValues(ReportingSettings{}, c); },
       {{2, L"QuarantineEventsStoreSettings"}, {3, L"HBEventsStoreSettings"}}},
      {"PredefinedTasksSettings", [](QS::IContainer& c) { SaveValues(PredefinedTasksSettings{}, c); },
       {{1, L"EnableFileMonitorTaskScheduling"}, {2, L"EnableSCTaskScheduling"}}},
      {"OdsSettings", [](QS::IContainer& c) { SaveValues(OdsSettings{}, c); },
       {{1, L"ScanScope"}, {4, L"FullScanTaskFlag"}, {5, L"UseTrustedZoneSettings"}}},
      {"UpdateCommonSettings", [](QS::IContainer& c) { SaveValues(UpdateCommonSettings{}, c); },
       {{6, L"PreferredCountry"}, {13, L"ProxyAuthPassword"}, {15, L"FtpConnectionTimeout"}}},
      {"OdsScanSettings", [](QS::IContainer& c) { SaveValues(OdsScanSettings{}, c); },
       {{1, L"ScanObjects"}, {30, L"ScanOnlyNewAndChangedFiles"}, {36, L"ScanOleMode"}}},
      {"OasScanSettings", [](QS::IContainer& c) { SaveValues(OasScanSettings{}, c); },
       {{1, L"ScanType"}, {27, L"ScanOnlyNewAndChangedFiles"}, {33, L"ScanOleMode"}}},
      {"ExclusionRule", [](QS::IContainer& c) { SaveValues(TrustedZoneSettings::ExclusionRule{}, c); },
       {{9, L"RuleDescription"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Stands in for a real container and is asked afterwards which name was used with an
    // identifier, so no format is involved.
    Testing::NamedContainer named;
    c.save(named);
    for (const auto& [id, name] : c.keys) EXPECT_EQ(named.NameOf(id), name) << id;
  }
  // No "UseMicrosoftSignChecking" in version-6 blocks.
  Testing::NamedContainer oas;
  // Identifier 34 follows directly on ScanOleMode at 33. An empty name means that nothing was
  // written under it.
  SaveValues(OasScanSettings{}, oas);
  EXPECT_EQ(oas.NameOf(34), L"");
}

template <class R>
std::shared_ptr<QS::StlDTree::BinaryContainer> StoredValues(const R& record, std::uint16_t major,
                                                           std::uint16_t minor) {
  // Saves the record in its full present layout and then labels it with the version asked for. All
  // the values are therefore there to be read, and a field that comes back as its default was
  // passed over because of the version number.
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(record, *c);
  // Comes after the values, so the version asked for is the one that the loader finds.
  QS::WriteVersion(*c, QS::kVersionTag, major, minor);
  return c;
}

TEST(Version6FormsTest, VersionsAndGates) {
  {
    SCOPED_TRACE("BLSettings 1.0 leaves the tray flag at its default");
    // Every value differs from its default, so the tray flag is stored as false. It has to come
    // back as true, its default, while all the other fields come back changed.
    BLSettings busy = Busy<BLSettings>();
    AppSettingsHolder<BLSettings> holder;
    holder.LoadValues(*StoredValues(busy, 1, 0));
    BLSettings expected = busy;
    expected.AutoStartTrayIconApplication = BLSettings{}.AutoStartTrayIconApplication;
    EXPECT_EQ(holder.GetSettings(), expected);
    EXPECT_TRUE(holder.GetSettings().AutoStartTrayIconApplication.value);
  }
  {
    SCOPED_TRACE("an exclusion rule of 1.0");
    TrustedZoneSettings::ExclusionRule rule;
    // The three fields are set against their defaults. At 1.0 the script checker flag and the
    // description are not taken from the container, but UseObjects is, which shows that the rule
    // was really loaded.
    rule.ApplyForScriptChecker = false;
    rule.RuleDescription = L"x";
    rule.UseObjects = false;
    TrustedZoneSettings::ExclusionRule back;
    LoadValues(back, *StoredValues(rule, 1, 0));
    EXPECT_TRUE(back.ApplyForScriptChecker);
    EXPECT_EQ(back.RuleDescription, L"");
    EXPECT_FALSE(back.UseObjects);
  }
  {
    SCOPED_TRACE("an on-demand block of 1.0 keeps the modes at their defaults");
    OdsScanSettings block = Busy<OdsScanSettings>();
    OdsScanSettings back;
    LoadValues(back, *StoredValues(block, 1, 0));
    // ScanType shows that the block was read at all; without it, the two default checks below
    // would also hold for a load that did nothing.
    EXPECT_EQ(back.ScanType, block.ScanType);
    EXPECT_EQ(back.ScanOleMode, OdsScanSettings{}.ScanOleMode);
    EXPECT_EQ(back.ScanOnlyNewAndChangedFiles, OdsScanSettings{}.ScanOnlyNewAndChangedFiles);
  }
  struct Refused {
    const char* label;
    std::function<void()> load;
    // Names the source expected to have raised the error, which tells whether the application
    // reader or the task reader refused the record.
    const char* file;
  };
  // Both directions are refused: a higher major version such as 2.0 and one below 1.0 such as 0.9
  // or 0.1. Some rows use the values form and others the full form, as both have to check the
  // version.
  const Refused refused[] = {
      {"BLSettings 2.0",
       [] {
         AppSettingsHolder<BLSettings> h;
         h.LoadValues(*StoredValues(BLSettings{}, 2, 0));
       },
       "settings/app_settings_v6_ser"},
      {"BLSettings 0.9",
       [] {
         AppSettingsHolder<BLSettings> h;
         h.LoadFull(*StoredValues(BLSettings{}, 0, 9));
       },
       "settings/app_settings_v6_ser"},
      {"OasSettings 2.0",
       [] {
         TaskSettingsHolder<OasSettings> h;
         h.LoadValues(*StoredValues(OasSettings{}, 2, 0));
       },
       "settings/task_settings_v6_ser"},
      // Laid out as today, but read as version-6 records.
      {"CheckAppIntegritySettings 2.0",
       [] {
         TaskSettingsHolder<CheckAppIntegritySettings> h;
         h.LoadValues(*StoredValues(CheckAppIntegritySettings{}, 2, 0));
       },
       "settings/task_settings_v6_ser"},
      {"RollbackBasesSettings 0.1",
       [] {
         TaskSettingsHolder<RollbackBasesSettings> h;
         h.LoadFull(*StoredValues(RollbackBasesSettings{}, 0, 1));
       },
       "settings/task_settings_v6_ser"},
      {"an on-demand area of 2.0",
       [] {
         OdsSettings s;
         s.ScanScope.value.push_back(OdsSettings::ScanArea{});
         // The outer record gets version 1.1, and just the area inside it is relabelled 2.0. The
         // refusal thus shows that nested records have their own version checked.
         auto c = StoredValues(s, 1, 1);
         QS::WriteVersion(*c->GetArray(QS::Tag{1, L"ScanScope"})->GetContainer(0), QS::kVersionTag, 2, 0);
         TaskSettingsHolder<OdsSettings> h;
         h.LoadValues(*c);
       },
       "settings/task_settings_v6_ser"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.label);
    // Catches this one error type. Any other exception leaves the loop and is reported by
    // GoogleTest as a failure of the test.
    try {
      r.load();
      ADD_FAILURE() << "loaded";
    } catch (const QS::IncompatibleVersionError& e) {
      EXPECT_STREQ(e.record()->file(), r.file);
    }
  }
}

TEST(Version6FormsTest, ValuesFormDropsPolicyParts) {
  AppSettingsHolder<HostBlockingSettings> source;
  auto& threshold = source.GetSettings().AttemptsThreshold;
  // The three parts differ from what a plain value of 7 would have, so a policy value or a lock
  // that slipped into the values form would show in the comparison.
  threshold.value = 7;
  threshold.policyValue = 9;
  threshold.locked = true;
  auto c = QS::StlDTree::CreateContainer();
  source.SaveValues(*c);
  AppSettingsHolder<HostBlockingSettings> back;
  // The target is given a lock and a policy value beforehand. Loading values has to clear them,
  // not merely leave policy parts unset in a new record.
  back.GetSettings().Enabled.locked = true;
  back.GetSettings().Enabled.policyValue = true;
  back.LoadValues(*c);
  // A field built from a bare 7 has no lock and no policy value, so one comparison covers all its
  // parts.
  EXPECT_EQ(back.GetSettings().AttemptsThreshold, SettingField<std::uint32_t>(7));
  EXPECT_EQ(back.GetSettings().Enabled, SettingField<bool>(false));
}

// ---- protection levels --------------------------------------------------------

TEST(Version6ProtectionLevelTest, FileMonitorBlock) {
  using Action = OasScanSettings::ScanAction;
  // Holds what level 1 changes from the defaults. The defaults themselves are recognised as level
  // 2, so the cases build on either this recipe or an untouched block.
  auto level1 = [] {
    OasScanSettings b;
    b.UseSizeLimit = false;
    b.InfectedFirstAction = Action{1};
    b.InfectedSecondAction = Action{2};
    b.SuspiciousFirstAction = Action{5};
    b.SuspiciousSecondAction = Action{4};
    b.ScanOnlyNewAndChangedFiles = false;
    b.ScanSfxArchivedMode = 1;
    b.ScanPackedMode = 1;
    b.ScanOleMode = 1;
    return b;
  };
  // Leaves the size limit at its default, which belongs to the level: the case that changes
  // SizeLimit to 1 is no longer level 3.
  auto level3 = [] {
    OasScanSettings b;
    b.ScanType = 3;
    b.ScanSfxArchived = false;
    b.ScanOle = false;
    b.InfectedFirstAction = Action{1};
    b.InfectedSecondAction = Action{2};
    b.SuspiciousFirstAction = Action{5};
    b.SuspiciousSecondAction = Action{4};
    return b;
  };
  struct Case {
    const char* label;
    // A function and not a ready block, called in the loop. Some of them refer to the local
    // recipes, which live until the end of the test.
    std::function<OasScanSettings()> block;
    ProtectionLevel expected;
  };
  // Any mismatch gives the custom level, not the nearest one. Which fields matter depends on the
  // level: ScanOleMode 2 spoils level 1, but level 2 is still recognised with mode 0, a size of 1
  // and other extension masks.
  const Case cases[] = {
      {"default", [] { return OasScanSettings{}; }, kProtectionLevel2},
      {"default without size limit", [] {
         OasScanSettings b;
         b.UseSizeLimit = false;
         return b;
       }, kProtectionLevelCustom},
      {"level 1", level1, kProtectionLevel1},
      {"level 1 with another mode", [&] {
         auto b = level1();
         b.ScanOleMode = 2;
         return b;
       }, kProtectionLevelCustom},
      {"level 2 ignores the modes and the size", [] {
         OasScanSettings b;
         b.ScanOleMode = 0;
         b.SizeLimit = 1;
         b.ScanExtensionMasks.value = {L"*.exe"};
         return b;
       }, kProtectionLevel2},
      {"level 3", level3, kProtectionLevel3},
      {"level 3 needs its size limit", [&] {
         auto b = level3();
         b.SizeLimit = 1;
         return b;
       }, kProtectionLevelCustom},
      {"advanced actions are custom", [] {
         OasScanSettings b;
         b.UseAdvancedActions = true;
         return b;
       }, kProtectionLevelCustom},
      {"a locked value counts, not the local one", [&] {
         auto b = level3();
         // The local type 2 would not fit level 3. The locked policy value 3 does, so the result
         // shows that recognition works on the value in force.
         b.ScanType.value = 2;
         b.ScanType.policyValue = 3;
         b.ScanType.locked = true;
         return b;
       }, kProtectionLevel3},
      {"an unlocked policy value does not count", [] {
         OasScanSettings b;
         // Without the lock the 3 has no effect and the block is still a default one, hence level
         // 2.
         b.ScanType.policyValue = 3;
         return b;
       }, kProtectionLevel2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(GetSecurityLevel(c.block()), c.expected);
  }
}

TEST(Version6ProtectionLevelTest, OnDemandBlock) {
  using Action = OdsScanSettings::ScanAction;
  // For on-demand scans level 1 adds both kinds of mail scanning to the defaults, and its actions
  // are the same numbers as in the file monitor recipe.
  auto level1 = [] {
    OdsScanSettings b;
    b.ScanMailBases = true;
    b.ScanPlainMail = true;
    b.InfectedFirstAction = Action{1};
    b.InfectedSecondAction = Action{2};
    b.SuspiciousFirstAction = Action{5};
    b.SuspiciousSecondAction = Action{4};
    return b;
  };
  auto level3 = [] {
    OdsScanSettings b;
    // Level 3 has type 2 here, whereas the file monitor block needs 3, so the two recipes cannot
    // be exchanged.
    b.ScanType = 2;
    b.ScanArchived = false;
    b.UseTimeLimit = true;
    b.UseSizeLimit = true;
    b.ScanOnlyNewAndChangedFiles = true;
    b.InfectedFirstAction = Action{1};
    b.InfectedSecondAction = Action{2};
    b.SuspiciousFirstAction = Action{5};
    b.SuspiciousSecondAction = Action{4};
    // An unusual mode on purpose: archives are not scanned in this recipe, and the block must
    // still be recognised as level 3 whatever the mode says.
    b.ScanArchivedMode = 7;
    return b;
  };
  struct Case {
    const char* label;
    std::function<OdsScanSettings()> block;
    ProtectionLevel expected;
  };
  // A mode counts where its objects are scanned. Mail mode 2 spoils level 1, which scans mail, but
  // mail mode 3 leaves level 2 as it is. Archive mode 3 does spoil level 2, while level 3 has
  // archives off and accepts mode 7.
  const Case cases[] = {
      {"default", [] { return OdsScanSettings{}; }, kProtectionLevel2},
      {"level 1", level1, kProtectionLevel1},
      {"level 1 with a mail mode off", [&] {
         auto b = level1();
         b.ScanPlainMailMode = 2;
         return b;
       }, kProtectionLevelCustom},
      {"level 2 with another mail mode", [] {
         OdsScanSettings b;
         b.ScanMailBasesMode = 3;
         return b;
       }, kProtectionLevel2},
      {"level 2 with another archive mode", [] {
         OdsScanSettings b;
         b.ScanArchivedMode = 3;
         return b;
       }, kProtectionLevelCustom},
      {"level 3", level3, kProtectionLevel3},
      {"level 3 with another time limit", [&] {
         auto b = level3();
         // The recipe switches the time limit on and keeps its default length, so another length
         // is enough to make the block custom.
         b.TimeLimit = 61;
         return b;
       }, kProtectionLevelCustom},
      {"objects not scanned", [] {
         OdsScanSettings b;
         // Everything else is at the level 2 defaults, so this one switch decides the result.
         b.ScanObjects = false;
         return b;
       }, kProtectionLevelCustom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(GetSecurityLevel(c.block()), c.expected);
  }
}

}  // namespace
}  // namespace Tarsk::Settings::Version6
