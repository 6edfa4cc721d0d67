/*
 * Checks the component's data records on their own, without a task or a loaded library. The tests
 * cover how a detection finds its action in a rule, how names and masks are normalised and
 * matched, what a copy duplicates and what it shares, and how detection data, statistics and dumps
 * are produced. Several run a table of cases; others build a record by hand, pass it through one
 * function and compare the result with the source. Small helpers build rules, count references and
 * collect dump lines. The one state that outlasts a test is the engine string's static capacity
 * limit, which has to be put back after being lowered.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "component/detect_info.h"
#include "component/dump.h"
#include "component/records.h"
#include "platform/text.h"
#include "component/statistics.h"

namespace {
using namespace CLTASK;

// --- Action lookup -------------------------------------------------------------

struct ActionEntry {
  std::uint32_t detect_type;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> certainties;  // certainty, first action
};

// Keeps the entries in the given order, which matters because the lookup stops at the first
// matching type. The second action is the same everywhere, as the lookup test reads only the
// first.
CLSCAN::CObjectContext RuleWith(const std::vector<ActionEntry>& entries) {
  CLSCAN::CObjectContext rule;
  for (const auto& e : entries) {
    auto type = std::make_unique<CActionOnDetectType>();
    type->detect_type = e.detect_type;
    for (const auto& [certainty, action] : e.certainties)
      type->certainties.Push(new CActionOnDetectCertainty{certainty, action, ACT_INFACT_SKIP});
    rule.options.actions.Push(std::move(type));
  }
  return rule;
}

// The lookup has two steps. The engine's type selects the first entry with that type or CC_DT_ANY,
// then the certainty selects an action inside that entry alone; later entries are not tried.
// Certainties 3 and 4 look for the warning action, and 3 is seen to fall back to the sure one:
// type 1 with certainty 3 and only a sure action 4 gives 4. Certainty 1 never falls back to
// warning.
TEST(ActionLookupTest, PicksTheEntryForTheVerdictWithItsFallbacks) {
  const struct {
    const char* name;
    std::vector<ActionEntry> actions;
    // The engine's own number for the type: 1 meets CC_DT_VIRWARE entries, 2 CC_DT_TROJWARE and 4
    // CC_DT_ADWARE. An unknown number such as 99 meets CC_DT_UNDEFINED.
    std::uint32_t engine_type;
    std::uint32_t engine_certainty;
    // Empty where nothing may be found, which FindAction reports as a null pointer and not as some
    // default action.
    std::optional<std::uint32_t> action;
  } cases[] = {
      {"suspicion finds its warning entry", {{CC_DT_VIRWARE, {{CC_DS_WARNING, 6}}}}, 1, 3, 6u},
      {"suspicion falls back to sure through warning", {{CC_DT_VIRWARE, {{CC_DS_SURE, 4}}}}, 1, 3, 4u},
      {"sure has no fallback", {{CC_DT_VIRWARE, {{CC_DS_WARNING, 6}}}}, 1, 1, std::nullopt},
      {"any detect type matches every type", {{CC_DT_ANY, {{CC_DS_SURE, 3}}}}, 60, 1, 3u},
      {"any certainty matches", {{CC_DT_TROJWARE, {{CC_DS_ANY, 2}}}}, 2, 3, 2u},
      {"first matching type wins, even without a usable certainty",
       {{CC_DT_ANY, {{CC_DS_WARNING, 6}}}, {CC_DT_VIRWARE, {{CC_DS_SURE, 4}}}}, 1, 1, std::nullopt},
      {"unknown engine type counts as undefined", {{CC_DT_UNDEFINED, {{CC_DS_SURE, 5}}}}, 99, 0, 5u},
      {"certainty 4 is a warning", {{CC_DT_ADWARE, {{CC_DS_WARNING, 7}, {CC_DS_SURE, 1}}}}, 4, 4, 7u},
      {"no entry for the type", {{CC_DT_VIRWARE, {{CC_DS_ANY, 3}}}}, 2, 1, std::nullopt},
      {"empty container", {}, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CLSCAN::CObjectContext rule = RuleWith(c.actions);
    cDetectObjectInfo detection;
    detection.detect_type = c.engine_type;
    detection.certainty = c.engine_certainty;
    const CActionOnDetectCertainty* found = rule.FindAction(detection);
    if (c.action) {
      // An ASSERT, because the next check reads through the pointer.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->first_action, *c.action);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
}

// --- Copies and normalisation ----------------------------------------------------

TEST(NormalisationTest, NamesMasksAndPaths) {
  using namespace component::records;
  // Rule names and folder masks drop a final separator unless the path is a root, and keep their
  // backslashes. Process paths do the reverse: the final separator stays and backslashes become
  // slashes. So "D:\Data\" gives "D:\Data" for the first two and "D:/Data/" for the third.
  const struct {
    std::wstring in, rule_name, folder_mask, process_path;
  } cases[] = {
      {L"C:\\", L"C:\\", L"C:\\", L"C:/"},  // a drive root keeps its separator
      {L"D:\\Data\\", L"D:\\Data", L"D:\\Data", L"D:/Data/"},
      {L"/", L"/", L"/", L"/"},
      {L"/srv/Share/", L"/srv/Share", L"/srv/Share", L"/srv/Share/"},  // names keep their case
      {L"/srv/share", L"/srv/share", L"/srv/share", L"/srv/share"},
      {L"c:\\Program Files\\App.exe", L"c:\\Program Files\\App.exe", L"c:\\Program Files\\App.exe",
       L"c:/Program Files/App.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormaliseRuleName(c.in), c.rule_name);
    EXPECT_EQ(NormaliseFolderMask(c.in), c.folder_mask);
    EXPECT_EQ(NormaliseProcessPath(c.in), c.process_path);
  }
  EXPECT_EQ(UpperCase(L"Trojan.Win32.x"), L"TROJAN.WIN32.X");
}

// The one matcher both scan components use for trusted-zone, exclusion and
// inclusion masks.
TEST(MaskTest, ObjectMasksMatchWithinNamesAndCoverWhatTheyName) {
  const struct {
    const char* mask;
    const char* path;
    bool matches;
  } kCases[] = {
      {"*.tmp", "/srv/share/a.tmp", true},            // no '/': the name
      {"*.tmp", "/srv/share/a.tmp.txt", false},
      {"a?.log", "/var/ab.log", true},
      {"/srv/share/*.tmp", "/srv/share/a.tmp", true},  // '/': the whole path
      {"/srv/share/*.tmp", "/srv/share/sub/a.tmp", false},  // '*' never crosses a '/'
      {"/srv/*", "/srv/share/sub/a.txt", true},        // ...but covers what it names
      {"/srv/share", "/srv/share/sub/a.txt", true},    // a folder covers everything below
      {"/srv/share", "/srv/shared/a.txt", false},
      {"/srv/share/", "/srv/share/a.txt", true},       // a final '/' changes nothing
      {"\\srv\\share\\*.doc", "/srv/share/x.doc", true},  // '\\' reads as '/'
      {"/srv/Share", "/srv/share/a", false},           // case counts
      {"*.EXE", "/srv/a.exe", false},
      {"", "/srv/a", false},                           // empty: nothing
      {"*", "/srv/a", true},
  };
  for (const auto& c : kCases) {
    // Each case runs on narrow strings here and on wide strings below, so the two overloads cannot
    // drift apart.
    EXPECT_EQ(component::records::ObjectMaskMatches(std::string(c.mask), std::string(c.path)), c.matches)
        << c.mask << " " << c.path;
    EXPECT_EQ(component::records::ObjectMaskMatches(platform::text::FromUtf8(c.mask), platform::text::FromUtf8(c.path)),
              c.matches)
        << c.mask << " " << c.path;
  }
  // Threat masks differ from object masks in two ways: case does not count, and '*' also runs
  // across a '/'. The mask still has to fit the whole name, which is why "EICAR*" misses a name
  // that only ends in EICAR.
  const struct {
    const char* mask;
    const char* threat;
    bool matches;
  } kThreats[] = {
      {"EICAR*", "Norva.Test.EICAR", false}, {"*EICAR", "norva.test.eicar", true},
      {"Win.Trojan.*", "WIN.TROJAN.Agent-1", true}, {"*/x", "a/b/x", true},
      {"", "anything", false},
  };
  for (const auto& c : kThreats)
    EXPECT_EQ(component::records::ThreatMaskMatches(std::string(c.mask), std::string(c.threat)), c.matches)
        << c.mask << " " << c.threat;
}

