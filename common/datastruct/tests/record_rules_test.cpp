// Behaviour of single records beyond their forms: defaults, gated fields,
// type checks, the holders, the decoders and the import/export helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "platform/clock.h"
#include "platform/testing/log_capture.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/datastruct/blocked_host_info.h"
#include "tarsk/datastruct/import_export.h"
#include "tarsk/datastruct/product_info.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_results.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tool/error.h"

namespace {

namespace qs = Quenta::Serialization;
namespace tree = Quenta::Serialization::StlDTree;
using Bytes = std::vector<std::uint8_t>;

// The overload of Save is picked by the record type, so any record with a Save in Tarsk can be
// turned into bytes.
template <typename T>
Bytes ToBytes(const T& record) {
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, record);
  return tree::ToBinary(*c);
}

// Turns a failed element access into one number: a container's reason as it is, an array's plus
// 100, and 0 when nothing of the kind was thrown. Other exceptions pass through and fail the test.
template <typename Fn>
int ElementReason(Fn&& fn) {
  try {
    fn();
  } catch (const qs::ContainerElementAccessError& e) {
    return e.reason();
  } catch (const qs::ArrayElementAccessError& e) {
    return 100 + e.reason();
  }
  return 0;
}

TEST(TaskRecords, DefaultsAndConstructors) {
  // The records' own clock: time() reads a coarser one, which may still be
  // in the last second when the records are already in the next.
  const std::int64_t before = platform::clock::UnixSeconds();
  // One record comes from the default constructor and one from the overload with two strings. Both
  // have to stamp the creation time between the two clock readings.
  Tarsk::TaskPersistentInfo a;
  Tarsk::TaskPersistentInfo b(platform::Uuid{}, 8193, Tarsk::kTaskCategoryUser, L"n", L"d");
  const std::int64_t after = platform::clock::UnixSeconds();
  for (const auto* p : {&a, &b}) {
    EXPECT_GE(p->CreationTime, before);
    EXPECT_LE(p->CreationTime, after);
  }
  EXPECT_EQ(b.Alias, L"");
  EXPECT_EQ(b.Description, L"d");

  Tarsk::TaskRuntimeInfo runtime;
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, runtime);
  // Starts at 0 so that the -1 expected below can only come from the container.
  std::int64_t start = 0;
  std::int64_t finish = 0;
  c->Read(qs::Tag{6, L"StartTime"}, start);
  c->Read(qs::Tag{7, L"EstimatedFinishTime"}, finish);
  EXPECT_EQ(start, -1);
  EXPECT_EQ(finish, -1);
  // Starts with times of 2 and 3 where the defaults are -1, so equality after the Load shows that
  // old values were overwritten.
  Tarsk::TaskRuntimeInfo back(platform::Uuid::Create(), platform::Uuid::Create(), Tarsk::kTaskStateFailed,
                              Tarsk::kTaskStateRunning, 1, 2, 3);
  Tarsk::Load(*tree::CreateContainer(tree::ToBinary(*c)), back);
  EXPECT_EQ(back, runtime);
}

TEST(TaskRecords, UuidFieldIsAChildContainerHoldingElevenSlots) {
  auto c = tree::CreateContainer();
  const platform::Uuid id = platform::Uuid::Create();
  Tarsk::WriteUuidField(*c, qs::Tag{1, L"PersistentTaskId"}, id);
  // Looks at the stored shape directly: the outer tag leads to a child container and the array
  // sits inside it.
  EXPECT_EQ(c->GetContainer(qs::Tag{1, L"PersistentTaskId"})->GetArray(qs::Tag{1, L"UUID"})->Size(), 11u);
  platform::Uuid back;
  Tarsk::ReadUuidField(*c, qs::Tag{1, L"PersistentTaskId"}, back);
  EXPECT_EQ(back, id);

  // A short UUID array inside a record fails on the first missing index.
  Tarsk::TaskPersistentInfo info(id, 4097, Tarsk::kTaskCategorySystem);
  Tarsk::Save(*c, info);
  // Puts a 10-element array where the reader expects 11, leaving the rest of the record as Save
  // wrote it.
  c->GetContainer(qs::Tag{1, L"PersistentTaskId"})->CreateArray(qs::Tag{1, L"UUID"}, 10);
  Tarsk::TaskPersistentInfo target;
  const auto copy = target;
  // 101 is 100 for an array error plus the array's reason 1. A container error would come back
  // below 100 and point to another failure.
  EXPECT_EQ(ElementReason([&] { Tarsk::Load(*c, target); }), 101);
  // The UUID is the first field Load reads, so this also covers a failure before anything else was
  // copied.
  EXPECT_EQ(target, copy);
}

