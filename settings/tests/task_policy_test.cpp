// The policy records of the task settings: their parameter form, the two
// nested policy records, and their application over the task settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "policy_test_util.h"
#include "tool/error.h"
#include "tarsk/settings/task_policy_ser.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::Settings {
namespace {

using namespace Testing;  // NOLINT

// Takes a clone first, so the closing comparison shows that a refused policy left the settings
// exactly as they were. The refusal has to be a ProductError with code 503 whose record names the
// applier's file and the given line. ADD_FAILURE does not return, so the comparison also runs when
// the policy was wrongly accepted.
void ExpectPolicyRefused(TaskSettingsHolderBase& holder, const PolicyHolderBase& policy, std::uint32_t line) {
  auto before = holder.Clone();
  try {
    holder.ApplyPolicy(policy);
    ADD_FAILURE() << "policy accepted";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 503);
    EXPECT_STREQ(e.record()->file(), "settings/PolicyApplier");
    EXPECT_EQ(e.record()->line(), line);
  }
  EXPECT_TRUE(holder.Equals(*before));
}

TEST(TaskPolicyHolderTest, FactoryCreatesDefaultHolderOfEachTaskPolicy) {
  struct Case {
    std::uint32_t type;
    // The record type differs from row to row, so the comparison with a default record is wrapped
    // in a function that knows the concrete type. A new row must name the same record type in
    // RecordOf and in the default it compares with.
    std::function<bool(const PolicyHolderPtr&)> isDefault;
  };
  const Case cases[] = {
      {7, [](const PolicyHolderPtr& h) { return RecordOf<OasPolicy>(h) == OasPolicy{}; }},
      {8, [](const PolicyHolderPtr& h) { return RecordOf<OdsPolicy>(h) == OdsPolicy{}; }},
      {9, [](const PolicyHolderPtr& h) { return RecordOf<SCPolicy>(h) == SCPolicy{}; }},
      {11, [](const PolicyHolderPtr& h) { return RecordOf<UpdatePolicy>(h) == UpdatePolicy{}; }},
      {12, [](const PolicyHolderPtr& h) { return RecordOf<RetranslateUpdatesPolicy>(h) == RetranslateUpdatesPolicy{}; }},
      {15, [](const PolicyHolderPtr& h) { return RecordOf<WebTrafficMonitorPolicy>(h) == WebTrafficMonitorPolicy{}; }},
      {16,
       [](const PolicyHolderPtr& h) { return RecordOf<MailTrafficMonitorPolicy>(h) == MailTrafficMonitorPolicy{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto holder = CreatePolicyHolder(c.type);
    // Stops the test here on an empty holder, because the next lines dereference it.
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->GetPolicyType(), static_cast<std::int32_t>(c.type));
    EXPECT_TRUE(c.isDefault(holder));
  }
  // Defaults the settings records do not share.
  EXPECT_EQ(OdsPolicy{}.ScanType.Value, 0);
  EXPECT_EQ(OdsPolicy{}.InfectedFirstAction.Value.ActionType, 3);
  EXPECT_EQ(WebTrafficMonitorPolicy{}.InfectedAction.Value.ActionType, 1);
  EXPECT_EQ(WebTrafficMonitorPolicy{}.SuspiciousAction.Value.ActionType, 3);
  // The settings side starts differently: the settings table in task_settings_test.cpp has
  // UseHeuristicAnalyzer true for OasSettings and HeuristicAnalyzerLevel 2 for SCSettings, against
  // false and 1 here. Copying defaults from one side to the other would break this.
  EXPECT_FALSE(OasPolicy{}.UseHeuristicAnalyzer.Value);
  EXPECT_EQ(SCPolicy{}.HeuristicAnalyzerLevel.Value, 1);
}

// Sends one filled record through the binary and the XML form and compares the results with a copy
// whose lock attributes are cleared. The holder is built from the uncleared record, so the cleared
// copy is what both forms must return.
template <class P>
void ExpectRoundTrip(const char* label) {
  SCOPED_TRACE(label);
  P busy = Busy<P>();
  // A busy record equal to the default would make the round trip meaningless, since a reader that
  // dropped fields would still produce the expected record.
  ASSERT_FALSE(busy == P{});
  P expected = busy;
  ClearLockAttributes(expected);
  PolicyHolder<P> holder(busy);
  EXPECT_TRUE(RecordOf<P>(ThroughBinary(holder)) == expected);
  std::string text;
  // ThroughXml fills text while the condition is evaluated, so a failure prints the XML that was
  // produced.
  EXPECT_TRUE(RecordOf<P>(ThroughXml(holder, &text)) == expected) << text;
}

TEST(TaskPolicyParamFormTest, EveryTaskPolicyRoundTrips) {
  ExpectRoundTrip<OasPolicy>("OasPolicy");
  ExpectRoundTrip<OdsPolicy>("OdsPolicy");
  ExpectRoundTrip<SCPolicy>("SCPolicy");
  ExpectRoundTrip<UpdatePolicy>("UpdatePolicy");
  ExpectRoundTrip<RetranslateUpdatesPolicy>("RetranslateUpdatesPolicy");
  ExpectRoundTrip<WebTrafficMonitorPolicy>("WebTrafficMonitorPolicy");
  ExpectRoundTrip<MailTrafficMonitorPolicy>("MailTrafficMonitorPolicy");
}

// "CommonSettings" and "Base" are never enforced themselves: their node says
// false and holds the nested record, whose own fields are policy fields.
TEST(TaskPolicyParamFormTest, NestedPolicyRecordNodes) {
  // The tag finds the node of the nested record, innerField picks one field inside it as a sample,
  // and major is the version of the nested record, not of the policy around it.
  struct Case {
    std::uint32_t type;
    QS::Tag tag;
    QS::Tag innerField;
    std::uint16_t major;
  };
  const Case cases[] = {
      {11, {1, L"CommonSettings"}, {2, L"ConnectionOptions"}, 2},
      {12, {1, L"CommonSettings"}, {1, L"SourceOptions"}, 2},
      {15, {1, L"Base"}, {8, L"TimeLimit"}, 1},
      {16, {1, L"Base"}, {3, L"ScanExtensionMasks"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto c1 = QS::StlDTree::CreateContainer();
    CreatePolicyHolder(c.type)->Save(*c1);
    auto node = c1->GetContainer(c.tag);
    // Starts as true, so a read that left the variable alone would fail the check below.
    bool mandatory = true;
    node->Read(kParamMandatoryTag, mandatory);
    EXPECT_FALSE(mandatory);
    auto nested = node->GetContainer(kParamValueTag);
    std::uint16_t major = 0, minor = 0;
    LoadParamVersion(*nested, major, minor);
    EXPECT_EQ(major, c.major);
    auto field = nested->GetContainer(c.innerField);
    // An ordinary policy field keeps a two-element array under the value tag with the mandatory
    // flag beside it. The node around it keeps a container under that same value tag, which is how
    // the two kinds of node differ.
    EXPECT_EQ(field->GetArray(kParamValueTag)->Size(), 2u);
    EXPECT_TRUE(field->Contains(kParamMandatoryTag));
  }
}

TEST(TaskPolicyParamFormTest, VersionsAndGates) {
  {
    SCOPED_TRACE("SCPolicy 1.0 reads only the action, 1.1 also the trusted zone");
    SCPolicy busy = Busy<SCPolicy>();
    ClearLockAttributes(busy);
    for (std::uint16_t minor : {0, 1, 2}) {
      auto c = QS::StlDTree::CreateContainer();
      PolicyHolder<SCPolicy>(busy).Save(*c);
      // The record is saved complete and then relabelled with an older minor. The newer elements
      // are therefore still in the container, and leaving them unread is the work of the version
      // gate, not of a missing key.
      SaveParamVersion(*c, 1, minor);
      PolicyHolder<SCPolicy> holder;
      holder.Load(*c);
      // Starts from the defaults, so a field above the gate must come out with its default. With
      // minor 1 the action and the trusted zone flag come from the busy record, while both
      // heuristic fields stay at their defaults.
      SCPolicy expected;
      expected.SuspiciousScriptAction = busy.SuspiciousScriptAction;
      if (minor >= 1) expected.UseTrustedZoneSettings = busy.UseTrustedZoneSettings;
      if (minor >= 2) {
        expected.UseHeuristicAnalyzer = busy.UseHeuristicAnalyzer;
        expected.HeuristicAnalyzerLevel = busy.HeuristicAnalyzerLevel;
      }
      EXPECT_EQ(holder.GetPolicy(), expected) << minor;
    }
  }
  struct Refused {
    const char* label;
    std::uint32_t type;
    // Chooses the container whose version is spoiled: the policy itself, or the record nested
    // inside it.
    std::function<QS::IContainer&(QS::IContainer&)> record;
    std::uint16_t major;
  };
  auto top = [](QS::IContainer& c) -> QS::IContainer& { return c; };
  auto common = [](QS::IContainer& c) -> QS::IContainer& {
    // The lambda returns a reference, so the static pointer keeps the container alive after the
    // return. The next call replaces it, so a reference from an earlier call must not be used
    // after that.
    static std::shared_ptr<QS::IContainer> keep;
    keep = c.GetContainer(QS::Tag{1, L"CommonSettings"})->GetContainer(kParamValueTag);
    return *keep;
  };
  const Refused refused[] = {
      {"OasPolicy 1.x", 7, top, 1},
      {"OdsPolicy 2.x", 8, top, 2},
      {"UpdateCommonPolicy 1.x", 11, common, 1},
      {"PredefinedTasksPolicy 1.x", 13, top, 1},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.label);
    auto c = QS::StlDTree::CreateContainer();
    CreatePolicyHolder(r.type)->Save(*c);
    // Everything but this header stays as saved, so the version is the reason for the refusal. For
    // the UpdateCommonPolicy row the outer header keeps its own version and loading has to fail on
    // the inner record.
    SaveParamVersion(r.record(*c), r.major, 0);
    try {
      CreatePolicyHolder(r.type)->Load(*c);
      ADD_FAILURE() << "loaded";
    } catch (const QS::IncompatibleVersionError& e) {
      EXPECT_STREQ(e.record()->file(), "settings/policy_ser");
    }
  }
}

// ---- application ----------------------------------------------------------------

// An on-demand scan with `areas` scan areas.
TaskSettingsHolder<OdsSettings> OdsWithAreas(int areas) {
  TaskSettingsHolder<OdsSettings> holder;
  for (int i = 0; i < areas; ++i) {
    OdsSettings::ScanArea area;
    area.AreaName = L"area" + std::to_wstring(i);
    holder.GetSettings().ScanScope.value.push_back(area);
  }
  return holder;
}

TEST(TaskApplyPolicyTest, OnDemandPolicyGoesIntoEveryArea) {
  OdsPolicy policy;
  // The arguments are the value, the keep-current flag and the mandatory flag. A mandatory field
  // locks the setting and gives it the policy's value; with keep-current also set, the setting's
  // own value is used in place of the policy's.
  policy.ScanPacked = PolicyField<bool>(false, false, true);
  policy.InfectedFirstAction = PolicyField<OdsSettings::ScanAction>(OdsSettings::ScanAction{5}, false, true);
  policy.ExcludeMasks = PolicyField<std::vector<std::wstring>>({L"*.tmp"}, false, true);
  policy.UseMicrosoftSignChecking = PolicyField<bool>(false, true, true);
  policy.HeuristicAnalyzerLevel = PolicyField<std::int32_t>(3, false, true);
  policy.UseTrustedZoneSettings = PolicyField<bool>(false, false, true);
  // Keep-current in the policy's own block means each area's own value.
  policy.TimeLimit = PolicyField<std::uint32_t>(1, true, true);

  // With no areas there is no block to write to, yet the scan-level fields below must still be
  // applied.
  for (int areas : {0, 1, 3}) {
    SCOPED_TRACE(areas);
    auto holder = OdsWithAreas(areas);
    auto& s = holder.GetSettings();
    // Gives the areas different limits: with three areas they are 10, 11 and 12. The policy
    // carries the value 1 with keep-current, so a 1, or one area's limit showing up in another,
    // means the wrong value was taken.
    for (int i = 0; i < areas; ++i) s.ScanScope.value[i]->ScanSettings.TimeLimit.value = 10 + i;
    // The list is locked by hand and given a policy list of one area. Applying the policy must
    // leave this lock, the list's size and the block inside that area alone, as the checks after
    // the loop show.
    s.ScanScope.locked = true;
    s.ScanScope.policyValue.push_back(OdsSettings::ScanArea{});
    holder.ApplyPolicy(PolicyHolder<OdsPolicy>(policy));
    for (int i = 0; i < areas; ++i) {
      const ScanSettings& block = s.ScanScope.value[i]->ScanSettings;
      EXPECT_TRUE(block.ScanPacked.locked);
      EXPECT_FALSE(block.ScanPacked.Effective());
      EXPECT_EQ(block.InfectedFirstAction.Effective().ActionType, 5);
      EXPECT_EQ(block.ExcludeMasks.Effective(), std::vector<std::wstring>{L"*.tmp"});
      // The policy says false but keeps the current value, and a default block has true here, so
      // the effective value must stay true.
      EXPECT_EQ(block.UseMicrosoftSignChecking.Effective(), block.UseMicrosoftSignChecking.value);
      EXPECT_EQ(block.TimeLimit.Effective(), static_cast<std::uint32_t>(10 + i));
      EXPECT_FALSE(block.ScanObjects.locked);
    }
    // The scan-level fields, and nothing of the area list itself.
    EXPECT_TRUE(s.HeuristicAnalyzerLevel.locked);
    EXPECT_EQ(s.HeuristicAnalyzerLevel.Effective(), 3);
    EXPECT_FALSE(s.UseTrustedZoneSettings.Effective());
    EXPECT_FALSE(s.UseHeuristicAnalyzer.locked);
    EXPECT_TRUE(s.ScanScope.locked);
    EXPECT_EQ(s.ScanScope.policyValue.size(), 1u);
    EXPECT_FALSE(s.ScanScope.policyValue[0]->ScanSettings.ScanPacked.locked);

    // The default policy unlocks every area's block again.
    holder.ApplyPolicy(PolicyHolder<OdsPolicy>());
    // A default policy field is not mandatory, and applying it clears the lock that the previous
    // policy set instead of passing over the field.
    for (int i = 0; i < areas; ++i) EXPECT_FALSE(s.ScanScope.value[i]->ScanSettings.ScanPacked.locked);
    EXPECT_FALSE(s.HeuristicAnalyzerLevel.locked);
  }
}

TEST(TaskApplyPolicyTest, UpdatePolicies) {
  UpdatePolicy update;
  update.CommonSettings.SourceOptions.Mandatory = true;
  update.CommonSettings.SourceOptions.Value.SourceType = 4;
  update.CommonSettings.SourceOptions.Value.CustomSources.push_back(UpdateSourceOptions::CustomSource{L"ftp://u"});
  // The policy's own connection options are left at their defaults. With keep-current, the value
  // that ends up locked must come from the settings.
  update.CommonSettings.ConnectionOptions = PolicyField<UpdateConnectionOptions>({}, true, true);
  update.Action = PolicyField<std::int32_t>(2, false, true);
  update.ServerRebootAllowed = PolicyField<bool>(true, false, true);
  {
    SCOPED_TRACE("bases update: source and connection only");
    TaskSettingsHolder<UpdateBasesSettings> holder;
    auto& common = holder.GetSettings().CommonSettings;
    common.ConnectionOptions.value.ProxyServer = L"proxy";
    holder.ApplyPolicy(PolicyHolder<UpdatePolicy>(update));
    EXPECT_EQ(common.SourceOptions.Effective(), update.CommonSettings.SourceOptions.Value);
    EXPECT_TRUE(common.ConnectionOptions.locked);
    // Keep-current copies the setting's value into the policy slot, so the proxy set above appears
    // there although the policy does not name one.
    EXPECT_EQ(common.ConnectionOptions.policyValue.ProxyServer, L"proxy");
  }
  {
    SCOPED_TRACE("module update: also its own fields");
    TaskSettingsHolder<UpdateComponentsSettings> holder;
    holder.ApplyPolicy(PolicyHolder<UpdatePolicy>(update));
    const auto& s = holder.GetSettings();
    EXPECT_TRUE(s.CommonSettings.SourceOptions.locked);
    EXPECT_EQ(s.Action.Effective(), 2);
    EXPECT_TRUE(s.ServerRebootAllowed.Effective());
    EXPECT_FALSE(s.AppRestartAllowed.locked);
  }
  {
    SCOPED_TRACE("retranslation");
    RetranslateUpdatesPolicy policy;
    policy.CommonSettings.SourceOptions.Mandatory = true;
    policy.RetranslationFolder = PolicyField<std::wstring>(L"\\\\srv\\upd", false, true);
    TaskSettingsHolder<RetranslateUpdatesSettings> holder;
    holder.ApplyPolicy(PolicyHolder<RetranslateUpdatesPolicy>(policy));
    EXPECT_TRUE(holder.GetSettings().CommonSettings.SourceOptions.locked);
    EXPECT_FALSE(holder.GetSettings().CommonSettings.ConnectionOptions.locked);
    EXPECT_EQ(holder.GetSettings().RetranslationFolder.Effective(), L"\\\\srv\\upd");
    // Both policies carry a CommonSettings block, but that does not make them interchangeable: the
    // holder refuses the other policy type. The holder already has a policy applied, so the
    // unchanged check covers locked fields too.
    ExpectPolicyRefused(holder, PolicyHolder<UpdatePolicy>(), 38);
  }
}

TEST(TaskApplyPolicyTest, MonitorsAndScriptChecker) {
  {
    SCOPED_TRACE("web monitor: the base block and its own fields");
    WebTrafficMonitorPolicy policy;
    policy.Base.ScanExtensionMasks = PolicyField<std::vector<std::wstring>>({L"*.js"}, false, true);
    policy.Base.TimeLimit = PolicyField<std::uint32_t>(5, false, false);
    policy.SuspiciousAction = PolicyField<WebTrafficMonitorSettings::ScanAction>({2}, false, true);
    TaskSettingsHolder<WebTrafficMonitorSettings> holder;
    // Locked beforehand so that the non-mandatory TimeLimit of the policy has a lock to remove.
    holder.GetSettings().Base.TimeLimit.locked = true;
    holder.ApplyPolicy(PolicyHolder<WebTrafficMonitorPolicy>(policy));
    const auto& s = holder.GetSettings();
    EXPECT_EQ(s.Base.ScanExtensionMasks.Effective(), std::vector<std::wstring>{L"*.js"});
    EXPECT_FALSE(s.Base.TimeLimit.locked);
    EXPECT_EQ(s.SuspiciousAction.Effective().ActionType, 2);
    ExpectPolicyRefused(holder, PolicyHolder<MailTrafficMonitorPolicy>(), 38);
  }
  {
    SCOPED_TRACE("mail monitor");
    MailTrafficMonitorPolicy policy;
    policy.Base.UseTrustedZoneSettings = PolicyField<bool>(false, false, true);
    policy.ScanScope = PolicyField<std::int32_t>(2, false, true);
    TaskSettingsHolder<MailTrafficMonitorSettings> holder;
    holder.ApplyPolicy(PolicyHolder<MailTrafficMonitorPolicy>(policy));
    EXPECT_FALSE(holder.GetSettings().Base.UseTrustedZoneSettings.Effective());
    EXPECT_EQ(holder.GetSettings().ScanScope.Effective(), 2);
  }
  {
    SCOPED_TRACE("file monitor: the area lists as whole lists");
    OasPolicy policy;
    OasSettings::ScanArea area;
    area.AreaName = L"C:\\";
    area.ScanSettings.ScanArchived = true;
    policy.ScanScope = PolicyField<RecordList<OasSettings::ScanArea>>(RecordList<OasSettings::ScanArea>{area}, false,
                                                                      true);
    TaskSettingsHolder<OasSettings> holder;
    holder.ApplyPolicy(PolicyHolder<OasPolicy>(policy));
    const auto& scope = holder.GetSettings().ScanScope;
    ASSERT_EQ(scope.Effective().size(), 1u);
    EXPECT_EQ(*scope.Effective()[0], area);
    // The list holds pointers, so equal contents are not enough: the applied list must own its own
    // area objects. Sharing them would let a later change in the settings alter the policy record.
    EXPECT_NE(scope.policyValue[0].get(), policy.ScanScope.Value[0].get());
    // The policy list goes into the policy slot. The setting's own list stays empty and is not
    // merged with it.
    EXPECT_TRUE(holder.GetSettings().ScanScope.value.empty());
  }
  {
    SCOPED_TRACE("script checker");
    SCPolicy policy;
    // The 7 must not take effect: keep-current makes the effective action the default of the
    // settings record, 2.
    policy.SuspiciousScriptAction = PolicyField<std::int32_t>(7, true, true);
    TaskSettingsHolder<SCSettings> holder;
    holder.ApplyPolicy(PolicyHolder<SCPolicy>(policy));
    EXPECT_EQ(holder.GetSettings().SuspiciousScriptAction.Effective(), 2);
    EXPECT_TRUE(holder.GetSettings().SuspiciousScriptAction.locked);
  }
}

TEST(TaskApplyPolicyTest, RefusedPolicies) {
  struct Case {
    TaskType task;
    std::uint32_t policyType;
    std::uint32_t line;
  };
  const Case cases[] = {
      {4097, 8, 38},  {4098, 7, 38},   {8193, 7, 38},   {16385, 12, 38}, {16386, 12, 38},
      {4100, 16, 38}, {4101, 15, 38},  {8194, 8, 53},   {8195, 8, 53},   {16388, 11, 53},
      {16389, 11, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    auto holder = CreateTaskSettingsHolder(c.task);
    ExpectPolicyRefused(*holder, *CreatePolicyHolder(c.policyType), c.line);
  }
}

}  // namespace
}  // namespace Tarsk::Settings