// The copy carries the settings and the trusted lists but no scan objects: one is pushed into the
// source and the copy counts 0. Whoever needs the rules must take them from the source record.
TEST(NormalisationTest, ComponentCopyNormalisesTrustedListsAndLeavesRulesToTheComponent) {
  CLODSTASK::CODSProtectionTask record;
  record.hsm_enabled = 1;
  record.hsm_client_type = 2;
  record.reparse_tags = {7, 9};
  record.objects.Push(std::make_unique<CObjectToScan>());
  record.trusted = std::make_unique<CTrustedZoneHolder>();
  record.trusted->zone = std::make_unique<CTrustedZoneObjectsContainer>();
  // Both zones get the same masks, so the type alone explains the different results. The folder is
  // pushed first and is index 0 below, the file index 1.
  for (std::uint32_t type : {NORVA_OT_FOLDER, NORVA_OT_FILE}) {
    auto zone = std::make_unique<CTrustedZoneObject>();
    zone->object_type = type;
    zone->masks.Append(L"/srv/Trusted/");
    zone->verdicts.Append(L"eicar*");
    record.trusted->zone->Push(std::move(zone));
  }
  record.trusted->processes = std::make_unique<CLCORE::CTrustedProcesses>();
  record.trusted->processes->Push(new CLCORE::CTrustedProcessObject{L"c:\\tools\\Backup.exe", {1, 2, 3}, 1});

  const auto copy = component::records::CopyForComponent(record);
  EXPECT_EQ(copy->Size(), 56u);
  EXPECT_EQ(copy->objects.Count(), 0u);
  EXPECT_EQ(copy->hsm_enabled, 1u);
  EXPECT_EQ(copy->hsm_client_type, 2u);
  EXPECT_EQ(copy->reparse_tags, (std::vector<std::uint32_t>{7, 9}));
  const auto& zone = *copy->trusted->zone;
  EXPECT_EQ(zone[0]->masks.Entries(), std::vector<std::wstring>{L"/srv/Trusted"});   // a folder loses the separator
  EXPECT_EQ(zone[1]->masks.Entries(), std::vector<std::wstring>{L"/srv/Trusted/"});  // a file keeps it
  EXPECT_EQ(zone[0]->verdicts.Entries(), std::vector<std::wstring>{L"EICAR*"});
  // Only the separators change; the capital B stays, unlike in the verdict masks, which are raised
  // to upper case.
  EXPECT_EQ((*copy->trusted->processes)[0]->path, L"c:/tools/Backup.exe");
  EXPECT_EQ((*copy->trusted->processes)[0]->hash, (std::vector<std::uint8_t>{1, 2, 3}));
  // The source is untouched.
  EXPECT_EQ((*record.trusted->zone)[0]->masks.Entries(), std::vector<std::wstring>{L"/srv/Trusted/"});
}