TEST(TaskRecords, ListsReplaceTheCallersVectorOnlyWhenEveryElementWasRead) {
  Tarsk::TaskRuntimeInfoList list{std::make_shared<Tarsk::TaskRuntimeInfo>(),
                                  std::make_shared<Tarsk::TaskRuntimeInfo>()};
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, list);
  // The second element loses its version header.
  c->GetArray(qs::Tag{1, L"Items"})->CreateContainer(1)->Write(qs::Tag{2, L"x"}, std::int32_t{1});
  Tarsk::TaskRuntimeInfoList held{std::make_shared<Tarsk::TaskRuntimeInfo>()};
  // Remembers the pointer, because a list replaced by an equal one would pass a comparison by
  // value.
  const auto heldElement = held[0];
  // The first element loads and the second throws, so the list under construction already holds
  // one record when it is dropped.
  EXPECT_THROW(Tarsk::Load(*c, held), qs::ContainerElementAccessError);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], heldElement);

  // An empty "Items" gives an empty list.
  auto empty = tree::CreateContainer();
  Tarsk::Save(*empty, Tarsk::TaskInfoList{});
  // Begins with one element, so an empty list afterwards shows that Load replaced it.
  Tarsk::TaskInfoList infos{std::make_shared<Tarsk::TaskInfo>()};
  Tarsk::Load(*empty, infos);
  EXPECT_TRUE(infos.empty());

  // A null element cannot be saved.
  Tarsk::TaskInfoList withNull{std::make_shared<Tarsk::TaskInfo>(), nullptr};
  auto target = tree::CreateContainer();
  // The null comes after a valid element, so a check of the first element alone would miss it.
  EXPECT_THROW(Tarsk::Save(*target, withNull), qs::InvalidDataError);
}

