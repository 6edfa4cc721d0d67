// The application-settings holders and their factory.
#include <gtest/gtest.h>

#include "holder_test_util.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tool/error.h"

namespace Tarsk::Settings {
namespace {

namespace QS = Quenta::Serialization;

using Testing::ExpectProductError;
using Testing::FakePolicy;

// Checks holders of application settings through their base interface: what the factory builds for
// a section, equality, cloning, the full and the values-only stored forms, and the refusal of a
// wrong policy or of a section that is not stored. A fresh holder from the factory serves as the
// reference: a holder counts as default or unchanged when it equals one. Where a test needs the
// fields of a record, it works on the typed holder, cast from the base pointer if necessary. The
// tests share no state and can run in any order.
TEST(AppSettingsHolderTest, FactoryCreatesDefaultHolderForEachSection) {
  struct Case {
    std::int32_t section;
    std::int32_t policyType;
  };
  // Section and policy numbers agree from 1 to 6 and part after that: section 7 takes policy 14, 8
  // takes 13 and 9 takes 18. One can't stand in for the other.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 14}, {8, 13}, {9, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto h = CreateAppSettingsHolder(c.section);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->GetSectionType(), c.section);
    EXPECT_EQ(h->GetPolicyType(), c.policyType);
    EXPECT_TRUE(h->Equals(*CreateAppSettingsHolder(c.section)));
    // Holders of two different sections never compare equal.
    EXPECT_FALSE(h->Equals(*CreateAppSettingsHolder(c.section == 1 ? 2 : 1)));
  }
  auto bl = std::dynamic_pointer_cast<AppSettingsHolder<BLSettings>>(CreateAppSettingsHolder(1));
  ASSERT_TRUE(bl);
  EXPECT_EQ(bl->GetSettings(), BLSettings{});
}

TEST(AppSettingsHolderTest, UnknownSectionIsProductError504) {
  for (std::int32_t section : {0, 10, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(section);
    ExpectProductError([&] { CreateAppSettingsHolder(section); }, 504, "settings/appsettingsholder", 33);
  }
}

TEST(AppSettingsHolderTest, CloneIsIndependent) {
  auto source = std::make_shared<AppSettingsHolder<TrustedZoneSettings>>();
  // An entry has to exist before the clone is made, because entries are reached through a
  // pointer-like wrapper: a shallow copy would share this one, and the later edit of the source
  // would show in the clone.
  source->GetSettings().ExclusionRules.value.push_back(TrustedZoneSettings::ExclusionRule{});
  auto clone = std::dynamic_pointer_cast<AppSettingsHolder<TrustedZoneSettings>>(source->Clone());
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->Equals(*source));
  source->GetSettings().ExclusionRules.value[0]->Description = L"changed in the source";
  source->GetSettings().TrustedProcessesEnabled.value = true;
  EXPECT_TRUE(clone->GetSettings().ExclusionRules.value[0]->Description.empty());
  EXPECT_FALSE(clone->GetSettings().TrustedProcessesEnabled.value);
  EXPECT_FALSE(clone->Equals(*source));
}

TEST(AppSettingsHolderTest, LockedFieldsSurviveOnlyTheFullForm) {
  AppSettingsHolder<QuarantineSettings> h;
  // `value` differs from the other two members so that the forms can be told apart: after the
  // values form `policyValue` and `locked` are false, as in a fresh holder.
  h.GetSettings().ScanAfterUpdate.value = false;
  h.GetSettings().ScanAfterUpdate.policyValue = true;
  h.GetSettings().ScanAfterUpdate.locked = true;

  auto full = QS::StlDTree::CreateContainer();
  h.SaveFull(*full);
  auto fromFull = CreateAppSettingsHolder(2);
  fromFull->LoadFull(*full);
  EXPECT_TRUE(fromFull->Equals(h));

  auto values = QS::StlDTree::CreateContainer();
  h.SaveValues(*values);
  auto fromValues = std::dynamic_pointer_cast<AppSettingsHolder<QuarantineSettings>>(CreateAppSettingsHolder(2));
  fromValues->LoadValues(*values);
  const auto& f = fromValues->GetSettings().ScanAfterUpdate;
  EXPECT_FALSE(f.value);
  EXPECT_FALSE(f.policyValue);
  EXPECT_FALSE(f.locked);
}

TEST(AppSettingsHolderTest, PolicyOfAnotherTypeIsRefusedAndChangesNothing) {
  struct Case {
    std::int32_t section;
    std::int32_t wrongPolicy;
  };
  // Sections 7, 8 and 9 are offered the policy that bears their own number, which a check against
  // the section type instead of the policy type would accept.
  const Case cases[] = {{3, 2}, {7, 7}, {8, 8}, {9, 9}, {1, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto h = CreateAppSettingsHolder(c.section);
    ExpectProductError([&] { h->ApplyPolicy(FakePolicy(c.wrongPolicy)); }, 503, "settings/PolicyApplier", 0);
    EXPECT_TRUE(h->Equals(*CreateAppSettingsHolder(c.section)));
  }
}

TEST(AppSettingsHolderTest, OnlyStorableSectionsPassTheStoreCheck) {
  for (std::int32_t section : {1, 2, 3, 4, 5, 6, 7, 9}) {
    EXPECT_NO_THROW(CheckAppSettingsStorable(*CreateAppSettingsHolder(section))) << section;
  }
  // The predefined tasks section is never stored.
  ExpectProductError([] { CheckAppSettingsStorable(*CreateAppSettingsHolder(8)); }, 504,
                     "settings/appsettingsholder", 0);
}

}  // namespace
}  // namespace Tarsk::Settings
