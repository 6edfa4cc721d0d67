/*
 * Tests the VARIANT conversions against the forms clients see, and not merely as round trips.
 * Shared builders make records with distinctive values, and two helpers look up entries in
 * container VARIANTs and build byte arrays with chosen bounds. The first three tests cover task
 * records and filters, the last two the import and export records. Failure cases start from an
 * output with known contents and check that it comes back unchanged. Some inject platform faults,
 * which the fixture clears after each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "quenta/serialization/com_variant.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/datastruct/variant_forms.h"

namespace ole = platform::oleaut;
namespace qs = Quenta::Serialization;
using ole::SafeArray;
using ole::SafeArrayBound;
using ole::Variant;

namespace {

const platform::Uuid kId1{0x65e81704, 0x0526, 0x4e1a, {0x83, 0x17, 0x69, 0xee, 0x1d, 0x1b, 0xa1, 0x08}};
const platform::Uuid kId2{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// The time -(2^55) - 1 is -36028797018963969, an odd number beyond the 53 bits a double holds
// exactly. A conversion through floating point would therefore show up in the comparisons.
Tarsk::TaskRuntimeInfo Runtime() {
  return Tarsk::TaskRuntimeInfo(kId1, kId2, Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting, 42,
                                -(std::int64_t{1} << 55) - 1, 1700000000);
}

Tarsk::TaskHistoricalInfo Historical() {
  return Tarsk::TaskHistoricalInfo(kId1, kId2, Tarsk::kTaskStateStopped, 1, 2, 3, 100);
}

// The name has a character outside ASCII, so a lossy text conversion would break equality. The
// negative activation time checks that the sign survives.
Tarsk::TaskInfo Info() {
  Tarsk::TaskInfo info;
  info.PersistentInfo = Tarsk::TaskPersistentInfo(kId1, 4097, Tarsk::kTaskCategoryUnknown, L"Name \u20ac", L"alias",
                                                  L"description", 1234567890123);
  info.RuntimeInfo = Runtime();
  info.HistoricalInfo = Historical();
  info.ActualSchedule.Enable = true;
  info.ActualSchedule.DaysOfWeek = 0x7F;
  info.ActualSchedule.ActivateTime = -1;
  return info;
}

// The value of a named entry of a container VARIANT.
const Variant* Entry(const Variant& container, const wchar_t* name) {
  const SafeArray* a = container.array();
  // The elements are read as all names first, then all values in the same order. With 3 entries
  // there are 6 elements, and the name at index 1 has its value at index 4. The pointer returned
  // points into the container's array, so it is valid only while that VARIANT lives.
  const std::size_t n = a->element_count() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (a->variants()[i].BstrText() == name) return &a->variants()[n + i];
  }
  return nullptr;
}

// Builds a one-dimensional VT_UI1 array with any lower bound: 3 bytes with lower bound 7 are
// indexed 7 to 9. An empty vector gives an array of no elements.
Variant Bytes(const std::vector<std::uint8_t>& bytes, std::int32_t lower_bound = 0) {
  auto a = SafeArray::Create(ole::VT_UI1, {SafeArrayBound{static_cast<std::uint32_t>(bytes.size()), lower_bound}});
  std::copy(bytes.begin(), bytes.end(), a->bytes().begin());
  return Variant::FromArray(std::move(a));
}

class VariantForms : public ::testing::Test {
 protected:
  // Clearing here keeps a fault left armed by a failed assertion from reaching the next test.
  void TearDown() override { ole::faults::ClearFaults(); }
};

}  // namespace

TEST_F(VariantForms, TaskRecordsRoundTrip) {
  // Writing and reading back are separate functions so that the loop can inspect the VARIANT
  // between them.
  struct Case {
    const char* what;
    std::function<bool(Variant&)> write;
    std::function<bool(const Variant&)> read_back_equal;
  } cases[] = {
      {"task information", [](Variant& v) { return Tarsk::WriteToVariant(Info(), v); },
       [](const Variant& v) {
         Tarsk::TaskInfo out;
         return Tarsk::ReadFromVariant(v, out) && out == Info();
       }},
      {"runtime information", [](Variant& v) { return Tarsk::WriteToVariant(Runtime(), v); },
       [](const Variant& v) {
         Tarsk::TaskRuntimeInfo out;
         return Tarsk::ReadFromVariant(v, out) && out == Runtime();
       }},
      {"historical information", [](Variant& v) { return Tarsk::WriteToVariant(Historical(), v); },
       [](const Variant& v) {
         Tarsk::TaskHistoricalInfo out;
         return Tarsk::ReadFromVariant(v, out) && out == Historical();
       }},
      {"task information list",
       [](Variant& v) {
         Tarsk::TaskInfoList list{std::make_shared<Tarsk::TaskInfo>(Info()), std::make_shared<Tarsk::TaskInfo>()};
         return Tarsk::WriteToVariant(list, v);
       },
       [](const Variant& v) {
         Tarsk::TaskInfoList out;
         // The second item was written as a default record, and only its runtime part is compared
         // here.
         return Tarsk::ReadFromVariant(v, out) && out.size() == 2 && *out[0] == Info() &&
                out[1]->RuntimeInfo == Tarsk::TaskRuntimeInfo();
       }},
      {"runtime information list",
       [](Variant& v) {
         Tarsk::TaskRuntimeInfoList list{std::make_shared<Tarsk::TaskRuntimeInfo>(Runtime())};
         return Tarsk::WriteToVariant(list, v);
       },
       [](const Variant& v) {
         Tarsk::TaskRuntimeInfoList out;
         return Tarsk::ReadFromVariant(v, out) && out.size() == 1 && *out[0] == Runtime();
       }},
      {"empty list", [](Variant& v) { return Tarsk::WriteToVariant(Tarsk::TaskInfoList{}, v); },
       [](const Variant& v) {
         // The output starts with one item, so the case passes only if reading replaces the old
         // contents and does not append to them.
         Tarsk::TaskInfoList out{std::make_shared<Tarsk::TaskInfo>()};
         return Tarsk::ReadFromVariant(v, out) && out.empty();
       }},
      {"filter", [](Variant& v) { return Tarsk::WriteToVariant(Tarsk::TaskFilter(0x1000u, 0, Tarsk::kTaskCategoryUser, false, true), v); },
       [](const Variant& v) {
         Tarsk::TaskFilter out;
         // The two flags differ, so exchanging them on the way would fail the comparison.
         return Tarsk::ReadFromVariant(v, out) && out == Tarsk::TaskFilter(0x1000u, 0, Tarsk::kTaskCategoryUser, false, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variant v;
    // These first two checks must stop the test on failure, because the lines after them
    // dereference the array.
    ASSERT_TRUE(c.write(v));
    ASSERT_EQ(v.vt(), ole::VT_ARRAY | ole::VT_VARIANT);
    EXPECT_EQ(v.array()->dims(), 2u);
    // The first element is the name of the version entry, which shows that the version is written
    // ahead of the record's fields.
    EXPECT_EQ(v.array()->variants()[0], Variant::Bstr(L"__VersionInfo"));
    EXPECT_TRUE(c.read_back_equal(v));
  }
}

// Pins the entry names and value types that clients depend on. A round trip alone would not notice
// a field renamed in both the writer and the reader.
TEST_F(VariantForms, TaskInformationKeepsItsNamesAndValueForms) {
  Variant v;
  ASSERT_TRUE(Tarsk::WriteToVariant(Info(), v));
  const Variant* runtime = Entry(v, L"RuntimeInfo");
  ASSERT_NE(runtime, nullptr);
  // A 64-bit time is exact decimal text; a UUID a child container "UUID" of 11 slots.
  EXPECT_EQ(*Entry(*runtime, L"StartTime"), Variant::Bstr(L"-36028797018963969"));
  EXPECT_EQ(*Entry(*runtime, L"CompletePercent"), Variant::UI1(42));
  EXPECT_EQ(*Entry(*runtime, L"CurrentState"), Variant::I4(Tarsk::kTaskStateRunning));
  const Variant* id = Entry(*runtime, L"RuntimeTaskId");
  ASSERT_NE(id, nullptr);
  const Variant* slots = Entry(*id, L"UUID");
  ASSERT_NE(slots, nullptr);
  // The 11 slots match the parts of a UUID: three leading numbers and eight single bytes. The
  // first slot is checked to be Data1 as an unsigned 32-bit value.
  EXPECT_EQ(slots->array()->element_count(), 11u);
  EXPECT_EQ(slots->array()->variants()[0], Variant::UI4(kId2.Data1));
  ASSERT_NE(Entry(v, L"ActualSchedule"), nullptr);
  // The nested schedule carries a version entry of its own, separate from that of the enclosing
  // record.
  EXPECT_NE(Entry(*Entry(v, L"ActualSchedule"), L"__VersionInfo"), nullptr);
}

TEST_F(VariantForms, ClientFiltersAreReadLenientlyAndBadOnesRefused) {
  // Builds a container as a client would, with version 1.0 already in place, so that each case
  // varies only the fields it writes.
  auto build = [](std::function<void(qs::IContainer&)> fill) {
    auto c = qs::ComVariant::CreateContainer();
    qs::WriteVersion(*c, qs::kVersionTag, 1, 0);
    fill(*c);
    Variant v;
    EXPECT_EQ(c->GetVariant(&v), platform::hresult::kOk);
    return v;
  };
  // A client may send numbers as text.
  Variant text_numbers = build([](qs::IContainer& c) {
    // The text "4096" must arrive as the number 0x1000 in the filter compared below.
    c.Write(qs::Tag{1, L"TypeMask"}, std::wstring(L"4096"));
    c.Write(qs::Tag{2, L"Type"}, std::int32_t{0});
    c.Write(qs::Tag{3, L"Category"}, std::int32_t{1});
    c.Write(qs::Tag{4, L"Persistent"}, true);
    c.Write(qs::Tag{5, L"Temporary"}, false);
  });
  Tarsk::TaskFilter f;
  ASSERT_TRUE(Tarsk::ReadFromVariant(text_numbers, f));
  EXPECT_EQ(f, Tarsk::TaskFilter(0x1000u, 0, Tarsk::kTaskCategorySystem, true, false));

  // Serves as the starting value of each refused read. Its fields are unlike those in the cases,
  // so a partly applied read would be noticed.
  const Tarsk::TaskFilter untouched(7u, 8, Tarsk::kTaskCategoryGroup, false, false);
  struct Case {
    const char* what;
    Variant v;
  } cases[] = {
      {"not a container", Variant::I4(1)},
      {"byte array", Bytes({1, 2, 3})},
      {"no version", build([](qs::IContainer&) {})},
      {"wrong major", [&] {
         // Built by hand because the helper above always writes major version 1, and this case
         // needs 2.
         auto c = qs::ComVariant::CreateContainer();
         qs::WriteVersion(*c, qs::kVersionTag, 2, 0);
         Variant v;
         c->GetVariant(&v);
         return v;
       }()},
      {"missing field", build([](qs::IContainer& c) { c.Write(qs::Tag{1, L"TypeMask"}, std::uint32_t{1}); })},
      {"letters for a number", build([](qs::IContainer& c) {
         // The other four fields are valid, so the refusal can only come from the text that is not
         // a number.
         c.Write(qs::Tag{1, L"TypeMask"}, std::wstring(L"all"));
         c.Write(qs::Tag{2, L"Type"}, std::int32_t{0});
         c.Write(qs::Tag{3, L"Category"}, std::int32_t{1});
         c.Write(qs::Tag{4, L"Persistent"}, true);
         c.Write(qs::Tag{5, L"Temporary"}, false);
       })},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Tarsk::TaskFilter out = untouched;
    EXPECT_FALSE(Tarsk::ReadFromVariant(k.v, out));
    EXPECT_EQ(out, untouched);
  }
  // The same guarantee for a record with nested parts: a refused read leaves all of it as it was.
  Tarsk::TaskInfo info = Info();
  EXPECT_FALSE(Tarsk::ReadFromVariant(Variant::Bstr(L"x"), info));
  EXPECT_EQ(info, Info());
}

TEST_F(VariantForms, ImportExportRecordsTravelAsByteArrays) {
  Tarsk::Settings::ImportExportResults results;
  results.AppSettings.push_back(std::make_shared<Tarsk::Settings::ImportExportResults::AppSettingsResult>(
      Tarsk::Settings::ImportExportResults::AppSettingsResult{Tarsk::kBackupSettingsSection, 0, L""}));
  results.Tasks.push_back(std::make_shared<Tarsk::Settings::ImportExportResults::TaskResult>(
      Tarsk::Settings::ImportExportResults::TaskResult{kId1, 5, L""}));
  results.UserPermissionsResult = 1;

  Variant v;
  ASSERT_TRUE(Tarsk::WriteToVariant(results, v));
  // 0x2011 is VT_ARRAY (0x2000) combined with VT_UI1 (0x11). The literal ties the test to the
  // value clients receive, whatever the constants are called.
  ASSERT_EQ(v.vt(), 0x2011);
  // Starting at -1 means that a call which stored nothing could not pass for a lower bound of 0.
  std::int32_t lb = -1;
  v.array()->GetLBound(1, lb);
  EXPECT_EQ(lb, 0);
  // The bytes are the binary container form.
  auto tree = qs::StlDTree::CreateContainer();
  // Serializes the same record directly, so the array must match byte for byte, with no header or
  // padding around the container form.
  Tarsk::Save(*tree, results);
  std::vector<std::uint8_t> binary;
  ASSERT_TRUE(tree->GetBinary(binary, false));
  EXPECT_EQ(std::vector<std::uint8_t>(v.array()->bytes().begin(), v.array()->bytes().end()), binary);

  Tarsk::Settings::ImportExportResults back;
  ASSERT_TRUE(Tarsk::ReadFromVariant(v, back));
  EXPECT_EQ(back, results);

  // Options from a client array whose lower bound is not 0.
  Tarsk::Settings::ImportExportOptions options;
  options.AllTasks = false;
  options.Tasks = {kId1, kId2};
  options.AppSettingsSections = {Tarsk::kBLSettingsSection, Tarsk::kReportingSettingsSection};
  std::vector<std::uint8_t> option_bytes;
  // Options have no writing overload, so their bytes come from the serializer, which returns 0
  // here for success.
  ASSERT_EQ(Tarsk::SerializeImportExportOptions(options, option_bytes), 0);
  // For n bytes with lower bound 7 the upper bound is n + 6, and with -3 it is n - 4. Both must
  // give a count of n, and reading has to start at the first element, not at index 0.
  for (std::int32_t lower : {0, 1, 7, -3}) {
    SCOPED_TRACE(lower);
    Tarsk::Settings::ImportExportOptions read;
    ASSERT_TRUE(Tarsk::ReadFromVariant(Bytes(option_bytes, lower), read));
    EXPECT_EQ(read, options);
  }
}

// Starts from bytes that are known to load, then changes one aspect at a time, so that most
// refusals can be traced to the form and not to the contents.
TEST_F(VariantForms, ImportExportRefusesOtherFormsAndPlatformFailures) {
  Tarsk::Settings::ImportExportResults results;
  results.UserPermissionsResult = 2;
  Variant good;
  ASSERT_TRUE(Tarsk::WriteToVariant(results, good));
  std::vector<std::uint8_t> bytes(good.array()->bytes().begin(), good.array()->bytes().end());

  // An n by 1 array holds the same bytes in the same number of elements, so only the number of
  // dimensions can cause the refusal.
  auto two_dims = SafeArray::Create(ole::VT_UI1, {SafeArrayBound{static_cast<std::uint32_t>(bytes.size()), 0},
                                                  SafeArrayBound{1, 0}});
  std::copy(bytes.begin(), bytes.end(), two_dims->bytes().begin());
  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 1);
  // The array is detached because the case below stores a reference to this pointer. It is
  // declared before the cases and so outlives them.
  std::unique_ptr<SafeArray> referenced = Bytes(bytes).DetachArray();
  Variant container_form;
  ASSERT_TRUE(Tarsk::WriteToVariant(Tarsk::TaskFilter(), container_form));

  struct Case {
    const char* what;
    Variant v;
  } cases[] = {
      {"array of VARIANT", std::move(container_form)},
      {"two dimensions", Variant::FromArray(std::move(two_dims))},
      {"signed bytes", [&] {
         // Same bytes and length as the good array, but with signed elements, so the element type
         // alone is at fault.
         auto a = SafeArray::CreateVector(ole::VT_I1, static_cast<std::uint32_t>(bytes.size()));
         std::copy(bytes.begin(), bytes.end(), a->bytes().begin());
         return Variant::FromArray(std::move(a));
       }()},
      {"by reference", Variant::RefToArray(ole::VT_UI1, &referenced)},
      {"text", Variant::Bstr(L"AQID")},
      {"truncated form", Bytes(truncated)},
      {"empty array", Bytes({})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Tarsk::Settings::ImportExportResults out;
    // The value 9 marks the output. Both reading overloads get each bad input, and both must leave
    // their marker in place.
    out.UserPermissionsResult = 9;
    EXPECT_FALSE(Tarsk::ReadFromVariant(k.v, out));
    EXPECT_EQ(out.UserPermissionsResult, 9);
    Tarsk::Settings::ImportExportOptions options;
    options.BuilderOption = 9;
    EXPECT_FALSE(Tarsk::ReadFromVariant(k.v, options));
    EXPECT_EQ(options.BuilderOption, 9);
  }

  Variant out = Variant::I4(1);
  // The failure is aimed first at creating the array, then at accessing its data, which are
  // separate exits in the byte array writer. The output must still hold its initial number after
  // both.
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayCreate, 0, 1);
  EXPECT_FALSE(Tarsk::WriteToVariant(results, out));
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayAccess, 0, 1);
  EXPECT_FALSE(Tarsk::WriteToVariant(results, out));
  EXPECT_EQ(out, Variant::I4(1));
  // The same access failure on the reading side. The input array must survive it, since the
  // identical read succeeds once the faults are cleared.
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayAccess, 0, 1);
  Tarsk::Settings::ImportExportResults read;
  EXPECT_FALSE(Tarsk::ReadFromVariant(good, read));
  ole::faults::ClearFaults();
  EXPECT_TRUE(Tarsk::ReadFromVariant(good, read));
  EXPECT_EQ(read, results);

  // A task record whose VARIANT cannot be built is a failure, not an empty result.
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayCreate, 0, 1);
  // This goes through the VARIANT container and not the byte array writer, so it checks that a
  // failure inside the container also comes back as false with the output kept.
  EXPECT_FALSE(Tarsk::WriteToVariant(Info(), out));
  EXPECT_EQ(out, Variant::I4(1));
}