TEST(TaskRecords, DecodeRpcBlobNeverReportsAFailureAsSuccess) {
  // Static, so that the lambda below can count without a capture. A lambda with a capture could
  // not be turned into a function pointer.
  static int released = 0;
  auto release = [](void* p) {
    ++released;
    EXPECT_NE(p, nullptr);
  };
  Tarsk::TaskInfo info;
  info.PersistentInfo.Name = L"decoded";
  Bytes good = ToBytes(info);
  Bytes garbage{0, 0, 0};
  Bytes wrongVersion;
  {
    auto c = tree::CreateContainer();
    Tarsk::Save(*c, info);
    // Overwrites the 1.0 header with 2.0, a major above the one the reader takes. The fields
    // themselves stay valid.
    qs::WriteVersion(*c, qs::kVersionTag, 2, 0);
    wrongVersion = tree::ToBinary(*c);
  }
  struct Case {
    const char* name;
    Bytes* bytes;
    std::int32_t status;
    // How often the release function must run: once for each buffer that was passed in, whether or
    // not it decoded, and not at all for null.
    int releases;
  };
  const Case cases[] = {{"good", &good, 0, 1},
                        {"garbage", &garbage, -1, 1},
                        {"other major", &wrongVersion, -1, 1},
                        {"null", nullptr, -1, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter is static and would otherwise carry over from the previous case.
    released = 0;
    Tarsk::TaskInfo out;
    out.PersistentInfo.Name = L"before";
    std::uint8_t* data = tc.bytes ? tc.bytes->data() : nullptr;
    const std::uint32_t size = tc.bytes ? static_cast<std::uint32_t>(tc.bytes->size()) : 0;
    // The unary plus turns the lambda into a plain function pointer.
    EXPECT_EQ(Tarsk::DecodeRpcBlob(size, data, out, +release), tc.status);
    EXPECT_EQ(released, tc.releases);
    // A failure must leave the caller's record alone, which is why the name starts as something
    // other than the decoded one.
    EXPECT_EQ(out.PersistentInfo.Name, tc.status == 0 ? L"decoded" : L"before");
  }
}

// A record whose reader raises a chosen product error.
struct FailingRecord {
  // Static because the decoder calls Load with nothing but the container and the record; the test
  // sets the code before each call.
  static inline std::int16_t code = 0;
};
// Lives in the same namespace as its record, so that argument-dependent lookup finds it from
// inside the decoding template.
void Load(const qs::IContainer&, FailingRecord&) { throw Tarsk::ProductError(FailingRecord::code, "f", 1); }

TEST(TaskRecords, DecodeRpcBlobMapsProductErrors) {
  // These bytes have to get as far as Load. If decoding them failed, the cases would not return
  // the codes thrown there.
  Bytes empty{0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::int16_t code;
    std::int32_t status;
  };
  // The low 16 bits as a signed value; 0 would read as success and is -1.
  const Case cases[] = {{501, 501}, {101, 101}, {-2, -2}, {0, -1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    FailingRecord::code = tc.code;
    FailingRecord r;
    // No release function is passed here, so the buffer stays with the test.
    EXPECT_EQ(Tarsk::DecodeRpcBlob(static_cast<std::uint32_t>(empty.size()), empty.data(), r), tc.status);
  }
}

TEST(TaskSchedule, DefaultsAndValueTypes) {
  Tarsk::Settings::TaskSchedule s;
  EXPECT_EQ(s.DaysOfWeek, 2);
  EXPECT_EQ(s.DurationLimit, 60u);
  EXPECT_EQ(s.RandomizationPeriod, 60);
  Tarsk::Settings::TaskSchedule back;
  // Changed before the Load so that the loaded value has to replace it.
  back.Enable = true;
  Tarsk::Load(*tree::CreateContainer(ToBytes(s)), back);
  EXPECT_EQ(back, s);

  auto c = tree::CreateContainer();
  Tarsk::Save(*c, s);
  // Stores the start time as a 32-bit integer, which is not the type the reader asks for. The
  // reader must refuse it instead of converting.
  c->Write(qs::Tag{8, L"StartTime"}, std::int32_t{5});
  // The value sits directly in the container, so the reason comes back without the 100 added for
  // arrays.
  EXPECT_EQ(ElementReason([&] { Tarsk::Load(*c, back); }), qs::reason::kInvalidType);
}

TEST(TaskSchedule, NestedInTaskInfoWithItsOwnHeader) {
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, Tarsk::TaskInfo{});
  std::uint16_t major = 0;
  // Starts at 9 so that the 0 expected below has to come from the nested header.
  std::uint16_t minor = 9;
  // Reads the header of the child container, not that of the TaskInfo around it.
  qs::ReadVersion(*c->GetContainer(qs::Tag{4, L"ActualSchedule"}), qs::kVersionTag, major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

TEST(TaskFilter, MatchesByMaskTypeAndCategory) {
  using Tarsk::TaskFilter;
  struct Case {
    const char* name;
    TaskFilter filter;
    Tarsk::TaskType type;
    Tarsk::TaskCategory category;
    bool matches;
  };
  // The unsigned 0x1000u selects the mask constructor, a plain integer the one for a single type.
  // 4097 is 0x1001 and 4098 is 0x1002, so both share the bit 0x1000; 8193 is 0x2001 and does not.
  // Type 0 and the unknown category each leave their test open, so the default filter matches
  // everything listed.
  const Case cases[] = {
      {"default, file monitor", TaskFilter(), 4097, Tarsk::kTaskCategorySystem, true},
      {"default, anything", TaskFilter(), 16391, Tarsk::kTaskCategoryUnknown, true},
      {"mask 0x1000, 4097", TaskFilter(0x1000u, Tarsk::kTaskCategoryUnknown, true, true), 4097,
       Tarsk::kTaskCategoryUser, true},
      {"mask 0x1000, 4098", TaskFilter(0x1000u, Tarsk::kTaskCategoryUnknown, true, true), 4098,
       Tarsk::kTaskCategoryUser, true},
      {"mask 0x1000, 8193", TaskFilter(0x1000u, Tarsk::kTaskCategoryUnknown, true, true), 8193,
       Tarsk::kTaskCategoryUser, false},
      {"type equal", TaskFilter(8193, Tarsk::kTaskCategoryUnknown, true, true), 8193, Tarsk::kTaskCategoryUser,
       true},
      {"type differs", TaskFilter(8193, Tarsk::kTaskCategoryUnknown, true, true), 8194, Tarsk::kTaskCategoryUser,
       false},
      {"category equal", TaskFilter(0, Tarsk::kTaskCategoryGroup, true, true), 8193, Tarsk::kTaskCategoryGroup,
       true},
      {"category differs", TaskFilter(0, Tarsk::kTaskCategoryGroup, true, true), 8193, Tarsk::kTaskCategoryUser,
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.filter.Matches(tc.type, tc.category), tc.matches);
  }
  // The two flags are checked apart from the table because Matches takes only a type and a
  // category.
  const TaskFilter d;
  EXPECT_TRUE(d.Persistent);
  EXPECT_TRUE(d.Temporary);
}

TEST(TaskRunAsInfo, EmptyPasswordIsABinaryValueAndOtherTypesAreRefused) {
  Tarsk::TaskRunAsInfo info;
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, info);
  // Starts with a byte in it, so an empty result shows that the stored value was read.
  Bytes password{9};
  c->Read(qs::Tag{3, L"ImpersonationPassword"}, password);
  EXPECT_TRUE(password.empty());
  // Replaces the bytes with text under the same tag, which changes the type of the value.
  c->Write(qs::Tag{3, L"ImpersonationPassword"}, std::wstring(L"secret"));
  Tarsk::TaskRunAsInfo target{true, L"kept", {1}};
  EXPECT_EQ(ElementReason([&] { Tarsk::Load(*c, target); }), qs::reason::kInvalidType);
  // The password is the last field read. The flag and login were already read by then, and the
  // target still keeps its own.
  EXPECT_EQ(target, (Tarsk::TaskRunAsInfo{true, L"kept", {1}}));
}

TEST(ProductInfo, DefaultHasPresentEmptyArrays) {
  Tarsk::BL::ProductInfo info;
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, info);
  // One name serves all three ids, so each array has to be found by its id.
  for (std::uint32_t id : {5u, 6u, 7u}) EXPECT_EQ(c->GetArray(qs::Tag{id, L"n"})->Size(), 0u);
  Tarsk::BL::ProductInfo back;
  // Filled first, so that the empty arrays have to clear what the target held.
  back.Components = {1};
  back.InstalledPatches = {std::make_shared<Tarsk::PatchInfo>(L"x")};
  Tarsk::Load(*c, back);
  EXPECT_EQ(back, info);
}

TEST(ProductInfo, CopiesShareNoPatch) {
  Tarsk::BL::ProductInfo source;
  source.ProductVersion = "8.0.1";
  source.Components = {1, 2};
  // The null entry checks that copying does not dereference it and keeps its place in the list.
  source.InstalledPatches = {std::make_shared<Tarsk::PatchInfo>(L"p1"), nullptr};
  source.ApplicablePatches = {std::make_shared<Tarsk::PatchInfo>(L"p2")};
  source.InstallId = L"id";
  Tarsk::BL::ProductInfo constructed(source);
  Tarsk::BL::ProductInfo assigned;
  assigned = source;
  // Construction and assignment are separate code paths, so both copies go through the same
  // checks.
  for (Tarsk::BL::ProductInfo* copy : {&constructed, &assigned}) {
    EXPECT_EQ(*copy, source);
    EXPECT_EQ(copy->InstalledPatches[1], nullptr);
    // Writes through the copy's pointer. If the copy shared the patch, the source would show the
    // change below.
    copy->InstalledPatches[0]->display_name = L"changed";
    copy->ApplicablePatches[0]->uid = L"changed";
  }
  EXPECT_TRUE(source.InstalledPatches[0]->display_name.empty());
  EXPECT_EQ(source.ApplicablePatches[0]->uid, L"p2");
  // Assigning through a reference avoids the warning that compilers give for a plain
  // self-assignment.
  const Tarsk::BL::ProductInfo& self = assigned;
  assigned = self;  // assigning a record to itself keeps it
  EXPECT_EQ(assigned.InstalledPatches.size(), 2u);
}

TEST(HostSystemInfo, OperatingSystemFieldsAreGatedByMinorOne) {
  Tarsk::BL::HostSystemInfo def;
  auto written = tree::CreateContainer();
  Tarsk::Save(*written, def);
  // Starts at 9, which is neither of the defaults expected below.
  std::uint32_t v = 9;
  written->Read(qs::Tag{1, L"1"}, v);
  EXPECT_EQ(v, 1u);
  written->Read(qs::Tag{2, L"2"}, v);
  EXPECT_EQ(v, 0u);

  auto onlyFirst = tree::CreateContainer();
  // Minor 0 promises the first field only, and only that one is written.
  qs::WriteVersion(*onlyFirst, qs::kVersionTag, 1, 0);
  onlyFirst->Write(qs::Tag{1, L"1"}, std::uint32_t{8});
  Tarsk::BL::HostSystemInfo target{2, 6, 3};
  Tarsk::Load(*onlyFirst, target);
  // The first value becomes 8 while 6 and 3 stay: fields that the old version lacks keep what the
  // target had.
  EXPECT_EQ(target, (Tarsk::BL::HostSystemInfo{8, 6, 3}));

  // The same container now claims minor 1 without having the fields that go with it, so the reader
  // must report the first one as not found.
  qs::WriteVersion(*onlyFirst, qs::kVersionTag, 1, 1);
  EXPECT_EQ(ElementReason([&] { Tarsk::Load(*onlyFirst, target); }), qs::reason::kNotFound);
  // The first field was readable in this attempt too, yet the target is unchanged as a whole.
  EXPECT_EQ(target, (Tarsk::BL::HostSystemInfo{8, 6, 3}));
}

TEST(PatchInfo, KindIsCarriedUnchecked) {
  Tarsk::PatchInfo p(L"uid");
  // Load brings the number back as it is, without comparing it with the known kinds.
  p.type = 7;
  Tarsk::PatchInfo back;
  Tarsk::Load(*tree::CreateContainer(ToBytes(p)), back);
  EXPECT_EQ(back.type, 7);
  EXPECT_EQ(back.uid, L"uid");
}

// Checks the code and also the place the error names. The file and number are literals in the
// throwing code, so changing them there breaks these tests.
template <typename Fn>
void ExpectProductError(Fn&& fn, const char* file, std::uint32_t line) {
  try {
    fn();
    // Reached only if the call returned. An exception of another type is not caught here and fails
    // the test by itself.
    ADD_FAILURE() << "no error";
  } catch (const Tarsk::ProductError& e) {
    EXPECT_EQ(e.code(), 101u);
    EXPECT_EQ(e.subsystem(), 4);
    EXPECT_STREQ(e.record()->file(), file);
    EXPECT_EQ(e.record()->line(), line);
  }
}

TEST(TaskResultHolders, CreateByTaskType) {
  // 16390 is the type of a bases download and 16391 that of a components download, as the holders
  // used below show.
  EXPECT_EQ(Tarsk::TaskResultHolderBase::Create(16390)->GetType(), 16390);
  EXPECT_EQ(Tarsk::TaskResultHolderBase::Create(16391)->GetType(), 16391);
  // 16389 lies just below the accepted types, 4097 is a type used for tasks without such a result,
  // and 0 and -1 are outside the usual numbers.
  for (Tarsk::TaskType type : {16389, 0, 4097, -1})
    ExpectProductError([&] { Tarsk::TaskResultHolderBase::Create(type); }, "common/datastruct/taskresultholder", 26);
}

// The service gathers a download's result by appending each instance's to
// an empty holder: what a single instance said must come through whole, and
// the date of merged bases is never later than any index they came from.
TEST(TaskResultHolders, BasesDownloadedCombinesByOrAndKeepsTheDateOfTheBases) {
  using R = Tarsk::DownloadBasesResult;
  // The dates differ by 99 seconds, enough to tell which side was taken. With bases only on the
  // other side, 1797327000 wins over the later 1797327099, because the later date belongs to no
  // bases. With bases on both sides the minimum is taken, unless one date is 0, which makes the
  // result 0.
  const struct {
    const char* what;
    R mine, theirs, merged;
  } cases[] = {
      {"one instance into an empty holder", {}, {true, 1797327000}, {true, 1797327000}},
      {"an instance without bases", {}, {false, 1797327000}, {false, 1797327000}},
      {"an undated instance", {}, {true, 0}, {true, 0}},
      {"bases from one of two", {false, 1797327099}, {true, 1797327000}, {true, 1797327000}},
      {"bases from the first of two", {true, 1797327000}, {false, 1797327099}, {true, 1797327000}},
      {"bases from both: the earlier date", {true, 1797327099}, {true, 1797327000}, {true, 1797327000}},
      {"bases from both, one undated", {true, 1797327099}, {true, 0}, {true, 0}},
      {"bases from neither: the later date", {false, 1797327000}, {false, 1797327099}, {false, 1797327099}},
  };
  for (const auto& c : cases) {
    // New holders for each case, so no result carries over.
    Tarsk::TaskResultHolder<16390> a;
    Tarsk::TaskResultHolder<16390> b;
    a.Result() = c.mine;
    b.Result() = c.theirs;
    a.Append(b);
    EXPECT_EQ(a.Result(), c.merged) << c.what;
  }
  Tarsk::TaskResultHolder<16390> self;
  self.Result() = {true, 1797327000};
  // Both sides are the same object here: the flags are both true and the smaller of two equal
  // dates is that date, so nothing changes.
  self.Append(self);
  EXPECT_EQ(self.Result(), (R{true, 1797327000}));
}

TEST(TaskResultHolders, ComponentsAppendSharesEntriesInOrderAndRefusesOtherTypes) {
  auto p1 = std::make_shared<Tarsk::PatchInfo>(L"1");
  auto p2 = std::make_shared<Tarsk::PatchInfo>(L"2");
  auto p3 = std::make_shared<Tarsk::PatchInfo>(L"3");
  Tarsk::TaskResultHolder<16391> a;
  Tarsk::TaskResultHolder<16391> b;
  a.Result().AvailableEntries = {p1};
  b.Result().AvailableEntries = {p2};
  b.Result().DownloadedPatches = {p3};
  a.Append(b);
  // Compares shared pointers, so this holds only if the entries are the very same objects, in the
  // order of appending.
  EXPECT_EQ(a.Result().AvailableEntries, (Tarsk::PatchInfoList{p1, p2}));
  EXPECT_EQ(a.Result().DownloadedPatches, (Tarsk::PatchInfoList{p3}));

  Tarsk::TaskResultHolder<16390> bases;
  bases.Result().BasesDownloaded = true;
  ExpectProductError([&] { a.Append(bases); }, "common/datastruct/TaskResultHolder", 75);
  // The type check comes before any merging, so the refused append left both lists as they were.
  EXPECT_EQ(a.Result().AvailableEntries, (Tarsk::PatchInfoList{p1, p2}));
  EXPECT_EQ(a.Result().DownloadedPatches, (Tarsk::PatchInfoList{p3}));
  // The refusal has to work in the other direction too, since each holder type has its own Append.
  ExpectProductError([&] { bases.Append(a); }, "common/datastruct/TaskResultHolder", 75);
  EXPECT_TRUE(bases.Result().BasesDownloaded);

  a.Append(a);
  // Appending a holder to itself doubles the list once. Inserting from a vector into itself
  // without a copy would use iterators that the insertion may invalidate.
  EXPECT_EQ(a.Result().AvailableEntries, (Tarsk::PatchInfoList{p1, p2, p1, p2}));
}

TEST(TaskResultHolders, SaveAndLoadThroughTheBase) {
  auto holder = Tarsk::TaskResultHolderBase::Create(16391);
  // The cast is valid because Create returns this holder type for 16391.
  auto& typed = static_cast<Tarsk::TaskResultHolder<16391>&>(*holder);
  typed.Result().DownloadedPatches = {std::make_shared<Tarsk::PatchInfo>(L"d")};
  auto c = tree::CreateContainer();
  holder->Save(*c);
  auto back = Tarsk::TaskResultHolderBase::Create(16391);
  // The holder to load into has to be created from the task type first; the type is not taken from
  // the bytes.
  back->Load(*tree::CreateContainer(tree::ToBinary(*c)));
  EXPECT_EQ(static_cast<Tarsk::TaskResultHolder<16391>&>(*back).Result(), typed.Result());
  // A bases result is not a components result.
  auto bases = Tarsk::TaskResultHolderBase::Create(16390);
  // Components are written with major 2 and the bases reader takes only 1, so the header check
  // refuses them before any field with the same id is read.
  EXPECT_THROW(bases->Load(*c), qs::IncompatibleVersionError);
}

using platform::testing::LogCapture;

TEST(BlockedHosts, UndecodableBuffersAreSkippedAndLogged) {
  // Must exist before the decoding, so that the messages it logs are captured.
  LogCapture capture;
  Bytes a = ToBytes(Tarsk::BlockedHostInfo(L"a", 1, 2));
  Bytes b = ToBytes(Tarsk::BlockedHostInfo(L"b"));
  Bytes newer;
  {
    auto c = tree::CreateContainer();
    Tarsk::Save(*c, Tarsk::BlockedHostInfo(L"newer"));
    // Keeps the fields and raises only the major, so the entry fails on its version.
    qs::WriteVersion(*c, qs::kVersionTag, 2, 0);
    newer = tree::ToBinary(*c);
  }
  Bytes garbage{1, 2, 3};
  // The order matters for the log check: index 1 is an empty buffer, 2 has a newer version, 3 is
  // not a container, and good entries stand at both ends, so decoding has to go on after a
  // failure.
  const Tarsk::RpcBuffer buffers[] = {{static_cast<std::uint32_t>(a.size()), a.data()},
                                      {0, nullptr},
                                      {static_cast<std::uint32_t>(newer.size()), newer.data()},
                                      {static_cast<std::uint32_t>(garbage.size()), garbage.data()},
                                      {static_cast<std::uint32_t>(b.size()), b.data()}};
  // The old entry must be gone afterwards, as the result replaces the list instead of adding to
  // it.
  std::vector<Tarsk::BlockedHostInfo> hosts{Tarsk::BlockedHostInfo(L"old")};
  Tarsk::DecodeBlockedHosts(buffers, 5, hosts);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], Tarsk::BlockedHostInfo(L"a", 1, 2));
  EXPECT_EQ(hosts[1], Tarsk::BlockedHostInfo(L"b"));
  const std::string text = capture.Text();
  // The number is the index of the buffer, not of the decoded host: entry 2 is the third buffer
  // although only one host was decoded before it.
  EXPECT_NE(text.find("blocked host entry 2 skipped"), std::string::npos) << text;
  EXPECT_NE(text.find("blocked host entry 3 skipped"), std::string::npos) << text;
  // An empty buffer is skipped without a message. The space after the number keeps the search from
  // matching entry 10 and above.
  EXPECT_EQ(text.find("entry 1 "), std::string::npos) << text;
}

