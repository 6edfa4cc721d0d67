// The stored forms of the application-settings sections and their nested
// records: tags, names, value types, defaults, versions and minor gates.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "named_container.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/xml/xml_container.h"
#include "quenta/xml/xml_element.h"
#include "tarsk/settings/app_settings_ser.h"
#include "tarsk/settings/appsettingsholder.h"

namespace Tarsk::Settings {
namespace {

namespace QS = Quenta::Serialization;
using Testing::NamedContainer;

// Selects the C++ type with which ExpectElement reads an element. An enum is read as a signed
// 32-bit integer, and the two list kinds share one check because only their emptiness is tested.
enum class Kind { kBool, kU8, kU16, kU32, kEnum, kWString, kString, kBinary, kList, kWStringList, kRecord };

using Default = std::variant<std::monostate, bool, std::uint8_t, std::uint16_t, std::uint32_t, std::int32_t,
                             std::wstring, std::string>;

// One expected element of a stored record. The alternative held in `value` must be exactly the
// type that belongs to `kind`, because std::get throws std::bad_variant_access on another one.
// That is why the tables write U8{20} instead of 20, and std::wstring(L"*") instead of a bare
// literal, which the original C++17 variant rules would turn into bool.
struct Element {
  std::uint32_t id;
  const wchar_t* name;
  Kind kind;
  Default value;  // monostate for lists (empty), binaries (empty) and records
};

// The expected stored form of one record. `elements` leaves out the version header, so the checks
// below add one to its size when they count keys.
struct RecordCase {
  const char* label;
  std::uint16_t major, minor;
  // Lines that the IncompatibleVersionError must carry: lineNewer when the stored major is above
  // the record's own, lineOlder when it is below. They are part of the expected behaviour and have
  // to match the serializer's values.
  std::uint32_t lineNewer, lineOlder;
  std::vector<Element> elements;
};

// Reads one element of the expected kind from a key or a slot and compares
// it with its default; for the policy slot `empty` asks for the empty value
// of the type instead.
template <class Src, class Key>
void ExpectElement(const Src& src, Key key, const Element& e, bool empty) {
  SCOPED_TRACE(::testing::Message() << "id " << e.id);
  auto check = [&](auto expected) {
    using T = decltype(expected);
    T got{};
    // Containers are read by tag and arrays by index, through differently named methods. The test
    // is on Src exactly, so callers spell out QS::IContainer or QS::IArray; with a deduced type
    // such as NamedContainer the comparison would be false and the wrong branch would be compiled.
    if constexpr (std::is_same_v<Src, QS::IContainer>) {
      src.Read(key, got);
    } else {
      src.Get(key, got);
    }
    // With `empty` set, the table value only supplies the type. For CpuUsageThreshold the own slot
    // must hold 20, while the policy slot must hold U8 zero.
    EXPECT_EQ(got, empty ? T{} : expected);
  };
  switch (e.kind) {
    case Kind::kBool: check(std::get<bool>(e.value)); break;
    case Kind::kU8: check(std::get<std::uint8_t>(e.value)); break;
    case Kind::kU16: check(std::get<std::uint16_t>(e.value)); break;
    case Kind::kU32: check(std::get<std::uint32_t>(e.value)); break;
    case Kind::kEnum: check(std::get<std::int32_t>(e.value)); break;
    case Kind::kWString: check(std::get<std::wstring>(e.value)); break;
    case Kind::kString: check(std::get<std::string>(e.value)); break;
    case Kind::kBinary: check(ByteBlock{}); break;
    case Kind::kList:
    case Kind::kWStringList:
      // A list must be empty in either slot, so `empty` makes no difference here.
      EXPECT_EQ(src.GetArray(key)->Size(), 0u);
      break;
    // Only the version header of a nested record is looked at, again regardless of `empty`. Since
    // major starts at 0, a header that sets nothing fails the check. The elements inside are
    // compared separately, by the CheckNested calls.
    case Kind::kRecord: {
      std::uint16_t major = 0, minor = 0;
      QS::ReadVersion(*src.GetContainer(key), QS::kVersionTag, major, minor);
      EXPECT_GE(major, 1u);
      break;
    }
  }
}

// Checks the form in which each element stands directly under its tag. The loop can only find
// missing or wrong elements; the key count is what catches an extra one. QuarantineSettings has
// seven elements, so eight keys are expected, the eighth being the version header under id 0xFF00.
void ExpectValuesForm(const NamedContainer& c, const RecordCase& rc) {
  std::uint16_t major = 0, minor = 0;
  QS::ReadVersion(c, QS::kVersionTag, major, minor);
  EXPECT_EQ(major, rc.major);
  EXPECT_EQ(minor, rc.minor);
  EXPECT_EQ(c.KeyCount(), rc.elements.size() + 1);
  EXPECT_EQ(c.NameOf(0xFF00), L"__VersionInfo");
  for (const Element& e : rc.elements) {
    EXPECT_EQ(c.NameOf(e.id), e.name);
    ExpectElement<QS::IContainer>(c, QS::Tag{e.id, e.name}, e, false);
  }
}

// Checks the form in which each element is an array of three slots: the own value, the policy
// value and the locked flag. The version header is not wrapped in slots and is read just as in the
// values form.
void ExpectFullForm(const NamedContainer& c, const RecordCase& rc) {
  std::uint16_t major = 0, minor = 0;
  QS::ReadVersion(c, QS::kVersionTag, major, minor);
  EXPECT_EQ(major, rc.major);
  EXPECT_EQ(minor, rc.minor);
  EXPECT_EQ(c.KeyCount(), rc.elements.size() + 1);
  for (const Element& e : rc.elements) {
    EXPECT_EQ(c.NameOf(e.id), e.name);
    auto slots = c.GetArray(QS::Tag{e.id, e.name});
    // The slots are read by index below, so a wrong size has to stop this function. ASSERT returns
    // from the helper only, and the calling test goes on with its next section.
    ASSERT_EQ(slots->Size(), 3u) << "id " << e.id;
    ExpectElement<QS::IArray>(*slots, 0u, e, false);
    // Only record-valued fields have a non-empty policy default (the record's).
    ExpectElement<QS::IArray>(*slots, 1u, e, true);
    // Starts as the opposite of the expected result, so that a read which leaves the variable
    // alone is noticed.
    bool locked = true;
    slots->Get(2, locked);
    EXPECT_FALSE(locked);
  }
}

// The part between the percent signs is compared as plain text, so a default must be stored with
// its placeholder unexpanded. Quarantine and backup have different store folders but share the
// restore folder.
const std::wstring kQuarantineDefault = L"%NORVAHALDEAPPDATA%\\Quarantine\\";
const std::wstring kBackupDefault = L"%NORVAHALDEAPPDATA%\\Backup\\";
const std::wstring kRestoredDefault = L"%NORVAHALDEAPPDATA%\\Restored\\";
const std::wstring kReportsDefault = L"%NORVAHALDEAPPDATA%\\Reports\\";

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using I32 = std::int32_t;

// Section number and policy type are separate numberings. They agree for sections 1 to 6, but 7
// goes with 14, 8 with 13 and 9 with 18, so neither can be derived from the other.
struct SectionCase {
  std::int32_t section;
  std::int32_t policyType;
  RecordCase record;
};

// Each entry gives the section, its policy type, then label, major, minor, the two error lines and
// the elements. Ids, names and value types are all stored data, so a change to a row means that
// the stored format has changed. Names are matched literally, as in L"ExclutionRules", and
// elements are looked up by id, so the order of rows has no effect on the checks.
std::vector<SectionCase> Sections() {
  return {
      {1, 1, {"BLSettings", 2, 1, 164, 170, {
          {1, L"UseCpuUsageThreshold", Kind::kBool, false},
          {2, L"CpuUsageThreshold", Kind::kU8, U8{20}},
          {3, L"UseFileSystemUsageThreshold", Kind::kBool, false},
          {4, L"FileSystemUsageThreshold", Kind::kU8, U8{35}},
          {5, L"UseAutoScalability", Kind::kBool, true},
          {6, L"ScalabilityProcessCount", Kind::kU16, U16{2}},
          {7, L"ScalabilityProcessCountUsedByRtp", Kind::kU16, U16{2}},
          {8, L"ScalabilityLowPriorityProcessCount", Kind::kU16, U16{1}},
          {9, L"UseSelfRecovery", Kind::kBool, true},
          {10, L"SelfRecoveryAttempts", Kind::kU16, U16{2}},
          {11, L"StopScansIfNoSupply", Kind::kBool, true},
          {12, L"DontStartTasksIfNoSupply", Kind::kBool, true},
          {13, L"EnableTrace", Kind::kBool, false},
          {14, L"TraceMode", Kind::kEnum, I32{1}},
          {15, L"TraceFolder", Kind::kWString, std::wstring()},
          {16, L"TraceSeverityLevel", Kind::kEnum, I32{5}},
          {17, L"TraceFileMaxSize", Kind::kU32, U32{50}},
          {18, L"TraceSubsystems", Kind::kWString, std::wstring(L"*")},
          {19, L"BasesOutdateThresholdWarning", Kind::kU16, U16{7}},
          {20, L"BasesOutdateThresholdCritical", Kind::kU16, U16{14}},
          {21, L"FullscanOutdateThreshold", Kind::kU16, U16{30}},
          {22, L"CriticalAreasScanOutdateThreshold", Kind::kU16, U16{30}},
          {23, L"CreateCrashDump", Kind::kBool, false},
          {24, L"CrashDumpFolder", Kind::kWString, std::wstring()},
          {25, L"QBSizeCheckPeriod", Kind::kU32, U32{1440}},
          {26, L"AutoStartTrayIconApplication", Kind::kBool, true},
          {27, L"UseRtpSelfRecovery", Kind::kBool, true},
          {28, L"RtpSelfRecoveryAttempts", Kind::kU16, U16{10}},
      }}},
      {2, 2, {"QuarantineSettings", 1, 0, 356, 362, {
          {1, L"StorePath", Kind::kWString, kQuarantineDefault},
          {2, L"CheckSizeLimit", Kind::kBool, false},
          {3, L"SizeLimit", Kind::kU32, U32{200}},
          {4, L"CheckFreeSpaceThreshold", Kind::kBool, true},
          {5, L"FreeSpaceThreshold", Kind::kU32, U32{50}},
          {6, L"ScanAfterUpdate", Kind::kBool, true},
          {7, L"RestorePath", Kind::kWString, kRestoredDefault},
      }}},
      {3, 3, {"BackupSettings", 1, 0, 457, 463, {
          {1, L"StorePath", Kind::kWString, kBackupDefault},
          {2, L"CheckSizeLimit", Kind::kBool, false},
          {3, L"SizeLimit", Kind::kU32, U32{200}},
          {4, L"CheckFreeSpaceThreshold", Kind::kBool, true},
          {5, L"FreeSpaceThreshold", Kind::kU32, U32{50}},
          {6, L"RestorePath", Kind::kWString, kRestoredDefault},
      }}},
      {4, 4, {"ReportingSettings", 1, 1, 736, 742, {
          {1, L"BLEventsStoreSettings", Kind::kRecord, {}},
          {2, L"QuarantineEventsStoreSettings", Kind::kRecord, {}},
          {3, L"HBEventsStoreSettings", Kind::kRecord, {}},
          {4, L"BackupEventsStoreSettings", Kind::kRecord, {}},
          {5, L"FileMonitorEventsStoreSettings", Kind::kRecord, {}},
          {6, L"OdsEventsStoreSettings", Kind::kRecord, {}},
          {7, L"SCEventsStoreSettings", Kind::kRecord, {}},
          {8, L"UpdateEventsStoreSettings", Kind::kRecord, {}},
          {9, L"WebTMEventsStoreSettings", Kind::kRecord, {}},
          {10, L"MailTMEventsStoreSettings", Kind::kRecord, {}},
          {11, L"UseTaskJournalsStorePeriod", Kind::kBool, true},
          {12, L"TaskJournalsStorePeriod", Kind::kU16, U16{30}},
          {13, L"UseAuditStorePeriod", Kind::kBool, false},
          {14, L"AuditStorePeriod", Kind::kU16, U16{60}},
          {15, L"JournalsStoreFolder", Kind::kWString, kReportsDefault},
      }}},
      {5, 5, {"HostBlockingSettings", 1, 0, 1454, 1460, {
          {1, L"Enabled", Kind::kBool, false},
          {2, L"AttemptsThreshold", Kind::kU32, U32{200}},
          {3, L"AutoBlockEnabled", Kind::kBool, true},
          {4, L"AutoBlockPeriod", Kind::kU32, U32{15}},
          {5, L"ExecActionEnabled", Kind::kBool, false},
          {6, L"ExecActionCommandLine", Kind::kWString, std::wstring()},
          {7, L"ExecActionImpersonationLogin", Kind::kWString, std::wstring()},
          {8, L"ExecActionImpersonationPassword", Kind::kBinary, {}},
          {9, L"CheckExcludeList", Kind::kBool, false},
          {10, L"ExcludeHostsList", Kind::kList, {}},
          {11, L"IncreaseFileMonitorLevel", Kind::kBool, false},
          {12, L"IncreaseFileMonitorLevelBlockedHostsThreshold", Kind::kU32, U32{25}},
          {13, L"RestoreFileMonitorLevel", Kind::kBool, true},
          {14, L"RestoreFileMonitorLevelBlockedHostsThreshold", Kind::kU32, U32{15}},
      }}},
      {6, 6, {"TrustedZoneSettings", 1, 1, 1853, 1859, {
          {1, L"TrustedProcessesEnabled", Kind::kBool, false},
          {2, L"TrustedProcesses", Kind::kList, {}},
          {3, L"TrustAllBackupReadOperations", Kind::kBool, true},
          {4, L"ExclutionRules", Kind::kList, {}},
      }}},
      {7, 14, {"NotificationSettings", 1, 0, 1268, 1274, {
          {1, L"EventsAlertOptions", Kind::kList, {}},
          {2, L"TerminalUsersNotificationTimeout", Kind::kU16, U16{60}},
      }}},
      {8, 13, {"PredefinedTasksSettings", 2, 0, 2067, 2073, {
          {1, L"OasTaskStartOptions", Kind::kRecord, {}},
          {2, L"SCTaskStartOptions", Kind::kRecord, {}},
          {3, L"EnableSystemOdsTasksScheduling", Kind::kBool, true},
          {4, L"EnableUpdateTasksScheduling", Kind::kBool, true},
          {5, L"EnableWebTrafficMonitorTaskScheduling", Kind::kBool, true},
          {6, L"EnableMailTrafficMonitorTaskScheduling", Kind::kBool, true},
      }}},
      {9, 18, {"HSMSettings", 1, 0, 1925, 1931, {
          {1, L"ActionType", Kind::kEnum, I32{1}},
      }}},
  };
}

// The holders come straight from the factory and nothing is assigned, so what is written are the
// defaults in the table. Each form gets a container of its own, because the key count covers
// everything written to it.
TEST(AppSettingsFormsTest, EverySectionWritesItsElementsInBothForms) {
  for (const SectionCase& sc : Sections()) {
    SCOPED_TRACE(sc.record.label);
    auto holder = CreateAppSettingsHolder(sc.section);
    EXPECT_EQ(holder->GetSectionType(), sc.section);
    EXPECT_EQ(holder->GetPolicyType(), sc.policyType);
    {
      NamedContainer c;
      holder->SaveValues(c);
      ExpectValuesForm(c, sc.record);
    }
    {
      NamedContainer c;
      holder->SaveFull(c);
      ExpectFullForm(c, sc.record);
    }
  }
}

// Saves a valid section, overwrites only its version header and expects both load methods to
// refuse it. As the rest of the container stays intact, the header is the one reason for the
// refusal.
TEST(AppSettingsFormsTest, EverySectionRefusesAnotherMajorWithItsOwnLine) {
  for (const SectionCase& sc : Sections()) {
    SCOPED_TRACE(sc.record.label);
    struct Variant {
      std::uint16_t major;
      std::uint32_t line;
    };
    const Variant variants[] = {{static_cast<std::uint16_t>(sc.record.major + 1), sc.record.lineNewer},
                                {static_cast<std::uint16_t>(sc.record.major - 1), sc.record.lineOlder},
                                {0, sc.record.lineOlder}};
    for (const Variant& v : variants) {
      for (bool full : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "major " << v.major << (full ? " full" : " values"));
        auto c = QS::StlDTree::CreateContainer();
        auto source = CreateAppSettingsHolder(sc.section);
        full ? source->SaveFull(*c) : source->SaveValues(*c);
        // Has to come after the save, which writes the record's proper version; in the other order
        // the save would put the valid header back.
        QS::WriteVersion(*c, QS::kVersionTag, v.major, sc.record.minor);
        auto target = CreateAppSettingsHolder(sc.section);
        try {
          full ? target->LoadFull(*c) : target->LoadValues(*c);
          // ADD_FAILURE records the problem and lets the loops continue, where FAIL would leave
          // the test before the remaining variants and sections were tried.
          ADD_FAILURE() << "expected IncompatibleVersionError";
        } catch (const QS::IncompatibleVersionError& e) {
          EXPECT_STREQ(e.record()->file(), "settings/app_settings_ser");
          EXPECT_EQ(e.record()->line(), v.line);
        }
        EXPECT_TRUE(target->Equals(*CreateAppSettingsHolder(sc.section)));
      }
    }
  }
}

// Nested records: written the same way in both forms of their section.
template <class R>
void CheckNested(const RecordCase& rc) {
  // Nested records have no own, policy and locked slots: those belong to the fields of a section.
  // SaveFull on such a record must therefore produce the values form, which is why both containers
  // go through ExpectValuesForm.
  SCOPED_TRACE(rc.label);
  NamedContainer c;
  SaveValues(R{}, c);
  ExpectValuesForm(c, rc);
  NamedContainer full;
  SaveFull(R{}, full);
  ExpectValuesForm(full, rc);

  for (std::uint16_t major : {static_cast<std::uint16_t>(rc.major + 1), static_cast<std::uint16_t>(rc.major - 1)}) {
    auto bad = QS::StlDTree::CreateContainer();
    SaveValues(R{}, *bad);
    QS::WriteVersion(*bad, QS::kVersionTag, major, 0);
    // Declared inside the loop, so the second attempt does not start from whatever the first one
    // left behind.
    R target;
    try {
      LoadValues(target, *bad);
      ADD_FAILURE() << "expected IncompatibleVersionError for major " << major;
    } catch (const QS::IncompatibleVersionError& e) {
      EXPECT_STREQ(e.record()->file(), "settings/app_settings_ser");
      EXPECT_EQ(e.record()->line(), major > rc.major ? rc.lineNewer : rc.lineOlder);
    }
  }
}

// These records have no section number and so no holder from the factory. The free save and load
// functions are called on them directly, with the record type given as the template argument.
TEST(AppSettingsFormsTest, NestedRecordsWriteTheirElements) {
  CheckNested<ReportingSettings::EventStoreSettings::EventParams>({"EventParams", 1, 0, 542, 548, {
      {1, L"EventType", Kind::kEnum, I32{0}},
      {2, L"WriteToReports", Kind::kBool, true},
      {3, L"WriteToEventLog", Kind::kBool, true},
  }});
  CheckNested<ReportingSettings::EventStoreSettings>({"EventStoreSettings", 1, 0, 615, 621, {
      {1, L"EventSeverity", Kind::kEnum, I32{4}},
      {2, L"UseCustomEvents", Kind::kBool, false},
      {3, L"CustomEvents", Kind::kList, {}},
  }});
  CheckNested<HostBlockingSettings::HostFilter>({"HostFilter", 1, 0, 1337, 1343, {
      {1, L"HostNameMask", Kind::kWString, std::wstring()},
      {2, L"StartIPAddress", Kind::kString, std::string()},
      {3, L"FinishIPAddress", Kind::kString, std::string()},
  }});
  CheckNested<TrustedZoneSettings::TrustedProcess>({"TrustedProcess", 1, 0, 1579, 1585, {
      {1, L"ExecuteModule", Kind::kWString, std::wstring()},
      {2, L"ExecutePath", Kind::kWString, std::wstring()},
      {3, L"ExecuteModuleHash", Kind::kBinary, {}},
      {4, L"ExecuteModuleHashType", Kind::kEnum, I32{2}},
      {5, L"IsTrustedProcess", Kind::kBool, true},
  }});
  // Unlike the other records in this test, this one is at minor 1. The test of older minors below
  // relies on that: a rule marked 1.0 must leave ApplyForScriptChecker and Description at their
  // defaults.
  CheckNested<TrustedZoneSettings::ExclusionRule>({"ExclusionRule", 1, 1, 1749, 1755, {
      {1, L"Enabled", Kind::kBool, true},
      {2, L"UseObjects", Kind::kBool, true},
      {3, L"Objects", Kind::kList, {}},
      {4, L"UseThreatNameMasks", Kind::kBool, false},
      {5, L"ThreatNameMasks", Kind::kWStringList, {}},
      {6, L"ApplyForFileMonitor", Kind::kBool, true},
      {7, L"ApplyForOnDemandScan", Kind::kBool, true},
      {8, L"ApplyForScriptChecker", Kind::kBool, true},
      {9, L"Description", Kind::kWString, std::wstring()},
  }});
  CheckNested<TrustedZoneSettings::ExclusionRule::Object>({"ExclusionRule::Object", 1, 0, 1656, 1662, {
      {1, L"Type", Kind::kEnum, I32{0}},
      {2, L"Path", Kind::kWString, std::wstring()},
  }});
  CheckNested<NotificationSettings::NetsendSettings>({"NetsendSettings", 1, 0, 852, 858, {
      {1, L"Recipients", Kind::kWStringList, {}},
  }});
  CheckNested<NotificationSettings::EmailSettings>({"EmailSettings", 1, 0, 937, 943, {
      {1, L"Recipients", Kind::kWStringList, {}},
      {2, L"EmailFrom", Kind::kWString, std::wstring()},
      {3, L"EmailSubject", Kind::kWString, std::wstring()},
      {4, L"SmtpServer", Kind::kWString, std::wstring()},
      {5, L"SmtpPort", Kind::kU32, U32{25}},
      {6, L"SmtpServerAuthRequired", Kind::kBool, false},
      {7, L"SmtpServerAuthUser", Kind::kWString, std::wstring()},
      {8, L"SmtpServerAuthPassword", Kind::kBinary, {}},
  }});
  CheckNested<NotificationSettings::ImpersonationSettings>({"ImpersonationSettings", 1, 0, 1030, 1036, {
      {1, L"CommandLine", Kind::kWString, std::wstring()},
      {2, L"ImpersonationLogin", Kind::kWString, std::wstring()},
      {3, L"ImpersonationPassword", Kind::kBinary, {}},
  }});
  // Elements 10 to 12 are records inside a record. At this level only their version headers are
  // checked.
  CheckNested<NotificationSettings::EventAlertOptions>({"EventAlertOptions", 1, 0, 1151, 1157, {
      {1, L"EventType", Kind::kEnum, I32{0}},
      {2, L"EventSeverity", Kind::kEnum, I32{3}},
      {3, L"NotifyTerminalUsers", Kind::kBool, false},
      {4, L"NotifyNetworkUsersUsingNetsend", Kind::kBool, false},
      {5, L"UserMessage", Kind::kWString, std::wstring()},
      {6, L"NotifyAdminUsingNetsend", Kind::kBool, false},
      {7, L"NotifyAdminUsingEmail", Kind::kBool, false},
      {8, L"NotifyAdminUsingCmdExec", Kind::kBool, false},
      {9, L"AdminMessage", Kind::kWString, std::wstring()},
      {10, L"AdminNetsendSettings", Kind::kRecord, {}},
      {11, L"EmailSettings", Kind::kRecord, {}},
      {12, L"CmdExecSettings", Kind::kRecord, {}},
      {13, L"EnableThroughput", Kind::kBool, false},
      {14, L"ThroughputLimit", Kind::kU32, U32{100}},
      {15, L"ThroughputPeriod", Kind::kU16, U16{1}},
  }});
  CheckNested<PredefinedTasksSettings::TaskStartOptions>({"TaskStartOptions", 1, 0, 1986, 1992, {
      {1, L"Mode", Kind::kEnum, I32{2}},
      {2, L"Schedule", Kind::kRecord, {}},
  }});
}

// ---- round trips and minor gates -------------------------------------------

// Values an administrator might have set (S0) and the same with a policy laid
// over some fields (S1): a full-form round trip keeps S1, a values-form
// round trip gives S0.
struct RoundTripCase {
  const char* label;
  AppSettingsHolderPtr values;
  // Must differ from `values` only in policy values and locked flags. If a policy step also
  // changed an own value, the values-form round trip could no longer give S0.
  AppSettingsHolderPtr withPolicy;
};

template <class T>
RoundTripCase MakeCase(const char* label, std::function<void(T&)> setValues, std::function<void(T&)> setPolicy) {
  // The second record is copied after setValues has run, so it holds the same own values and
  // setPolicy only adds to them. Callers have to name T explicitly, because it cannot be deduced
  // from a lambda passed as a std::function.
  T s0;
  setValues(s0);
  T s1 = s0;
  setPolicy(s1);
  return {label, std::make_shared<AppSettingsHolder<T>>(s0), std::make_shared<AppSettingsHolder<T>>(s1)};
}

using EventStore = ReportingSettings::EventStoreSettings;

// Each case has to change at least one own value and add some policy. Without the first, the
// result could not be told from a default holder; without the second, the full and values forms
// would give the same result.
std::vector<RoundTripCase> RoundTrips() {
  std::vector<RoundTripCase> out;
  out.push_back(MakeCase<BLSettings>(
      "BLSettings",
      [](BLSettings& s) {
        s.EnableTrace.value = true;
        s.TraceFolder.value = L"/var/log/norva";
        // Larger than 16 bits can hold: cut to its low 16 bits, 4194304 would come back as 0. The
        // 255 below is likewise the largest value of its 8-bit field.
        s.TraceFileMaxSize.value = 4194304;
        s.CpuUsageThreshold.value = 255;
        s.RtpSelfRecoveryAttempts.value = 3;
      },
      [](BLSettings& s) {
        s.EnableTrace.policyValue = false;
        s.EnableTrace.locked = true;
        s.TraceSubsystems.policyValue = L"bl";
        s.TraceSubsystems.locked = true;
      }));
  out.push_back(MakeCase<QuarantineSettings>(
      "QuarantineSettings", [](QuarantineSettings& s) { s.StorePath.value = L"D:\\Q\\"; },
      [](QuarantineSettings& s) {
        s.SizeLimit.policyValue = 5;
        s.SizeLimit.locked = true;
      }));
  out.push_back(MakeCase<BackupSettings>(
      "BackupSettings", [](BackupSettings& s) { s.RestorePath.value = L"R"; },
      [](BackupSettings& s) { s.CheckSizeLimit = {false}, s.CheckSizeLimit.policyValue = true, s.CheckSizeLimit.locked = true; }));
  out.push_back(MakeCase<ReportingSettings>(
      "ReportingSettings",
      [](ReportingSettings& s) {
        // Puts a list inside a record-valued field. The two entries carry opposite flags, false
        // and true against true and false, so swapped flags or swapped entries would both show up
        // as a difference.
        s.OdsEventsStoreSettings.value.UseCustomEvents = true;
        s.OdsEventsStoreSettings.value.CustomEvents.push_back(EventStore::EventParams{8200, false, true});
        s.OdsEventsStoreSettings.value.CustomEvents.push_back(EventStore::EventParams{8201, true, false});
        s.MailTMEventsStoreSettings.value.EventSeverity = 2;
        s.JournalsStoreFolder.value = L"J";
      },
      [](ReportingSettings& s) {
        s.BLEventsStoreSettings.policyValue.EventSeverity = 1;
        s.BLEventsStoreSettings.locked = true;
      }));
  out.push_back(MakeCase<HostBlockingSettings>(
      "HostBlockingSettings",
      [](HostBlockingSettings& s) {
        // The zero byte in the middle shows that binary data is stored by length: handling that
        // stopped at a zero would keep only the first byte.
        s.ExecActionImpersonationPassword.value = {0x01, 0x00, 0xFF};
        s.ExcludeHostsList.value.push_back(HostBlockingSettings::HostFilter{L"*.corp", "10.0.0.1", "10.0.0.9"});
      },
      [](HostBlockingSettings& s) {
        s.ExcludeHostsList.policyValue.push_back(HostBlockingSettings::HostFilter{L"gw", "", ""});
        s.ExcludeHostsList.locked = true;
        // This policy value is set without locking the field. The full form must bring it back all
        // the same, since the policy slot is stored independently of the locked flag.
        s.ExecActionImpersonationPassword.policyValue = {0xAA};
      }));
  out.push_back(MakeCase<TrustedZoneSettings>(
      "TrustedZoneSettings",
      [](TrustedZoneSettings& s) {
        TrustedZoneSettings::ExclusionRule rule;
        rule.Objects.push_back(TrustedZoneSettings::ExclusionRule::Object{1, L"/srv/share"});
        rule.ThreatNameMasks = {L"not-a-virus:*", L"EICAR*"};
        // The default is true, so false is the value that proves the element was really read.
        rule.ApplyForScriptChecker = false;
        rule.Description = L"shares";
        s.ExclusionRules.value.push_back(rule);
        s.TrustedProcesses.value.push_back(
            TrustedZoneSettings::TrustedProcess{L"backup", L"/usr/bin/backup", {1, 2, 3}, 3, false});
      },
      [](TrustedZoneSettings& s) {
        s.TrustedProcessesEnabled.policyValue = true;
        s.TrustedProcessesEnabled.locked = true;
      }));
  out.push_back(MakeCase<NotificationSettings>(
      "NotificationSettings",
      [](NotificationSettings& s) {
        // Fills three different nested records of one entry, so string lists, binary data and
        // plain strings are all carried two levels below the section.
        NotificationSettings::EventAlertOptions a;
        a.EventType = 4100;
        a.EmailSettings.Recipients = {L"admin@example.org", L"ops@example.org"};
        a.EmailSettings.SmtpServerAuthPassword = {9, 8, 7};
        a.CmdExecSettings.CommandLine = L"notify";
        a.AdminNetsendSettings.Recipients = {L"host1"};
        s.EventsAlertOptions.value.push_back(a);
        s.EventsAlertOptions.value.push_back(a);  // two entries for one type stay two
      },
      [](NotificationSettings& s) {
        s.TerminalUsersNotificationTimeout.policyValue = 5;
        s.TerminalUsersNotificationTimeout.locked = true;
      }));
  out.push_back(MakeCase<PredefinedTasksSettings>(
      "PredefinedTasksSettings",
      [](PredefinedTasksSettings& s) {
        s.OasTaskStartOptions.value.Mode = 1;
        s.OasTaskStartOptions.value.Schedule.Enable = true;
        // A negative value, to show that the sign survives storage.
        s.OasTaskStartOptions.value.Schedule.ActivateTime = -1;
        s.OasTaskStartOptions.value.Schedule.DaysOfWeek = 0x7F;
        s.EnableUpdateTasksScheduling.value = false;
      },
      [](PredefinedTasksSettings& s) {
        s.SCTaskStartOptions.policyValue.Mode = 3;
        s.SCTaskStartOptions.policyValue.Schedule.StartTime = 3600;
        s.SCTaskStartOptions.locked = true;
      }));
  out.push_back(MakeCase<HSMSettings>(
      "HSMSettings", [](HSMSettings& s) { s.ActionType.value = 3; },
      [](HSMSettings& s) {
        s.ActionType.policyValue = 2;
        s.ActionType.locked = true;
      }));
  return out;
}

// Saves the holder with the policy in both cases and changes only the expectation: the full form
// must return S1, the values form S0.
TEST(AppSettingsFormsTest, RoundTripsThroughTheBinaryForm) {
  for (const RoundTripCase& rc : RoundTrips()) {
    SCOPED_TRACE(rc.label);
    // Precondition for the comparisons below: if the two holders were equal, the test could not
    // show whether the policy had been kept or dropped.
    ASSERT_FALSE(rc.values->Equals(*rc.withPolicy));
    const std::int32_t section = rc.values->GetSectionType();
    for (bool full : {true, false}) {
      SCOPED_TRACE(full ? "full" : "values");
      auto c = QS::StlDTree::CreateContainer();
      full ? rc.withPolicy->SaveFull(*c) : rc.withPolicy->SaveValues(*c);
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(c->GetBinary(bytes, false));
      // Loading goes through a second container built from the bytes alone, so the binary encoding
      // takes part in the round trip and not just the tree in memory.
      auto stored = QS::StlDTree::CreateContainer(bytes);
      // Into a holder that already carries a policy, as a reused one might.
      auto back = rc.withPolicy->Clone();
      // LoadValues must also clear the policy already present in the target. For HSMSettings the
      // target starts with own value 3 and a locked policy value 2, and must end with 3 and no
      // policy, as in S0.
      full ? back->LoadFull(*stored) : back->LoadValues(*stored);
      EXPECT_TRUE(back->Equals(full ? *rc.withPolicy : *rc.values));
      // Guards against a load that merely resets the holder to its defaults.
      EXPECT_FALSE(back->Equals(*CreateAppSettingsHolder(section)));
    }
  }
}

// The export document keys elements by name only: every section must come
// back from its text equal, which needs unique, stable names.
TEST(AppSettingsFormsTest, ValuesFormRoundTripsThroughTheExportDocument) {
  namespace Xml = QS::Xml;
  for (const RoundTripCase& rc : RoundTrips()) {
    SCOPED_TRACE(rc.label);
    auto doc = QS::Xml::XmlDocument::Create();
    // The holder with the policy is saved, yet the result is compared with S0, so this also shows
    // that the values form leaves policy data out of the document.
    rc.withPolicy->SaveValues(*Xml::CreateContainer(doc->CreateDocumentElement(L"Section")));
    const std::string text = doc->Save();
    auto parsed = QS::Xml::XmlDocument::Parse(text);
    // Starts from defaults, so each changed value found afterwards must have come from the parsed
    // text.
    auto back = CreateAppSettingsHolder(rc.values->GetSectionType());
    back->LoadValues(*Xml::CreateConstContainer(parsed->DocumentElement()));
    EXPECT_TRUE(back->Equals(*rc.values)) << text;
  }
}

// A container of the record with its version header set to `minor`.
template <class T>
std::shared_ptr<QS::StlDTree::BinaryContainer> StoredWithMinor(const T& record, std::uint16_t minor) {
  // Only the header is rewritten; the elements added by later minors are still in the container. A
  // reader must therefore go by the stored minor and not by whether an element happens to be
  // present.
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(record, *c);
  QS::WriteVersion(*c, QS::kVersionTag, RecordSchema<T>::kVersion.major, minor);
  return c;
}

TEST(AppSettingsFormsTest, OlderMinorKeepsTheFieldsItLacks) {
  {
    // Marked as 2.0, the stored false and 1 for the two Rtp fields must be ignored and the
    // defaults true and 10 kept. QBSizeCheckPeriod is not tied to minor 1, so its 60 replaces the
    // default 1440.
    BLSettings s;
    s.UseRtpSelfRecovery.value = false;
    s.RtpSelfRecoveryAttempts.value = 1;
    s.QBSizeCheckPeriod.value = 60;
    BLSettings fresh;
    LoadValues(fresh, *StoredWithMinor(s, 0));
    EXPECT_TRUE(fresh.UseRtpSelfRecovery.value);
    EXPECT_EQ(fresh.RtpSelfRecoveryAttempts.value, 10);
    EXPECT_EQ(fresh.QBSizeCheckPeriod.value, 60u);
    // A later minor than the reader knows is read as far as it goes.
    BLSettings later;
    LoadValues(later, *StoredWithMinor(s, 5));
    EXPECT_EQ(later, s);
  }
  {
    // Changes one field that is read at minor 0 and all seven elements from id 9 to id 15. Only
    // the severity of BLEventsStoreSettings may arrive; comparing whole records makes sure that
    // the other seven kept their defaults.
    ReportingSettings s;
    s.BLEventsStoreSettings.value.EventSeverity = 1;
    s.WebTMEventsStoreSettings.value.EventSeverity = 1;
    s.MailTMEventsStoreSettings.value.EventSeverity = 1;
    s.UseTaskJournalsStorePeriod.value = false;
    s.TaskJournalsStorePeriod.value = 1;
    s.UseAuditStorePeriod.value = true;
    s.AuditStorePeriod.value = 1;
    s.JournalsStoreFolder.value = L"elsewhere";
    ReportingSettings fresh;
    LoadValues(fresh, *StoredWithMinor(s, 0));
    ReportingSettings expected;
    expected.BLEventsStoreSettings.value.EventSeverity = 1;
    EXPECT_EQ(fresh, expected);
  }
  {
    // At minor 0 the rule list is skipped although a rule is stored, while
    // TrustAllBackupReadOperations, with the lower id 3, is still read and changes from true to
    // false.
    TrustedZoneSettings s;
    s.ExclusionRules.value.push_back(TrustedZoneSettings::ExclusionRule{});
    s.TrustAllBackupReadOperations.value = false;
    TrustedZoneSettings fresh;
    LoadValues(fresh, *StoredWithMinor(s, 0));
    EXPECT_TRUE(fresh.ExclusionRules.value.empty());
    EXPECT_FALSE(fresh.TrustAllBackupReadOperations.value);
  }
  {
    // A rule stored as 1.0 applies to the script checker and has no description.
    TrustedZoneSettings::ExclusionRule rule;
    rule.ApplyForScriptChecker = false;
    rule.Description = L"d";
    rule.UseThreatNameMasks = true;
    TrustedZoneSettings s;
    s.ExclusionRules.value.push_back(rule);
    auto c = QS::StlDTree::CreateContainer();
    SaveValues(s, *c);
    // Lowers the version of the rule inside the list and leaves the section at 1.1. Were the
    // section's own header lowered, the whole list would be skipped, as in the block above, and
    // the gate of the rule would not be reached.
    QS::WriteVersion(*c->GetArray(QS::Tag{4, L"ExclutionRules"})->GetContainer(0), QS::kVersionTag, 1, 0);
    TrustedZoneSettings fresh;
    LoadValues(fresh, *c);
    // An ASSERT, because the lines below index element 0 and must not run on an empty list.
    ASSERT_EQ(fresh.ExclusionRules.value.size(), 1u);
    EXPECT_TRUE(fresh.ExclusionRules.value[0]->ApplyForScriptChecker);
    EXPECT_TRUE(fresh.ExclusionRules.value[0]->Description.empty());
    // Not bound to the minor: the stored true replaces the default false, which shows that the
    // rule was read and not simply left at its defaults.
    EXPECT_TRUE(fresh.ExclusionRules.value[0]->UseThreatNameMasks);
  }
}

// The value type is stored with the element and the reader does not convert it. The mismatch is
// tried in both directions: narrow data read as wide, then wide data met by the record's own
// loader.
TEST(AppSettingsFormsTest, HostFilterAddressesAreNarrowStrings) {
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(HostBlockingSettings::HostFilter{L"h", "1.2.3.4", "1.2.3.5"}, *c);
  std::wstring wide;
  try {
    c->Read(QS::Tag{2, L"StartIPAddress"}, wide);
    FAIL() << "a narrow string read as wide";
  } catch (const QS::ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), QS::reason::kInvalidType);
  }
  // A wide string where the reader expects a narrow one fails the read.
  c->Write(QS::Tag{2, L"StartIPAddress"}, std::wstring(L"1.2.3.4"));
  HostBlockingSettings::HostFilter f;
  EXPECT_THROW(LoadValues(f, *c), QS::ContainerElementAccessError);
}

