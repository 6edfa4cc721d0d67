// Every record: exact tags, names, value types and version header; round
// trips; refusal of other major versions with the source and line of its
// reader; and failed reads that leave the caller's record alone.
#include <gtest/gtest.h>

#include <functional>

#include "quenta/serialization/stldtree.h"
#include "recording_container.h"
#include "tarsk/datastruct/blocked_host_info.h"
#include "tarsk/datastruct/import_export.h"
#include "tarsk/datastruct/patch_info.h"
#include "tarsk/datastruct/product_info.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_results.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"

namespace {

namespace qs = Quenta::Serialization;
namespace tree = Quenta::Serialization::StlDTree;
using testing_support::Log;
using testing_support::RecordingContainer;
using Tarsk::Settings::ImportExportOptions;
using Tarsk::Settings::ImportExportResults;
using Tarsk::Settings::TaskSettingsTemplateKey;

// Gives each n a different value in all four parts, so a mixed-up id or part shows in a
// comparison. U(2) has Data1 0x10000002, Data2 0x2002, Data3 0x3002 and a last byte of 2.
platform::Uuid U(std::uint32_t n) {
  platform::Uuid u;
  u.Data1 = 0x10000000u + n;
  u.Data2 = static_cast<std::uint16_t>(0x2000 + n);
  u.Data3 = static_cast<std::uint16_t>(0x3000 + n);
  u.Data4 = {0x80, 1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(n)};
  return u;
}

// ---- filled records -------------------------------------------------------

Tarsk::TaskPersistentInfo Persistent() {
  // The description holds a character outside ASCII, so the round trip also covers wide text that
  // does not fit in seven bits.
  return Tarsk::TaskPersistentInfo(U(1), 4097, Tarsk::kTaskCategoryUser, L"Scan", L"scan-alias", L"On-demand \u00fc",
                                   1700000000);
}
Tarsk::TaskRuntimeInfo Runtime() {
  // The two ids, the two states and the two times all differ, so a reader that swaps fields of the
  // same type yields an unequal record.
  return Tarsk::TaskRuntimeInfo(U(1), U(2), Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting, 42, 1000, 2000);
}
Tarsk::TaskHistoricalInfo Historical() {
  return Tarsk::TaskHistoricalInfo(U(1), U(3), Tarsk::kTaskStateCompleted, 10, 20, 30, 100);
}
// Several values sit where a narrower or differently signed type would spoil them: ActivateTime is
// negative, DeactivateTime needs more than 32 bits, UnitCount is the largest 16-bit value and
// StartTime is above the signed 32-bit maximum of 2147483647.
Tarsk::Settings::TaskSchedule Schedule() {
  Tarsk::Settings::TaskSchedule s;
  s.Enable = true;
  s.ActivateTime = -5;
  s.EnableDeactivate = true;
  s.DeactivateTime = 99999999999;
  s.Frequency = 3;
  s.UnitCount = 65535;
  s.DaysOfWeek = 0x7F;
  s.StartTime = 4000000000u;
  s.EnableDurationLimit = true;
  s.DurationLimit = 7;
  s.EnableSuspend = true;
  s.SuspendFrom = 8;
  s.SuspendTill = 9;
  s.RunMissedTasks = true;
  s.EnableRandomizationPeriod = true;
  s.RandomizationPeriod = 11;
  return s;
}
Tarsk::TaskInfo Info() { return Tarsk::TaskInfo{Persistent(), Runtime(), Historical(), Schedule()}; }
// The two elements differ in name only, which is enough to expose a list that comes back in the
// wrong order or with one element repeated.
Tarsk::TaskInfoList InfoList() {
  auto second = std::make_shared<Tarsk::TaskInfo>(Info());
  second->PersistentInfo.Name = L"second";
  return {std::make_shared<Tarsk::TaskInfo>(Info()), second};
}
// As with the task list, one changed field, 7 percent against 42, tells the elements apart.
Tarsk::TaskRuntimeInfoList RuntimeList() {
  auto second = std::make_shared<Tarsk::TaskRuntimeInfo>(Runtime());
  second->CompletePercent = 7;
  return {std::make_shared<Tarsk::TaskRuntimeInfo>(Runtime()), second};
}
TaskSettingsTemplateKey TemplateKey() { return TaskSettingsTemplateKey{8193, L"template"}; }
// Every list is filled, so the layout also has to show the element types: two numbers, two ids
// written as wide strings, and one nested template key under "7[0]/".
ImportExportOptions Options() {
  ImportExportOptions o;
  o.BuilderOption = 7;
  o.AllAppSettings = false;
  o.AppSettingsSections = {Tarsk::kBLSettingsSection, Tarsk::kBackupSettingsSection};
  o.AllTasks = false;
  o.Tasks = {U(1), U(2)};
  o.AllTemplates = false;
  o.Templates = {std::make_shared<TaskSettingsTemplateKey>(TemplateKey())};
  o.UserPermissions = false;
  return o;
}
ImportExportResults::AppSettingsResult AppResult() { return {Tarsk::kBackupSettingsSection, 4, L"StorePath names"}; }
ImportExportResults::TaskResult TaskRes() { return {U(4), 2, L"a reason"}; }
ImportExportResults::TemplateResult TemplateRes() { return {TemplateKey(), 1}; }
// One element per list, so the expected layout nests each kind of result once, under "1[0]/",
// "2[0]/" and "3[0]/".
ImportExportResults Results() {
  ImportExportResults r;
  r.AppSettings = {std::make_shared<ImportExportResults::AppSettingsResult>(AppResult())};
  r.Tasks = {std::make_shared<ImportExportResults::TaskResult>(TaskRes())};
  r.Templates = {std::make_shared<ImportExportResults::TemplateResult>(TemplateRes())};
  r.UserPermissionsResult = 0;
  return r;
}
// The uid and type are parameters so that records holding several patches can give them different
// contents.
Tarsk::PatchInfo Patch(const wchar_t* uid = L"patch-1", std::int32_t type = 2) {
  Tarsk::PatchInfo p(uid);
  p.type = type;
  p.file_name = L"fix.msp";
  p.display_name = L"Fix";
  p.more_info_url = L"https://example.invalid/fix";
  p.install_date = 0x07E7000C00000000;
  return p;
}
// The two patch lists hold different patches and the times and counters run from 11 to 15, so
// exchanged fields make the comparison fail. ProductVersion is a narrow string, hence the "s" in
// the layout where other texts have "ws".
Tarsk::BL::ProductInfo Product() {
  Tarsk::BL::ProductInfo p;
  p.ProductVersion = "8.0.1.1";
  p.InstallTime = 11;
  p.InstallLanguage = 1033;
  p.InstallPlatform = L"x64";
  p.Components = {4, 5, 1};
  p.InstalledPatches = {std::make_shared<Tarsk::PatchInfo>(Patch())};
  p.ApplicablePatches = {std::make_shared<Tarsk::PatchInfo>(Patch(L"mp-1", 1))};
  p.ServiceStartTime = 12;
  p.LastInstallTime = 13;
  p.BasesDate = 14;
  p.BasesValue = 15;
  p.InstallId = L"00000000-0000-0000-0000-000000000000";
  return p;
}
Tarsk::BL::HostSystemInfo System() { return Tarsk::BL::HostSystemInfo{4, 10, 2}; }
Tarsk::DownloadComponentsResult Components() {
  Tarsk::DownloadComponentsResult r;
  r.AvailableEntries = {std::make_shared<Tarsk::PatchInfo>(Patch())};
  r.DownloadedPatches = {std::make_shared<Tarsk::PatchInfo>(Patch(L"a")),
                         std::make_shared<Tarsk::PatchInfo>(Patch(L"b", 3))};
  return r;
}

// ---- expected layouts ------------------------------------------------------

const std::string kV = "__VersionInfo#65280:array(us us)";
// The eleven slots of an id: Data1 as "ul", Data2 and Data3 as "us", then the eight bytes of Data4
// as "uc". This and kV must stay above the layouts built from them, since constants in one source
// file are initialized from top to bottom.
const std::string kGuid = "array(ul us us uc uc uc uc uc uc uc uc)";

// Joins the parts in the order given. That order matters, because the finished layout is compared
// entry by entry with the log.
Log Cat(std::initializer_list<Log> parts) {
  Log out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds the same paths as the recorder does for nested containers: Nest("Items[0]/",
// {"Type#2:l"}) gives "Items[0]/Type#2:l".
Log Nest(const std::string& prefix, const Log& log) {
  Log out;
  for (const auto& e : log) out.push_back(prefix + e);
  return out;
}
// An id field of this kind takes two entries, a container and the array inside it:
// UuidField("RuntimeTaskId", 2) expects "RuntimeTaskId#2:c" followed by "RuntimeTaskId/UUID#1:"
// and kGuid. TaskResult differs, with the array directly under its own tag.
Log UuidField(const std::string& name, int id) {
  return {name + "#" + std::to_string(id) + ":c", name + "/UUID#1:" + kGuid};
}

// Entries stand in the order in which the writer must emit them, not merely by id, so moving a
// write in the serializer breaks the match.
const Log kPersistentLayout = Cat({{kV}, UuidField("PersistentTaskId", 1),
                                   {"Type#2:l", "Category#3:l", "Name#4:ws", "Alias#5:ws", "Description#6:ws",
                                    "CreationTime#7:i64"}});
const Log kRuntimeLayout = Cat({{kV}, UuidField("PersistentTaskId", 1), UuidField("RuntimeTaskId", 2),
                                {"CurrentState#3:l", "PreviousState#4:l", "CompletePercent#5:uc", "StartTime#6:i64",
                                 "EstimatedFinishTime#7:i64"}});
const Log kHistoricalLayout =
    Cat({{kV}, UuidField("PersistentTaskId", 1), UuidField("LastRuntimeTaskId", 2),
         {"LastFinalState#3:l", "LastStartTime#4:i64", "LastFinishTime#5:i64", "LastCompletedTime#6:i64",
          "LastCompletePercent#7:uc"}});
const Log kScheduleLayout = {kV,
                             "Enable#1:b",
                             "ActivateTime#2:i64",
                             "EnableDeactivate#3:b",
                             "DeactivateTime#4:i64",
                             "Frequency#5:l",
                             "UnitCount#6:us",
                             "DaysOfWeek#7:uc",
                             "StartTime#8:ul",
                             "EnableDurationLimit#9:b",
                             "DurationLimit#10:ul",
                             "EnableSuspend#11:b",
                             "SuspendFrom#12:ul",
                             "SuspendTill#13:ul",
                             "RunMissedTasks#14:b",
                             "EnableRandomizationPeriod#15:b",
                             "RandomizationPeriod#16:us"};
// Each part is a complete record with its own version header, so kV appears once at the top and
// once more inside each of the four containers. The part layouts must be defined before this one.
const Log kInfoLayout = Cat({{kV, "PersistentInfo#1:c"}, Nest("PersistentInfo/", kPersistentLayout),
                             {"RuntimeInfo#2:c"}, Nest("RuntimeInfo/", kRuntimeLayout),
                             {"HistoricalInfo#3:c"}, Nest("HistoricalInfo/", kHistoricalLayout),
                             {"ActualSchedule#4:c"}, Nest("ActualSchedule/", kScheduleLayout)});
// In this record and the patch below, a field's name is just its id as text, so the tag with id 1
// is named "1".
const Log kKeyLayout = {kV, "1#1:l", "2#2:ws"};
const Log kPatchLayout = {kV, "1#1:ws", "2#2:l", "3#3:ws", "4#4:ws", "5#5:ws", "6#6:i64"};

// ---- the generic case ------------------------------------------------------

template <typename T>
bool Same(const T& a, const T& b) {
  return a == b;
}
// Preferred over the plain version for lists of shared pointers. The vector's own == would compare
// addresses, and a loaded list never holds the same objects as the filled one. Only a list that is
// itself the record comes here; lists inside a record are left to that record's own ==.
template <typename T>
bool Same(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  // A null element makes the lists unequal, even when both sides have a null in that place.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
  return true;
}

// Hides the record's type behind two functions, so that one loop can run the same checks on
// records that share no base class.
struct RecordCase {
  std::string name;
  std::function<void(qs::IContainer&)> saveFilled;
  // Loads into a record that starts as `fresh`; true when it then equals the
  // filled record. Throws what the reader throws; `unchanged` tells whether
  // a throwing read left the record as it was.
  std::function<bool(const qs::IContainer&, bool& unchanged)> load;
  // The full log expected from the recorder, nested records included.
  Log layout;
  qs::Version version;
  // The file name and line that the reader's version error must carry: lineAbove when the stored
  // major version is too high, lineBelow when it is too low. They are literals, so a reader that
  // reports another position fails the test.
  const char* source;
  std::uint32_t lineAbove;
  std::uint32_t lineBelow;
  // The id of the field read last, which is also the highest id at the record's top level. The
  // failed-read test spoils exactly this field, so a field added at the end of a record needs a
  // new value here.
  std::uint32_t lastKey;
};

template <typename T>
RecordCase Case(std::string name, T filled, Log layout, qs::Version version, const char* source,
                std::uint32_t lineAbove, std::uint32_t lineBelow, std::uint32_t lastKey) {
  RecordCase c;
  c.name = std::move(name);
  // Captures the record by value, because the function is kept in the static case list long after
  // the arguments of Case are gone.
  c.saveFilled = [filled](qs::IContainer& container) { Tarsk::Save(container, filled); };
  c.load = [filled](const qs::IContainer& container, bool& unchanged) {
    T target{};
    // A copy taken before the read is the only way to tell afterwards whether a failed Load
    // touched the target.
    const T before = target;
    try {
      Tarsk::Load(container, target);
    } catch (...) {
      // Set only when the read throws; after a successful read the caller's flag keeps its earlier
      // value.
      unchanged = Same(target, before);
      // Rethrows the original exception, so the tests can still catch it by its exact type and
      // look at its details.
      throw;
    }
    return Same(target, filled);
  };
  c.layout = std::move(layout);
  c.version = version;
  c.source = source;
  c.lineAbove = lineAbove;
  c.lineBelow = lineBelow;
  c.lastKey = lastKey;
  return c;
}

// Built once, on the first call, and shared by all tests. After the layout, each row gives the
// current version, the source name, the line for a too high and for a too low major version, and
// the last key. A new record type needs only a new row to go through every test below.
const std::vector<RecordCase>& Cases() {
  static const std::vector<RecordCase> cases = {
      Case("TaskPersistentInfo", Persistent(), kPersistentLayout, {1, 0}, "common/datastruct/TaskInfoSer", 79, 85,
           7),
      Case("TaskRuntimeInfo", Runtime(), kRuntimeLayout, {1, 0}, "common/datastruct/TaskInfoSer", 241, 247, 7),
      Case("TaskHistoricalInfo", Historical(), kHistoricalLayout, {1, 0}, "common/datastruct/TaskInfoSer", 403, 409,
           7),
      Case("TaskInfo", Info(), kInfoLayout, {1, 0}, "common/datastruct/TaskInfoSer", 496, 502, 4),
      Case("task information list", InfoList(),
           Cat({{kV, "Items#1:array(c c)"}, Nest("Items[0]/", kInfoLayout), Nest("Items[1]/", kInfoLayout)}), {1, 0},
           "common/datastruct/TaskInfoSer", 565, 571, 1),
      Case("runtime information list", RuntimeList(),
           Cat({{kV, "Items#1:array(c c)"}, Nest("Items[0]/", kRuntimeLayout), Nest("Items[1]/", kRuntimeLayout)}),
           {1, 0}, "common/datastruct/TaskInfoSer", 322, 328, 1),
      Case("TaskSchedule", Schedule(), kScheduleLayout, {1, 0}, "settings/task_schedule_ser", 116, 122, 16),
      Case("TaskFilter", Tarsk::TaskFilter(0xF0001000u, 4097, Tarsk::kTaskCategorySystem, false, true),
           Log{kV, "TypeMask#1:l", "Type#2:l", "Category#3:l", "Persistent#4:b", "Temporary#5:b"}, {1, 0},
           "common/datastruct/TaskFilterSer", 71, 77, 5),
      Case("BlockedHostInfo", Tarsk::BlockedHostInfo(L"host", L"host.example", L"10.0.0.1", 5, 6),
           Log{kV, "1#1:ws", "2#2:ws", "3#3:ws", "4#4:i64", "5#5:i64"}, {1, 0},
           "common/datastruct/BlockedHostInfoSer", 71, 77, 5),
      Case("TaskRunAsInfo", Tarsk::TaskRunAsInfo{true, L"DOMAIN\\user", {1, 2, 3}},
           Log{kV, "Enable#1:b", "ImpersonationLogin#2:ws", "ImpersonationPassword#3:bin"}, {1, 0},
           "settings/task_runas_info_ser", 64, 70, 3),
      Case("TaskSettingsTemplateKey", TemplateKey(), kKeyLayout, {1, 0},
           "common/settings_export/import_export_struct_ser", 60, 66, 2),
      Case("ImportExportOptions", Options(),
           Cat({{kV, "1#1:l", "2#2:b", "3#3:array(l l)", "4#4:b", "5#5:array(ws ws)", "6#6:b", "7#7:array(c)"},
                Nest("7[0]/", kKeyLayout),
                {"8#8:b"}}),
           {1, 0}, "common/settings_export/import_export_struct_ser", 149, 155, 8),
      Case("AppSettingsResult", AppResult(), Log{kV, "1#1:l", "2#2:sh", "3#3:ws"}, {1, 1},
           "common/settings_export/import_export_struct_ser", 238, 244, 3),
      Case("TaskResult", TaskRes(), Log{kV, "1#1:" + kGuid, "2#2:sh", "3#3:ws"}, {1, 1},
           "common/settings_export/import_export_struct_ser", 303, 309, 3),
      Case("TemplateResult", TemplateRes(), Cat({{kV, "1#1:c"}, Nest("1/", kKeyLayout), {"2#2:sh"}}), {1, 0},
           "common/settings_export/import_export_struct_ser", 368, 374, 2),
      Case("ImportExportResults", Results(),
           Cat({{kV, "1#1:array(c)"}, Nest("1[0]/", Log{kV, "1#1:l", "2#2:sh", "3#3:ws"}), {"2#2:array(c)"},
                Nest("2[0]/", Log{kV, "1#1:" + kGuid, "2#2:sh", "3#3:ws"}), {"3#3:array(c)"},
                Nest("3[0]/", Cat({{kV, "1#1:c"}, Nest("1/", kKeyLayout), {"2#2:sh"}})), {"4#4:sh"}}),
           {1, 0}, "common/settings_export/import_export_struct_ser", 441, 447, 4),
      Case("PatchInfo", Patch(), kPatchLayout, {1, 0}, "common/datastruct/PatchInfo_ser", 75, 81, 6),
      Case("ProductInfo", Product(),
           Cat({{kV, "1#1:s", "2#2:i64", "3#3:ul", "4#4:ws", "5#5:array(l l l)", "6#6:array(c)"},
                Nest("6[0]/", kPatchLayout),
                {"7#7:array(c)"},
                Nest("7[0]/", kPatchLayout),
                {"11#11:i64", "12#12:i64", "13#13:i64", "14#14:ul", "15#15:ws"}}),
           {2, 1}, "common/datastruct/product_info_ser", 115, 121, 15),
      Case("HostSystemInfo", System(), Log{kV, "1#1:ul", "2#2:ul", "3#3:ul"}, {1, 1},
           "common/datastruct/system_info_ser", 63, 69, 3),
      Case("DownloadBasesResult", Tarsk::DownloadBasesResult{true, 1765792800}, Log{kV, "1#1:b", "2#2:i64"}, {1, 1},
           "common/datastruct/task_results_ser", 55, 61, 2),
      Case("DownloadComponentsResult", Components(),
           Cat({{kV, "1#1:array(c)"}, Nest("1[0]/", kPatchLayout), {"2#2:array(c c)"}, Nest("2[0]/", kPatchLayout),
                Nest("2[1]/", kPatchLayout)}),
           {2, 0}, "common/datastruct/task_results_ser", 116, 122, 2),
  };
  return cases;
}

// Saves into a new tree on each call, so two results can be compared without one save affecting
// the other.
std::vector<std::uint8_t> SaveBytes(const RecordCase& c) {
  auto container = tree::CreateContainer();
  c.saveFilled(*container);
  return tree::ToBinary(*container);
}

TEST(Records, WriteTheExactTagsNamesTypesAndVersion) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto inner = tree::CreateContainer();
    auto log = std::make_shared<Log>();
    // The empty prefix makes the root's fields appear by their bare names, as the layouts expect.
    RecordingContainer recorder(inner, log, "");
    c.saveFilled(recorder);
    // Compares the complete lists, so a missing, extra, renamed, retyped or reordered field fails.
    EXPECT_EQ(*log, c.layout);
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    // The log shows just that the header is an array of two 16-bit values, so the numbers
    // themselves are read back from the inner tree.
    qs::ReadVersion(*inner, qs::kVersionTag, major, minor);
    EXPECT_EQ(major, c.version.major);
    EXPECT_EQ(minor, c.version.minor);
  }
}

TEST(Records, RoundTripThroughTheBinaryFormAndSaveToTheSameBytes) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto bytes = SaveBytes(c);
    bool unchanged = false;
    // The tree is rebuilt from bytes, so the values must survive the binary form and not just the
    // tree in memory.
    EXPECT_TRUE(c.load(*tree::CreateContainer(bytes), unchanged));
    // Saves the filled record a second time, not the loaded one, and so checks that equal input
    // gives equal bytes on every save.
    EXPECT_EQ(SaveBytes(c), bytes);
  }
}