// Begins with its owner's single reference and never deletes itself, so it can live on the stack
// and its count can still be read after the other holders are gone.
struct CountedObject : ITUNKN::IVUnknown {
  int refs = 1;
  std::int32_t AddRef() override { return ++refs; }
  std::int32_t Release() override { return --refs; }
};

TEST(RecordsTest, RuleCopiesAreDeepAndShareTheExternalObject) {
  CountedObject external;
  CObjectToScan rule;
  rule.object_name = L"/data/";
  rule.SetExternalObject(&external);
  rule.options.exclude_verdicts.Append(L"not-a-virus:*");
  rule.options.content = std::make_unique<ContentFlags>(ContentFlags{1, content_flags::kArchived});
  rule.data = {1, 2};
  auto type = std::make_unique<CActionOnDetectType>();
  type->certainties.Push(new CActionOnDetectCertainty{CC_DS_SURE, ACT_INFACT_DELETE, ACT_INFACT_QUARANTINE});
  rule.options.actions.Push(std::move(type));
  {
    const auto context = component::records::PrepareRule(rule);
    // One reference belongs to the local itself, one to the rule and one to the prepared context:
    // the external object is shared, not duplicated.
    EXPECT_EQ(external.refs, 3);
    EXPECT_EQ(context->object_name, L"/data");
    EXPECT_EQ(context->options.exclude_verdicts.Entries(), std::vector<std::wstring>{L"NOT-A-VIRUS:*"});
    // A different address with the same flags shows a deep copy, so a change to the context's
    // options cannot reach the rule. The action entries are checked in the same way.
    EXPECT_NE(context->options.content.get(), rule.options.content.get());
    EXPECT_EQ(context->options.content->flags, content_flags::kArchived);
    EXPECT_NE(context->options.actions[0], rule.options.actions[0]);
    EXPECT_EQ(context->options.actions[0]->certainties[0]->second_action, ACT_INFACT_QUARANTINE);
    EXPECT_EQ(context->processing_result, nullptr);
    EXPECT_EQ(context->access_info, nullptr);

    // A context copy keeps the processing result, copies the access
    // information and drops the detection.
    CObjectProcessingResult result;
    cDetectObjectInfo detection;
    // Both pointers lead to locals that are destroyed before the context is, so the context must
    // neither own them nor follow them when it goes.
    context->processing_result = &result;
    context->detection = &detection;
    context->access_info = std::make_unique<CObjectAccessInfo>();
    context->access_info->user_name = L"alice";
    const CLSCAN::CObjectContext copy(*context);
    EXPECT_EQ(copy.processing_result, &result);
    EXPECT_EQ(copy.detection, nullptr);
    ASSERT_NE(copy.access_info, nullptr);
    // The access information is owned, so the copy needs a record of its own; sharing the address
    // would have two owners free it.
    EXPECT_NE(copy.access_info.get(), context->access_info.get());
    EXPECT_EQ(copy.access_info->user_name, L"alice");
    // Nothing here sets the session, so -1 is the starting value, carried over with the rest.
    EXPECT_EQ(copy.access_info->session_id, -1);
  }
  // The two contexts gave back their references at the end of the block; this drops the rule's and
  // leaves the owner's.
  rule.SetExternalObject(nullptr);
  EXPECT_EQ(external.refs, 1);
}

