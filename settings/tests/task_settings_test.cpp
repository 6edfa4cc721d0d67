// The stored forms of the task settings records and of the records nested in
// them: tags, names, value types, defaults, versions, minor gates and the
// partial-read rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "named_container.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::Settings::task_settings_test {
namespace {

namespace QS = Quenta::Serialization;
using Testing::NamedContainer;

using U32 = std::uint32_t;
using I32 = std::int32_t;
using I64 = std::int64_t;

// kRecord is a record-valued settings field (or member of a plain record);
// kPlainRecord a plain record member of a record with settings fields.
enum class Kind { kBool, kU32, kEnum, kWString, kBinary, kList, kAction, kRecord, kPlainRecord };

using Value = std::variant<std::monostate, bool, U32, I32, std::wstring>;

// One row of a record's expected layout. For SuspiciousAction of the web monitor, value 3 and
// policy 1 mean that the full form holds action 3 in the value slot and action 1 in the policy
// slot, while the values form holds 3 alone.
struct Element {
  std::uint32_t id;
  const wchar_t* name;
  Kind kind;
  Value value;  // the default; the action type for kAction; the major for kRecord
  // The first minor version from which the reader takes this field; 0 means that any minor of the
  // right major has it.
  std::uint16_t gate = 0;
  // The policy slot of the full form: the empty value of the type unless
  // given (action fields and records carry a default record).
  Value policy = {};
};

struct RecordCase {
  const char* label;
  std::uint16_t major, minor;
  const char* file;
  // The lines expected in the error record when the stored major is above or below the supported
  // one. They tell which record's reader refused, which matters when records are nested.
  std::uint32_t lineNewer, lineOlder;
  bool plain;  // no settings fields: both forms are the same
  std::vector<Element> elements;
};

// Gives the expected policy slot when a row names none. Actions and records fall into the default
// branch and get no value, and ExpectStored would then throw from std::get, so their rows in
// non-plain records must state the policy. Lists and binary values also get none, but their checks
// do not look at it.
Value EmptyOf(Kind kind) {
  switch (kind) {
    case Kind::kBool: return false;
    case Kind::kU32: return U32{0};
    case Kind::kEnum: return I32{0};
    case Kind::kWString: return std::wstring();
    default: return {};
  }
}

// Checks one stored element (at a key or in a slot) against `expected`.
template <class Src, class Key>
void ExpectStored(const Src& src, Key key, Kind kind, const Value& expected) {
  // Containers are read by tag and arrays by slot index, through differently named calls. The
  // constexpr branch compiles just the call that the source type has, which lets one switch serve
  // both.
  auto get = [&](auto& out) {
    if constexpr (std::is_same_v<Src, QS::IContainer>) {
      src.Read(key, out);
    } else {
      src.Get(key, out);
    }
  };
  switch (kind) {
    case Kind::kBool: {
      // Starts from the opposite of the expected value, so a read that does nothing is noticed.
      // The question mark and the one-byte buffer further down serve the same purpose for strings
      // and binary data.
      bool v = !std::get<bool>(expected);
      get(v);
      EXPECT_EQ(v, std::get<bool>(expected));
      break;
    }
    case Kind::kU32: {
      U32 v = 0;
      get(v);
      EXPECT_EQ(v, std::get<U32>(expected));
      break;
    }
    case Kind::kEnum: {
      I32 v = 0;
      get(v);
      EXPECT_EQ(v, std::get<I32>(expected));
      break;
    }
    case Kind::kWString: {
      std::wstring v = L"?";
      get(v);
      EXPECT_EQ(v, std::get<std::wstring>(expected));
      break;
    }
    case Kind::kBinary: {
      QS::Bytes v{1};
      get(v);
      EXPECT_TRUE(v.empty());
      break;
    }
    case Kind::kList:
      EXPECT_EQ(src.GetArray(key)->Size(), 0u);
      break;
    case Kind::kAction: {
      auto c = src.GetContainer(key);
      // Neither start value matches the expected 1.0, so both parts have to be read from the
      // stored action.
      std::uint16_t major = 0, minor = 9;
      QS::ReadVersion(*c, QS::kVersionTag, major, minor);
      EXPECT_EQ(major, 1u);
      EXPECT_EQ(minor, 0u);
      I32 action = 0;
      c->Read(QS::Tag{1, L"ActionType"}, action);
      EXPECT_EQ(action, std::get<I32>(expected));
      break;
    }
    case Kind::kRecord:
    case Kind::kPlainRecord: {
      std::uint16_t major = 0, minor = 0;
      QS::ReadVersion(*src.GetContainer(key), QS::kVersionTag, major, minor);
      // The table keeps the nested record's major as an I32, hence the cast. The contents of the
      // nested record are not checked here; the record types used this way have rows of their own.
      EXPECT_EQ(major, static_cast<std::uint16_t>(std::get<I32>(expected)));
      break;
    }
  }
}

// Checks the version, the name of each listed element and its stored value. In the full form a
// settings field is an array of value, policy value and lock, while plain records and nested plain
// members look the same in both forms.
void ExpectForm(const NamedContainer& c, const RecordCase& rc, bool full) {
  std::uint16_t major = 0, minor = 0;
  QS::ReadVersion(c, QS::kVersionTag, major, minor);
  EXPECT_EQ(major, rc.major);
  EXPECT_EQ(minor, rc.minor);
  EXPECT_EQ(c.NameOf(0xFF00), L"__VersionInfo");
  // The extra key is the version element, 0xFF00. An exact count makes an element that the table
  // does not list fail the test, and the rollback record, with no elements, must have exactly one
  // key.
  EXPECT_EQ(c.KeyCount(), rc.elements.size() + 1);
  for (const Element& e : rc.elements) {
    SCOPED_TRACE(::testing::Message() << "id " << e.id << (full ? " full" : " values"));
    EXPECT_EQ(c.NameOf(e.id), e.name);
    const QS::Tag tag{e.id, e.name};
    // Plain members of a record with settings fields ("Base",
    // "CommonSettings") are nested records in both forms.
    if (!full || rc.plain || e.kind == Kind::kPlainRecord) {
      ExpectStored<QS::IContainer>(c, tag, e.kind, e.value);
      continue;
    }
    auto slots = c.GetArray(tag);
    ASSERT_EQ(slots->Size(), 3u);
    ExpectStored<QS::IArray>(*slots, 0u, e.kind, e.value);
    // An empty variant means that the row gave no policy default, so the empty value of the kind
    // is expected. A policy given as false or 0 is a real value and is used as it stands.
    const Value policy = std::holds_alternative<std::monostate>(e.policy) ? EmptyOf(e.kind) : e.policy;
    ExpectStored<QS::IArray>(*slots, 1u, e.kind, policy);
    // Starts as true, because the expected result is false and an untouched variable would
    // otherwise pass.
    bool locked = true;
    slots->Get(2, locked);
    EXPECT_FALSE(locked);
  }
}

// What a record test needs of the record type.
struct RecordOps {
  std::function<void(IContainer&, bool full)> saveDefault;
  std::function<void(const IContainer&, bool full)> loadIntoDefault;  // throws what the reader throws
  // Looks at the record left by the last load, also when that load threw, so it is to be called
  // after loadIntoDefault.
  std::function<bool()> lastLoadKeptDefault;
  std::function<void(IContainer&)> saveLastLoaded;  // values form
};

template <class R>
RecordOps OpsFor() {
  // The closures share this one record: a load fills it, and the comparison and the save then look
  // at the same object. Shared ownership keeps it alive as long as a copy of the operations
  // exists. Each load resets it first, so nothing is carried over from an earlier version or form.
  auto loaded = std::make_shared<R>();
  RecordOps ops;
  ops.saveDefault = [](IContainer& c, bool full) { full ? SaveFull(R{}, c) : SaveValues(R{}, c); };
  ops.loadIntoDefault = [loaded](const IContainer& c, bool full) {
    *loaded = R{};
    full ? LoadFull(*loaded, c) : LoadValues(*loaded, c);
  };
  ops.lastLoadKeptDefault = [loaded] { return *loaded == R{}; };
  ops.saveLastLoaded = [loaded](IContainer& c) { SaveValues(*loaded, c); };
  return ops;
}

struct Case {
  RecordCase record;
  RecordOps ops;
};

const std::wstring kEmpty;

// The rows depend on each other. ScanSettingsValues has major 2 and ScanSettings major 1, so the
// file monitor's area lists its ScanSettings as 2 and the on-demand area as 1; likewise
// UpdateCommonSettings is 2.0 and the records holding it expect 2. Raising a record's major
// therefore means changing its own row and the rows of the records that contain it. Ids need not
// be consecutive: TestBasesSettings goes from 2 to 6.
std::vector<Case> Cases() {
  return {
      // ---- the scanning tasks ----
      {{"OasSettings", 1, 2, kTaskSettingsSerFile, 738, 744, false, {
           {1, L"ScanByAccessType", Kind::kEnum, I32{3}},
           {2, L"ScanScope", Kind::kList, {}},
           {3, L"ExcludedFromScanScope", Kind::kList, {}},
           {4, L"UseTrustedZoneSettings", Kind::kBool, true, 1},
           {5, L"UseHeuristicAnalyzer", Kind::kBool, true, 2},
           {6, L"HeuristicAnalyzerLevel", Kind::kEnum, I32{2}, 2},
       }}, OpsFor<OasSettings>()},
      {{"OdsSettings", 1, 2, kTaskSettingsSerFile, 1633, 1639, false, {
           {1, L"ScanScope", Kind::kList, {}},
           {2, L"ExcludedFromScanScope", Kind::kList, {}},
           {3, L"UseLowPriorityProcess", Kind::kBool, false},
           {4, L"FullScanTaskFlag", Kind::kBool, false},
           {5, L"UseTrustedZoneSettings", Kind::kBool, true, 1},
           {6, L"UseHeuristicAnalyzer", Kind::kBool, true, 2},
           {7, L"HeuristicAnalyzerLevel", Kind::kEnum, I32{2}, 2},
           {8, L"ScanCriticalAreasTaskFlag", Kind::kBool, false, 2},
       }}, OpsFor<OdsSettings>()},
      {{"ScanQuarantineSettings", 1, 2, kTaskSettingsSerFile, 1748, 1754, false, {
           {1, L"ScanAllObjects", Kind::kBool, false},
           {2, L"ScanObjects", Kind::kList, {}},
           {3, L"ScanSettings", Kind::kRecord, I32{1}, 0, I32{1}},
           {4, L"UseLowPriorityProcess", Kind::kBool, false},
           {5, L"UseTrustedZoneSettings", Kind::kBool, false, 2},
           {6, L"UseHeuristicAnalyzer", Kind::kBool, true, 2},
           {7, L"HeuristicAnalyzerLevel", Kind::kEnum, I32{3}, 2},
       }}, OpsFor<ScanQuarantineSettings>()},
      {{"CheckAppIntegritySettings", 1, 0, kTaskSettingsSerFile, 3176, 3182, true, {
           {1, L"AppFilesPath", Kind::kWString, kEmpty},
           {2, L"ZelkFilesPath", Kind::kWString, kEmpty},
       }}, OpsFor<CheckAppIntegritySettings>()},
      // ---- the scan settings family ----
      {{"ScanSettingsValues", 2, 0, kTaskSettingsSerFile, 383, 389, true, {
           {1, L"ScanType", Kind::kEnum, I32{2}},
           {2, L"ScanExtensionMasks", Kind::kList, {}},
           {3, L"ScanSectors", Kind::kBool, true},
           {4, L"ScanStreams", Kind::kBool, true},
           {5, L"ScanArchived", Kind::kBool, false},
           {6, L"ScanSfxArchived", Kind::kBool, true},
           {7, L"ScanMailBases", Kind::kBool, false},
           {8, L"ScanPlainMail", Kind::kBool, false},
           {9, L"ScanPacked", Kind::kBool, true},
           {10, L"ScanOle", Kind::kBool, true},
           {11, L"UseTimeLimit", Kind::kBool, true},
           {12, L"TimeLimit", Kind::kU32, U32{60}},
           {13, L"UseSizeLimit", Kind::kBool, true},
           {14, L"SizeLimit", Kind::kU32, U32{8388608}},
           {15, L"InfectedFirstAction", Kind::kAction, I32{3}},
           {16, L"InfectedSecondAction", Kind::kAction, I32{3}},
           {17, L"SuspiciousFirstAction", Kind::kAction, I32{3}},
           {18, L"SuspiciousSecondAction", Kind::kAction, I32{3}},
           {19, L"UseAdvancedActions", Kind::kBool, false},
           {20, L"AdvancedActions", Kind::kList, {}},
           {21, L"UseExcludeMasks", Kind::kBool, false},
           {22, L"ExcludeMasks", Kind::kList, {}},
           {23, L"UseExcludeThreats", Kind::kBool, false},
           {24, L"ExcludeThreats", Kind::kList, {}},
           {25, L"UseVUdizovi", Kind::kBool, true},
           {26, L"UseDAzizo", Kind::kBool, true},
           {27, L"ScanOnlyNewAndChangedFiles", Kind::kBool, true},
           {28, L"ScanArchivedMode", Kind::kEnum, I32{2}},
           {29, L"ScanSfxArchivedMode", Kind::kEnum, I32{2}},
           {30, L"ScanMailBasesMode", Kind::kEnum, I32{2}},
           {31, L"ScanPlainMailMode", Kind::kEnum, I32{2}},
           {32, L"ScanPackedMode", Kind::kEnum, I32{2}},
           {33, L"ScanOleMode", Kind::kEnum, I32{2}},
           {34, L"UseMicrosoftSignChecking", Kind::kBool, false},
       }}, OpsFor<ScanSettingsValues>()},
      {{"ScanSettings", 1, 3, kTaskSettingsSerFile, 1245, 1251, false, {
           {1, L"ScanObjects", Kind::kBool, true},
           {2, L"ScanSubfolders", Kind::kBool, true},
           {3, L"ScanSubfiles", Kind::kBool, true},
           {4, L"ScanType", Kind::kEnum, I32{1}},
           {5, L"ScanExtensionMasks", Kind::kList, {}},
           {6, L"ScanSectors", Kind::kBool, true},
           {7, L"ScanStreams", Kind::kBool, true},
           {8, L"ScanArchived", Kind::kBool, true},
           {9, L"ScanSfxArchived", Kind::kBool, true},
           {10, L"ScanMailBases", Kind::kBool, false},
           {11, L"ScanPlainMail", Kind::kBool, false},
           {12, L"ScanPacked", Kind::kBool, true},
           {13, L"ScanOle", Kind::kBool, true},
           {14, L"UseTimeLimit", Kind::kBool, false},
           {15, L"TimeLimit", Kind::kU32, U32{60}},
           {16, L"UseSizeLimit", Kind::kBool, false},
           {17, L"SizeLimit", Kind::kU32, U32{8388608}},
           {18, L"InfectedFirstAction", Kind::kAction, I32{3}, 0, I32{3}},
           {19, L"InfectedSecondAction", Kind::kAction, I32{3}, 0, I32{3}},
           {20, L"SuspiciousFirstAction", Kind::kAction, I32{3}, 0, I32{3}},
           {21, L"SuspiciousSecondAction", Kind::kAction, I32{3}, 0, I32{3}},
           {22, L"UseAdvancedActions", Kind::kBool, false},
           {23, L"AdvancedActions", Kind::kList, {}},
           {24, L"UseExcludeMasks", Kind::kBool, false},
           {25, L"ExcludeMasks", Kind::kList, {}},
           {26, L"UseExcludeThreats", Kind::kBool, false},
           {27, L"ExcludeThreats", Kind::kList, {}},
           {28, L"UseVUdizovi", Kind::kBool, true},
           {29, L"UseDAzizo", Kind::kBool, true},
           {30, L"ScanOnlyNewAndChangedFiles", Kind::kBool, false, 1},
           {31, L"ScanArchivedMode", Kind::kEnum, I32{1}, 1},
           {32, L"ScanSfxArchivedMode", Kind::kEnum, I32{1}, 1},
           {33, L"ScanMailBasesMode", Kind::kEnum, I32{1}, 1},
           {34, L"ScanPlainMailMode", Kind::kEnum, I32{1}, 1},
           {35, L"ScanPackedMode", Kind::kEnum, I32{1}, 1},
           {36, L"ScanOleMode", Kind::kEnum, I32{1}, 1},
           {37, L"UseMicrosoftSignChecking", Kind::kBool, true, 2},
           {38, L"ScanHSMOptions", Kind::kRecord, I32{1}, 3, I32{1}},
       }}, OpsFor<ScanSettings>()},
      {{"ScanHSMOptions", 1, 0, kTaskSettingsSerFile, 1028, 1034, true, {
           {1, L"ActionType", Kind::kEnum, I32{2}},
           {2, L"ScanRecentlyTouched", Kind::kBool, true},
           {3, L"ScanNoRecall", Kind::kBool, false},
           {4, L"TouchedInDays", Kind::kU32, U32{15}},
       }}, OpsFor<ScanHSMOptions>()},
      {{"OasSettings::ScanAction", 1, 0, kTaskSettingsSerFile, 56, 62, true, {
           {1, L"ActionType", Kind::kEnum, I32{3}},
       }}, OpsFor<OasSettings::ScanAction>()},
      {{"OdsSettings::ScanAction", 1, 0, kTaskSettingsSerFile, 821, 827, true, {
           {1, L"ActionType", Kind::kEnum, I32{3}},
       }}, OpsFor<OdsSettings::ScanAction>()},
      {{"OasSettings::ActionsOnCertainty", 1, 0, kTaskSettingsSerFile, 121, 127, true, {
           {1, L"DetectCertainty", Kind::kEnum, I32{0}},
           {2, L"FirstAction", Kind::kAction, I32{3}},
           {3, L"SecondAction", Kind::kAction, I32{3}},
       }}, OpsFor<OasSettings::ActionsOnVerdict::ActionsOnCertainty>()},
      {{"OdsSettings::ActionsOnCertainty", 1, 0, kTaskSettingsSerFile, 886, 892, true, {
           {1, L"DetectCertainty", Kind::kEnum, I32{0}},
           {2, L"FirstAction", Kind::kAction, I32{3}},
           {3, L"SecondAction", Kind::kAction, I32{3}},
       }}, OpsFor<OdsSettings::ActionsOnVerdict::ActionsOnCertainty>()},
      {{"OasSettings::ActionsOnVerdict", 1, 0, kTaskSettingsSerFile, 190, 196, true, {
           {1, L"Verdict", Kind::kEnum, I32{1}},
           {2, L"Actions", Kind::kList, {}},
       }}, OpsFor<OasSettings::ActionsOnVerdict>()},
      {{"OdsSettings::ActionsOnVerdict", 1, 0, kTaskSettingsSerFile, 955, 961, true, {
           {1, L"Verdict", Kind::kEnum, I32{1}},
           {2, L"Actions", Kind::kList, {}},
       }}, OpsFor<OdsSettings::ActionsOnVerdict>()},
      {{"OasSettings::ScanArea", 1, 0, kTaskSettingsSerFile, 584, 590, true, {
           {1, L"AreaType", Kind::kEnum, I32{0}},
           {2, L"AreaName", Kind::kWString, kEmpty},
           {3, L"AreaDesc", Kind::kWString, kEmpty},
           {4, L"ScanSettings", Kind::kRecord, I32{2}},
       }}, OpsFor<OasSettings::ScanArea>()},
      {{"OdsSettings::ScanArea", 1, 0, kTaskSettingsSerFile, 1471, 1477, true, {
           {1, L"AreaType", Kind::kEnum, I32{0}},
           {2, L"AreaName", Kind::kWString, kEmpty},
           {3, L"AreaDesc", Kind::kWString, kEmpty},
           {4, L"ScanSettings", Kind::kRecord, I32{1}},
       }}, OpsFor<OdsSettings::ScanArea>()},
      {{"OasSettings::ExcludedFromScanArea", 1, 0, kTaskSettingsSerFile, 657, 663, true, {
           {1, L"AreaType", Kind::kEnum, I32{0}},
           {2, L"AreaName", Kind::kWString, kEmpty},
       }}, OpsFor<OasSettings::ExcludedFromScanArea>()},
      {{"OdsSettings::ExcludedFromScanArea", 1, 0, kTaskSettingsSerFile, 1544, 1550, true, {
           {1, L"AreaType", Kind::kEnum, I32{0}},
           {2, L"AreaName", Kind::kWString, kEmpty},
       }}, OpsFor<OdsSettings::ExcludedFromScanArea>()},
      // ---- script checker and traffic monitors ----
      {{"SCSettings", 1, 2, kTaskSettingsSerFile, 1844, 1850, false, {
           {1, L"SuspiciousScriptAction", Kind::kEnum, I32{2}},
           {2, L"UseTrustedZoneSettings", Kind::kBool, true, 1},
           {3, L"UseHeuristicAnalyzer", Kind::kBool, true, 2},
           {4, L"HeuristicAnalyzerLevel", Kind::kEnum, I32{2}, 2},
       }}, OpsFor<SCSettings>()},
      {{"TrafficMonitorBaseSettings", 1, 0, kTaskSettingsSerFile, 1947, 1953, false, {
           {1, L"UseTrustedZoneSettings", Kind::kBool, true},
           {2, L"ScanType", Kind::kEnum, I32{2}},
           {3, L"ScanExtensionMasks", Kind::kList, {}},
           {4, L"ScanSfxArchived", Kind::kBool, true},
           {5, L"ScanPacked", Kind::kBool, true},
           {6, L"ScanOle", Kind::kBool, true},
           {7, L"UseTimeLimit", Kind::kBool, true},
           {8, L"TimeLimit", Kind::kU32, U32{60}},
       }}, OpsFor<TrafficMonitorBaseSettings>()},
      {{"WebTrafficMonitorSettings", 1, 0, kTaskSettingsSerFile, 2271, 2277, false, {
           {1, L"Base", Kind::kPlainRecord, I32{1}},
           {2, L"EnableHttp", Kind::kBool, true},
           {3, L"EnableFtp", Kind::kBool, true},
           {4, L"EnableAntiPhishing", Kind::kBool, true},
           {5, L"ScanArchived", Kind::kBool, true},
           {6, L"ScanPlainMail", Kind::kBool, false},
           {7, L"InfectedAction", Kind::kAction, I32{1}, 0, I32{1}},
           {8, L"SuspiciousAction", Kind::kAction, I32{3}, 0, I32{1}},
           {9, L"UseAdvancedActions", Kind::kBool, false},
           {10, L"AdvancedActions", Kind::kList, {}},
           {11, L"UseSizeLimit", Kind::kBool, true},
           {12, L"SizeLimit", Kind::kU32, U32{8388608}},
           {13, L"EnableFinalByteScanningMode", Kind::kBool, true},
           {14, L"FinalByteScanningModeSizeThreshold", Kind::kU32, U32{1024}},
       }}, OpsFor<WebTrafficMonitorSettings>()},
      {{"MailTrafficMonitorSettings", 1, 0, kTaskSettingsSerFile, 2627, 2633, false, {
           {1, L"Base", Kind::kPlainRecord, I32{1}},
           {2, L"EnableSmtp", Kind::kBool, true},
           {3, L"EnablePop3", Kind::kBool, true},
           {4, L"EnableImap", Kind::kBool, true},
           {5, L"ScanScope", Kind::kEnum, I32{1}},
           {6, L"ScanArchived", Kind::kBool, false},
           {7, L"InfectedFirstAction", Kind::kAction, I32{3}, 0, I32{3}},
           {8, L"InfectedSecondAction", Kind::kAction, I32{3}, 0, I32{3}},
           {9, L"SuspiciousFirstAction", Kind::kAction, I32{3}, 0, I32{3}},
           {10, L"SuspiciousSecondAction", Kind::kAction, I32{3}, 0, I32{3}},
           {11, L"UseAdvancedActions", Kind::kBool, false},
           {12, L"AdvancedActions", Kind::kList, {}},
           {13, L"UseSizeLimit", Kind::kBool, false},
           {14, L"SizeLimit", Kind::kU32, U32{8388608}},
       }}, OpsFor<MailTrafficMonitorSettings>()},
      {{"WebTrafficMonitorSettings::ScanAction", 1, 0, kTaskSettingsSerFile, 2032, 2038, true, {
           {1, L"ActionType", Kind::kEnum, I32{1}},
       }}, OpsFor<WebTrafficMonitorSettings::ScanAction>()},
      {{"WebTrafficMonitorSettings::ActionsOnCertainty", 1, 0, kTaskSettingsSerFile, 2093, 2099, true, {
           {1, L"DetectCertainty", Kind::kEnum, I32{0}},
           {2, L"Action", Kind::kAction, I32{1}},
       }}, OpsFor<WebTrafficMonitorSettings::ActionsOnVerdict::ActionsOnCertainty>()},
      {{"WebTrafficMonitorSettings::ActionsOnVerdict", 1, 0, kTaskSettingsSerFile, 2158, 2164, true, {
           {1, L"Verdict", Kind::kEnum, I32{1}},
           {2, L"Actions", Kind::kList, {}},
       }}, OpsFor<WebTrafficMonitorSettings::ActionsOnVerdict>()},
      {{"MailTrafficMonitorSettings::ScanAction", 1, 0, kTaskSettingsSerFile, 2380, 2386, true, {
           {1, L"ActionType", Kind::kEnum, I32{3}},
       }}, OpsFor<MailTrafficMonitorSettings::ScanAction>()},
      {{"MailTrafficMonitorSettings::ActionsOnCertainty", 1, 0, kTaskSettingsSerFile, 2445, 2451, true, {
           {1, L"DetectCertainty", Kind::kEnum, I32{0}},
           {2, L"FirstAction", Kind::kAction, I32{3}},
           {3, L"SecondAction", Kind::kAction, I32{3}},
       }}, OpsFor<MailTrafficMonitorSettings::ActionsOnVerdict::ActionsOnCertainty>()},
      {{"MailTrafficMonitorSettings::ActionsOnVerdict", 1, 0, kTaskSettingsSerFile, 2514, 2520, true, {
           {1, L"Verdict", Kind::kEnum, I32{1}},
           {2, L"Actions", Kind::kList, {}},
       }}, OpsFor<MailTrafficMonitorSettings::ActionsOnVerdict>()},
      // ---- the update family ----
      {{"UpdateSourceOptions::CustomSource", 1, 0, kSharedStructsSerFile, 60, 66, true, {
           {1, L"Url", Kind::kWString, kEmpty},
           {2, L"Enabled", Kind::kBool, true},
       }}, OpsFor<UpdateSourceOptions::CustomSource>()},
      {{"UpdateSourceOptions", 1, 0, kSharedStructsSerFile, 129, 135, true, {
           {1, L"SourceType", Kind::kEnum, I32{2}},
           {2, L"CustomSources", Kind::kList, {}},
           {3, L"UseVRServersWhenUnavailable", Kind::kBool, true},
       }}, OpsFor<UpdateSourceOptions>()},
      {{"UpdateConnectionOptions", 1, 0, kSharedStructsSerFile, 238, 244, true, {
           {1, L"UseProxyForVRServers", Kind::kBool, true},
           {2, L"UseProxyForCustomSources", Kind::kBool, false},
           {3, L"ProxyUsage", Kind::kEnum, I32{1}},
           {4, L"ProxyServer", Kind::kWString, kEmpty},
           {5, L"ProxyPort", Kind::kU32, U32{8080}},
           {6, L"ProxyBypassLocalAddresses", Kind::kBool, true},
           {7, L"ProxyAuthType", Kind::kEnum, I32{0}},
           {8, L"ProxyAuthUser", Kind::kWString, kEmpty},
           {9, L"ProxyAuthPassword", Kind::kBinary, {}},
           {10, L"UseFtpPassiveMode", Kind::kBool, true},
           {11, L"FtpConnectionTimeout", Kind::kU32, U32{10}},
           {12, L"PreferredCountry", Kind::kWString, std::wstring(L"default")},
       }}, OpsFor<UpdateConnectionOptions>()},
      {{"UpdateCommonSettings", 2, 0, kTaskSettingsSerFile, 2740, 2746, false, {
           // Record-valued settings fields: checked as records in both slots.
           {1, L"SourceOptions", Kind::kRecord, I32{1}, 0, I32{1}},
           {2, L"ConnectionOptions", Kind::kRecord, I32{1}, 0, I32{1}},
       }}, OpsFor<UpdateCommonSettings>()},
      {{"UpdateBasesSettings", 1, 0, kTaskSettingsSerFile, 2801, 2807, false, {
           {1, L"CommonSettings", Kind::kPlainRecord, I32{2}},
       }}, OpsFor<UpdateBasesSettings>()},
      {{"UpdateComponentsSettings", 1, 0, kTaskSettingsSerFile, 2874, 2880, false, {
           {1, L"CommonSettings", Kind::kPlainRecord, I32{2}},
           {2, L"Action", Kind::kEnum, I32{1}},
           {3, L"AppRestartAllowed", Kind::kBool, false},
           {4, L"ServerRebootAllowed", Kind::kBool, false},
           {5, L"DownloadPlannedUpdatesInfo", Kind::kBool, true},
       }}, OpsFor<UpdateComponentsSettings>()},
      {{"RetranslateUpdatesSettings", 1, 0, kTaskSettingsSerFile, 2955, 2961, false, {
           {1, L"CommonSettings", Kind::kPlainRecord, I32{2}},
           {2, L"RetranslationFolder", Kind::kWString, kEmpty},
           {3, L"RetranslationMode", Kind::kEnum, I32{1}},
       }}, OpsFor<RetranslateUpdatesSettings>()},
      {{"RollbackBasesSettings", 1, 0, kTaskSettingsSerFile, 3119, 3125, true, {}},
       OpsFor<RollbackBasesSettings>()},
      {{"TestBasesSettings", 1, 2, kTaskSettingsSerFile, 3040, 3046, true, {
           {1, L"AvdbPath", Kind::kWString, kEmpty},
           {2, L"SfdbPath", Kind::kWString, kEmpty},
           {6, L"AvdbTempPath", Kind::kWString, kEmpty, 2},
       }}, OpsFor<TestBasesSettings>()},
  };
}

TEST(TaskSettingsFormsTest, EveryRecordWritesItsElementsInBothForms) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.record.label);
    for (bool full : {false, true}) {
      // A fresh container for each form, since keys left from the other one would spoil the key
      // count.
      NamedContainer nc;
      c.ops.saveDefault(nc, full);
      ExpectForm(nc, c.record, full);
    }
  }
}