TEST(Records, AcceptOnlyTheirMajorVersionAndAnyMinor) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::uint16_t major = c.version.major;
    struct Stored {
      std::uint16_t major;
      std::uint16_t minor;
      std::uint32_t line;  // 0: accepted
    };
    // For a record at version 1.1, the rows are 1.9 accepted, 1.0 skipped further down, 2.0, 8.3
    // and 65535.0 refused as too high, and 0.0 and 0.1 refused as too low. The row with major - 1
    // needs a current major of at least 1; from 0 it would wrap to 65535 and count as too high.
    std::vector<Stored> stored = {{major, 9, 0},
                                  {major, 0, 0},
                                  {static_cast<std::uint16_t>(major + 1), 0, c.lineAbove},
                                  {static_cast<std::uint16_t>(major + 7), 3, c.lineAbove},
                                  {static_cast<std::uint16_t>(major - 1), 0, c.lineBelow},
                                  {0, 1, c.lineBelow},
                                  {65535, 0, c.lineAbove}};
    for (const auto& s : stored) {
      SCOPED_TRACE(testing::Message() << "stored " << s.major << "." << s.minor);
      // Minor 0 is only accepted when the record has no minor-gated fields.
      if (s.line == 0 && s.minor < c.version.minor) continue;
      auto container = tree::CreateContainer();
      c.saveFilled(*container);
      // Replaces the header that the save has just written, so it must come after saveFilled. Only
      // the outermost header changes; nested records keep their own, which is why the expected
      // line belongs to the outer reader.
      qs::WriteVersion(*container, qs::kVersionTag, s.major, s.minor);
      auto loaded = tree::CreateContainer(tree::ToBinary(*container));
      bool unchanged = false;
      if (s.line == 0) {
        EXPECT_TRUE(c.load(*loaded, unchanged));
        continue;
      }
      try {
        c.load(*loaded, unchanged);
        // Reached only if the load did not throw. It records a failure without ending the test, so
        // the remaining versions and records are still checked.
        ADD_FAILURE() << "accepted";
      } catch (const qs::IncompatibleVersionError& e) {
        // Compares the text, not the pointers, since the two names are separate strings.
        EXPECT_STREQ(e.record()->file(), c.source);
        EXPECT_EQ(e.record()->line(), s.line);
        EXPECT_TRUE(unchanged);
      }
    }
  }
}