TEST(RecordsTest, MultiStringAndArray) {
  // Length counts characters with a terminator after each entry and one more at the end: "*.exe"
  // makes 5 + 1 + 1 = 7, and "a" with "bc" makes 2 + 3 + 1 = 6. An empty list still counts 2.
  CMultiString list;
  EXPECT_EQ(list.Length(), 2u);
  EXPECT_EQ(list.Count(), 0u);
  list.Append(L"*.exe");
  EXPECT_EQ(list.Length(), 7u);
  list.Append(L"");  // an empty entry ends the list
  list.Append(L"*.com");
  EXPECT_EQ(list.Entries(), (std::vector<std::wstring>{L"*.exe"}));

  CMultiString two({L"a", L"bc"});
  EXPECT_EQ(two.Count(), 2u);
  EXPECT_EQ(two.Length(), 6u);
  EXPECT_EQ(two.Entries(), (std::vector<std::wstring>{L"a", L"bc"}));

  CPArray<int> array;
  // Room is added in whole steps: the first item brings the capacity to 4, and the fifth no longer
  // fits and takes it to 8.
  array.grow_step = 4;
  array.Push(new int(1));
  EXPECT_EQ(array.Capacity(), 4u);
  for (int i = 0; i < 4; ++i) array.Push(new int(i));
  EXPECT_EQ(array.Capacity(), 8u);
  EXPECT_EQ(array.Count(), 5u);
  int kept = 5;
  CPArray<int> borrowed;
  // An array that does not own its items may only forget them. Deleting here would free a local
  // variable.
  borrowed.owns_items = false;
  borrowed.Push(&kept);
  borrowed.RemoveAll();
  EXPECT_EQ(borrowed.Count(), 0u);
}