TEST(TaskSettingsFormsTest, EveryRecordRefusesAnotherMajorWithItsOwnLine) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.record.label);
    const RecordCase& rc = c.record;
    struct Variant {
      std::uint16_t major;
      std::uint32_t line;
    };
    // For a record of major 1 the second and third variants are both major 0. For
    // ScanSettingsValues and UpdateCommonSettings, which have major 2, they are 1 and 0, and both
    // must be reported at the line for older versions.
    const Variant variants[] = {{static_cast<std::uint16_t>(rc.major + 1), rc.lineNewer},
                                {static_cast<std::uint16_t>(rc.major - 1), rc.lineOlder},
                                {0, rc.lineOlder}};
    for (const Variant& v : variants) {
      for (bool full : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "major " << v.major << (full ? " full" : " values"));
        auto bad = QS::StlDTree::CreateContainer();
        c.ops.saveDefault(*bad, full);
        // Replaces just the header and keeps the supported minor. The elements remain readable, so
        // the major is what the reader has to object to.
        QS::WriteVersion(*bad, QS::kVersionTag, v.major, rc.minor);
        try {
          c.ops.loadIntoDefault(*bad, full);
          ADD_FAILURE() << "expected IncompatibleVersionError";
        } catch (const QS::IncompatibleVersionError& e) {
          EXPECT_STREQ(e.record()->file(), rc.file);
          EXPECT_EQ(e.record()->line(), v.line);
        }
        EXPECT_TRUE(c.ops.lastLoadKeptDefault());
      }
    }
  }
}

