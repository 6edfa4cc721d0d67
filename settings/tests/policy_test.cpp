// Policy records in the parameter form, the policy holders and their
// factory, and the application of policies over the application sections.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "holder_test_util.h"
#include "policy_test_util.h"
#include "tool/error.h"
#include "tarsk/settings/app_policy_ser.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder.h"

namespace Tarsk::Settings::policy_test {
namespace {

using namespace Testing;  // NOLINT

// ---- factory and holders ------------------------------------------------------

TEST(PolicyHolderTest, FactoryCreatesDefaultHolderOfEachApplicationPolicy) {
  // The factory returns a base pointer, while comparing records needs the record type at compile
  // time. Each row therefore carries a lambda tied to its own policy type, and the loop stays free
  // of types.
  struct Case {
    std::uint32_t type;
    std::function<bool(const PolicyHolderPtr&)> isDefault;
  };
  const Case cases[] = {
      {1, [](const PolicyHolderPtr& h) { return RecordOf<BLPolicy>(h) == BLPolicy{}; }},
      {2, [](const PolicyHolderPtr& h) { return RecordOf<QuarantinePolicy>(h) == QuarantinePolicy{}; }},
      {3, [](const PolicyHolderPtr& h) { return RecordOf<BackupPolicy>(h) == BackupPolicy{}; }},
      {4, [](const PolicyHolderPtr& h) { return RecordOf<ReportingPolicy>(h) == ReportingPolicy{}; }},
      {5, [](const PolicyHolderPtr& h) { return RecordOf<HostBlockingPolicy>(h) == HostBlockingPolicy{}; }},
      {6, [](const PolicyHolderPtr& h) { return RecordOf<TrustedZonePolicy>(h) == TrustedZonePolicy{}; }},
      {13, [](const PolicyHolderPtr& h) { return RecordOf<PredefinedTasksPolicy>(h) == PredefinedTasksPolicy{}; }},
      {14, [](const PolicyHolderPtr& h) { return RecordOf<NotificationPolicy>(h) == NotificationPolicy{}; }},
      {18, [](const PolicyHolderPtr& h) { return RecordOf<HSMPolicy>(h) == HSMPolicy{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto holder = CreatePolicyHolder(c.type);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->GetPolicyType(), static_cast<std::int32_t>(c.type));
    EXPECT_TRUE(c.isDefault(holder));
    // Checked on the clone as well, because a holder that is copied through the base interface
    // must still be accepted by the section its original belongs to.
    EXPECT_EQ(holder->Clone()->GetPolicyType(), static_cast<std::int32_t>(c.type));
  }
}

TEST(PolicyHolderTest, FactoryRefusesTypesWithoutPolicy) {
  // The refused numbers are not just those past the end: 10 lies between the accepted 8 and 11,
  // and 17 between 16 and 18. A plain range check in the factory would let both through.
  for (std::uint32_t type : {0u, 10u, 17u, 19u, 4097u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    ExpectProductError([&] { CreatePolicyHolder(type); }, 501, "settings/policyholder", 49);
  }
}

TEST(PolicyHolderTest, DefaultsEnforceNothing) {
  // A default policy must carry no flags, since applying one is expected to unlock the settings.
  // Its values matter all the same: they are what remains in a field that the loader skips because
  // the stored minor version is too low.
  const BLPolicy bl;
  EXPECT_FALSE(bl.UseCpuUsageThreshold.Mandatory || bl.UseCpuUsageThreshold.KeepCurrent ||
               bl.UseCpuUsageThreshold.ValueLocked);
  EXPECT_EQ(bl.TraceSubsystems.Value, L"*");
  EXPECT_EQ(bl.RtpSelfRecoveryAttempts.Value, 10);
  EXPECT_EQ(BackupPolicy{}.RestorePath.Value, L"%NORVAHALDEAPPDATA%\\Restored\\");
  EXPECT_EQ(ReportingPolicy{}.JournalsStoreFolder.Value, L"%NORVAHALDEAPPDATA%\\Reports\\");
  EXPECT_EQ(HSMPolicy{}.ActionType.Value, 1);
}

TEST(PolicyHolderTest, CloneOwnsItsOwnListEntries) {
  TrustedZonePolicy policy;
  policy.TrustedProcesses.Value.push_back(TrustedZoneSettings::TrustedProcess{L"a.exe", L"C:\\", {1}, 2, true});
  PolicyHolder<TrustedZonePolicy> source(policy);
  auto clone = source.Clone();
  // The reference points into the holder owned by `clone`; the pointer made by the cast is gone at
  // the end of this statement. `clone` must therefore stay alive as long as `cloned` is used.
  auto& cloned = std::dynamic_pointer_cast<PolicyHolder<TrustedZonePolicy>>(clone)->GetPolicy();
  EXPECT_EQ(cloned, policy);
  // Two edits for two kinds of sharing: the first changes an existing entry and would show in the
  // source if the entries were shared, the second changes the length and would show if the list
  // itself were.
  cloned.TrustedProcesses.Value[0]->ExecuteModule = L"b.exe";
  cloned.TrustedProcesses.Value.push_back(TrustedZoneSettings::TrustedProcess{});
  EXPECT_EQ(source.GetPolicy(), policy);
}

// ---- parameter form -------------------------------------------------------------

struct RoundTripCase {
  const char* label;
  PolicyHolderPtr busy;      // every value changed, fields enforced in turn
  PolicyHolderPtr expected;  // what a reader gets back: no lock attributes
  // The two holders are base pointers so that cases of different record types fit into one vector.
  // This function is the one member that still knows the record type, and it casts both sides back
  // before comparing.
  std::function<bool(const PolicyHolderPtr&, const PolicyHolderPtr&)> equal;
};

// `expected` is copied from the busy record and only then stripped, so the two differ in nothing
// but the lock attributes. Building it separately would let the two sets of values drift apart.
template <class P>
RoundTripCase MakeRoundTrip(const char* label) {
  P busy = Busy<P>();
  P expected = busy;
  ClearLockAttributes(expected);
  return {label, std::make_shared<PolicyHolder<P>>(busy), std::make_shared<PolicyHolder<P>>(expected),
          [](const PolicyHolderPtr& a, const PolicyHolderPtr& b) { return RecordOf<P>(a) == RecordOf<P>(b); }};
}

// A new application policy needs a row here to have its round trip tested; the list is not derived
// from the factory.
std::vector<RoundTripCase> ApplicationRoundTrips() {
  return {
      MakeRoundTrip<BLPolicy>("BLPolicy"),
      MakeRoundTrip<QuarantinePolicy>("QuarantinePolicy"),
      MakeRoundTrip<BackupPolicy>("BackupPolicy"),
      MakeRoundTrip<ReportingPolicy>("ReportingPolicy"),
      MakeRoundTrip<HostBlockingPolicy>("HostBlockingPolicy"),
      MakeRoundTrip<TrustedZonePolicy>("TrustedZonePolicy"),
      MakeRoundTrip<PredefinedTasksPolicy>("PredefinedTasksPolicy"),
      MakeRoundTrip<NotificationPolicy>("NotificationPolicy"),
      MakeRoundTrip<HSMPolicy>("HSMPolicy"),
  };
}

// By identifiers (the binary form) and by names (an XML text), every value,
// keep-current and enforced flag comes back; the lock attributes do not.
TEST(PolicyParamFormTest, EveryApplicationPolicyRoundTrips) {
  for (const RoundTripCase& rc : ApplicationRoundTrips()) {
    SCOPED_TRACE(rc.label);
    // Guards the checks below against passing for nothing: if the busy record equalled the default
    // one, a reader that loads no fields at all could still return the expected result.
    ASSERT_FALSE(rc.equal(rc.busy, CreatePolicyHolder(static_cast<std::uint32_t>(rc.busy->GetPolicyType()))));
    EXPECT_TRUE(rc.equal(ThroughBinary(*rc.busy), rc.expected));
    // Receives the XML text, both to print it when the comparison fails and to search it
    // afterwards.
    std::string text;
    EXPECT_TRUE(rc.equal(ThroughXml(*rc.busy, &text), rc.expected)) << text;
    // The comparison above can't tell an attribute that was not written from one that was written
    // and lost on reading. Searching the text settles that it is the writer that leaves it out.
    EXPECT_EQ(text.find("VRPRSS_ValLck"), std::string::npos);
  }
}

TEST(PolicyParamFormTest, KeysAreSpelledAsTheServerSendsThem) {
  struct Case {
    std::uint32_t type;
    std::vector<const char*> names;
  };
  // Default policies are enough here, because a key is written whatever its value is. The
  // spellings belong to the exchanged form: `ExclutionRules` and the upper-case `RESTORE_PATH`
  // must stay letter for letter, or the other side no longer finds the field.
  const Case cases[] = {
      {3, {"<RESTORE_PATH>"}},
      {6, {"<ExclutionRules>"}},
      {1, {"<OdsUseSelfRecovery>", "<OdsSelfRecoveryAttempts>", "<RtpUseSelfRecovery>"}},
      {13, {"<Schedule>", "<RandomizationPeriod>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string text;
    ThroughXml(*CreatePolicyHolder(c.type), &text);
    for (const char* name : c.names) EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
  // The server numbers the reporting blocks differently from the section.
  auto c = QS::StlDTree::CreateContainer();
  PolicyHolder<ReportingPolicy> reporting;
  // A value set in one block alone shows which id that block is stored under. With defaults in all
  // of them, reading a neighbouring block by mistake could go unnoticed.
  reporting.GetPolicy().HBEventsStoreSettings.Value.EventSeverity = 2;
  reporting.Save(*c);
  auto node = c->GetContainer(QS::Tag{2, L"HBEventsStoreSettings"});
  std::int32_t severity = 0;
  // The path shows both layouts in one walk: the policy field keeps its record in slot 0 of the
  // value array, while the member inside that record is a plain node whose value is read directly
  // under the value tag.
  node->GetArray(kParamValueTag)->GetContainer(0)->GetContainer(QS::Tag{1, L"EventSeverity"})->Read(kParamValueTag,
                                                                                                     severity);
  EXPECT_EQ(severity, 2);
}

// The three node kinds and the version node, as the server reads them.
TEST(PolicyParamFormTest, NodesHaveTheParameterLayout) {
  auto c = QS::StlDTree::CreateContainer();
  PolicyHolder<HostBlockingPolicy> holder;
  auto& p = holder.GetPolicy();
  // The arguments are the value, keep-current and enforced, in that order. Both flags are true so
  // that each differs from the false it has in a default field.
  p.AttemptsThreshold = PolicyField<std::uint32_t>(9, true, true);
  p.ExcludeHostsList.Value.push_back(HostBlockingSettings::HostFilter{L"*.lan", "10.0.0.1", "10.0.0.9"});
  holder.Save(*c);

  auto version = c->GetContainer(QS::kVersionTag);
  auto versionValue = version->GetArray(kParamValueTag);
  // The variables start at values other than the expected 1 and 0, so a read that leaves its
  // target untouched fails the test. `mandatory` starts as true below for the same reason.
  std::uint16_t major = 0, minor = 9;
  versionValue->Get(0, major);
  versionValue->Get(1, minor);
  bool mandatory = true;
  version->Read(kParamMandatoryTag, mandatory);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_FALSE(mandatory);

  auto field = c->GetContainer(QS::Tag{2, L"AttemptsThreshold"});
  auto value = field->GetArray(kParamValueTag);
  // A policy field stores two slots, the value first and the keep-current flag second. The size is
  // asserted before the slots are read, because a missing slot makes the read throw instead of
  // failing a check.
  ASSERT_EQ(value->Size(), 2u);
  std::uint32_t threshold = 0;
  bool keep = false;
  value->Get(0, threshold);
  value->Get(1, keep);
  field->Read(kParamMandatoryTag, mandatory);
  EXPECT_EQ(threshold, 9u);
  EXPECT_TRUE(keep);
  EXPECT_TRUE(mandatory);
  // The field is enforced and still has no lock attribute: the writer leaves it out, so a reader
  // has to cope with its absence.
  EXPECT_FALSE(field->Contains(kParamValueLockedTag));

  // A list entry is a record of plain member nodes.
  auto list = c->GetContainer(QS::Tag{10, L"ExcludeHostsList"})->GetArray(kParamValueTag)->GetArray(0);
  ASSERT_EQ(list->Size(), 1u);
  // Members of an entry have no keep-current slot, so their value sits directly under the value
  // tag and not in an array. The enforced flag is still written, as false.
  auto start = list->GetContainer(0)->GetContainer(QS::Tag{2, L"StartIPAddress"});
  std::string address;
  start->Read(kParamValueTag, address);
  start->Read(kParamMandatoryTag, mandatory);
  EXPECT_EQ(address, "10.0.0.1");
  EXPECT_FALSE(mandatory);
}

// A container with a default HSMPolicy whose single field node is replaced
// by what `fill` writes into it.
std::shared_ptr<QS::StlDTree::BinaryContainer> HsmWithNode(const std::function<void(QS::IContainer&)>& fill) {
  auto c = QS::StlDTree::CreateContainer();
  // The full save supplies the version node that `Load` needs. Without it the load would fail on
  // the version, and a test of the field node would see the wrong error.
  PolicyHolder<HSMPolicy>().Save(*c);
  fill(*c->CreateContainer(QS::Tag{1, L"ActionType"}));
  return c;
}

// Writes the smallest value a policy field can be read from. Both slots are required: the load
// fails when slot 1 is missing, even if the value in slot 0 is good.
void WriteValueArray(QS::IContainer& node, std::int32_t value, bool keep) {
  auto a = node.CreateArray(kParamValueTag, 2);
  a->Set(0, value);
  a->Set(1, keep);
}

TEST(PolicyParamFormTest, LockAttributesAreOptional) {
  struct Case {
    const char* label;
    std::function<void(QS::IContainer&)> fill;
    // Compared as a whole field, so a row also states which members must come back empty or false.
    // After value, keep-current and enforced come the lock flag and the two texts, which default
    // to absent when left out.
    PolicyField<std::int32_t> expected;
  };
  const Case cases[] = {
      {"value only: not enforced, no lock", [](QS::IContainer& n) { WriteValueArray(n, 4, true); },
       PolicyField<std::int32_t>(4, true, false)},
      {"every attribute",
       [](QS::IContainer& n) {
         WriteValueArray(n, 2, false);
         n.Write(kParamMandatoryTag, true);
         n.Write(kParamValueLockedTag, true);
         n.Write(kParamLockPolicyTag, std::wstring(L"Main policy"));
         n.Write(kParamLockGroupTag, std::wstring(L"Servers"));
       },
       PolicyField<std::int32_t>(2, false, true, true, L"Main policy", L"Servers")},
      {"mistyped lock attributes read as absent",
       [](QS::IContainer& n) {
         // Three attributes carry three wrong types: a number for the flag, a boolean for the
         // first text and a container for the second. The field still loads as enforced at 2,
         // since these attributes are optional; a mistyped enforced flag, in contrast, fails the
         // load.
         WriteValueArray(n, 2, false);
         n.Write(kParamMandatoryTag, true);
         n.Write(kParamValueLockedTag, std::int32_t{1});
         n.Write(kParamLockPolicyTag, true);
         n.CreateContainer(kParamLockGroupTag);
       },
       PolicyField<std::int32_t>(2, false, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PolicyHolder<HSMPolicy> holder;
    // Stale attributes from an earlier load must not survive.
    holder.GetPolicy().ActionType = PolicyField<std::int32_t>(7, true, true, true, L"old", L"old");
    // The result must come from the node alone. In the first row the stale field is enforced and
    // the node has no enforced flag, so the flag has to be reset to false and not merely skipped.
    holder.Load(*HsmWithNode(c.fill));
    EXPECT_EQ(holder.GetPolicy().ActionType, c.expected);
  }
}

// `E` is the exact kind of failure expected. An exception of another type is not caught here and
// reaches the test framework, which reports it as a failure, so a wrong error can't pass as the
// right one.
template <class E>
void ExpectLoadFails(PolicyHolderBase& holder, const QS::IContainer& c, int reason) {
  try {
    holder.Load(c);
    ADD_FAILURE() << "load succeeded";
  } catch (const E& e) {
    EXPECT_EQ(e.reason(), reason);
  }
}

TEST(PolicyParamFormTest, BrokenFieldNodesFailTheLoad) {
  struct Case {
    const char* label;
    std::function<void(QS::IContainer&)> fill;
    // Says which exception a row expects: an array error when the value array exists but a slot is
    // bad, a container error when a member of the node is missing or has the wrong type.
    bool arrayError;
    int reason;
  };
  const Case cases[] = {
      {"no value", [](QS::IContainer& n) { n.Write(kParamMandatoryTag, true); }, false, QS::reason::kNotFound},
      {"value not an array", [](QS::IContainer& n) { n.Write(kParamValueTag, std::int32_t{1}); }, false,
       QS::reason::kInvalidType},
      {"one slot",
       [](QS::IContainer& n) { n.CreateArray(kParamValueTag, 1)->Set(0, std::int32_t{1}); }, true,
       QS::reason::kNotFound},
      {"value of another type",
       [](QS::IContainer& n) {
         // The shape is right and only the type in slot 0 is wrong. Text that looks like a number
         // is not converted; the load is refused with the invalid-type reason.
         auto a = n.CreateArray(kParamValueTag, 2);
         a->Set(0, std::wstring(L"1"));
         a->Set(1, false);
       },
       true, QS::reason::kInvalidType},
      // An enforced flag that cannot be read must not silently unlock the field.
      {"mistyped enforced flag",
       [](QS::IContainer& n) {
         WriteValueArray(n, 1, false);
         n.Write(kParamMandatoryTag, std::int32_t{1});
       },
       false, QS::reason::kInvalidType},
      {"enforced flag as text",
       [](QS::IContainer& n) {
         WriteValueArray(n, 1, false);
         n.Write(kParamMandatoryTag, std::wstring(L"true"));
       },
       false, QS::reason::kInvalidType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PolicyHolder<HSMPolicy> holder;
    auto stored = HsmWithNode(c.fill);
    // The exception type is a template argument and can't be taken from the table at run time, so
    // the flag chooses between two instantiations.
    if (c.arrayError) {
      ExpectLoadFails<QS::ArrayElementAccessError>(holder, *stored, c.reason);
    } else {
      ExpectLoadFails<QS::ContainerElementAccessError>(holder, *stored, c.reason);
    }
  }
  // The one-slot array names the missing slot.
  PolicyHolder<HSMPolicy> holder;
  try {
    holder.Load(*HsmWithNode([](QS::IContainer& n) { n.CreateArray(kParamValueTag, 1)->Set(0, std::int32_t{1}); }));
    ADD_FAILURE();
  } catch (const QS::ArrayElementAccessError& e) {
    EXPECT_EQ(e.index(), 1u);
  }
  // A missing field node.
  auto c = QS::StlDTree::CreateContainer();
  // With the version in place the load gets past the version check, and what it then misses is the
  // field node. An empty container would raise the same exception type for the missing version
  // instead.
  SaveParamVersion(*c, 1, 0);
  ExpectLoadFails<QS::ContainerElementAccessError>(holder, *c, QS::reason::kNotFound);
}

// A BLPolicy stored with `major`.`minor` and every field enforced at a value
// other than its default.
std::shared_ptr<QS::StlDTree::BinaryContainer> BusyBLWithVersion(std::uint16_t major, std::uint16_t minor) {
  auto c = QS::StlDTree::CreateContainer();
  PolicyHolder<BLPolicy>(Busy<BLPolicy>()).Save(*c);
  // Overwrites the version after a full save, so the fields are present in the container whatever
  // version it claims. A field that keeps its default after a load was then skipped because of the
  // version, not because it was absent.
  SaveParamVersion(*c, major, minor);
  return c;
}

TEST(PolicyParamFormTest, VersionsAndMinorGates) {
  BLPolicy busy = Busy<BLPolicy>();
  ClearLockAttributes(busy);
  {
    SCOPED_TRACE("2.0 leaves the fields of 2.1 as they were");
    PolicyHolder<BLPolicy> holder;
    holder.Load(*BusyBLWithVersion(2, 0));
    // Both fields are stored with changed values, yet a container marked 2.0 must leave them at
    // the holder's defaults. The rest of the record has to arrive as stored.
    BLPolicy expected = busy;
    expected.RtpUseSelfRecovery = BLPolicy{}.RtpUseSelfRecovery;
    expected.RtpSelfRecoveryAttempts = BLPolicy{}.RtpSelfRecoveryAttempts;
    EXPECT_EQ(holder.GetPolicy(), expected);
  }
  {
    SCOPED_TRACE("a later minor reads everything");
    PolicyHolder<BLPolicy> holder;
    // Minor 7 is newer than the 2.1 gate tested above. It is accepted because a later minor is
    // taken to add fields without changing the known ones; a different major gives no such
    // assurance.
    holder.Load(*BusyBLWithVersion(2, 7));
    EXPECT_EQ(holder.GetPolicy(), busy);
  }
  for (std::uint16_t major : {0, 1, 3}) {
    SCOPED_TRACE(major);
    PolicyHolder<BLPolicy> holder;
    EXPECT_THROW(holder.Load(*BusyBLWithVersion(major, 1)), QS::IncompatibleVersionError);
    // The refused container holds changed values in its fields, so a holder still equal to the
    // default shows that the version is checked before a field is assigned.
    EXPECT_EQ(holder.GetPolicy(), BLPolicy{});
  }
  {
    SCOPED_TRACE("a plain version header is accepted too");
    auto c = BusyBLWithVersion(2, 1);
    // Written under the same tag as the version node left by the save, so the reader finds the
    // plain form in its place and has to recognise which of the two it was given.
    QS::WriteVersion(*c, QS::kVersionTag, 2, 1);
    PolicyHolder<BLPolicy> holder;
    holder.Load(*c);
    EXPECT_EQ(holder.GetPolicy(), busy);
  }
  for (std::uint16_t major : {2, 3}) {
    SCOPED_TRACE("a plain version header through the XML form, major " + std::to_string(major));
    namespace Xml = QS::Xml;
    auto doc = Xml::XmlDocument::Create();
    auto root = Xml::CreateContainer(doc->CreateDocumentElement(L"Policy"));
    PolicyHolder<BLPolicy>(Busy<BLPolicy>()).Save(*root);
    QS::WriteVersion(*root, QS::kVersionTag, major, 1);
    const std::string text = doc->Save();
    // The reader gets a container built from the parsed text, so it sees what the document carries
    // and not the objects the writer made.
    auto parsed = Xml::CreateConstContainer(Xml::XmlDocument::Parse(text)->DocumentElement());
    PolicyHolder<BLPolicy> holder;
    if (major == 2) {
      holder.Load(*parsed);
      EXPECT_EQ(holder.GetPolicy(), busy) << text;
    } else {
      EXPECT_THROW(holder.Load(*parsed), QS::IncompatibleVersionError);
    }
  }
  {
    SCOPED_TRACE("no version at all");
    auto c = BusyBLWithVersion(2, 1);
    auto empty = QS::StlDTree::CreateContainer();
    PolicyHolder<BLPolicy> holder;
    EXPECT_THROW(holder.Load(*empty), QS::ContainerElementAccessError);
  }
}

TEST(PolicyParamFormTest, NestedRecordsKeepTheirOwnVersions) {
  // An exclusion rule stored as 1.0 has no script-checker flag and no
  // description: they keep the entry's defaults.
  TrustedZonePolicy policy;
  TrustedZoneSettings::ExclusionRule rule;
  // This flag is true by default and the description is empty, as the checks below show. Setting
  // both to something else lets the test tell a skipped member from a loaded one.
  rule.ApplyForScriptChecker = false;
  rule.Description = L"rule";
  rule.ThreatNameMasks = {L"EICAR*"};
  policy.ExclusionRules.Value.push_back(rule);
  auto c = QS::StlDTree::CreateContainer();
  PolicyHolder<TrustedZonePolicy>(policy).Save(*c);
  // The chain goes from the field node to its value array, to the list in slot 0, and to the first
  // entry. The entry is a live part of `c`, so rewriting its version changes what the next load
  // reads.
  auto entry = c->GetContainer(QS::Tag{4, L"ExclutionRules"})->GetArray(kParamValueTag)->GetArray(0)->GetContainer(0);
  // Lowers the entry's version while the policy record keeps its own. The gate must follow the
  // nearest version: going by the outer one would load both members.
  SaveParamVersion(*entry, 1, 0);
  PolicyHolder<TrustedZonePolicy> holder;
  holder.Load(*c);
  ASSERT_EQ(holder.GetPolicy().ExclusionRules.Value.size(), 1u);
  const auto& back = *holder.GetPolicy().ExclusionRules.Value[0];
  EXPECT_TRUE(back.ApplyForScriptChecker);
  EXPECT_EQ(back.Description, L"");
  // This member has no gate at 1.0 and still arrives, so the old version skips single members and
  // not the whole entry.
  EXPECT_EQ(back.ThreatNameMasks, rule.ThreatNameMasks);

  // A nested record of an unknown major is refused, naming its own file.
  SaveParamVersion(*entry, 2, 0);
  try {
    holder.Load(*c);
    ADD_FAILURE();
  } catch (const QS::IncompatibleVersionError& e) {
    EXPECT_STREQ(e.record()->file(), "settings/app_settings_ser");
  }
  // The policy record's own refusal names the policy serializer.
  SaveParamVersion(*c, 2, 0);
  try {
    holder.Load(*c);
    ADD_FAILURE();
  } catch (const QS::IncompatibleVersionError& e) {
    EXPECT_STREQ(e.record()->file(), "settings/policy_ser");
  }
}

// Every nested record refuses an unknown major under its own serializer's
// name: the policy serializer for the nested policy records, the records'
// own serializers for the settings records inside policy values.
TEST(PolicyParamFormTest, NestedRecordsNameTheirOwnReaderWhenRefused) {
  using Nested = std::shared_ptr<QS::IContainer>;
  // Two helpers for two layouts: a policy field keeps its record in slot 0 of the value array,
  // while a plain node, handled by `nodeValue` below, keeps it directly under the value tag. Using
  // the wrong one makes the lookup fail before the load is tried.
  auto policyValue = [](QS::IContainer& c, const QS::Tag& tag) -> Nested {
    return c.GetContainer(tag)->GetArray(kParamValueTag)->GetContainer(0);
  };
  auto nodeValue = [](QS::IContainer& c, const QS::Tag& tag) -> Nested {
    return c.GetContainer(tag)->GetContainer(kParamValueTag);
  };
  struct Case {
    const char* label;
    std::uint32_t type;
    // Finds the nested record inside a saved policy. It returns a live container, since the test
    // rewrites the version in place and then loads the whole policy again.
    std::function<Nested(QS::IContainer&)> find;
    const char* file;
  };
  const Case cases[] = {
      {"task start options", 13, [&](QS::IContainer& c) { return policyValue(c, QS::Tag{1, L"OasTaskStartOptions"}); },
       "settings/app_settings_ser"},
      {"schedule", 13,
       [&](QS::IContainer& c) {
         // The two layouts follow each other here: the start options are the value of a policy
         // field, and the schedule is a plain member of that record.
         return nodeValue(*policyValue(c, QS::Tag{2, L"SCTaskStartOptions"}), QS::Tag{2, L"Schedule"});
       },
       "settings/task_schedule_ser"},
      {"update common policy", 11, [&](QS::IContainer& c) { return nodeValue(c, QS::Tag{1, L"CommonSettings"}); },
       "settings/policy_ser"},
      {"update sources", 12,
       [&](QS::IContainer& c) {
         return policyValue(*nodeValue(c, QS::Tag{1, L"CommonSettings"}), QS::Tag{1, L"SourceOptions"});
       },
       "settings/shared_settings_structs_ser"},
      {"traffic monitor base", 16, [&](QS::IContainer& c) { return nodeValue(c, QS::Tag{1, L"Base"}); },
       "settings/policy_ser"},
      {"event store block", 4,
       [&](QS::IContainer& c) { return policyValue(c, QS::Tag{3, L"QuarantineEventsStoreSettings"}); },
       "settings/app_settings_ser"},
      {"scan action", 8, [&](QS::IContainer& c) { return policyValue(c, QS::Tag{19, L"InfectedSecondAction"}); },
       "settings/task_settings_ser"},
  };
  for (const Case& rc : cases) {
    SCOPED_TRACE(rc.label);
    auto c = QS::StlDTree::CreateContainer();
    CreatePolicyHolder(rc.type)->Save(*c);
    // The outer record keeps its valid version, so the load gets as far as the nested record, and
    // the refusal must come from that record's reader.
    SaveParamVersion(*rc.find(*c), 9, 0);
    try {
      CreatePolicyHolder(rc.type)->Load(*c);
      ADD_FAILURE() << "loaded";
    } catch (const QS::IncompatibleVersionError& e) {
      EXPECT_STREQ(e.record()->file(), rc.file) << "line " << e.record()->line();
    }
  }
}

// Malformed bytes from the administration server never crash the reader.
TEST(PolicyParamFormTest, ListsAreReplacedWholeAndFailuresLeaveTheFieldAsItWas) {
  NotificationPolicy policy;
  policy.EventsAlertOptions.Value.push_back(NotificationSettings::EventAlertOptions{});
  policy.EventsAlertOptions.Value.push_back(NotificationSettings::EventAlertOptions{});
  auto c = QS::StlDTree::CreateContainer();
  PolicyHolder<NotificationPolicy>(policy).Save(*c);

  PolicyHolder<NotificationPolicy> holder;
  NotificationSettings::EventAlertOptions stale;
  stale.EventType = 99;
  // Three stale entries against two stored ones: a reader that overwrote entries one by one would
  // leave the third behind, and one that appended would end with five.
  for (int i = 0; i < 3; ++i) holder.GetPolicy().EventsAlertOptions.Value.push_back(stale);
  holder.Load(*c);
  EXPECT_EQ(holder.GetPolicy().EventsAlertOptions.Value, policy.EventsAlertOptions.Value);

  // The second entry loses its version: the list keeps what it had.
  auto list = c->GetContainer(QS::Tag{1, L"EventsAlertOptions"})->GetArray(kParamValueTag)->GetArray(0);
  // Only the second entry is broken, so the reader has already accepted one when it fails. The
  // list must be gathered apart from the field and moved in at the end, or the holder would be
  // left with half of the new entries.
  list->GetContainer(1)->Write(QS::kVersionTag, std::int32_t{1});
  PolicyHolder<NotificationPolicy> other;
  other.GetPolicy().EventsAlertOptions.Value.push_back(stale);
  EXPECT_THROW(other.Load(*c), QS::ContainerElementAccessError);
  ASSERT_EQ(other.GetPolicy().EventsAlertOptions.Value.size(), 1u);
  // The number 99 marks the entry that was there before the load, so a list of the right length
  // but with a loaded entry in it is caught too.
  EXPECT_EQ(other.GetPolicy().EventsAlertOptions.Value[0]->EventType, 99);
}

// ---- application ----------------------------------------------------------------

TEST(ApplyPolicyTest, FieldRule) {
  struct Case {
    const char* label;
    bool mandatory;
    bool keepCurrent;
    std::wstring policyValue;
    // Expected after the application, from value L"local", policy value
    // L"before", locked.
    std::wstring expectPolicyValue;
    bool expectLocked;
  };
  // In the third row the policy sends `server` with keep-current set, and the field is locked at
  // its own `local`: the policy's value is ignored. The last two rows show that keep-current has
  // no effect without enforcement.
  const Case cases[] = {
      {"enforced at the policy's value", true, false, L"server", L"server", true},
      {"enforced at an empty text", true, false, L"", L"", true},
      {"enforced at the current value", true, true, L"server", L"local", true},
      {"not enforced: unlocked, policy value kept", false, false, L"server", L"before", false},
      {"not enforced, keep current: the same", false, true, L"server", L"before", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AppSettingsHolder<BLSettings> settings;
    // A reference into the holder, so the checks after `ApplyPolicy` see the changed field without
    // fetching the settings again.
    auto& folder = settings.GetSettings().TraceFolder;
    folder.value = L"local";
    folder.policyValue = L"before";
    folder.locked = true;
    BLPolicy policy;
    policy.TraceFolder = PolicyField<std::wstring>(c.policyValue, c.keepCurrent, c.mandatory);
    settings.ApplyPolicy(PolicyHolder<BLPolicy>(policy));
    EXPECT_EQ(folder.value, L"local");
    EXPECT_EQ(folder.policyValue, c.expectPolicyValue);
    EXPECT_EQ(folder.locked, c.expectLocked);
    // A locked field yields the policy value and an unlocked one its own value. The second row
    // matters here: an enforced empty text yields an empty text and does not fall back to `local`.
    EXPECT_EQ(folder.Effective(), c.expectLocked ? c.expectPolicyValue : L"local");
  }
}

// Number of locked settings fields of a record, and the record with every
// lock cleared.
template <class S>
int CountLocked(const S& s) {
  int n = 0;
  // The schema is a tuple of field descriptions, each with a pointer to member. `std::apply`
  // unpacks it and the fold adds one per locked field, so a field added to the schema is counted
  // without a change here.
  std::apply([&](const auto&... spec) { ((n += (s.*(spec.member)).locked ? 1 : 0), ...); },
             RecordSchema<S>::kFields);
  return n;
}
// Takes the record by value and changes the copy, so the caller's record keeps its locks. Policy
// values are left alone, which is what an unlocking policy is expected to do.
template <class S>
S Unlocked(S s) {
  std::apply([&](const auto&... spec) { (((s.*(spec.member)).locked = false), ...); }, RecordSchema<S>::kFields);
  return s;
}
// Counts on the policy side, over the parameter schema. It can be set against `CountLocked` only
// while each policy field has exactly one settings field; two policy fields sharing one would make
// the counts differ.
template <class P>
int CountMandatory(const P& p) {
  int n = 0;
  std::apply([&](const auto&... spec) { ((n += (p.*(spec.member)).Mandatory ? 1 : 0), ...); },
             ParamSchema<P>::kFields);
  return n;
}

struct SectionCase {
  const char* label;
  // Hides the settings and policy types behind a plain call, so that cases for different sections
  // fit into one array.
  std::function<void()> run;
};

// A busy policy locks exactly the fields it enforces (each policy field has
// one settings field); `check` looks at particular fields. The default
// policy then unlocks every field and changes nothing else.
template <class S, class P>
SectionCase MakeSectionCase(const char* label, P policy, std::function<void(const S&, const P&)> check = {}) {
  // Captured by value, because the lambda runs after this function has returned and its parameters
  // are gone.
  return {label, [policy, check] {
            AppSettingsHolder<S> holder;
            holder.ApplyPolicy(PolicyHolder<P>(policy));
            EXPECT_EQ(CountLocked(holder.GetSettings()), CountMandatory(policy));
            // Without this, a policy that enforces nothing would pass with both counts at zero.
            EXPECT_GT(CountLocked(holder.GetSettings()), 0);
            if (check) check(holder.GetSettings(), policy);
            // Must be a copy: the next `ApplyPolicy` changes the record inside the holder, and a
            // reference would compare the result with itself.
            const S afterBusy = holder.GetSettings();
            holder.ApplyPolicy(PolicyHolder<P>());
            EXPECT_EQ(holder.GetSettings(), Unlocked(afterBusy));
            EXPECT_EQ(CountLocked(holder.GetSettings()), 0);
          }};
}

TEST(ApplyPolicyTest, EverySectionTakesItsPolicy) {
  auto hosts = Busy<HostBlockingPolicy>();
  // A busy policy enforces its fields in turn, so whether a given field is enforced depends on its
  // position. Fields whose policy value is checked below get their flags set by hand, and
  // keep-current is cleared because it would replace the policy's value with the current one.
  hosts.ExcludeHostsList.Mandatory = true;
  hosts.ExcludeHostsList.KeepCurrent = false;
  // The zero byte in the middle shows that the block is copied by its length: a copy that stopped
  // at zero would keep one byte of three.
  hosts.ExecActionImpersonationPassword = PolicyField<ByteBlock>(ByteBlock{1, 0, 2}, false, true);
  auto reporting = Busy<ReportingPolicy>();
  reporting.HBEventsStoreSettings.Mandatory = true;
  reporting.HBEventsStoreSettings.KeepCurrent = false;
  // Switched off next to an enforced block of the same kind, so that locking the wrong one of the
  // two is noticed.
  reporting.QuarantineEventsStoreSettings.Mandatory = false;
  auto tasks = Busy<PredefinedTasksPolicy>();
  tasks.OasTaskStartOptions.Mandatory = true;
  tasks.OasTaskStartOptions.KeepCurrent = false;
  auto backup = Busy<BackupPolicy>();
  backup.RestorePath = PolicyField<std::wstring>(L"D:\\r\\", false, true);

  const SectionCase cases[] = {
      MakeSectionCase<BLSettings>("BL", Busy<BLPolicy>(),
                                  std::function<void(const BLSettings&, const BLPolicy&)>(
                                      [](const BLSettings& s, const BLPolicy& p) {
                                        // Fields named differently in the policy reach the right settings.
                                        EXPECT_EQ(s.UseSelfRecovery.locked, p.OdsUseSelfRecovery.Mandatory);
                                        EXPECT_EQ(s.SelfRecoveryAttempts.locked, p.OdsSelfRecoveryAttempts.Mandatory);
                                        EXPECT_EQ(s.UseRtpSelfRecovery.locked, p.RtpUseSelfRecovery.Mandatory);
                                        EXPECT_EQ(s.RtpSelfRecoveryAttempts.locked, p.RtpSelfRecoveryAttempts.Mandatory);
                                      })),
      MakeSectionCase<QuarantineSettings>("Quarantine", Busy<QuarantinePolicy>()),
      MakeSectionCase<BackupSettings>("Backup", backup,
                                      std::function<void(const BackupSettings&, const BackupPolicy&)>(
                                          [](const BackupSettings& s, const BackupPolicy&) {
                                            EXPECT_TRUE(s.RestorePath.locked);
                                            EXPECT_EQ(s.RestorePath.policyValue, L"D:\\r\\");
                                          })),
      MakeSectionCase<ReportingSettings>("Reporting", reporting,
                                         std::function<void(const ReportingSettings&, const ReportingPolicy&)>(
                                             [](const ReportingSettings& s, const ReportingPolicy& p) {
                                               EXPECT_TRUE(s.HBEventsStoreSettings.locked);
                                               EXPECT_EQ(s.HBEventsStoreSettings.policyValue,
                                                         p.HBEventsStoreSettings.Value);
                                               EXPECT_FALSE(s.QuarantineEventsStoreSettings.locked);
                                             })),
      MakeSectionCase<HostBlockingSettings>(
          "HostBlocking", hosts,
          std::function<void(const HostBlockingSettings&, const HostBlockingPolicy&)>(
              [](const HostBlockingSettings& s, const HostBlockingPolicy& p) {
                EXPECT_EQ(s.ExcludeHostsList.policyValue, p.ExcludeHostsList.Value);
                EXPECT_EQ(s.ExecActionImpersonationPassword.policyValue, (ByteBlock{1, 0, 2}));
                // The list is copied, not shared with the policy.
                ASSERT_FALSE(s.ExcludeHostsList.policyValue.empty());
                // Equal contents are checked above; here the addresses must differ. With shared
                // entries, a later edit of the policy would change the locked settings.
                EXPECT_NE(s.ExcludeHostsList.policyValue[0].get(), p.ExcludeHostsList.Value[0].get());
              })),
      MakeSectionCase<TrustedZoneSettings>("TrustedZone", Busy<TrustedZonePolicy>()),
      MakeSectionCase<NotificationSettings>("Notification", Busy<NotificationPolicy>()),
      MakeSectionCase<PredefinedTasksSettings>(
          "PredefinedTasks", tasks,
          std::function<void(const PredefinedTasksSettings&, const PredefinedTasksPolicy&)>(
              [](const PredefinedTasksSettings& s, const PredefinedTasksPolicy& p) {
                EXPECT_EQ(s.OasTaskStartOptions.Effective(), p.OasTaskStartOptions.Value);
              })),
      MakeSectionCase<HSMSettings>("HSM", HSMPolicy{PolicyField<std::int32_t>(3, false, true)},
                                   std::function<void(const HSMSettings&, const HSMPolicy&)>(
                                       [](const HSMSettings& s, const HSMPolicy&) {
                                         // The policy's 3 takes effect while the section's own
                                         // value stays 1, so unlocking the field later brings 1
                                         // back.
                                         EXPECT_EQ(s.ActionType.Effective(), 3);
                                         EXPECT_EQ(s.ActionType.value, 1);
                                       })),
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.label);
    c.run();
  }
}

// Every policy field reaches the settings field of its own key (or of the
// key the section gives the same setting), never a neighbour: each field of
// a busy policy, with its own enforced and keep-current flags, is found
// locked or unlocked at its own value in the settings field of that name.
std::wstring SettingsKeyOf(const std::wstring& policyKey) {
  // Holds the keys that differ between the two sides; a key without a row is returned as it is. A
  // new policy field with a settings field of another name needs a row, or the search for it finds
  // nothing and the test fails.
  static const std::pair<const wchar_t*, const wchar_t*> kRenamed[] = {
      {L"OdsUseSelfRecovery", L"UseSelfRecovery"},
      {L"OdsSelfRecoveryAttempts", L"SelfRecoveryAttempts"},
      {L"RtpUseSelfRecovery", L"UseRtpSelfRecovery"},
      {L"RESTORE_PATH", L"RestorePath"},
  };
  for (const auto& [from, to] : kRenamed) {
    if (policyKey == from) return to;
  }
  return policyKey;
}

// Checks one settings field against the policy field of the same name. A
// named template, so it is instantiated once per pair of field types, not
// once per pair of fields.
struct ByNameCheck {
  template <class PF, class SF>
  void operator()(const PF& pf, const std::wstring& key, const SF& sf, const SF& sfBefore, const wchar_t* name,
                  int& found) const {
    // Called for each settings field in turn, and all but the one with the matching name leave
    // here. The code below is still compiled for those pairs, which is why it has to be valid for
    // unrelated types.
    if (key != name) return;
    ++found;
    using T = std::decay_t<decltype(sf.value)>;
    // Numbers may differ in type between the two sides and are compared after a cast. Class types
    // must be identical, because a cast alone proves little: `std::vector`, for one, can be built
    // explicitly from a number. Pairs that fail take the other branch, which becomes an error only
    // if their names match.
    if constexpr (requires { static_cast<T>(pf.Value); } &&
                  (!std::is_class_v<T> || std::is_same_v<T, std::decay_t<decltype(pf.Value)>>)) {
      EXPECT_EQ(sf.locked, pf.Mandatory);
      EXPECT_TRUE(sf.value == sfBefore.value);
      // Three outcomes: not enforced keeps the old policy value, keep-current takes the field's
      // own value, and otherwise the policy's value is used. The own value is compared before
      // this, as it must not change in any of them.
      if (!pf.Mandatory) {
        EXPECT_TRUE(sf.policyValue == sfBefore.policyValue);
      } else if (pf.KeepCurrent) {
        EXPECT_TRUE(sf.policyValue == sf.value);
      } else {
        EXPECT_TRUE(sf.policyValue == static_cast<T>(pf.Value));
      }
    } else {
      ADD_FAILURE() << "settings field of another type";
    }
  }
};

template <class S, class P>
SectionCase MakeByNameCase(const char* label) {
  return {label, [] {
            const P policy = Busy<P>();
            AppSettingsHolder<S> holder;
            // A copy of the state before the policy, needed because the application changes the
            // record in place. `after` can be a reference, since nothing changes the holder once
            // it is taken.
            const S before = holder.GetSettings();
            holder.ApplyPolicy(PolicyHolder<P>(policy));
            const S& after = holder.GetSettings();
            int checked = 0;
            // One generic lambda for every policy field (instantiated per
            // field type); the settings fields are walked inside it.
            const auto checkPolicyField = [&](const auto& pf, const std::wstring& key) {
              // Narrows the key one character at a time, which gives readable text as long as the
              // keys are plain ASCII.
              SCOPED_TRACE(std::string(key.begin(), key.end()));
              int found = 0;
              std::apply(
                  [&](const auto&... sspec) {
                    (ByNameCheck{}(pf, key, after.*(sspec.member), before.*(sspec.member), sspec.tag.name, found),
                     ...);
                  },
                  RecordSchema<S>::kFields);
              // Zero means that no settings field bears the key, more than one that the key is
              // ambiguous. Either would leave the policy field without a clear target.
              EXPECT_EQ(found, 1);
              ++checked;
            };
            std::apply(
                [&](const auto&... pspec) {
                  (checkPolicyField(policy.*(pspec.member), SettingsKeyOf(pspec.tag.name)), ...);
                },
                ParamSchema<P>::kFields);
            // Ties the number of visited fields to the size of the schema, so a walk that left
            // some out would fail instead of passing quietly.
            EXPECT_EQ(checked, static_cast<int>(std::tuple_size_v<std::decay_t<decltype(ParamSchema<P>::kFields)>>));
          }};
}

TEST(ApplyPolicyTest, EachPolicyFieldLocksTheSettingsFieldOfItsKey) {
  const SectionCase cases[] = {
      MakeByNameCase<BLSettings, BLPolicy>("BL"),
      MakeByNameCase<QuarantineSettings, QuarantinePolicy>("Quarantine"),
      MakeByNameCase<BackupSettings, BackupPolicy>("Backup"),
      MakeByNameCase<ReportingSettings, ReportingPolicy>("Reporting"),
      MakeByNameCase<HostBlockingSettings, HostBlockingPolicy>("HostBlocking"),
      MakeByNameCase<TrustedZoneSettings, TrustedZonePolicy>("TrustedZone"),
      MakeByNameCase<NotificationSettings, NotificationPolicy>("Notification"),
      MakeByNameCase<PredefinedTasksSettings, PredefinedTasksPolicy>("PredefinedTasks"),
      MakeByNameCase<HSMSettings, HSMPolicy>("HSM"),
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.label);
    c.run();
  }
}

TEST(ApplyPolicyTest, DefaultPolicyUnlocksAndKeepsPolicyValues) {
  AppSettingsHolder<QuarantineSettings> holder;
  auto& s = holder.GetSettings();
  s.SizeLimit.value = 10;
  // The three members are set apart on purpose: after unlocking, the policy value must still be
  // 20, and with the lock gone the field's own 10 counts again.
  s.SizeLimit.policyValue = 20;
  s.SizeLimit.locked = true;
  s.StorePath.policyValue = L"E:\\q\\";
  s.StorePath.locked = true;
  // Copied before the policy is applied, while `s` refers to the live record. Clearing the two
  // locks by hand leaves the full comparison to prove that nothing else moved.
  QuarantineSettings expected = s;
  expected.SizeLimit.locked = false;
  expected.StorePath.locked = false;
  holder.ApplyPolicy(PolicyHolder<QuarantinePolicy>());
  EXPECT_EQ(s, expected);
}

TEST(ApplyPolicyTest, KeepCurrentLocksTheValueOfThatMoment) {
  AppSettingsHolder<BLSettings> holder;
  auto& s = holder.GetSettings();
  s.QBSizeCheckPeriod.value = 30;
  BLPolicy policy;
  // The 999 must not show up anywhere: with keep-current set, the value of the moment, 30, becomes
  // the policy value.
  policy.QBSizeCheckPeriod = PolicyField<std::uint32_t>(999, true, true);
  holder.ApplyPolicy(PolicyHolder<BLPolicy>(policy));
  EXPECT_EQ(s.QBSizeCheckPeriod.policyValue, 30u);
  s.QBSizeCheckPeriod.value = 60;
  // The later change to 60 is stored in the field but has no effect while the lock holds. The
  // policy value is a snapshot and does not follow the field.
  EXPECT_EQ(s.QBSizeCheckPeriod.Effective(), 30u);
}

TEST(ApplyPolicyTest, PolicyOfAnotherRecordIsRefusedBeforeAnyChange) {
  struct Case {
    std::int32_t section;
    std::uint32_t policyType;
  };
  // Real policy holders from the factory, paired with the wrong section. Sections 7 and 8 are
  // offered each other's policy, 13 and 14, and sections 2 and 3 likewise, so mixing up two
  // neighbours in the mapping is caught.
  const Case cases[] = {{1, 18}, {2, 3}, {3, 2}, {7, 13}, {8, 14}, {9, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto holder = CreateAppSettingsHolder(c.section);
    // The clone must not share state with the holder, or a change made before the refusal would
    // appear on both sides and the comparison would still hold.
    auto before = holder->Clone();
    ExpectProductError([&] { holder->ApplyPolicy(*CreatePolicyHolder(c.policyType)); }, 503,
                       "settings/PolicyApplier", 38);
    EXPECT_TRUE(holder->Equals(*before));
  }
}

}  // namespace
}  // namespace Tarsk::Settings::policy_test