// --- Detection information ----------------------------------------------------------

TEST(DetectInfoTest, AssignFromAndToFollowTheClassTree) {
  // The source is of the parent class and has no detection part to give. What only the target has
  // must therefore survive a lenient assignment, while a strict one refuses because the classes
  // differ.
  cObjectInfo object;
  object.object_name.Assign(L"/srv/a.doc");
  object.object_value = 7;
  object.header_values[0] = 11;

  const struct {
    const char* name;
    bool strict;
    bool check_only;
    std::int32_t result;
    bool copied;
  } cases[] = {
      {"lenient: the shared part is copied", false, false, 0, true},
      {"strict: refused, nothing copied", true, false, component::detect_info_result::kIncompatible, false},
      {"lenient check only: nothing copied", false, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cDetectObjectInfo detection;
    detection.detect_type = 3;
    detection.detection_name.Assign(L"Test.Virus");
    // With check_only the answer is the one a real assignment would give, but the target stays as
    // it was, so a 0 alone does not prove that anything was copied.
    EXPECT_EQ(detection.AssignFrom(object, c.strict, c.check_only), c.result);
    EXPECT_EQ(detection.object_name.str(), c.copied ? L"/srv/a.doc" : L"");
    EXPECT_EQ(detection.object_value, c.copied ? 7 : 0);
    // A new record holds -1 here, which tells a value that was left alone from the copied 11.
    EXPECT_EQ(detection.header_values[0], c.copied ? 11 : -1);
    EXPECT_EQ(detection.detect_type, 3u);  // its own part stays
    EXPECT_EQ(detection.detection_name.str(), L"Test.Virus");
  }

  // The same class copies everything; assign-to mirrors assign-from.
  cDetectObjectInfo source, target;
  source.detection_name.Assign(L"X");
  source.certainty = 2;
  // Strict passes here because both sides are of the same class, and the detection part comes
  // along too.
  EXPECT_EQ(target.AssignFrom(source, true, false), 0);
  EXPECT_EQ(target.certainty, 2u);
  cObjectInfo smaller;
  // The target cannot hold the detection part, so strict refuses; the lenient call below copies
  // what both classes have, including the 9.
  EXPECT_EQ(source.AssignTo(smaller, true), component::detect_info_result::kIncompatible);
  source.object_value = 9;
  EXPECT_EQ(source.AssignTo(smaller, false), 0);
  EXPECT_EQ(smaller.object_value, 9);
  cSerializable bare;
  // The base class offers no assignment of its own, so even a lenient call is turned down.
  EXPECT_EQ(bare.AssignFrom(source, false, false), component::detect_info_result::kNotImplemented);
  // IsA holds for the object's own class and its parents but not downwards: a detection is an
  // object info, while a plain object info is no detection.
  EXPECT_TRUE(source.IsA(cObjectInfo::kId));
  EXPECT_TRUE(source.IsA(-1));
  EXPECT_FALSE(smaller.IsA(cDetectObjectInfo::kId));
  EXPECT_EQ(source.SizeInBytes(), 160u);
  // Nothing in this test sets these two, so they show the values the records start with.
  EXPECT_EQ(smaller.object_values[0], 2);
  EXPECT_EQ(smaller.first_value, 1u);
}

TEST(DetectInfoTest, EngineStringRangesAndGrowth) {
  EngineString source;
  ASSERT_EQ(source.Assign(L"abcdef"), 0);
  EXPECT_EQ(source.capacity(), 6u);  // the first buffer is as large as needed
  EngineString s;
  // The source has six characters: a start of 7 lies beyond its end, and a start of 2 with five
  // characters would need seven. Neither range is shortened to fit; kToEnd is the way to ask for
  // the rest.
  EXPECT_EQ(s.Assign(source, 7, 1), component::detect_info_result::kOutOfRange);
  EXPECT_EQ(s.Assign(source, 2, 5), component::detect_info_result::kOutOfRange);
  EXPECT_EQ(s.Assign(source, 2, EngineString::kToEnd), 0);
  EXPECT_EQ(s.str(), L"cdef");
  EXPECT_EQ(s.Assign(L"0123456789"), 0);
  // Ten characters are needed and the buffer made for "cdef" is too small, so the new one gets 10
  // + 5 = 15. The extra half comes with growth only, not with a first buffer.
  EXPECT_EQ(s.capacity(), 15u);  // grown by half of what was needed
  // Removes "234" and leaves seven characters, which puts position 8 below past the end.
  EXPECT_EQ(s.Erase(2, 3), 0);
  EXPECT_EQ(s.str(), L"0156789");
  EXPECT_EQ(s.Erase(8, 1), component::detect_info_result::kOutOfRange);
  EXPECT_EQ(s.Erase(0, EngineString::kToEnd), 0);
  EXPECT_EQ(s.str(), L"");

  // The limit is static and applies to all engine strings in the process, so it is saved here and
  // restored at the end; left at 8 it would make longer texts fail in later tests.
  const std::uint32_t limit = EngineString::max_capacity;
  EngineString::max_capacity = 8;
  EngineString small;
  // The text has 19 characters against a limit of 8. It is refused as a whole, and the string
  // stays empty instead of holding a shortened text.
  EXPECT_EQ(small.Assign(L"far too long a text"), component::detect_info_result::kNoMemory);
  EXPECT_EQ(small.str(), L"");
  EngineString::max_capacity = limit;
}

// --- Statistics -----------------------------------------------------------------------

TEST(StatisticsTest, FlatFormRoundTripsAndSurvivesShortBuffers) {
  CProcessingStatistic fresh;
  std::vector<std::uint8_t> bytes(fresh.FlatSize());
  EXPECT_EQ(bytes.size(), 132u);
  // WriteFlat returns the position after the last byte it wrote, which has to agree with FlatSize,
  // since callers size the buffer by it.
  EXPECT_EQ(fresh.WriteFlat(bytes.data()), bytes.data() + bytes.size());
  // The start time of a fresh record is -1, which fills these eight bytes with 0xFF.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 80, bytes.begin() + 88), std::vector<std::uint8_t>(8, 0xFF));

  CProcessingStatistic full;
  // Each field gets its own value, so two fields swapped between writing and reading would show
  // up.
  for (int i = 0; i < CProcessingStatistic::kCounters; ++i) full.counters[i] = 100 + i;
  // Needs more than 32 bits, so a time cut to 32 bits on the way would not compare equal.
  full.start_time = 0x123456789;
  full.SetText(L"scan of /srv");
  full.values_a[3] = 4;
  full.value_b = 5, full.value_c = 6, full.value_d = 7, full.value_e = 8, full.value_f = 9, full.value_g = 10;
  bytes.assign(full.FlatSize(), 0);
  // A record without text takes 132 bytes. With a text it takes 134 and two for each character,
  // here 134 + 24 = 158.
  EXPECT_EQ(bytes.size(), 128u + 6 + 2 * 12);
  full.WriteFlat(bytes.data());

  CProcessingStatistic back;
  const std::uint8_t* in = bytes.data();
  std::uint32_t remaining = static_cast<std::uint32_t>(bytes.size());
  ASSERT_TRUE(back.ReadFlat(in, remaining));
  // ReadFlat counts the remaining bytes down; 0 means that it consumed exactly what WriteFlat
  // produced.
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(back.counters[19], 119u);
  EXPECT_EQ(back.start_time, 0x123456789);
  EXPECT_EQ(back.Text(), L"scan of /srv");
  EXPECT_EQ(back.values_a[3], 4u);
  EXPECT_EQ(back.value_c, 6u);
  EXPECT_EQ(back.value_e, 8u);
  EXPECT_EQ(back.value_g, 10u);

  // Every cut of the buffer is refused or read safely, never read past.
  for (std::uint32_t cut = 0; cut < bytes.size(); ++cut) {
    CProcessingStatistic partial;
    // The piece holds only the bytes up to the cut, so a read beyond it leaves the buffer instead
    // of quietly finding the rest of the record.
    std::vector<std::uint8_t> piece(bytes.begin(), bytes.begin() + cut);
    const std::uint8_t* p = piece.data();
    std::uint32_t left = cut;
    EXPECT_FALSE(partial.ReadFlat(p, left)) << cut;
    // The count is unsigned: taken below zero it would wrap to a huge number, which this
    // comparison catches.
    EXPECT_LE(left, cut);
  }
  // A text count larger than what follows is refused.
  std::vector<std::uint8_t> lying(bytes.begin(), bytes.begin() + 92);
  // Byte 88 belongs to the text count, and the piece ends at 92. With 0xFF there the count claims
  // far more than what is left, and the reader has to notice before it takes the text.
  lying[88] = 0xFF;
  const std::uint8_t* p = lying.data();
  std::uint32_t left = static_cast<std::uint32_t>(lying.size());
  EXPECT_FALSE(back.ReadFlat(p, left));
}

TEST(StatisticsTest, ScriptCountersCopyOnlyBetweenScriptStatistics) {
  CSCRCHStatistic script;
  script.denied = 3;
  script.allowed = 4;
  CProcessingStatistic plain;
  plain.counters[0] = 9;
  // A plain record has no script counters, so only the shared part is taken: counters[0] becomes
  // 9, while denied and allowed keep their 3 and 4 and are not cleared.
  script.CopyFrom(plain);
  EXPECT_EQ(script.counters[0], 9u);
  EXPECT_EQ(script.denied, 3u);
  EXPECT_EQ(script.allowed, 4u);
  CSCRCHStatistic other;
  other.CopyFrom(script);
  EXPECT_EQ(other.denied, 3u);
  EXPECT_EQ(other.ObjectSize(), 176u);
  EXPECT_EQ(plain.ObjectSize(), 168u);
  // Reset has to clear the script counters as well as the shared part, whose start time goes back
  // to -1.
  script.Reset();
  EXPECT_EQ(script.denied, 0u);
  EXPECT_EQ(script.start_time, -1);
}

// --- The dump ---------------------------------------------------------------------------

class RecordingSink : public component::dump::Sink {
 public:
  // Counts the calls so that a test can tell a dump that asked first from one that never reached
  // the sink.
  bool enabled() const override {
    ++asked;
    return on;
  }
  void line(const std::string& text) override { lines.push_back(text); }
  // Compares whole lines, so an expected text must agree with the printed one to the last letter.
  bool Has(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
  bool on = true;
  mutable int asked = 0;
  std::vector<std::string> lines;
};

TEST(DumpTest, MissionDumpFollowsTheRecordKind) {
  CLTMTASK::CTMProtectionTask traffic;
  ADTASK::CTaskMission mission{&traffic, nullptr, nullptr, nullptr, nullptr};
  RecordingSink sink;
  component::dump::DumpMission(sink, mission);
  EXPECT_EQ(sink.lines.size(), 5u);  // the mission lines only
  // A null interface is printed as eight zeros.
  EXPECT_TRUE(sink.Has("Mission::IEventSender=00000000"));

  CLOASTASK::COASProtectionTask on_access;
  on_access.access_mode = CLOASTASK::SCAN_MODE_ON_EXECUTE;
  on_access.banned_entities = std::make_unique<CLCORE::CAccessingEntities>();
  on_access.banned_entities->Push(new CLCORE::CAccessingEntity{L"host1", L"bob"});
  on_access.objects.Push(std::make_unique<CObjectToScan>());
  // Only the task pointer changes; the dump has to recognise the kind of record behind it and add
  // the lines for that kind.
  mission.task = &on_access;
  RecordingSink oas;
  component::dump::DumpMission(oas, mission);
  EXPECT_TRUE(oas.Has("ObjectOptions::Scan access type=SCAN_MODE_ON_EXECUTE"));
  EXPECT_TRUE(oas.Has("Task::AccessingEntity::Machine name=host1 User name=bob"));
  EXPECT_TRUE(oas.Has("Task::Objects count=1"));

  CLODSTASK::CODSProtectionTask on_demand;
  on_demand.reparse_tags = {0xA0000003};
  mission.task = &on_demand;
  RecordingSink ods;
  component::dump::DumpMission(ods, mission);
  // The tag 0xA0000003 is printed in decimal and without a sign; read as a signed 32-bit number it
  // would come out negative.
  EXPECT_TRUE(ods.Has("HSM::Reparse point tag=2684354563"));
  EXPECT_TRUE(ods.Has("Task::UseTaskCounter=TRUE"));
}

TEST(DumpTest, ObjectDumpNamesValuesAndPrintsUnknownOnesInHex) {
  CObjectToScan rule;
  rule.object_type = 99;
  rule.object_uid = 0xBEEF;
  rule.options.flags = object_flags::kSectors | object_flags::kExcludeByMask;
  rule.options.exclude_masks = CMultiString({L"*.tmp", L"*.bak"});
  auto type = std::make_unique<CActionOnDetectType>();
  type->certainties.Push(new CActionOnDetectCertainty{CC_DS_SURE, ACT_INFACT_DISINF, ACT_INFACT_DELETE});
  rule.options.actions.Push(std::move(type));

  RecordingSink sink;
  component::dump::DumpObject(sink, rule);
  // 99 has no name among the object types, so its value is printed in hex, 0x63, and nothing is
  // hidden.
  EXPECT_TRUE(sink.Has("Object::Object type=0x63"));
  EXPECT_TRUE(sink.Has("Object::Object UID=0xbeef"));
  EXPECT_TRUE(sink.Has("ObjectFlags::Scan sectors=TRUE"));
  EXPECT_TRUE(sink.Has("ObjectFlags::Exlude by mask=TRUE"));
  EXPECT_TRUE(sink.Has("ObjectFlags::Scan files=FALSE"));
  // Each mask is followed by a semicolon, the last one too, and an empty list prints nothing after
  // the equals sign.
  EXPECT_TRUE(sink.Has("ObjectMasks::ExcludeMasks=*.tmp;*.bak;"));
  EXPECT_TRUE(sink.Has("ObjectMasks::Include masks="));
  // The detect type was not set above, so CC_DT_ANY is what a new entry starts with.
  EXPECT_TRUE(sink.Has("ObjectDetectTypes::Detect type=CC_DT_ANY"));
  EXPECT_TRUE(sink.Has("ObjectDetectTypeSertanityActions::Second action=ACT_INFACT_DELETE"));
  EXPECT_FALSE(sink.Has("ObjectFlags::Scan packed objects=FALSE"));  // no content record

  RecordingSink off;
  off.on = false;
  component::dump::DumpObject(off, rule);
  EXPECT_TRUE(off.lines.empty());
  EXPECT_GT(off.asked, 0);  // asked before each line, formatted none
}

TEST(ResultNamesTest, KnownCodesByNameOthersInHex) {
  EXPECT_EQ(ADTASK::ScanResultName(0), "SCAN_ERR_OK");
  EXPECT_EQ(ADTASK::ScanResultName(1), "SCAN_ERR_FAIL");
  EXPECT_EQ(ADTASK::ScanResultName(12), "SCAN_ERR_STOP_PENDING");
  EXPECT_EQ(ADTASK::ScanResultName(18), "SCAN_ERR_MORE_THAN_ONE_NOT_ALLOWED");
  EXPECT_EQ(ADTASK::ScanResultName(99), "0x63");
  EXPECT_EQ(component::names::Lookup(component::names::kActions, 6), "ACT_INFACT_QUARANTINE");
}

}  // namespace