// Overwrites a stored scalar element with a value other than its default.
// False for kinds this test does not change.
bool StoreChanged(IContainer& c, const Element& e, bool full) {
  const QS::Tag tag{e.id, e.name};
  // In the full form this changes slot 0, the setting's own value, and leaves the policy and the
  // lock as saved. In the values form the element itself is overwritten. The argument must have
  // the element's stored type.
  auto put = [&](auto v) {
    if (full) {
      c.GetArray(tag)->Set(0, v);
    } else {
      c.Write(tag, v);
    }
  };
  switch (e.kind) {
    case Kind::kBool: put(!std::get<bool>(e.value)); return true;
    // Adding 7 gives a value sure to differ from the default: a time limit of 60 becomes 67 and an
    // analyzer level of 2 becomes 9. The test expects such numbers back unchanged, so a reader
    // that limited enum values to a range would fail it.
    case Kind::kU32: put(std::get<U32>(e.value) + 7); return true;
    case Kind::kEnum: put(std::get<I32>(e.value) + 7); return true;
    case Kind::kWString: put(std::wstring(L"changed")); return true;
    default: return false;
  }
}

// A field gated at minor g is read only from archives of minor g or more;
// below that it keeps the value the record had.
TEST(TaskSettingsFormsTest, GatedFieldsAreReadOnlyFromTheirMinorOn) {
  for (const Case& c : Cases()) {
    const RecordCase& rc = c.record;
    for (std::uint16_t minor = 0; minor <= rc.minor; ++minor) {
      for (bool full : {false, true}) {
        // A plain record has the same layout in both forms, so the second pass would repeat the
        // first.
        if (full && rc.plain) continue;
        SCOPED_TRACE(::testing::Message() << rc.label << " minor " << minor << (full ? " full" : " values"));
        auto archive = QS::StlDTree::CreateContainer();
        c.ops.saveDefault(*archive, full && !rc.plain);
        // The archive was saved with the current set of fields and is now labelled with an older
        // minor. Fields newer than that minor are still present and get changed below, so reading
        // one by mistake becomes visible.
        QS::WriteVersion(*archive, QS::kVersionTag, rc.major, minor);
        // Keeps pointers into the current row's elements, which stay valid for the length of the
        // loop. Lists, actions, records and binary values are not changed by StoreChanged and so
        // are not checked here.
        std::vector<const Element*> changed;
        for (const Element& e : rc.elements) {
          if (StoreChanged(*archive, e, full && !rc.plain)) changed.push_back(&e);
        }
        c.ops.loadIntoDefault(*archive, full && !rc.plain);
        NamedContainer after;
        // Saving the loaded record again gives access to its fields by id and name, so this loop
        // needs no knowledge of the record type.
        c.ops.saveLastLoaded(after);
        for (const Element* e : changed) {
          SCOPED_TRACE(::testing::Message() << "id " << e->id);
          // Take OasSettings at minor 1: UseTrustedZoneSettings has gate 1 and comes back as
          // false, while HeuristicAnalyzerLevel has gate 2 and keeps its default 2 although the
          // archive holds 9.
          const bool read = minor >= e->gate;
          Value expected = e->value;
          if (read) {
            // Repeats the changes made by StoreChanged, so the two must be edited together. The
            // cast keeps the result in the same variant alternative, which ExpectStored later asks
            // for by type.
            std::visit(
                [&](auto v) {
                  using T = decltype(v);
                  if constexpr (std::is_same_v<T, bool>) expected = !v;
                  else if constexpr (std::is_same_v<T, U32> || std::is_same_v<T, I32>) expected = static_cast<T>(v + 7);
                  else if constexpr (std::is_same_v<T, std::wstring>) expected = std::wstring(L"changed");
                },
                e->value);
          }
          ExpectStored<QS::IContainer>(after, QS::Tag{e->id, e->name}, e->kind, expected);
        }
      }
    }
  }
}