TEST(ImportExport, DefaultsAskForEverything) {
  Tarsk::Settings::ImportExportOptions o;
  EXPECT_TRUE(o.AllAppSettings && o.AllTasks && o.AllTemplates && o.UserPermissions);
  EXPECT_TRUE(o.AppSettingsSections.empty() && o.Tasks.empty() && o.Templates.empty());
  Tarsk::Settings::ImportExportResults r;
  // The result starts at -1, so an operation that never set it does not read as the success value
  // 0.
  EXPECT_EQ(r.UserPermissionsResult, -1);
  EXPECT_EQ(Tarsk::Settings::ImportExportResults::TaskResult{}.Result, -1);
}

// Section numbers come from clients and documents: a number that names no
// section is carried as it stands, for the settings manager to refuse.
TEST(ImportExport, SectionNumbersTravelUnchangedWhateverTheirValue) {
  // The casts build values without relying on a named section, as a reader gets them from stored
  // integers.
  const Tarsk::AppSettingsSection sections[] = {Tarsk::kBLSettingsSection, Tarsk::kHSMSettingsSection,
                                                static_cast<Tarsk::AppSettingsSection>(0),
                                                static_cast<Tarsk::AppSettingsSection>(42),
                                                static_cast<Tarsk::AppSettingsSection>(-7)};
  Tarsk::Settings::ImportExportOptions o;
  // The list is compared with this flag off, so the flag has to survive the round trip as well.
  o.AllAppSettings = false;
  o.AppSettingsSections.assign(std::begin(sections), std::end(sections));
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, o);
  Tarsk::Settings::ImportExportOptions back;
  Tarsk::Load(*c, back);
  EXPECT_EQ(back, o);

  for (const Tarsk::AppSettingsSection section : sections) {
    SCOPED_TRACE(static_cast<int>(section));
    const Tarsk::Settings::ImportExportResults::AppSettingsResult r{section, 3, L""};
    auto rc = tree::CreateContainer();
    Tarsk::Save(*rc, r);
    std::int32_t stored = 0;
    // Reads the number without the record's own Load, to see what was stored and not just that
    // both directions agree.
    rc->Read(qs::Tag{1, L"1"}, stored);
    EXPECT_EQ(stored, static_cast<std::int32_t>(section));
    Tarsk::Settings::ImportExportResults::AppSettingsResult read;
    Tarsk::Load(*rc, read);
    EXPECT_EQ(read, r);
  }
}