// The section itself is valid and one list entry is marked major 2. The load must fail with the
// line belonging to the entry's record, 1151, and must leave the list in the target as it was,
// which means that entries may not be put into the target one by one while they are read.
TEST(AppSettingsFormsTest, NotificationEntryWithBadMajorKeepsThePreviousList) {
  NotificationSettings s;
  s.EventsAlertOptions.value.push_back(NotificationSettings::EventAlertOptions{});
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(s, *c);
  QS::WriteVersion(*c->GetArray(QS::Tag{1, L"EventsAlertOptions"})->GetContainer(0), QS::kVersionTag, 2, 0);
  NotificationSettings target;
  NotificationSettings::EventAlertOptions kept;
  // Makes the earlier list differ from the stored one, whose entry has the default EventType 0.
  // Equality at the end then shows that the old entry is still there.
  kept.EventType = 77;
  target.EventsAlertOptions.value.push_back(kept);
  const NotificationSettings before = target;
  try {
    LoadValues(target, *c);
    FAIL() << "expected IncompatibleVersionError";
  } catch (const QS::IncompatibleVersionError& e) {
    EXPECT_EQ(e.record()->line(), 1151u);
  }
  EXPECT_EQ(target, before);
}

// The own list has one entry and the policy list two, so the sizes alone reveal a mix-up of the
// slots.
TEST(AppSettingsFormsTest, ListsAreArraysOfEntryContainersInBothForms) {
  using HostFilter = HostBlockingSettings::HostFilter;
  HostBlockingSettings s;
  s.ExcludeHostsList.value.push_back(HostFilter{L"own", "1.1.1.1", "1.1.1.2"});
  s.ExcludeHostsList.policyValue.push_back(HostFilter{L"p1", "", ""});
  s.ExcludeHostsList.policyValue.push_back(HostFilter{L"p2", "", ""});
  s.ExcludeHostsList.locked = true;
  const QS::Tag list{10, L"ExcludeHostsList"};

  auto expectEntries = [](const QS::IArray& entries, std::vector<std::wstring> masks) {
    // Ends only the lambda, before its loop can index `masks` beyond its end.
    ASSERT_EQ(entries.Size(), masks.size());
    for (std::uint32_t i = 0; i < entries.Size(); ++i) {
      auto entry = entries.GetContainer(i);
      // The minor starts at 9 because 0 is expected; with a start value of 0, a read that did
      // nothing would pass unnoticed.
      std::uint16_t major = 0, minor = 9;
      QS::ReadVersion(*entry, QS::kVersionTag, major, minor);
      EXPECT_EQ(major, 1);
      EXPECT_EQ(minor, 0);
      std::wstring mask;
      entry->Read(QS::Tag{1, L"HostNameMask"}, mask);
      EXPECT_EQ(mask, masks[i]);
    }
  };

  auto full = QS::StlDTree::CreateContainer();
  SaveFull(s, *full);
  // Reads through the const interface, as a loader given a const container does. Slot 0 holds the
  // own entries, slot 1 the policy entries and slot 2 the locked flag.
  auto slots = std::as_const(*full).GetArray(list);
  ASSERT_EQ(slots->Size(), 3u);
  expectEntries(*slots->GetArray(0), {L"own"});
  expectEntries(*slots->GetArray(1), {L"p1", L"p2"});
  bool locked = false;
  slots->Get(2, locked);
  EXPECT_TRUE(locked);

  auto values = QS::StlDTree::CreateContainer();
  SaveValues(s, *values);
  // In the values form the array under the tag is the list itself, without slots, and the policy
  // entries p1 and p2 do not appear.
  expectEntries(*std::as_const(*values).GetArray(list), {L"own"});

  // Custom events of a store block: one container per entry, each with its header.
  ReportingSettings::EventStoreSettings block;
  block.CustomEvents.push_back(ReportingSettings::EventStoreSettings::EventParams{1, true, false});
  block.CustomEvents.push_back(ReportingSettings::EventStoreSettings::EventParams{2, false, true});
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(block, *c);
  auto events = std::as_const(*c).GetArray(QS::Tag{3, L"CustomEvents"});
  ASSERT_EQ(events->Size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    std::uint16_t major = 0, minor = 9;
    QS::ReadVersion(*events->GetContainer(i), QS::kVersionTag, major, minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    std::int32_t type = 0;
    events->GetContainer(i)->Read(QS::Tag{1, L"EventType"}, type);
    // Types 1 and 2 were added in that order, so index 0 must give 1 and index 1 must give 2: a
    // list keeps its order when stored.
    EXPECT_EQ(type, static_cast<std::int32_t>(i + 1));
  }
}

// Compares exact bytes, which the round-trip tests cannot do: a change made to the writer and the
// reader alike would still pass there, but data already stored would no longer be readable.
// HSMSettings suits this because it has a single element.
TEST(AppSettingsFormsTest, DefaultHsmValuesFormIsHeaderAndOneLong) {
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(HSMSettings{}, *c);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(c->GetBinary(bytes, false));
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0, 0, 0, 0, 2,                        // two elements
      0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 1,            // id 1, long 1
      0, 0, 0xFF, 0, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0, 2,  // header array of two
      0, 0, 0, 4, 0, 1, 0, 0, 0, 4, 0, 0,            // {1, 0}
  };
  EXPECT_EQ(bytes, expected);
}

}  // namespace
}  // namespace Tarsk::Settings