// ---- round trips of populated records -------------------------------------

template <class R>
R ThroughForm(const R& source, bool full) {
  // Goes through the binary bytes and a second container instead of reading the first one back, so
  // value types and nesting have to survive serialization as well.
  auto c = QS::StlDTree::CreateContainer();
  full ? SaveFull(source, *c) : SaveValues(source, *c);
  auto bytes = QS::StlDTree::ToBinary(*c);
  auto back = QS::StlDTree::CreateContainer(bytes);
  // Begins as a default record. What a form does not carry therefore comes back as a default,
  // which is why a values round trip returns unlocked fields with default policies.
  R out;
  full ? LoadFull(out, *back) : LoadValues(out, *back);
  return out;
}

// Sets the policy part and leaves the setting's own value alone. T is deduced from both arguments
// and has to agree, so callers spell out types such as ScanAction or a vector where a braced list
// would not do.
template <class T>
void Lock(SettingField<T>& f, T policy) {
  f.policyValue = std::move(policy);
  f.locked = true;
}

ScanSettings PopulatedScanSettings() {
  ScanSettings s;
  // Comes first because it fills in the fields of a level; the assignments after it then replace
  // single fields. In the reverse order the level could overwrite them.
  ApplySecurityLevel(s, 3);
  s.ScanExtensionMasks.value = {L"*.exe", L"*.dll"};
  s.ExcludeThreats.value = {L"Threat.*"};
  auto verdict = std::make_shared<ScanSettings::ActionsOnVerdict>();
  verdict->Verdict = 2;
  verdict->Actions.push_back(ScanSettings::ActionsOnVerdict::ActionsOnCertainty{4, {1}, {2}});
  s.AdvancedActions.value.push_back(verdict);
  // The four fields locked here are the four that WithoutPolicies clears for ScanSettings. Locking
  // another one needs a matching Clear there, otherwise the comparisons of the values form fail.
  Lock(s.ScanType, 3);
  Lock(s.InfectedFirstAction, ScanSettings::ScanAction{5});
  Lock(s.ScanHSMOptions, ScanHSMOptions{3, false, true, 30});
  Lock(s.ExcludeMasks, std::vector<std::wstring>{L"/tmp/*"});
  s.UseMicrosoftSignChecking.value = false;
  return s;
}