TEST(ImportExport, TaskUuidsTravelAsTextAndBadTextIsRefused) {
  Tarsk::Settings::ImportExportOptions o;
  const platform::Uuid id = platform::Uuid::Create();
  o.Tasks = {id};
  auto c = tree::CreateContainer();
  Tarsk::Save(*c, o);
  std::wstring text;
  // Reads the element as text straight from the container, which fails if the UUID was stored in
  // another form.
  c->GetArray(qs::Tag{5, L"5"})->Get(0, text);
  EXPECT_EQ(text, platform::text::UuidToWString(id));

  // The last text is a UUID with one digit missing from its final group. The empty text is refused
  // with code 0, so the exception and not the code tells the failure.
  const struct {
    const wchar_t* text;
    std::uint32_t code;
  } bad[] = {{L"not-a-uuid", 1705}, {L"", 0}, {L"65e81704-0526-4e1a-8317-69ee1d1ba10", 1705}};
  for (const auto& tc : bad) {
    SCOPED_TRACE(testing::Message() << tc.code);
    // Replaces the one valid element in place and leaves the rest of the options as saved.
    c->GetArray(qs::Tag{5, L"5"})->Set(0, std::wstring(tc.text));
    Tarsk::Settings::ImportExportOptions target;
    // A value to recognise the target by: it must still be 3 after the failed load.
    target.BuilderOption = 3;
    try {
      Tarsk::Load(*c, target);
      ADD_FAILURE() << "accepted";
    } catch (const Quenta::Error& e) {
      EXPECT_EQ(e.code(), tc.code);
      // The place comes from the UUID parser, not from the options reader that calls it.
      EXPECT_STREQ(e.record()->file(), "quenta/util/uuid_wrapper");
      EXPECT_EQ(e.record()->line(), 86u);
    }
    EXPECT_EQ(target.BuilderOption, 3);
    EXPECT_TRUE(target.Tasks.empty());
  }
}

