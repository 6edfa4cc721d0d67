// The task settings holders and their factory.
#include <gtest/gtest.h>

#include <functional>

#include "holder_test_util.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tool/error.h"

namespace Tarsk::Settings {
namespace {

namespace QS = Quenta::Serialization;

using Testing::ExpectProductError;
using Testing::FakePolicy;

// The cast yields null for a null holder or one built around another record type, and the `&&`
// then returns false before anything is dereferenced. A true result therefore means both the right
// record type and contents equal to a value-initialised `R`.
template <class R>
bool HoldsDefault(const TaskSettingsHolderPtr& h) {
  auto typed = std::dynamic_pointer_cast<TaskSettingsHolder<R>>(h);
  return typed && typed->GetSettings() == R{};
}

struct FactoryCase {
  TaskType type;
  // A plain function pointer hides the record type, so rows for different settings types can share
  // one array.
  bool (*holdsDefault)(const TaskSettingsHolderPtr&);
  bool takesPolicy;
};

// Both the factory test and the policy test walk this table. A task type added here must not
// remain in the list of unknown types further down.
const FactoryCase kFactoryCases[] = {
    {4097, HoldsDefault<OasSettings>, true},
    {4098, HoldsDefault<SCSettings>, true},
    {4100, HoldsDefault<WebTrafficMonitorSettings>, true},
    {4101, HoldsDefault<MailTrafficMonitorSettings>, true},
    {8193, HoldsDefault<OdsSettings>, true},
    {8194, HoldsDefault<ScanQuarantineSettings>, false},
    {8195, HoldsDefault<CheckAppIntegritySettings>, false},
    {16385, HoldsDefault<UpdateBasesSettings>, true},
    {16386, HoldsDefault<UpdateComponentsSettings>, true},
    {16387, HoldsDefault<RetranslateUpdatesSettings>, true},
    {16388, HoldsDefault<RollbackBasesSettings>, false},
    {16389, HoldsDefault<TestBasesSettings>, false},
};

TEST(TaskSettingsHolderTest, FactoryCreatesDefaultHolderForEachTaskType) {
  for (const FactoryCase& c : kFactoryCases) {
    SCOPED_TRACE(c.type);
    auto h = CreateTaskSettingsHolder(c.type);
    // The assertion ends the whole test, skipping the remaining rows, because the lines after it
    // dereference `h`.
    ASSERT_TRUE(h);
    EXPECT_EQ(h->GetTaskType(), c.type);
    EXPECT_TRUE(c.holdsDefault(h));
    EXPECT_TRUE(h->Equals(*CreateTaskSettingsHolder(c.type)));
    // The comparison partner must be a different type: row 4097 is compared with 4098, and every
    // other row with 4097.
    EXPECT_FALSE(h->Equals(*CreateTaskSettingsHolder(c.type == 4097 ? 4098 : 4097)));
  }
}

TEST(TaskSettingsHolderTest, UnknownTaskTypeIsProductError101) {
  // These values sit around and between the table's runs: 4099 is the gap between 4098 and 4100,
  // while 8192 and 8196 enclose 8193 to 8195.
  for (TaskType type : {0, -1, 4096, 4099, 4102, 8192, 8196, 16384, 16390, 16391, 65535}) {
    SCOPED_TRACE(type);
    ExpectProductError([&] { CreateTaskSettingsHolder(type); }, 101, "settings/tasksettingsholder", 45);
  }
}

TEST(TaskSettingsHolderTest, CloneSharesNothingWithItsSource) {
  auto source = std::make_shared<TaskSettingsHolder<OdsSettings>>();
  auto area = std::make_shared<OdsSettings::ScanArea>();
  area->AreaName = L"C:\\";
  // The scope list stores a shared pointer, so `area` still refers to the element inside the
  // source. Later edits through it would show up in the clone if cloning copied only the pointers.
  source->GetSettings().ScanScope.value.push_back(area);

  auto clone = std::dynamic_pointer_cast<TaskSettingsHolder<OdsSettings>>(source->Clone());
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->Equals(*source));