// Clears every policy part of a record, as the values form reads it.
template <class R>
R WithoutPolicies(R r);

// Resets the policy to the type's default, not to zero: for a web monitor action that is action 1.
// The setting's own value is kept.
template <class T>
void Clear(SettingField<T>& f) {
  f.policyValue = T{};
  f.locked = false;
}

template <>
ScanSettings WithoutPolicies(ScanSettings s) {
  Clear(s.ScanType);
  Clear(s.InfectedFirstAction);
  Clear(s.ScanHSMOptions);
  Clear(s.ExcludeMasks);
  return s;
}

TEST(TaskSettingsRoundTripTest, ScanBlocksKeepEveryField) {
  ScanSettingsValues plain;
  ApplySecurityLevel(plain, 1);
  plain.ScanExtensionMasks = {L"*.com"};
  plain.ExcludeMasks = {L"a", L"b", L"c"};
  auto verdict = std::make_shared<ScanSettingsValues::ActionsOnVerdict>();
  verdict->Actions.push_back(ScanSettingsValues::ActionsOnVerdict::ActionsOnCertainty{1, {2}, {4}});
  // A second entry with different actions makes a lost or swapped entry, or swapped first and
  // second actions, show up in the comparison.
  verdict->Actions.push_back(ScanSettingsValues::ActionsOnVerdict::ActionsOnCertainty{2, {5}, {1}});
  plain.AdvancedActions.push_back(verdict);
  plain.UseMicrosoftSignChecking = true;
  // A record without settings fields has no policy parts to lose, so both forms must return it
  // unchanged.
  for (bool full : {false, true}) {
    EXPECT_EQ(ThroughForm(plain, full), plain);
  }
  const ScanSettings block = PopulatedScanSettings();
  EXPECT_EQ(ThroughForm(block, true), block);
  // The setting's own values must survive the values form, including those of the locked fields,
  // while the four policies come back as unlocked defaults.
  EXPECT_EQ(ThroughForm(block, false), WithoutPolicies(block));
}