TEST(ImportExport, ResultsWithEmptyListsKeepTheUserPermissionsResult) {
  Tarsk::Settings::ImportExportResults r;
  Bytes bytes = ToBytes(r);
  Tarsk::Settings::ImportExportResults back;
  // Set to 5 so that the -1 below is seen to come from the bytes. There -1 is a loaded field,
  // while the function itself returned 0.
  back.UserPermissionsResult = 5;
  back.Tasks = {std::make_shared<Tarsk::Settings::ImportExportResults::TaskResult>()};
  ASSERT_EQ(Tarsk::DeserializeImportExportResults(static_cast<std::uint32_t>(bytes.size()), bytes.data(), back), 0);
  EXPECT_EQ(back.UserPermissionsResult, -1);
  EXPECT_TRUE(back.Tasks.empty());
}

TEST(ImportExport, SerializeAndDeserializeHelpersReportFailures) {
  Tarsk::Settings::ImportExportOptions o;
  o.AllTasks = false;
  o.Tasks = {platform::Uuid::Create()};
  // Holds a byte beforehand, so the round trip works only if the output is replaced and not added
  // to.
  Bytes bytes{7};
  ASSERT_EQ(Tarsk::SerializeImportExportOptions(o, bytes), 0);
  Tarsk::Settings::ImportExportOptions back;
  Tarsk::Load(*tree::CreateContainer(bytes), back);
  EXPECT_EQ(back, o);

  // A null template cannot be written: -1 and the bytes stay.
  o.Templates = {nullptr};
  Bytes kept{7};
  // Writes to a vector of its own, because the good bytes from above are needed again further
  // down.
  EXPECT_EQ(Tarsk::SerializeImportExportOptions(o, kept), -1);
  EXPECT_EQ(kept, Bytes{7});

  Tarsk::Settings::ImportExportResults results;
  // A value other than the default -1, so that a reset record would be noticed at the end.
  results.UserPermissionsResult = 4;
  Bytes garbage{0, 0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(Tarsk::DeserializeImportExportResults(static_cast<std::uint32_t>(garbage.size()), garbage.data(),
                                                  results),
            -1);
  // No data at all counts as a failure, not as an empty result.
  EXPECT_EQ(Tarsk::DeserializeImportExportResults(0, nullptr, results), -1);
  // Options are not results.
  EXPECT_EQ(Tarsk::DeserializeImportExportResults(static_cast<std::uint32_t>(bytes.size()), bytes.data(), results),
            -1);
  // Checked once after three different failures; each of them had to leave the record alone.
  EXPECT_EQ(results.UserPermissionsResult, 4);
}

}  // namespace