  area->AreaName = L"D:\\";
  area->ScanSettings.ScanType.value = 3;
  // This field lies directly in the record, whereas the two edits above go through the pointer, so
  // both depths of copying are covered.
  source->GetSettings().UseLowPriorityProcess.value = true;
  // The size must be asserted before element 0 is read.
  ASSERT_EQ(clone->GetSettings().ScanScope.value.size(), 1u);
  EXPECT_EQ(clone->GetSettings().ScanScope.value[0]->AreaName, L"C:\\");
  EXPECT_EQ(clone->GetSettings().ScanScope.value[0]->ScanSettings.ScanType.value, 1);
  EXPECT_FALSE(clone->GetSettings().UseLowPriorityProcess.value);
  EXPECT_FALSE(clone->Equals(*source));
}

// A policy of the wrong type, and any policy for a task that takes none,
// is refused with 503 and leaves the record as it was.
TEST(TaskSettingsHolderTest, ApplyPolicyRefusesWhatItCannotApply) {
  for (const FactoryCase& c : kFactoryCases) {
    SCOPED_TRACE(c.type);
    auto h = CreateTaskSettingsHolder(c.type);
    for (std::int32_t policyType : {0, 7, 8, 9, 99}) {
      ExpectProductError([&] { h->ApplyPolicy(FakePolicy(policyType)); }, 503, "settings/PolicyApplier",
                         c.takesPolicy ? 38 : 53);
    }
    // One holder receives all five policies in turn, so a change left behind by any of them shows
    // up here.
    EXPECT_TRUE(c.holdsDefault(h));
  }
}

// Values form into a fresh holder: equal values, nothing locked.
TEST(TaskSettingsHolderTest, ValuesFormCarriesValuesWithoutLocks) {
  TaskSettingsHolder<OasSettings> source;
  auto& s = source.GetSettings();
  s.ScanByAccessType = SettingField<std::int32_t>{1};
  // The policy value differs from the local value of 1, so mixing up the two would be noticed:
  // after the values form, the loaded field must read value 1, policy value 0, unlocked.
  s.ScanByAccessType.policyValue = 2;
  s.ScanByAccessType.locked = true;
  s.HeuristicAnalyzerLevel.value = 3;
  s.HeuristicAnalyzerLevel.locked = true;
  auto area = std::make_shared<OasSettings::ScanArea>();
  area->AreaName = L"/srv";
  ApplySecurityLevel(area->ScanSettings, 3);
  s.ScanScope.value.push_back(area);

  auto values = QS::StlDTree::CreateContainer();
  source.SaveValues(*values);
  auto fresh = CreateTaskSettingsHolder(4097);
  fresh->LoadValues(*values);
  // The reference outlives the temporary pointer made by the cast because `fresh` still owns the
  // holder.
  const auto& got = std::dynamic_pointer_cast<TaskSettingsHolder<OasSettings>>(fresh)->GetSettings();
  EXPECT_EQ(got.ScanByAccessType.value, 1);
  EXPECT_EQ(got.ScanByAccessType.policyValue, 0);
  EXPECT_FALSE(got.ScanByAccessType.locked);
  EXPECT_EQ(got.HeuristicAnalyzerLevel.value, 3);
  EXPECT_FALSE(got.HeuristicAnalyzerLevel.locked);
  EXPECT_EQ(got.ScanScope.value, s.ScanScope.value);

  // The full form keeps the policy part as well.
  auto full = QS::StlDTree::CreateContainer();
  source.SaveFull(*full);
  // Another new holder is used so that nothing loaded from the values form can influence the
  // comparison.
  auto again = CreateTaskSettingsHolder(4097);
  again->LoadFull(*full);
  EXPECT_TRUE(again->Equals(source));
}

}  // namespace
}  // namespace Tarsk::Settings