TEST(TaskSettingsRoundTripTest, AreasKeepTheirOrderAndTheirOwnBlocks) {
  OdsSettings ods;
  for (int i = 0; i < 3; ++i) {
    auto area = std::make_shared<OdsSettings::ScanArea>();
    area->AreaType = i;
    area->AreaName = L"/srv/" + std::to_wstring(i);
    ApplySecurityLevel(area->ScanSettings, i + 1);
    ods.ScanScope.value.push_back(area);
  }
  // The middle area gets a block with locked fields, so the full form must also carry policy parts
  // that lie inside the elements of a list.
  ods.ScanScope.value[1]->ScanSettings = PopulatedScanSettings();
  ods.ExcludedFromScanScope.value.push_back(OdsSettings::ExcludedFromScanArea{1, L"/proc"});
  Lock(ods.UseLowPriorityProcess, true);
  ods.ScanCriticalAreasTaskFlag.value = true;
  EXPECT_EQ(ThroughForm(ods, true), ods);

  // The values form drops the policy parts down to the blocks inside areas.
  OdsSettings expected = ods;
  Clear(expected.UseLowPriorityProcess);
  expected.ScanScope.value[1]->ScanSettings = WithoutPolicies(PopulatedScanSettings());
  EXPECT_EQ(ThroughForm(ods, false), expected);

  OasSettings oas;
  // The levels are deliberately out of order. Areas that were sorted, or that received a
  // neighbour's block, would fail the level checks at the end.
  for (int level : {3, 1, 2}) {
    auto area = std::make_shared<OasSettings::ScanArea>();
    area->AreaName = L"area " + std::to_wstring(level);
    ApplySecurityLevel(area->ScanSettings, level);
    oas.ScanScope.value.push_back(area);
  }
  // The list as a whole is one settings field. It holds three areas as its value and a separate
  // policy list of one default area, and the full form has to keep the two apart.
  Lock(oas.ScanScope, RecordList<OasSettings::ScanArea>{OasSettings::ScanArea{}});
  Lock(oas.HeuristicAnalyzerLevel, 3);
  const OasSettings back = ThroughForm(oas, true);
  EXPECT_EQ(back, oas);
  ASSERT_EQ(back.ScanScope.value.size(), 3u);
  // The level is worked out again from the block that was read, so this also checks the fields
  // that make up a level, in the order 3, 1, 2.
  EXPECT_EQ(GetSecurityLevel(back.ScanScope.value[0]->ScanSettings), kProtectionLevel3);
  EXPECT_EQ(GetSecurityLevel(back.ScanScope.value[1]->ScanSettings), kProtectionLevel1);
  EXPECT_EQ(GetSecurityLevel(back.ScanScope.value[2]->ScanSettings), kProtectionLevel2);
}