namespace {

TEST(ImportExport, FailuresAreLoggedUnderTheOperationsName) {
  LogCapture capture;
  Tarsk::Settings::ImportExportOptions withNull;
  // A null template makes serializing fail, as the bytes in garbage do for deserializing.
  withNull.Templates = {nullptr};
  Bytes bytes;
  Bytes garbage{0, 0, 0, 0, 0, 0, 0, 1, 0};
  Tarsk::Settings::ImportExportResults results;
  const struct {
    const char* name;
    // A std::function lets two calls with different arguments share one table. The lambdas capture
    // by reference, so the objects above have to outlive the loop.
    std::function<std::int32_t()> call;
    const char* line;
  } cases[] = {
      {"serialize", [&] { return Tarsk::SerializeImportExportOptions(withNull, bytes); },
       "blctrl SerializeImportExportOptions: error occured: Error occured at "},
      {"deserialize",
       [&] {
         return Tarsk::DeserializeImportExportResults(static_cast<std::uint32_t>(garbage.size()), garbage.data(),
                                                      results);
       },
       "blctrl DeserializeImportExportResults: error occured: Error occured at "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.call(), -1);
    const std::string text = capture.Text();
    // Searches for the operation's own name, so a message from the other case in the captured text
    // cannot satisfy the check.
    EXPECT_NE(text.find(tc.line), std::string::npos) << text;
  }
}

}  // namespace
