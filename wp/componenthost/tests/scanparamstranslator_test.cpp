/*
 * Checks how settings records become the task records the scan engine works from. The first test
 * runs the code tables one value at a time; the others fill a settings record, pass it to a Build
 * function with a task record, and read back the objects, flags and actions. A value without a
 * translation raises a SettingsError, which ErrorOf turns into a code and a text to compare.
 * Several tests use one task record twice, which shows whether a builder replaces what is there or
 * adds to it.
 */
#include "wp/scanparamstranslator.h"

#include <gtest/gtest.h>

#include <functional>

#include "norvademand/avstream.h"
#include "wp/errors.h"

namespace Tarsk::WP {
namespace {
namespace S = Tarsk::Settings;
namespace sp = scanparams;
namespace flag = CLTASK::object_flags;

// Runs `f` and gives the SettingsError's code and description, or -1 when
// nothing was raised.
std::pair<std::int64_t, std::string> ErrorOf(const std::function<void()>& f) {
  // Just SettingsError is caught; an exception of another type passes through and fails the test.
  // The -1 for "nothing raised" differs from the code 2 that refused values give.
  try {
    f();
  } catch (const SettingsError& e) {
    return {e.code(), e.record()->description()};
  }
  return {-1, {}};
}

// One table under test: pairs of a settings value and the engine value it becomes, then values
// that must be refused with this message. The lists may be samples, as with the traffic monitor's
// scan type, where one accepted value is tried.
struct TableCase {
  const char* name;
  std::function<std::uint32_t(std::int32_t)> translate;
  std::vector<std::pair<std::int32_t, std::uint32_t>> accepted;
  std::vector<std::int32_t> refused;
  const char* message;
};

TEST(ScanParamsTables, EveryTableMapsItsValuesAndRefusesOthers) {
  // The tables are not plain ranges: on-demand action 6 is refused while 7 and 8 are accepted, and
  // on-access accepts 7 but not 8. The row for 4098 and 8194 adds the two levels, so its 20 is a
  // sum. The row for another task has no accepted values, as there the task type is refused before
  // the level matters.
  const TableCase cases[] = {
      {"verdict", sp::Verdict, {{1, 301}, {2, 302}, {3, 303}, {4, 304}, {5, 305}, {6, 306}, {7, 307}, {8, 320}},
       {0, 9}, "unknown verdict type specified"},
      {"certainty", sp::Certainty, {{0, 450}, {1, 451}, {2, 452}}, {-1, 3}, "unknown certainty type specified"},
      {"ods action", sp::OnDemandAction, {{1, 3}, {2, 4}, {3, 5}, {4, 2}, {5, 6}, {7, 0}, {8, 7}}, {0, 6, 9},
       "unknown ODS action type specified"},
      {"oas action", sp::OnAccessAction, {{1, 3}, {2, 4}, {3, 5}, {4, 2}, {5, 6}, {7, 0}}, {6, 8},
       "unknown OAS action type specified"},
      {"mail action", sp::MailAction, {{1, 3}, {2, 4}, {3, 5}, {4, 2}, {5, 6}}, {6, 7},
       "unknown TM::Mail action type specified"},
      {"web action", sp::WebAction, {{1, 9}, {2, 0}, {3, 6}}, {0, 4}, "unknown TM::Web action type specified"},
      {"script action", sp::ScriptAction, {{1, 0}, {2, 2}}, {0, 3}, "unknown SC action type specified"},
      {"oas scan type", [](std::int32_t v) { return sp::ScanType(v, sp::ScanTypeOf::kOnAccess); },
       {{1, 1}, {2, 0}, {3, 3}, {4, 2}}, {0, 5}, "unknown OAS scan type specified"},
      {"ods scan type", [](std::int32_t v) { return sp::ScanType(v, sp::ScanTypeOf::kOnDemand); },
       {{1, 1}, {4, 2}}, {5}, "unknown ODS scan type specified"},
      {"trafmon scan type", [](std::int32_t v) { return sp::ScanType(v, sp::ScanTypeOf::kTrafficMonitor); },
       {{2, 0}}, {0}, "unknown TrafMon scan type specified"},
      {"access type", sp::AccessType, {{1, 4}, {2, 3}, {3, 0}, {4, 2}}, {0, 5}, "unknown access type specified"},
      {"heuristics 4097", [](std::int32_t v) { return sp::HeuristicLevel(4097, v); }, {{1, 1}, {2, 1}, {3, 10}},
       {0, 4}, "unknown heuristic analyzer level specified"},
      {"heuristics 8193", [](std::int32_t v) { return sp::HeuristicLevel(8193, v); }, {{1, 1}, {2, 10}, {3, 50}},
       {4}, "unknown heuristic analyzer level specified"},
      {"heuristics 4098/8194", [](std::int32_t v) { return sp::HeuristicLevel(4098, v) + sp::HeuristicLevel(8194, v); },
       {{2, 20}}, {0}, "unknown heuristic analyzer level specified"},
      {"heuristics other task", [](std::int32_t v) { return sp::HeuristicLevel(16385, v); }, {}, {1},
       "unsupported task type specified"},
      {"ods area", sp::OnDemandAreaType,
       {{1, 1}, {2, 5}, {3, 6}, {4, 7}, {5, 2}, {6, 3}, {7, 4}, {8, 9}, {9, 8}, {10, 11}, {11, 21}, {12, 15},
        {13, 16}, {14, 25}},
       {0, 15}, "unknown ODS scan area type specified"},
      {"oas area", sp::OnAccessAreaType, {{1, 1}, {2, 5}, {3, 6}, {4, 7}, {5, 2}, {6, 3}, {7, 4}, {8, 21}}, {9},
       "unknown OAS scan area type specified"},
      {"trusted zone", sp::TrustedZoneObjectType,
       {{1, 1}, {2, 5}, {3, 6}, {4, 7}, {5, 2}, {6, 3}, {7, 4}, {8, 9}, {9, 8}, {10, 11}, {11, 20}}, {0, 12},
       "unknown scan area type specified"},
      {"hsm action", sp::HsmAction, {{1, 0}, {2, 1}, {3, 2}}, {0, 4}, "unknown scan HSM action specified"},
      {"hsm client", sp::HsmClientType, {{1, 0}, {2, 0}, {3, 1}, {4, 2}}, {5}, "unknown HSM client type specified"},
  };
  for (const TableCase& c : cases) {
    // Expectations that do not stop the test, each labelled with case and value, so one run lists
    // all wrong entries.
    for (const auto& [from, to] : c.accepted) EXPECT_EQ(c.translate(from), to) << c.name << " " << from;
    for (std::int32_t v : c.refused) {
      const auto [code, text] = ErrorOf([&] { c.translate(v); });
      // The code is 2 for each refusal, whichever table it came from; the text is what tells the
      // tables apart.
      EXPECT_EQ(code, 2) << c.name << " " << v;
      EXPECT_EQ(text, c.message) << c.name << " " << v;
    }
  }
}

// Sets the type and the name and leaves the rest at its defaults, which the tests then rely on for
// actions and levels.
S::OdsSettings::ScanArea OdsArea(std::int32_t type, const std::wstring& name) {
  S::OdsSettings::ScanArea area;
  area.AreaType = type;
  area.AreaName = name;
  return area;
}

TEST(OnDemandParameters, AreasFlagsActionsAndTheMyComputerObjectLast) {
  S::OdsSettings settings;
  auto& areas = settings.ScanScope.value;
  areas.push_back(OdsArea(1, L""));           // my computer, replaced by the later one
  areas.push_back(OdsArea(3, L"/srv/share"));
  areas.push_back(OdsArea(5, L""));           // fixed drives listed of their own
  areas.push_back(OdsArea(1, L"second"));
  areas.push_back(OdsArea(9, L""));           // memory
  S::OdsSettings::ScanArea& share = *areas[1];
  share.ScanSettings.ScanSubfolders = false;
  share.ScanSettings.UseSizeLimit = true;
  share.ScanSettings.SizeLimit = 1024;
  share.ScanSettings.ScanMailBases = true;
  share.ScanSettings.ScanMailBasesMode = 2;  // mail bases scanned, but not opened as compound objects
  share.ScanSettings.UseExcludeMasks = true;
  share.ScanSettings.ExcludeMasks = std::vector<std::wstring>{L"*.log"};
  // Type 4 means "by mask" in the scan type table, so the extension masks on the next line come
  // into use.
  share.ScanSettings.ScanType = 4;
  share.ScanSettings.ScanExtensionMasks = std::vector<std::wstring>{L"*.exe", L"*.doc"};
  // Type 4 is a file in the area type table, unlike the 4 of the scan type above.
  settings.ExcludedFromScanScope.value.push_back({4, L"/srv/share/big.iso"});

  CLODSTASK::CODSProtectionTask record;
  BuildOnDemandParameters(settings, record);
  // Of the five areas one my-computer entry is dropped, which leaves four, and the exclusion makes
  // five. The order is folder, fixed drives, memory, my computer, excluded file.
  ASSERT_EQ(record.objects.Count(), 5u);
  EXPECT_EQ(record.use_task_counter, 1u);
  EXPECT_EQ(record.second_word, 0u);

  const CLTASK::CObjectToScan& folder = *record.objects[0];
  EXPECT_EQ(folder.object_type, CLTASK::NORVA_OT_FOLDER);
  EXPECT_EQ(folder.object_name, L"/srv/share");
  EXPECT_EQ(folder.process, 1u);
  // Flags are tested bit by bit, so other bits that the defaults set do not matter here.
  EXPECT_TRUE(folder.options.flags & flag::kFiles);
  EXPECT_TRUE(folder.options.flags & flag::kNotRecursive);
  EXPECT_TRUE(folder.options.flags & flag::kExcludeByMask);
  EXPECT_EQ(folder.options.exclude_masks.Entries(), std::vector<std::wstring>{L"*.log"});
  EXPECT_EQ(folder.options.scan_type, CLTASK::SCAN_TYPE_BY_MASK);
  EXPECT_EQ(folder.options.include_masks.Count(), 2u);
  EXPECT_EQ(folder.options.size_limit, 1024u);
  EXPECT_EQ(folder.options.time_limit, 0u);
  EXPECT_EQ(folder.options.content_bits, 0x6Fu);  // every class but plain mail, and 0x40 always
  ASSERT_TRUE(folder.options.content);
  EXPECT_EQ(folder.options.content->first, CLTASK::SCAN_TYPE_BY_MASK);
  // 0x67 is 0x6F without 0x08, the bit for mail bases. They are thus still among the content to
  // scan above, but missing from the compound objects.
  EXPECT_EQ(folder.options.content->flags, 0x67u);  // mail bases left out too: their mode is not 1
  EXPECT_EQ(folder.use_task_restoration, 1u);        // an on-demand area
  EXPECT_EQ(folder.use_checker, 0xFFFFFFFFu);
  EXPECT_EQ(folder.options.emulation_level, 10u);    // level 2 of an on-demand scan
  // Default actions: recommended for infected, both for suspicious.
  ASSERT_EQ(folder.options.actions.Count(), 1u);
  const auto& any = *folder.options.actions[0];
  EXPECT_EQ(any.detect_type, CLTASK::CC_DT_ANY);
  ASSERT_EQ(any.certainties.Count(), 3u);
  EXPECT_EQ(any.certainties[0]->certainty, CLTASK::CC_DS_SURE);
  EXPECT_EQ(any.certainties[0]->first_action, CLTASK::ACT_INFACT_RECOMENDED);
  EXPECT_EQ(any.certainties[2]->certainty, CLTASK::CC_DS_SUSPICION);

  EXPECT_EQ(record.objects[1]->object_type, CLTASK::NORVA_OT_FIXED_DRIVES);
  EXPECT_EQ(record.objects[2]->object_type, CLTASK::NORVA_OT_MEMORY);
  const CLTASK::CObjectToScan& mine = *record.objects[3];
  EXPECT_EQ(mine.object_type, CLTASK::NORVA_OT_MYCOMPUTER);
  // The name is that of the later my-computer entry, so the last one listed wins and takes its
  // place after the other areas.
  EXPECT_EQ(mine.object_name, L"second");
  // Fixed drives and memory have areas of their own; the other kinds stay with my computer.
  EXPECT_EQ(mine.options.flags & 0x137u, flag::kRemovableDrives | flag::kNetworkDrives | flag::kStartupObjects | 0x100u);
  const CLTASK::CObjectToScan& excluded = *record.objects[4];
  // An exclusion is an object like the others, but with process 0 where the areas to scan have 1.
  EXPECT_EQ(excluded.process, 0u);
  EXPECT_EQ(excluded.object_type, CLTASK::NORVA_OT_FILE);
}

TEST(OnDemandParameters, LockedFieldsTakeThePolicyValue) {
  S::OdsSettings settings;
  settings.ScanScope.value.push_back(OdsArea(3, L"/data"));
  // The policy list differs from the user's in both type and path, so the result shows which one
  // was taken. A count of 1 below also means that the two lists are not merged.
  settings.ScanScope.policyValue.push_back(OdsArea(4, L"/policy/file"));
  settings.ScanScope.locked = true;
  settings.HeuristicAnalyzerLevel.value = 1;
  settings.HeuristicAnalyzerLevel.policyValue = 3;
  settings.HeuristicAnalyzerLevel.locked = true;
  // Taken from the policy's area, since the user's area is dropped as a whole. Its action has a
  // lock of its own, so locks are followed inside a locked field too.
  auto& block = settings.ScanScope.policyValue[0]->ScanSettings;
  block.InfectedFirstAction.value.ActionType = 1;
  block.InfectedFirstAction.policyValue.ActionType = 5;
  block.InfectedFirstAction.locked = true;

  CLODSTASK::CODSProtectionTask record;
  BuildOnDemandParameters(settings, record);
  ASSERT_EQ(record.objects.Count(), 1u);
  EXPECT_EQ(record.objects[0]->object_name, L"/policy/file");
  // Level 3 of an on-demand scan is 50; the user's level 1 would have given 1.
  EXPECT_EQ(record.objects[0]->options.emulation_level, 50u);
  EXPECT_EQ(record.objects[0]->options.actions[0]->certainties[0]->first_action, CLTASK::ACT_INFACT_QUARANTINE);
}

TEST(OnDemandParameters, AdvancedActionsAndUnknownValuesStopTheTranslation) {
  S::OdsSettings settings;
  settings.ScanScope.value.push_back(OdsArea(3, L"/data"));
  auto& block = settings.ScanScope.value[0]->ScanSettings;
  // With this set, the list of verdicts below is used in place of the basic actions, so the result
  // has no entry for any verdict.
  block.UseAdvancedActions = true;
  S::ScanSettings::ActionsOnVerdict verdict;
  verdict.Verdict = 3;
  S::BasicActionsOnCertainty<S::OdsRecords> certainty;
  certainty.DetectCertainty = 2;
  certainty.FirstAction.ActionType = 5;
  certainty.SecondAction.ActionType = 2;
  verdict.Actions.push_back(certainty);
  block.AdvancedActions.value.push_back(verdict);

  CLODSTASK::CODSProtectionTask record;
  BuildOnDemandParameters(settings, record);
  const auto& actions = record.objects[0]->options.actions;
  ASSERT_EQ(actions.Count(), 1u);
  // Each number goes through its own table: verdict 3 becomes the trojware type, certainty 2
  // becomes warning, and the actions 5 and 2 become quarantine and delete.
  EXPECT_EQ(actions[0]->detect_type, CLTASK::CC_DT_TROJWARE);
  ASSERT_EQ(actions[0]->certainties.Count(), 1u);
  EXPECT_EQ(actions[0]->certainties[0]->certainty, CLTASK::CC_DS_WARNING);
  EXPECT_EQ(actions[0]->certainties[0]->first_action, CLTASK::ACT_INFACT_QUARANTINE);
  EXPECT_EQ(actions[0]->certainties[0]->second_action, CLTASK::ACT_INFACT_DELETE);

  // block refers into settings, so this change is seen by the next call.
  block.AdvancedActions.value[0]->Actions[0]->FirstAction.ActionType = 6;  // no on-demand action 6
  CLODSTASK::CODSProtectionTask again;
  // One unknown value deep inside an area stops the whole build. The record passed in is a new
  // one, apart from the one checked above.
  EXPECT_EQ(ErrorOf([&] { BuildOnDemandParameters(settings, again); }).second, "unknown ODS action type specified");
}

// Builds a rule that applies by its defaults; a test that wants it disabled or limited to some
// tasks changes the result.
S::TrustedZoneSettings::ExclusionRule Rule(std::vector<S::TrustedZoneSettings::ExclusionRule::Object> objects,
                                           std::vector<std::wstring> masks) {
  S::TrustedZoneSettings::ExclusionRule rule;
  for (auto& o : objects) rule.Objects.push_back(o);
  // Has to come before the next line, which moves the masks away. An empty list leaves the use of
  // threat names switched off.
  rule.UseThreatNameMasks = !masks.empty();
  rule.ThreatNameMasks = std::move(masks);
  return rule;
}

TEST(TrustedZone, RulesBecomeZoneObjectsForTheirTaskKindOnly) {
  S::RecordList<S::TrustedZoneSettings::ExclusionRule> rules;
  rules.push_back(Rule({{3, L"/srv/cache"}, {4, L"/etc/app.conf"}}, {}));
  rules.push_back(Rule({}, {L"EICAR*", L"Test.*"}));  // masks without objects: everywhere
  auto disabled = Rule({{3, L"/off"}}, {});
  disabled.Enabled = false;
  rules.push_back(disabled);
  auto monitorOnly = Rule({{3, L"/monitor"}}, {});
  // This zone is built for an on-demand task, so a rule that does not apply to such tasks must not
  // show up in it.
  monitorOnly.ApplyForOnDemandScan = false;
  rules.push_back(monitorOnly);
  rules.push_back(Rule({}, {}));  // neither objects nor masks: skipped

  CLODSTASK::CODSProtectionTask record;
  S::OdsTaskEnvironmentSettings context;
  context.ExclusionRules = rules;
  context.HSM.ActionType = 3;
  BuildOnDemandContext(context, record);
  ASSERT_TRUE(record.trusted && record.trusted->zone);
  const auto& zone = *record.trusted->zone;
  // The first rule gives two entries, one per object, and the rule with just masks gives one. The
  // disabled rule, the one for other tasks and the empty one give none: 2 + 1 = 3.
  ASSERT_EQ(zone.Count(), 3u);
  EXPECT_EQ(zone[0]->object_type, CLTASK::NORVA_OT_FOLDER);
  // The object's path ends up in masks, while threat names go to verdicts, as the third entry
  // shows.
  EXPECT_EQ(zone[0]->masks.Entries(), std::vector<std::wstring>{L"/srv/cache"});
  EXPECT_EQ(zone[1]->object_type, CLTASK::NORVA_OT_FILE);
  EXPECT_EQ(zone[2]->object_type, CLTASK::NORVA_OT_MYCOMPUTER);
  EXPECT_EQ(zone[2]->masks.Count(), 0u);
  EXPECT_EQ(zone[2]->verdicts.Entries(), (std::vector<std::wstring>{L"EICAR*", L"Test.*"}));
  EXPECT_EQ(record.hsm_enabled, 1u);
  // ActionType 3 goes through the client type table, where 3 becomes 1.
  EXPECT_EQ(record.hsm_client_type, 1u);

  // Each call replaces what the previous one gave.
  BuildOnDemandContext(S::OdsTaskEnvironmentSettings{}, record);
  // The zone still exists when there are no rules, it is just empty. It is fetched from the record
  // again because the reference above may belong to the list that was replaced.
  EXPECT_EQ(record.trusted->zone->Count(), 0u);
  EXPECT_EQ(record.hsm_enabled, 0u);  // client type 1
}

TEST(OnAccessParameters, AreasAccessModeContextAndTrustedProcesses) {
  S::OasSettings settings;
  // 2 becomes 3 in the access type table, the mode checked below as scanning on open.
  settings.ScanByAccessType = 2;
  S::OasSettings::ScanArea mine, fixed;
  mine.AreaType = 1;
  fixed.AreaType = 5;
  // Listed first, yet expected last in the record: the file monitor orders my computer after the
  // other areas, as the on-demand scan does.
  settings.ScanScope.value.push_back(mine);
  settings.ScanScope.value.push_back(fixed);
  CLOASTASK::COASProtectionTask record;
  record.objects.Push(new CLTASK::CObjectToScan());  // emptied first
  BuildOnAccessParameters(settings, record);
  EXPECT_EQ(record.access_mode, CLOASTASK::SCAN_MODE_ON_OPEN);
  // A count of 3 would mean that the object pushed before the call had stayed.
  ASSERT_EQ(record.objects.Count(), 2u);
  EXPECT_EQ(record.objects[0]->object_type, CLTASK::NORVA_OT_FIXED_DRIVES);
  EXPECT_EQ(record.objects[1]->object_type, CLTASK::NORVA_OT_MYCOMPUTER);
  // Fixed drives have an area of their own here, so my computer gives up that flag and keeps the
  // removable drives.
  EXPECT_FALSE(record.objects[1]->options.flags & flag::kFixedDrives);
  EXPECT_TRUE(record.objects[1]->options.flags & flag::kRemovableDrives);
  EXPECT_EQ(record.objects[1]->use_task_restoration, 0u);
  EXPECT_EQ(record.objects[1]->options.emulation_level, 1u);  // level 2 of the file monitor

  S::OasTaskEnvironmentSettings context;
  context.TrustedProcessesEnabled = true;
  S::TrustedZoneSettings::TrustedProcess trusted, untrusted;
  trusted.ExecutePath = L"/usr/sbin";
  trusted.ExecuteModule = L"backupd";
  trusted.ExecuteModuleHash = {1, 2, 3};
  untrusted.ExecuteModule = L"other";
  untrusted.IsTrustedProcess = false;
  context.TrustedProcesses.push_back(trusted);
  context.TrustedProcesses.push_back(untrusted);
  BuildOnAccessContext(context, record);
  ASSERT_TRUE(record.trusted && record.trusted->processes);
  // Two processes are listed, but the one with IsTrustedProcess switched off is left out and not
  // passed on as untrusted.
  ASSERT_EQ(record.trusted->processes->Count(), 1u);
  // Folder and module are joined with a '/', which ExecutePath does not bring along.
  EXPECT_EQ((*record.trusted->processes)[0]->path, L"/usr/sbin/backupd");
  EXPECT_EQ((*record.trusted->processes)[0]->hash_kind, 2u);
  EXPECT_EQ(record.use_trusted_processes, 1u);
  EXPECT_EQ(record.scan_backup_access, 0u);  // backup reads are trusted by default
}

TEST(OtherBuilders, QuarantineScriptAndTrafficRecords) {
  S::ScanQuarantineSettings quarantine;
  quarantine.ScanAllObjects = true;
  bool askedForAll = false;
  CLODSTASK::CODSProtectionTask ods;
  // The builder asks the callback for the object system to scan and gives back the index of the
  // object it added. The callback here returns an empty reference, and the object is expected all
  // the same.
  const std::uint32_t index =
      BuildQuarantineScanParameters(quarantine, ods, [&](bool all, const std::vector<std::int64_t>&) {
        askedForAll = all;
        return component::framework::RefPtr<AVSTRM::IAVOS>();
      });
  EXPECT_EQ(index, 0u);
  // ScanAllObjects reaches the callback as its first argument.
  EXPECT_TRUE(askedForAll);
  EXPECT_EQ(ods.objects[0]->object_type, CLTASK::NORVA_OT_EXTERNAL_OBJOS);
  EXPECT_EQ(ods.objects[0]->options.emulation_level, 50u);  // the quarantine scan's default level 3

  S::SCSettings script;
  script.SuspiciousScriptAction = 1;
  CLSCRTASK::CSCRProtectionTask scr;
  BuildScriptCheckerParameters(script, scr);
  ASSERT_EQ(scr.objects.Count(), 1u);
  // 0x7F has the seven low bits set, including the 0x10 for plain mail that the on-demand area
  // leaves out.
  EXPECT_EQ(scr.objects[0]->options.content_bits, 0x7Fu);
  const auto& certainties = scr.objects[0]->options.actions[0]->certainties;
  // The suspicious action set above shows at index 1, while index 0 keeps the default for infected
  // scripts.
  EXPECT_EQ(certainties[0]->first_action, CLTASK::ACT_INFACT_REPONLY);
  EXPECT_EQ(certainties[1]->first_action, CLTASK::ACT_INFACT_SKIP);

  S::WebTrafficMonitorSettings web;
  web.EnableFtp = false;
  // The web table ends at 3, so 4 is refused, though it is a valid action for scans and mail.
  web.InfectedAction.value.ActionType = 4;
  CLTMTASK::CTMProtectionTask tm;
  EXPECT_EQ(ErrorOf([&] { BuildWebMonitorParameters(web, tm); }).second, "unknown TM::Web action type specified");
  web.InfectedAction.value.ActionType = 3;
  BuildWebMonitorParameters(web, tm);
  // The same record went through the refused call just before, so a count of 1 also shows that the
  // failure left no object behind.
  ASSERT_EQ(tm.objects.Count(), 1u);
  // The object carries its protocol choice as raw bytes, sixteen here, with one bit set in the
  // first byte now that FTP is switched off.
  EXPECT_EQ(tm.objects[0]->data, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Web action 3 becomes quarantine, with report only as the fallback when that fails to apply.
  EXPECT_EQ(tm.objects[0]->options.actions[0]->certainties[0]->first_action, CLTASK::ACT_INFACT_QUARANTINE);
  EXPECT_EQ(tm.objects[0]->options.actions[0]->certainties[0]->second_action, CLTASK::ACT_INFACT_REPONLY);

  S::MailTrafficMonitorSettings mail;
  mail.EnableImap = false;
  mail.ScanScope = 2;
  BuildMailMonitorParameters(mail, tm);  // appends
  ASSERT_EQ(tm.objects.Count(), 2u);
  EXPECT_EQ(tm.objects[1]->object_type, CLTASK::NORVA_OT_MAILTRAFFIC);
  // 12 is 4 + 8, one bit for each of the two protocols left after IMAP was switched off.
  EXPECT_EQ(tm.objects[1]->data[0], 12u);  // POP3 and SMTP
  EXPECT_EQ(tm.objects[1]->data[4], 1u);
  // 0x18 joins 0x08 for mail bases and 0x10 for plain mail: mail traffic has both on. The mask
  // leaves the other content bits unchecked.
  EXPECT_EQ(tm.objects[1]->options.content_bits & 0x18u, 0x18u);
}

}  // namespace
}  // namespace Tarsk::WP