TEST(TaskSettingsRoundTripTest, QuarantineScanBlockIsOneSettingsField) {
  ScanQuarantineSettings q;
  // A negative number and the largest 64-bit value: storing the ids in 32 bits or as unsigned
  // numbers would show here.
  q.ScanObjects.value = {1, -2, 0x7fffffffffffffffLL};
  q.ScanSettings.value = PopulatedScanSettings();
  Lock(q.ScanSettings, ScanSettings{});
  // Must follow Lock, which replaces the whole policy block. The changed scan type makes the
  // policy block differ from a default one, so dropping its contents would be noticed.
  q.ScanSettings.policyValue.ScanType.value = 2;
  Lock(q.ScanObjects, std::vector<I64>{42});
  EXPECT_EQ(ThroughForm(q, true), q);

  // Read in the values form into a record whose block was locked: unlocked,
  // with a default policy block.
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(ScanQuarantineSettings{}, *c);
  // The target starts as the populated record rather than a default one, so the load has to
  // replace old values and clear old locks, not merely fill in a fresh object.
  ScanQuarantineSettings target = q;
  LoadValues(target, *c);
  EXPECT_EQ(target, ScanQuarantineSettings{});
  EXPECT_FALSE(target.ScanSettings.locked);
  EXPECT_EQ(target.ScanSettings.policyValue, ScanSettings{});
}

TEST(TaskSettingsRoundTripTest, TrafficMonitorsKeepBaseActionsAndRules) {
  WebTrafficMonitorSettings web;
  web.Base.ScanExtensionMasks.value = {L"*.js", L"*.html"};
  Lock(web.Base.ScanType, 3);
  Lock(web.InfectedAction, WebTrafficMonitorSettings::ScanAction{2});
  auto rule = std::make_shared<WebTrafficMonitorSettings::ActionsOnVerdict>();
  rule->Verdict = 3;
  // A web monitor rule has a single action for each certainty, unlike the first and second action
  // of the mail monitor's rule below.
  rule->Actions.push_back(WebActionsOnCertainty{2, {4}});
  web.AdvancedActions.value.push_back(rule);
  web.FinalByteScanningModeSizeThreshold.value = 4096;
  EXPECT_EQ(ThroughForm(web, true), web);

  WebTrafficMonitorSettings webValues = ThroughForm(web, false);
  EXPECT_FALSE(webValues.InfectedAction.locked);
  // The web monitor's empty action is 1.
  EXPECT_EQ(webValues.InfectedAction.policyValue.ActionType, 1);
  // The values form stores the setting's own value, not the effective one: the policy for this
  // field was 3, yet 2 comes back.
  EXPECT_EQ(webValues.Base.ScanType.value, 2);
  EXPECT_FALSE(webValues.Base.ScanType.locked);
  EXPECT_EQ(webValues.AdvancedActions.value, web.AdvancedActions.value);

  MailTrafficMonitorSettings mail;
  auto mailRule = std::make_shared<MailTrafficMonitorSettings::ActionsOnVerdict>();
  mailRule->Actions.push_back(MailTrafficMonitorSettings::ActionsOnVerdict::ActionsOnCertainty{1, {2}, {5}});
  mail.AdvancedActions.value.push_back(mailRule);
  Lock(mail.SuspiciousSecondAction, MailTrafficMonitorSettings::ScanAction{4});
  mail.ScanScope.value = 2;
  EXPECT_EQ(ThroughForm(mail, true), mail);
  // The locked policy action 4 is dropped and the mail monitor's default, 3, takes its place,
  // where the web monitor above falls back to 1.
  EXPECT_EQ(ThroughForm(mail, false).SuspiciousSecondAction.policyValue.ActionType, 3);
}

TEST(TaskSettingsRoundTripTest, UpdateRecordsKeepSourcesAndConnection) {
  UpdateComponentsSettings u;
  auto& source = u.CommonSettings.SourceOptions.value;
  source.SourceType = 1;
  source.CustomSources.push_back(UpdateSourceOptions::CustomSource{L"http://mirror/one", true});
  source.CustomSources.push_back(UpdateSourceOptions::CustomSource{L"ftp://mirror/two", false});
  auto& conn = u.CommonSettings.ConnectionOptions.value;
  conn.ProxyServer = L"proxy";
  // The bytes include 0x00 and 0xff, so treating the password as zero-terminated text or
  // converting its characters would damage it.
  conn.ProxyAuthPassword = {0x00, 0xff, 0x10};
  conn.PreferredCountry = L"se";
  Lock(u.CommonSettings.ConnectionOptions, UpdateConnectionOptions{});
  // Set after Lock, which would otherwise overwrite it. The port makes the policy differ from both
  // the default options and the setting's own value.
  u.CommonSettings.ConnectionOptions.policyValue.ProxyPort = 3128;
  Lock(u.ServerRebootAllowed, true);
  EXPECT_EQ(ThroughForm(u, true), u);

  UpdateComponentsSettings expected = u;
  Clear(expected.CommonSettings.ConnectionOptions);
  Clear(expected.ServerRebootAllowed);
  EXPECT_EQ(ThroughForm(u, false), expected);

  RetranslateUpdatesSettings r;
  r.RetranslationFolder.value = L"/srv/updates";
  // Places the same block, lock included, in another enclosing record, which must keep it just as
  // completely.
  r.CommonSettings = u.CommonSettings;
  EXPECT_EQ(ThroughForm(r, true), r);

  // The third string has id 6 and is gated at minor 2. It comes back because saving writes the
  // current version, 1.2.
  TestBasesSettings t{L"/a", L"/b", L"/c"};
  EXPECT_EQ(ThroughForm(t, false), t);
  EXPECT_EQ(ThroughForm(t, true), t);
}

// The gated fields of the on-demand block, the record-valued offline-file
// options included: from their minor on they are read (in the values form
// with the policy part dropped); below it the whole field, lock and policy
// value too, stays as the block had it.
template <class T>
void ExpectGatedField(const SettingField<T>& got, const SettingField<T>& source, const SettingField<T>& before,
                      bool full, bool read) {
  if (!read) {
    EXPECT_EQ(got, before);
  } else if (full) {
    EXPECT_EQ(got, source);
  } else {
    // A field that is read in the values form is replaced as a whole: it takes the source's value
    // and gets a default, unlocked policy, even if the target had the field locked before.
    EXPECT_EQ(got, SettingField<T>{source.value});
  }
}

// One field to follow through the minors. The check hides the field's type, so bool, integer and
// record-valued fields fit in one array.
struct GateRow {
  const char* name;
  std::uint16_t gate;
  std::function<void(const ScanSettings& got, const ScanSettings& source, const ScanSettings& before, bool full,
                     bool read)>
      check;
};

template <class T>
GateRow Gated(const char* name, std::uint16_t gate, SettingField<T> ScanSettings::*member) {
  // The closure keeps the pointer to the member and applies it to the three blocks, so the same
  // field is compared in the result, the source and the earlier state.
  return {name, gate, [member](const ScanSettings& got, const ScanSettings& source, const ScanSettings& before,
                               bool full, bool read) {
            ExpectGatedField(got.*member, source.*member, before.*member, full, read);
          }};
}