// Provokes two failures per record: a wrong type in the last field, then a missing header. The
// wrong type is char because no layout contains "ch", so it suits none of the last fields. In
// TaskSchedule, for example, field 16 is a "us" and turns into a "ch", so the read fails with
// fifteen fields already taken in. A reader that filled the caller's record field by field would
// be caught here.
TEST(Records, FailedReadLeavesTheCallersRecordUnchanged) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto container = tree::CreateContainer();
    c.saveFilled(*container);
    // The last key read holds another type: everything before it was read.
    container->Write(qs::Tag{c.lastKey, L"last"}, char{1});
    bool unchanged = false;
    try {
      c.load(*container, unchanged);
      ADD_FAILURE() << "accepted";
    } catch (const qs::ContainerElementAccessError& e) {
      EXPECT_EQ(e.reason(), qs::reason::kInvalidType);
      // Ties the failure to the spoiled field; an error at an earlier key would mean that the read
      // stopped too soon to prove anything about partial results.
      EXPECT_EQ(e.tag_id(), c.lastKey);
      EXPECT_TRUE(unchanged);
    }
    // Without a version header nothing is read.
    auto empty = tree::CreateContainer();
    try {
      // The flag still holds the result of the first half here, but load sets it anew when the
      // read throws.
      c.load(*empty, unchanged);
      ADD_FAILURE() << "accepted";
    } catch (const qs::ContainerElementAccessError& e) {
      EXPECT_EQ(e.reason(), qs::reason::kNotFound);
      // This is 65280, the id of the header in kV. Seeing it here instead of key 1 shows that the
      // version is looked up before the fields.
      EXPECT_EQ(e.tag_id(), 0xFF00u);
      EXPECT_TRUE(unchanged);
    }
  }
}

}  // namespace
