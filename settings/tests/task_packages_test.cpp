// Task contexts, environments, worker packages and host descriptions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "named_container.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/app_settings_ser.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk::Settings {
namespace {

namespace QS = Quenta::Serialization;
using Rule = TrustedZoneSettings::ExclusionRule;
using Process = TrustedZoneSettings::TrustedProcess;
using Testing::NamedContainer;

QS::Version VersionOf(const IContainer& c) {
  QS::Version v;
  QS::ReadVersion(c, QS::kVersionTag, v.major, v.minor);
  return v;
}

// Uses EXPECT checks, which do not stop the caller: after a version mismatch the test goes on to
// check the keys.
void ExpectVersion(const IContainer& c, std::uint16_t major, std::uint16_t minor) {
  const QS::Version v = VersionOf(c);
  EXPECT_EQ(v.major, major);
  EXPECT_EQ(v.minor, minor);
}

// Key 1 "1" of several records: a container with its header {1, 0} alone.
void ExpectEmptyRecordAtKey1(const IContainer& c) {
  auto empty = c.GetContainer(QS::Tag{1, L"1"});
  ExpectVersion(*empty, 1, 0);
  EXPECT_FALSE(empty->Contains(QS::Tag{1, L"1"}));
}

// Parses the bytes into a new container, so the checks see what a reader of the binary form gets
// and not the objects that were written.
std::shared_ptr<const IContainer> FromBytes(const std::vector<std::uint8_t>& bytes) {
  return QS::StlDTree::CreateContainer(bytes);
}

// The last three flags select the file monitor, the on-demand scan and the script checker, in that
// order. The name goes into Description, which Names reads back.
Rule MakeRule(const wchar_t* name, bool enabled, bool oas, bool ods, bool sc) {
  Rule r;
  r.Description = name;
  r.Enabled = enabled;
  r.ApplyForFileMonitor = oas;
  r.ApplyForOnDemandScan = ods;
  r.ApplyForScriptChecker = sc;
  return r;
}

// Keeps the list order, so comparing the result checks both which rules passed a filter and their
// sequence.
std::vector<std::wstring> Names(const RecordList<Rule>& rules) {
  std::vector<std::wstring> out;
  for (const auto& r : rules) out.push_back(r->Description);
  return out;
}

TEST(TaskContextTest, NewFileMonitorContextIsWrittenWithItsDefaults) {
  auto c = FromBytes(BL::WriteOasTaskContext(BL::OasTaskContext{}));
  // Minor 2 is the full set of keys: 6 and 7 came with minor 1 and key 8 with minor 2, as
  // HandWrittenContext lays out.
  ExpectVersion(*c, 1, 2);
  ExpectEmptyRecordAtKey1(*c);
  // Starts as the opposite of what key 2 should hold. Keys 5 and 6 then each expect the reverse of
  // the previous result, so a read that leaves b alone is noticed there.
  bool b = true;
  c->Read(QS::Tag{2, L"2"}, b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c->GetArray(QS::Tag{3, L"3"})->Size(), 0u);
  EXPECT_EQ(c->GetArray(QS::Tag{4, L"4"})->Size(), 0u);
  c->Read(QS::Tag{5, L"5"}, b);
  EXPECT_TRUE(b);
  c->Read(QS::Tag{6, L"6"}, b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c->GetArray(QS::Tag{7, L"7"})->Size(), 0u);
  c->Read(QS::Tag{8, L"8"}, b);
  EXPECT_FALSE(b);
}

// Which exclusion rules each task receives, from the effective rules.
TEST(TaskContextTest, ExclusionRulesAreFilteredPerTask) {
  TrustedZoneSettings tz;
  // The rule named disabled applies to all three tasks but is switched off, so it must appear in
  // none of the lists. The single-task rules show that each builder looks at its own flag.
  tz.ExclusionRules.value = {
      MakeRule(L"all", true, true, true, true),
      MakeRule(L"disabled", false, true, true, true),
      MakeRule(L"ods only", true, false, true, false),
      MakeRule(L"oas only", true, true, false, false),
      MakeRule(L"sc only", true, false, false, true),
  };
  const auto oas = BL::BuildOasTaskContext(tz).ExclusionRules;
  const auto ods = BuildOdsTaskEnvironment(tz, HSMSettings{}).ExclusionRules;
  const auto sc = BuildSCTaskEnvironment(tz).ExclusionRules;
  EXPECT_EQ(Names(oas), (std::vector<std::wstring>{L"all", L"oas only"}));
  EXPECT_EQ(Names(ods), (std::vector<std::wstring>{L"all", L"ods only"}));
  EXPECT_EQ(Names(sc), (std::vector<std::wstring>{L"all", L"sc only"}));

  // A locked field contributes its policy value.
  tz.ExclusionRules.policyValue = {MakeRule(L"policy", true, true, true, true)};
  // The policy list replaces the administrator's list and is not merged with it: of the five rules
  // above none remains, only the policy one.
  tz.ExclusionRules.locked = true;
  EXPECT_EQ(Names(BL::BuildOasTaskContext(tz).ExclusionRules), (std::vector<std::wstring>{L"policy"}));
  EXPECT_EQ(Names(BuildSCTaskEnvironment(tz).ExclusionRules), (std::vector<std::wstring>{L"policy"}));

  // The on-demand scan's environment carries the current HSM settings as
  // they are, policy part included.
  HSMSettings hsm;
  // Value, policy and lock are all set, so an environment that carried only the effective 2 would
  // not compare equal.
  hsm.ActionType.value = 3;
  hsm.ActionType.policyValue = 2;
  hsm.ActionType.locked = true;
  EXPECT_EQ(BuildOdsTaskEnvironment(tz, hsm).HSM, hsm);
}

TEST(TaskContextTest, TrustedProcessesOnlyWhenEnabled) {
  TrustedZoneSettings tz;
  Process p;
  p.ExecutePath = L"/usr/bin/backup";
  tz.TrustedProcesses.value.push_back(p);
  // A new context has true here, so the false found below must have come from the settings. It is
  // carried over even while the trusted processes are disabled.
  tz.TrustAllBackupReadOperations.value = false;

  BL::OasTaskContext disabled = BL::BuildOasTaskContext(tz);
  EXPECT_FALSE(disabled.TrustedProcessesEnabled);
  EXPECT_TRUE(disabled.TrustedProcesses.empty());
  EXPECT_FALSE(disabled.TrustAllBackupReadOperations);
  auto written = FromBytes(BL::WriteOasTaskContext(disabled));
  // Key 4 is still written when the processes are disabled, as an array without entries, so a
  // reader finds it in either case.
  EXPECT_EQ(written->GetArray(QS::Tag{4, L"4"})->Size(), 0u);

  tz.TrustedProcessesEnabled.value = true;
  BL::OasTaskContext enabled = BL::BuildOasTaskContext(tz);
  ASSERT_EQ(enabled.TrustedProcesses.size(), 1u);
  EXPECT_EQ(enabled.TrustedProcesses[0]->ExecutePath, L"/usr/bin/backup");

  // Disabled by policy although the administrator enabled them.
  tz.TrustedProcessesEnabled.policyValue = false;
  // The lock makes the policy's false win over the value true set above, and the process list is
  // emptied again just as in the disabled case.
  tz.TrustedProcessesEnabled.locked = true;
  EXPECT_TRUE(BL::BuildOasTaskContext(tz).TrustedProcesses.empty());

  // The environment takes the four fields from the context.
  const OasTaskEnvironmentSettings env = MakeOasTaskEnvironment(enabled);
  EXPECT_TRUE(env.TrustedProcessesEnabled);
  EXPECT_EQ(env.TrustedProcesses, enabled.TrustedProcesses);
  EXPECT_EQ(env.TrustAllBackupReadOperations, enabled.TrustAllBackupReadOperations);
  EXPECT_EQ(env.ExclusionRules, enabled.ExclusionRules);
}

// The context as a worker of `minor` expects it, written key by key.
std::shared_ptr<IContainer> HandWrittenContext(const BL::OasTaskContext& context, std::uint16_t minor) {
  auto c = QS::StlDTree::CreateContainer();
  QS::WriteVersion(*c, QS::kVersionTag, 1, minor);
  // Key 1 is a record that consists of its version header and nothing else.
  QS::WriteVersion(*c->CreateContainer(QS::Tag{1, L"1"}), QS::kVersionTag, 1, 0);
  WriteValue(*c, QS::Tag{2, L"2"}, context.Reserved, Form::kValues);
  WriteValue(*c, QS::Tag{3, L"3"}, context.ReservedTexts, Form::kValues);
  WriteValue(*c, QS::Tag{4, L"4"}, context.TrustedProcesses, Form::kValues);
  WriteValue(*c, QS::Tag{5, L"5"}, context.TrustAllBackupReadOperations, Form::kValues);
  // Minor 0 stops after key 5, minor 1 adds keys 6 and 7, minor 2 adds key 8. The version header
  // and the keys present have to agree, since the reader tests below rely on a true picture of
  // each older layout.
  if (minor >= 1) {
    WriteValue(*c, QS::Tag{6, L"6"}, context.TrustedProcessesEnabled, Form::kValues);
    WriteValue(*c, QS::Tag{7, L"7"}, context.ExclusionRules, Form::kValues);
  }
  if (minor >= 2) WriteValue(*c, QS::Tag{8, L"8"}, context.Handover, Form::kValues);
  return c;
}

// The worker reads back every field the service wrote; a context of an
// older minor version lacks the keys added since, which keep their defaults;
// another major version or a key of the wrong type is refused and the
// reader's record stays as it was.
TEST(TaskContextTest, WorkerReadsTheContextBack) {
  // Nearly every field is moved off its default, so a key that the reader skipped or mixed up
  // shows in the comparison.
  BL::OasTaskContext written;
  written.Reserved = true;
  written.ReservedTexts = {L"host\\user"};
  Process p;
  p.ExecutePath = L"/usr/sbin";
  p.ExecuteModule = L"rsync";
  p.ExecuteModuleHash = {1, 2, 3};
  p.IsTrustedProcess = true;
  written.TrustedProcesses.push_back(p);
  written.TrustAllBackupReadOperations = false;
  written.TrustedProcessesEnabled = true;
  written.ExclusionRules.push_back(MakeRule(L"tmp", true, true, false, false));
  // Byte equality fixes ids, types and version of the real writer against the layout spelled out
  // by hand. It is an ASSERT because the older and damaged contexts below are built from that same
  // helper.
  ASSERT_EQ(BL::WriteOasTaskContext(written), QS::StlDTree::ToBinary(*HandWrittenContext(written, 2)));

  BL::OasTaskContext read;
  BL::ReadOasTaskContext(read, *FromBytes(BL::WriteOasTaskContext(written)));
  EXPECT_EQ(read, written);
  // The second argument sets key 8 in the output. The record itself still has Handover false at
  // this point, so the true that is read can only come from the argument.
  BL::ReadOasTaskContext(read, *FromBytes(BL::WriteOasTaskContext(written, true)));
  EXPECT_TRUE(read.Handover);

  // Version 1.0 holds keys 1 to 5 only: the rest keep their defaults.
  written.Handover = true;
  // The record being filled still holds Handover true and an exclusion rule from the reads before.
  // Their absence afterwards shows that missing keys go back to defaults and do not keep what an
  // earlier read left.
  BL::ReadOasTaskContext(read, *HandWrittenContext(written, 0));
  EXPECT_EQ(read.TrustedProcesses, written.TrustedProcesses);
  // False is the written value and true the default, which proves that key 5 was read from the 1.0
  // context.
  EXPECT_FALSE(read.TrustAllBackupReadOperations);
  EXPECT_FALSE(read.TrustedProcessesEnabled);
  EXPECT_TRUE(read.ExclusionRules.empty());
  EXPECT_FALSE(read.Handover);
  BL::ReadOasTaskContext(read, *HandWrittenContext(written, 1));
  EXPECT_TRUE(read.TrustedProcessesEnabled);
  EXPECT_EQ(read.ExclusionRules, written.ExclusionRules);
  // The source record has Handover true, but a 1.1 context has no key 8 to carry it.
  EXPECT_FALSE(read.Handover);

  const BL::OasTaskContext before = read;
  auto newer = HandWrittenContext(written, 2);
  QS::WriteVersion(*newer, QS::kVersionTag, 2, 0);
  EXPECT_THROW(BL::ReadOasTaskContext(read, *newer), QS::IncompatibleVersionError);
  auto wrongType = HandWrittenContext(written, 2);
  // Puts a single bool where the array of exclusion rules belongs, under a version that is
  // otherwise accepted.
  wrongType->Write(QS::Tag{7, L"7"}, true);
  EXPECT_ANY_THROW(BL::ReadOasTaskContext(read, *wrongType));
  auto newerMinor = HandWrittenContext(written, 2);
  QS::WriteVersion(*newerMinor, QS::kVersionTag, 1, 3);  // a newer minor keeps the keys it read
  EXPECT_NO_THROW(BL::ReadOasTaskContext(read, *newerMinor));
  // The 1.3 context was written with Handover true while the saved copy has false, so the record
  // is put back before the last refusal is compared with it.
  read = before;
  // An empty container has no version header to read, and that is an error too, not a context made
  // of defaults.
  EXPECT_THROW(BL::ReadOasTaskContext(read, *QS::StlDTree::CreateContainer()), Quenta::Error);
  EXPECT_EQ(read, before);
}

TEST(TaskContextTest, HandoverGoesToOneWorkerAtATime) {
  BL::OasContextHandover handover;
  BL::OasTaskContext context;
  std::vector<std::uint8_t> out;
  // The number names the asking worker. The first to ask becomes the holder and gets a context
  // with key 8 set.
  ASSERT_TRUE(handover.Write(context, 100, out));
  bool flag = false;
  FromBytes(out)->Read(QS::Tag{8, L"8"}, flag);
  EXPECT_TRUE(flag);
  // The context itself is unchanged; the plain copy carries no handover.
  FromBytes(BL::WriteOasTaskContext(context))->Read(QS::Tag{8, L"8"}, flag);
  EXPECT_FALSE(flag);

  // Marker bytes: a refused Write must leave the caller's buffer exactly as it was, so the return
  // value has to be checked before the buffer is used.
  std::vector<std::uint8_t> second{1, 2, 3};
  EXPECT_FALSE(handover.Write(context, 200, second));
  EXPECT_EQ(second, (std::vector<std::uint8_t>{1, 2, 3}));
  handover.WorkerDied(200);  // not the holder
  EXPECT_EQ(handover.Holder(), 100u);
  // The holder asking again keeps its flagged context.
  out.clear();
  // The buffer was cleared first, so the flag read next comes from this second call and not from
  // the earlier bytes.
  ASSERT_TRUE(handover.Write(context, 100, out));
  FromBytes(out)->Read(QS::Tag{8, L"8"}, flag);
  EXPECT_TRUE(flag);
  // The repeated request did not release the handover, so worker 200 is still refused. Only the
  // death of the holder, 100, frees it.
  EXPECT_FALSE(handover.Write(context, 200, second));
  handover.WorkerDied(100);
  EXPECT_FALSE(handover.Holder().has_value());
  // Being refused earlier has no lasting effect: once the handover is free, the same worker gets
  // it and becomes the holder.
  EXPECT_TRUE(handover.Write(context, 200, second));
  EXPECT_EQ(handover.Holder(), 200u);
}

TEST(TaskEnvironmentTest, EnvironmentRecordsHaveTheirKeysAndVersions) {
  {
    auto c = QS::StlDTree::CreateContainer();
    SaveEnvironment(TrafficMonitorTaskEnvironmentSettings{}, *c);
    ExpectVersion(*c, 2, 0);
    ExpectEmptyRecordAtKey1(*c);
    EXPECT_EQ(c->GetArray(QS::Tag{2, L"2"})->Size(), 0u);
  }
  {
    // NamedContainer is used where the test needs the names of the keys as well as their ids.
    NamedContainer c;
    OdsTaskEnvironmentSettings env;
    env.HSM.ActionType.value = 3;
    env.HSM.ActionType.locked = true;
    SaveEnvironment(env, c);
    ExpectVersion(c, 2, 0);
    EXPECT_EQ(c.NameOf(3), L"3");
    // The HSM record in its full form.
    auto hsm = c.GetContainer(QS::Tag{3, L"3"});
    // Three slots mean value, policy and lock. The locked value set above could not survive the
    // comparison below if the HSM record were stored by value alone.
    EXPECT_EQ(hsm->GetArray(QS::Tag{1, L"ActionType"})->Size(), 3u);
    OdsTaskEnvironmentSettings back;
    LoadEnvironment(back, c);
    EXPECT_EQ(back, env);
  }
  {
    NamedContainer c;
    OasTaskEnvironmentSettings env;
    env.TrustedProcessesEnabled = true;
    env.TrustedProcesses.push_back(Process{});
    env.ExclusionRules.push_back(MakeRule(L"r", true, true, true, true));
    SaveEnvironment(env, c);
    ExpectVersion(c, 1, 0);
    // Five numbered keys plus the version header. The loop then checks that each key is named by
    // its own number, so id 4 has the name 4.
    EXPECT_EQ(c.KeyCount(), 6u);
    for (std::uint32_t id = 1; id <= 5; ++id) EXPECT_EQ(c.NameOf(id), std::to_wstring(id));
    OasTaskEnvironmentSettings back;
    LoadEnvironment(back, c);
    EXPECT_EQ(back, env);
  }
  {
    auto c = QS::StlDTree::CreateContainer();
    SaveEnvironment(SCTaskEnvironmentSettings{}, *c);
    ExpectVersion(*c, 1, 0);
    QS::WriteVersion(*c, QS::kVersionTag, 2, 0);
    SCTaskEnvironmentSettings back;
    // One rule is put in beforehand, so a reader that cleared the record before refusing version
    // 2.0 would leave a size of 0.
    back.ExclusionRules.push_back(Rule{});
    EXPECT_THROW(LoadEnvironment(back, *c), QS::IncompatibleVersionError);
    EXPECT_EQ(back.ExclusionRules.size(), 1u);
  }
}

// One case per package type: its version, the settings in the full form
// under key 1 and the environment under key 2 for the tasks with one.
struct PackageCase {
  // The label only goes into the failure trace, to tell which package a failed check belongs to.
  const char* label;
  std::uint16_t major, minor;
  // The settings record under key 1 has a version of its own, independent of the package version:
  // a 2.0 package holds settings of major 1.
  std::uint16_t settingsMajor;
  bool hasEnvironment;
  // Builds a new container on each call, so a test can spoil one copy and still have another
  // intact.
  std::function<std::shared_ptr<IContainer>()> write;
  // True if the loaded package equals the original. Errors from loading are not caught here, which
  // is what lets the test expect a version exception from this call.
  std::function<bool(const IContainer&)> readsBack;
};

// Hides the package type behind two functions, so that packages of different types fit into one
// vector. Both closures capture the package by value because they are called after this function
// has returned and its parameter is gone.
template <class P>
PackageCase Case(const char* label, std::uint16_t major, std::uint16_t minor, std::uint16_t settingsMajor,
                 bool env, P package) {
  return {label, major, minor, settingsMajor, env, [package] { return CreateTaskPackage(package); },
          [package](const IContainer& c) {
            // Starts from defaults, so whatever was changed in the original has to come out of the
            // container for the comparison to hold.
            P back;
            LoadTaskPackage(back, c);
            return back == package;
          }};
}

// Each package but the rollback one gets a change in its settings, and some get one in the
// environment too. A package left at its defaults would compare equal even if loading did nothing.
std::vector<PackageCase> PackageCases() {
  OasTaskPackage oas;
  oas.Settings.ScanByAccessType.value = 1;
  oas.Settings.ScanByAccessType.locked = true;
  oas.Settings.ScanScope.value.push_back(OasSettings::ScanArea{});
  oas.Environment.ExclusionRules.push_back(MakeRule(L"r", true, true, false, false));
  SCTaskPackage sc;
  // Only the policy part is changed, and without a lock, so the round trip fails if an unlocked
  // policy value is dropped on the way.
  sc.Settings.SuspiciousScriptAction.policyValue = 4;
  sc.Environment.ExclusionRules.push_back(MakeRule(L"s", true, false, false, true));
  WebTrafficMonitorTaskPackage web;
  web.Settings.Base.ScanType.value = 3;
  MailTrafficMonitorTaskPackage mail;
  mail.Settings.ScanScope.value = 2;
  OdsTaskPackage ods;
  ods.Settings.FullScanTaskFlag.value = true;
  // Changes the environment as well as the settings, so both keys of this package have something
  // to lose.
  ods.Environment.HSM.ActionType.value = 2;
  ScanQuarantineTaskPackage quarantine;
  quarantine.Settings.ScanObjects.value = {7, 8};
  UpdateBasesTaskPackage bases;
  bases.Settings.CommonSettings.SourceOptions.value.SourceType = 1;
  UpdateComponentsTaskPackage components;
  components.Settings.AppRestartAllowed.value = true;
  RetranslateUpdatesTaskPackage retranslate;
  retranslate.Settings.RetranslationFolder.value = L"/srv/mirror";
  return {
      Case("4097", 2, 0, 1, true, oas),
      Case("4098", 2, 1, 1, true, sc),
      Case("4100", 1, 0, 1, true, web),
      Case("4101", 1, 0, 1, true, mail),
      Case("8193", 2, 0, 1, true, ods),
      Case("8194", 2, 0, 1, false, quarantine),
      Case("16385", 2, 0, 1, false, bases),
      Case("16386", 2, 0, 1, false, components),
      Case("16387", 2, 0, 1, false, retranslate),
      Case("16388", 2, 0, 1, false, RollbackBasesTaskPackage{}),
  };
}

TEST(TaskPackageTest, EveryPackageHasItsVersionSettingsAndEnvironment) {
  for (const PackageCase& pc : PackageCases()) {
    SCOPED_TRACE(pc.label);
    auto written = pc.write();
    // Stops here on a null pointer, since the next step dereferences it.
    ASSERT_TRUE(written);
    // What the worker receives: the binary form.
    auto c = FromBytes(QS::StlDTree::ToBinary(*written));
    ExpectVersion(*c, pc.major, pc.minor);
    auto settings = c->GetContainer(QS::Tag{1, L"1"});
    EXPECT_EQ(VersionOf(*settings).major, pc.settingsMajor);
    // Key 2 must be missing, not merely empty, for the packages without an environment.
    EXPECT_EQ(c->Contains(QS::Tag{2, L"2"}), pc.hasEnvironment);
    EXPECT_FALSE(c->Contains(QS::Tag{3, L"3"}));
    EXPECT_TRUE(pc.readsBack(*c));

    // Another major is refused by the reader.
    auto rewritten = pc.write();
    // A 2.0 package becomes 3.0 and a 1.0 package becomes 2.0. The sum is an int, hence the cast
    // back to the 16-bit type.
    QS::WriteVersion(*rewritten, QS::kVersionTag, static_cast<std::uint16_t>(pc.major + 1), 0);
    EXPECT_THROW(pc.readsBack(*rewritten), QS::IncompatibleVersionError);
  }
}

// The settings go in the full form: policy values and locks reach the worker.
TEST(TaskPackageTest, SettingsTravelInTheFullForm) {
  OasTaskPackage p;
  // The value itself is left at its default: the worker needs the policy and the lock to arrive at
  // the effective level of 3.
  p.Settings.HeuristicAnalyzerLevel.policyValue = 3;
  p.Settings.HeuristicAnalyzerLevel.locked = true;
  auto c = CreateTaskPackage(p);
  auto slots = c->GetContainer(QS::Tag{1, L"1"})->GetArray(QS::Tag{6, L"HeuristicAnalyzerLevel"});
  ASSERT_EQ(slots->Size(), 3u);
  // Both variables start with something other than the expected result, so a read without effect
  // does not pass.
  std::int32_t policy = 0;
  bool locked = false;
  slots->Get(1, policy);
  slots->Get(2, locked);
  EXPECT_EQ(policy, 3);
  EXPECT_TRUE(locked);
}

// A traffic monitor's report record: {1.0; "1": the settings in the full
// form; "2": the environment, {2.0; "1": {1.0}; "2": its rules}}.
TEST(TaskPackageTest, TrafficMonitorReportRecordLayout) {
  WebTrafficMonitorSettingsForReport report;
  // Only the value part gets masks. The policy part stays empty, which lets the two list slots be
  // told apart by size.
  report.Settings.Base.ScanExtensionMasks.value = {L"*.exe", L"*.scr"};
  auto c = CreateTaskPackage(report);
  ExpectVersion(*c, 1, 0);
  auto settings = c->GetContainer(QS::Tag{1, L"1"});
  auto masks = settings->GetContainer(QS::Tag{1, L"Base"})->GetArray(QS::Tag{3, L"ScanExtensionMasks"});
  ASSERT_EQ(masks->Size(), 3u);
  // For a list field the value and policy slots are arrays themselves: slot 0 holds the two masks,
  // slot 1 none.
  EXPECT_EQ(masks->GetArray(0)->Size(), 2u);
  EXPECT_EQ(masks->GetArray(1)->Size(), 0u);
  auto suspicious = settings->GetArray(QS::Tag{8, L"SuspiciousAction"});
  std::int32_t action = 0;
  // For a record field these slots are containers. The report leaves SuspiciousAction alone, and
  // its default value 3 and default policy 1 differ, so swapped slots would be noticed.
  suspicious->GetContainer(0)->Read(QS::Tag{1, L"ActionType"}, action);
  EXPECT_EQ(action, 3);
  suspicious->GetContainer(1)->Read(QS::Tag{1, L"ActionType"}, action);
  EXPECT_EQ(action, 1);
  auto env = c->GetContainer(QS::Tag{2, L"2"});
  ExpectVersion(*env, 2, 0);
  ExpectEmptyRecordAtKey1(*env);
  EXPECT_EQ(env->GetArray(QS::Tag{2, L"2"})->Size(), 0u);
}

// Basis of the host description tests. Component 8 is missing and InstallPlatform is not set,
// because the tests that depend on them add their own.
BL::ProductInfo Product() {
  BL::ProductInfo info;
  // Narrow text here, but the description stores it as wide text, as ExpectCommonPart shows.
  info.ProductVersion = "8.0.2.413";
  info.InstallId = L"5b0c31c2-0000-4000-8000-000000000001";
  info.InstallLanguage = 1049;
  info.Components = {1, 2, 3};
  info.InstalledPatches.push_back(std::make_shared<PatchInfo>(L"patch-a"));
  info.InstalledPatches.push_back(std::make_shared<PatchInfo>(L"patch-b"));
  return info;
}

// Checks the record under key 1 that the descriptions share. The expected texts are those set in
// Product, so it only fits descriptions built from it.
void ExpectCommonPart(const IContainer& c) {
  auto common = c.GetContainer(QS::Tag{1, L"1"});
  ExpectVersion(*common, 1, 0);
  ExpectEmptyRecordAtKey1(*common);
  std::wstring text;
  common->Read(QS::Tag{2, L"2"}, text);
  EXPECT_EQ(text, L"8.0.2.413");
  common->Read(QS::Tag{3, L"3"}, text);
  EXPECT_EQ(text, L"5b0c31c2-0000-4000-8000-000000000001");
  // Element "4": an empty wide string.
  ASSERT_TRUE(common->Contains(QS::Tag{4, L"4"}));
  // The expected text is empty, so the variable is filled first. Otherwise a read that stored
  // nothing would look the same as an empty element.
  text = L"not read";
  common->Read(QS::Tag{4, L"4"}, text);
  EXPECT_EQ(text, L"");
}

TEST(HostInfoTest, BasesDescriptionHasKeysOneThreeAndFour) {
  for (bool web : {false, true}) {
    BL::ProductInfo product = Product();
    // Component 8 alone decides key 4: with 1, 2, 3 the flag is false, with 1, 2, 3, 8 it is true.
    if (web) product.Components.push_back(8);
    auto c = FromBytes(BL::WriteHostInfo(BL::BuildDownloadBasesHostInfo(product, L"target")));
    ExpectVersion(*c, 1, 1);
    ExpectCommonPart(*c);
    // The keys go from 1 straight to 3, so readers must look keys up by id and not count on an
    // unbroken sequence.
    EXPECT_FALSE(c->Contains(QS::Tag{2, L"2"}));
    std::wstring text;
    c->Read(QS::Tag{3, L"3"}, text);
    EXPECT_EQ(text, L"target");
    // Set to the opposite of the expected flag, so both rounds depend on the read.
    bool flag = !web;
    c->Read(QS::Tag{4, L"4"}, flag);
    EXPECT_EQ(flag, web);
  }
}

TEST(HostInfoTest, ComponentsDescriptionCarriesPlatformLanguageAndPatches) {
  struct Case {
    const wchar_t* platform;
    std::int32_t expected;
  };
  // The match is exact, including case and blanks: x64, Intel64 and AMD64 give 2. Anything else
  // falls back to 1, such as amd64, AMD64 with a trailing blank, or an empty text.
  const Case cases[] = {{L"x64", 2}, {L"Intel64", 2}, {L"AMD64", 2}, {L"amd64", 1},
                        {L"X64", 1}, {L"x86", 1},     {L"", 1},      {L"AMD64 ", 1}};
  for (const Case& pc : cases) {
    // The pointer difference is the index of the case in the array, 0 to 7, which also identifies
    // the empty platform text in a failure message.
    SCOPED_TRACE(::testing::Message() << "platform case " << (&pc - cases));
    BL::ProductInfo product = Product();
    product.InstallPlatform = pc.platform;
    auto c = FromBytes(BL::WriteHostInfo(BL::BuildDownloadComponentsHostInfo(product, L"t")));
    ExpectVersion(*c, 1, 0);
    ExpectCommonPart(*c);
    std::int32_t platform = 0;
    c->Read(QS::Tag{4, L"4"}, platform);
    EXPECT_EQ(platform, pc.expected);
    std::uint32_t language = 0;
    // The language is read as an unsigned 32-bit number, while the platform above is a signed one.
    c->Read(QS::Tag{3, L"3"}, language);
    EXPECT_EQ(language, 1049u);
    auto patches = c->GetArray(QS::Tag{5, L"5"});
    ASSERT_EQ(patches->Size(), 2u);
    std::wstring uid;
    // Index 1 is the patch added second in Product, so the order of installation entries is kept.
    // Only the identifier is stored, as plain text and not as a record.
    patches->Get(1, uid);
    EXPECT_EQ(uid, L"patch-b");
  }
}

TEST(HostInfoTest, RetranslationDescriptionIsTheCommonPartAlone) {
  auto c = FromBytes(BL::WriteHostInfo(BL::BuildRetranslateHostInfo(Product())));
  ExpectVersion(*c, 1, 0);
  ExpectCommonPart(*c);
  EXPECT_FALSE(c->Contains(QS::Tag{2, L"2"}));
  // A description of a new task: empty texts, Platform 1.
  const BL::DownloadComponentsHostInfo fresh;
  // Matches the fallback of the platform test: 1 stands until one of the three known names is
  // found.
  EXPECT_EQ(fresh.Platform, 1);
  EXPECT_TRUE(fresh.TargetText.empty());
}

TEST(HostInfoTest, TheWorkerReadsBackWhatTheServiceWrote) {
  BL::ProductInfo product = Product();
  // Gives Platform 2, which is not the default of a new description, so the comparison of the
  // components below also covers that key.
  product.InstallPlatform = L"x64";
  const auto bases = BL::BuildDownloadBasesHostInfo(product, L"/data/Bases/Temp/1/");
  BL::DownloadBasesHostInfo basesRead;
  BL::ReadHostInfo(basesRead, *FromBytes(BL::WriteHostInfo(bases)));
  EXPECT_EQ(basesRead, bases);
  const auto components = BL::BuildDownloadComponentsHostInfo(product, L"/data/Patches/Temp/1/");
  BL::DownloadComponentsHostInfo componentsRead;
  BL::ReadHostInfo(componentsRead, *FromBytes(BL::WriteHostInfo(components)));
  EXPECT_EQ(componentsRead, components);
  const auto retranslate = BL::BuildRetranslateHostInfo(product);
  BL::RetranslateHostInfo retranslateRead;
  BL::ReadHostInfo(retranslateRead, *FromBytes(BL::WriteHostInfo(retranslate)));
  EXPECT_EQ(retranslateRead, retranslate);
  // Element "4" reaches the worker as written; a description of an earlier
  // writer, without it, reads as empty.
  auto identified = retranslate;
  // The builder leaves this text empty, so it is set by hand to see a filled element 4 make the
  // trip.
  identified.Common.IdentityText2 = L"second identity";
  BL::ReadHostInfo(retranslateRead, *FromBytes(BL::WriteHostInfo(identified)));
  EXPECT_EQ(retranslateRead.Common.IdentityText2, L"second identity");
  // Built key by key without element 4 in the common record, because the current writer puts that
  // element in even when it is empty.
  auto earlier = QS::StlDTree::CreateContainer();
  QS::WriteVersion(*earlier, QS::kVersionTag, 1, 0);
  auto common = earlier->CreateContainer(QS::Tag{1, L"1"});
  QS::WriteVersion(*common, QS::kVersionTag, 1, 0);
  QS::WriteVersion(*common->CreateContainer(QS::Tag{1, L"1"}), QS::kVersionTag, 1, 0);
  common->Write(QS::Tag{2, L"2"}, std::wstring(L"8.0.2.413"));
  common->Write(QS::Tag{3, L"3"}, std::wstring(L"install-id"));
  BL::ReadHostInfo(retranslateRead, *earlier);
  // The same object held the second identity from the read before. An empty text therefore means
  // that the missing key was reset and the old one did not stay behind.
  EXPECT_EQ(retranslateRead.Common.IdentityText2, L"");
  EXPECT_EQ(retranslateRead.Common.ProductVersion, L"8.0.2.413");
  // Another major version is refused.
  auto c = Quenta::Serialization::StlDTree::CreateContainer();
  // The container has nothing but this header. Expecting the version error in particular shows
  // that the version is judged before the missing keys are.
  Quenta::Serialization::WriteVersion(*c, Quenta::Serialization::kVersionTag, 2, 0);
  EXPECT_THROW(BL::ReadHostInfo(retranslateRead, *c), Quenta::Serialization::IncompatibleVersionError);
}

}  // namespace
}  // namespace Tarsk::Settings