TEST(TaskSettingsFormsTest, ScanBlockGatesHoldForRecordFieldsAndLocks) {
  // The gates repeat those in the ScanSettings row of Cases() and must change along with it. The
  // row with gate 0 is the control: it has to be read at any minor.
  const GateRow rows[] = {
      Gated("ScanType", 0, &ScanSettings::ScanType),
      Gated("ScanOnlyNewAndChangedFiles", 1, &ScanSettings::ScanOnlyNewAndChangedFiles),
      Gated("ScanOleMode", 1, &ScanSettings::ScanOleMode),
      Gated("UseMicrosoftSignChecking", 2, &ScanSettings::UseMicrosoftSignChecking),
      Gated("ScanHSMOptions", 3, &ScanSettings::ScanHSMOptions),
  };
  ScanSettings source;
  source.ScanType = SettingField<I32>{3};
  Lock(source.ScanType, 2);
  source.ScanOnlyNewAndChangedFiles.value = true;
  Lock(source.ScanOnlyNewAndChangedFiles, true);
  source.ScanOleMode.value = 4;
  Lock(source.ScanOleMode, 5);
  source.UseMicrosoftSignChecking.value = false;
  Lock(source.UseMicrosoftSignChecking, true);
  source.ScanHSMOptions.value = ScanHSMOptions{1, false, true, 99};
  Lock(source.ScanHSMOptions, ScanHSMOptions{3, false, false, 7});

  // The earlier state differs from the source in the value and in the policy of these five fields.
  // A reader that skipped a field's value but still took its policy or lock, or the reverse, would
  // therefore be caught.
  ScanSettings before;
  before.ScanType.value = 4;
  Lock(before.ScanType, 1);
  Lock(before.ScanOnlyNewAndChangedFiles, false);
  before.ScanOleMode.value = 6;
  Lock(before.ScanOleMode, 2);
  Lock(before.UseMicrosoftSignChecking, false);
  before.ScanHSMOptions.value = ScanHSMOptions{4, true, true, 1};
  Lock(before.ScanHSMOptions, ScanHSMOptions{5, true, false, 2});

  // At minor 2 in the full form, the first four rows must equal the source, while ScanHSMOptions
  // keeps the earlier value, with 1 day, and the earlier locked policy, with 2 days. At minor 3 it
  // takes the source's 99 and 7.
  for (std::uint16_t minor = 0; minor <= 3; ++minor) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "minor " << minor << (full ? " full" : " values"));
      auto c = QS::StlDTree::CreateContainer();
      full ? SaveFull(source, *c) : SaveValues(source, *c);
      QS::WriteVersion(*c, QS::kVersionTag, 1, minor);
      // Starts again from the earlier state for each combination; otherwise a field read in one
      // pass would still be there in the next.
      ScanSettings got = before;
      full ? LoadFull(got, *c) : LoadValues(got, *c);
      for (const GateRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.check(got, source, before, full, minor >= row.gate);
      }
    }
  }
}

// An update record whose "CommonSettings" block is of major 1 is refused
// as a whole, although the record around it is major 1.
TEST(TaskSettingsFormsTest, CommonSettingsOfMajorOneFailsTheEnclosingRecord) {
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(UpdateBasesSettings{}, *c);
  // Spoils the nested header inside the saved container and leaves the outer one at 1.0, so the
  // outer version check passes and the failure has to come from the block.
  QS::WriteVersion(*c->GetContainer(QS::Tag{1, L"CommonSettings"}), QS::kVersionTag, 1, 0);
  UpdateBasesSettings target;
  target.CommonSettings.SourceOptions.value.SourceType = 9;
  try {
    LoadValues(target, *c);
    FAIL() << "expected IncompatibleVersionError";
  } catch (const QS::IncompatibleVersionError& e) {
    // This is the older-version line in the UpdateCommonSettings row, which shows that the nested
    // reader refused and that its error came out unchanged.
    EXPECT_EQ(e.record()->line(), 2746u);
  }
  // The marker 9 was set before the load. Finding it again shows that the refusal came before the
  // source options were replaced.
  EXPECT_EQ(target.CommonSettings.SourceOptions.value.SourceType, 9);
}

// The rollback record is its header alone; a reader of any minor ignores
// whatever else the container holds.
TEST(TaskSettingsFormsTest, RollbackRecordIgnoresExtraElements) {
  auto c = QS::StlDTree::CreateContainer();
  // A higher minor than the 1.0 this record writes is accepted; the major alone decides on
  // refusal.
  QS::WriteVersion(*c, QS::kVersionTag, 1, 7);
  c->Write(QS::Tag{1, L"Extra"}, std::wstring(L"x"));
  c->CreateContainer(QS::Tag{2, L"More"});
  auto holder = CreateTaskSettingsHolder(16388);
  EXPECT_NO_THROW(holder->LoadValues(*c));
  EXPECT_NO_THROW(holder->LoadFull(*c));
  NamedContainer out;
  holder->SaveFull(out);
  // The one key is the version element. The extra elements are not kept by the holder and so do
  // not reappear on saving.
  EXPECT_EQ(out.KeyCount(), 1u);
}

// A file-monitor area's block is major 2; an on-demand area refuses it.
TEST(TaskSettingsFormsTest, OnDemandAreaRefusesAFileMonitorBlock) {
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(OasSettings::ScanArea{}, *c);
  OdsSettings::ScanArea target;
  try {
    LoadValues(target, *c);
    FAIL() << "expected IncompatibleVersionError";
  } catch (const QS::IncompatibleVersionError& e) {
    // The area records of both tasks are version 1.0, so the area header is accepted. The block
    // inside has major 2 where ScanSettings supports 1, and this is that record's line for newer
    // versions.
    EXPECT_EQ(e.record()->line(), 1245u);
  }
}

// A failing read keeps the lists read before it, the list being read and
// the fields after it.
TEST(TaskSettingsFormsTest, FailedReadKeepsWhatItHadNotReplaced) {
  OdsSettings source;
  source.ScanScope.value.push_back(OdsSettings::ScanArea{});
  source.ScanScope.value[0]->AreaName = L"new";
  source.ExcludedFromScanScope.value.push_back(OdsSettings::ExcludedFromScanArea{1, L"new0"});
  source.ExcludedFromScanScope.value.push_back(OdsSettings::ExcludedFromScanArea{1, L"new1"});
  source.UseLowPriorityProcess.value = true;
  auto c = QS::StlDTree::CreateContainer();
  SaveValues(source, *c);
  // The second excluded area is damaged.
  auto excluded = c->GetArray(QS::Tag{2, L"ExcludedFromScanScope"});
  // The first excluded area stays readable, so the reader has already got one good element when it
  // meets the bad one. The returned container refers to the stored element, so the change shows up
  // in the archive.
  QS::WriteVersion(*excluded->GetContainer(1), QS::kVersionTag, 2, 0);

  OdsSettings target;
  target.ExcludedFromScanScope.value.push_back(OdsSettings::ExcludedFromScanArea{0, L"old"});
  EXPECT_THROW(LoadValues(target, *c), QS::IncompatibleVersionError);
  ASSERT_EQ(target.ScanScope.value.size(), 1u);
  EXPECT_EQ(target.ScanScope.value[0]->AreaName, L"new");
  // The old list is still there, not a partial list with new0. A list has to be read completely
  // before it replaces the previous one, and new lists need the same order of steps.
  ASSERT_EQ(target.ExcludedFromScanScope.value.size(), 1u);
  EXPECT_EQ(target.ExcludedFromScanScope.value[0]->AreaName, L"old");
  // This element comes after the damaged list, so the true stored in the archive was not reached.
  EXPECT_FALSE(target.UseLowPriorityProcess.value);

  // A missing key is an element access error.
  auto missing = QS::StlDTree::CreateContainer();
  // The header is valid and current, so the version check passes and the first element looked up
  // is the one found missing. There is no silent default for a key that the stored version should
  // contain.
  QS::WriteVersion(*missing, QS::kVersionTag, 1, 2);
  EXPECT_THROW(LoadValues(target, *missing), QS::ContainerElementAccessError);
}

}  // namespace
}  // namespace Tarsk::Settings::task_settings_test
