/*
 * Pins down how scan rules apply to paths: which rule governs a file, what that rule's options
 * then let through, which objects and verdicts are exempt, and which mounts need watching. Rules
 * come from one small helper and are moved into a container, while the mount tables are parsed
 * from literal mountinfo text rather than read from the running system. Finding a rule and
 * deciding what it means are separate questions, so an excluded folder's rule is still returned as
 * the match. The tables of cases name the expected rule by its uid, with 0 for none, so rules are
 * numbered from 1.
 */
#include <gtest/gtest.h>

#include "norvartp/oas.h"
#include "platform/text.h"

namespace {

namespace fsf = platform::fsfilter;
using namespace NORVARTP;

// Builds an active rule with default options. A test that needs an exclusion sets process to 0
// before the push, because Push takes the rule over by move.
std::unique_ptr<CLTASK::CObjectToScan> Rule(std::uint32_t type, const std::wstring& name, std::uint32_t uid) {
  auto rule = std::make_unique<CLTASK::CObjectToScan>();
  rule->process = 1;
  rule->object_type = type;
  rule->object_name = name;
  rule->object_uid = uid;
  return rule;
}

// Tests take entries of this table by position (0 is the root, 1 /srv, 2 /proc, 3 /net), so a new
// mount belongs at the end.
const std::vector<fsf::Mount> kMounts = fsf::ParseMountInfo(
    "1 0 0:30 / / rw - ext4 /dev/vda rw\n"
    "2 1 0:31 / /srv rw - xfs /dev/vdb rw\n"
    "3 1 0:20 / /proc rw - proc proc rw\n"
    "4 1 0:32 / /net rw - nfs4 server:/x rw\n");

// The rules overlap on purpose, and the uid shows which one won: /srv/share/deep/y.bin lies under
// rules 1, 2 and 3 and must give 3. The row for /srv/shared guards the folder boundary, since a
// bare prefix comparison would hand it to rule 2.
TEST(Rules, TheMostSpecificActiveRuleCoversAPath) {
  CLTASK::CObjectToScanContainer rules;
  rules.Push(Rule(CLTASK::NORVA_OT_MYCOMPUTER, L"", 1));
  rules.Push(Rule(CLTASK::NORVA_OT_FOLDER, L"/srv/share", 2));
  rules.Push(Rule(CLTASK::NORVA_OT_FOLDER, L"/srv/share/deep", 3));
  rules.Push(Rule(CLTASK::NORVA_OT_FILE, L"/srv/share/deep/x.bin", 4));
  rules.Push(Rule(CLTASK::NORVA_OT_REMOTE_DRIVES, L"", 5));
  // The excluded folder has to be in the container. Without it /srv/off/a would fall back to rule
  // 1 and count as covered by an active rule.
  auto off = Rule(CLTASK::NORVA_OT_FOLDER, L"/srv/off", 6);
  off->process = 0;
  rules.Push(std::move(off));
  const struct {
    const wchar_t* path;
    std::uint32_t type;
    std::uint32_t uid;  // 0: no rule
  } cases[] = {
      {L"/etc/passwd", CLTASK::NORVA_OT_FILE, 1},
      {L"/srv/share/a.doc", CLTASK::NORVA_OT_FILE, 2},
      {L"/srv/shared/a.doc", CLTASK::NORVA_OT_FILE, 1},
      {L"/srv/share/deep/y.bin", CLTASK::NORVA_OT_FILE, 3},
      {L"/srv/share/deep/x.bin", CLTASK::NORVA_OT_FILE, 4},
      {L"/srv/share/deep/x.bin", CLTASK::NORVA_OT_DRIVE, 3},  // a file rule names files only
      {L"/srv/off/a", CLTASK::NORVA_OT_FILE, 6},              // an excluded folder holds it: not scanned
      {L"/net/home/a", CLTASK::NORVA_OT_FILE, 5},
      {L"/proc/1/status", CLTASK::NORVA_OT_FILE, 0},           // kernel file systems never
  };
  for (const auto& c : cases) {
    const CLTASK::CObjectToScan* rule = FindAppropriateRule(rules, c.path, c.type, kMounts);
    EXPECT_EQ(rule ? rule->object_uid : 0u, c.uid) << platform::text::ToUtf8(c.path);
  }
  // With no rules at all nothing is covered, not even a path on a local disk: there is no built-in
  // default rule.
  CLTASK::CObjectToScanContainer none;
  EXPECT_EQ(FindAppropriateRule(none, L"/srv/a", CLTASK::NORVA_OT_FILE, kMounts), nullptr);
}

// One folder rule is checked against one path per row, with only the options changing. Several
// rows come in pairs that differ in a single point, such as the same exclude mask with and without
// its flag.
TEST(Rules, MasksExclusionsAndRecursionDecideWhatARuleScans) {
  auto rule = Rule(CLTASK::NORVA_OT_FOLDER, L"/srv/share", 1);
  struct Case {
    const char* what;
    // The lambdas in the table capture nothing, which is what lets them convert to this plain
    // function pointer.
    void (*set)(CLTASK::ObjectOptions&);
    const wchar_t* path;
    bool scanned;
  } cases[] = {
      {"all files", [](CLTASK::ObjectOptions&) {}, L"/srv/share/a/b.txt", true},
      {"include mask matches", [](CLTASK::ObjectOptions& o) {
         o.scan_type = CLTASK::SCAN_TYPE_BY_MASK;
         o.include_masks = CMultiString({L"*.exe", L"*.dll"});
       }, L"/srv/share/a/b.dll", true},
      {"include mask misses", [](CLTASK::ObjectOptions& o) {
         o.scan_type = CLTASK::SCAN_TYPE_BY_MASK;
         // The mask has to match the whole name: b.exe.txt contains .exe but does not end with it,
         // so it is not scanned.
         o.include_masks = CMultiString({L"*.exe"});
       }, L"/srv/share/a/b.exe.txt", false},
      {"exclude mask by name", [](CLTASK::ObjectOptions& o) {
         o.flags = CLTASK::object_flags::kExcludeByMask;
         o.exclude_masks = CMultiString({L"*.log"});
       }, L"/srv/share/x/app.log", false},
      {"exclude masks need their flag", [](CLTASK::ObjectOptions& o) {
         o.exclude_masks = CMultiString({L"*.log"});
       }, L"/srv/share/x/app.log", true},
      {"exclude folder mask covers what is below", [](CLTASK::ObjectOptions& o) {
         o.flags = CLTASK::object_flags::kExcludeByMask;
         o.exclude_masks = CMultiString({L"/srv/share/tmp"});
       }, L"/srv/share/tmp/deep/f", false},
      {"exclude folder mask is no prefix of names", [](CLTASK::ObjectOptions& o) {
         o.flags = CLTASK::object_flags::kExcludeByMask;
         o.exclude_masks = CMultiString({L"/srv/share/tmp"});
       }, L"/srv/share/tmpfile", true},
      {"not recursive: direct file", [](CLTASK::ObjectOptions& o) {
         o.flags = CLTASK::object_flags::kNotRecursive;
       }, L"/srv/share/f", true},
      {"not recursive: file below", [](CLTASK::ObjectOptions& o) {
         o.flags = CLTASK::object_flags::kNotRecursive;
       }, L"/srv/share/a/f", false},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, because the rule is shared and masks or flags of one row would
    // otherwise leak into the next.
    CLTASK::ObjectOptions options;
    c.set(options);
    rule->options = options;
    EXPECT_EQ(CheckFileObjectAppropriate(c.path, *rule), c.scanned) << c.what;
  }
}

// An entry with masks alone trusts the object outright. An entry that also lists verdicts exempts
// only those detections, so the object itself must still be scanned.
TEST(Rules, TrustedZoneAndExcludedVerdicts) {
  CLTASK::CTrustedZoneHolder trusted;
  trusted.zone = std::make_unique<CLTASK::CTrustedZoneObjectsContainer>();
  auto folder = std::make_unique<CLTASK::CTrustedZoneObject>();
  folder->masks = CMultiString({L"/srv/backup"});
  trusted.zone->Push(std::move(folder));
  auto verdict = std::make_unique<CLTASK::CTrustedZoneObject>();
  verdict->masks = CMultiString({L"*.iso"});
  verdict->verdicts = CMultiString({L"NORVA.TEST.*"});
  trusted.zone->Push(std::move(verdict));

  EXPECT_TRUE(IsGloballyTrustedObject(&trusted, L"/srv/backup/a/b"));
  EXPECT_FALSE(IsGloballyTrustedObject(&trusted, L"/srv/share/a.iso"));  // only for some verdicts
  EXPECT_FALSE(IsGloballyTrustedObject(nullptr, L"/srv/backup/a"));

  auto rule = Rule(CLTASK::NORVA_OT_FOLDER, L"/srv", 1);
  // Mask and verdict must both match, and the next two lines break one of them each. The detection
  // name is written in another case than the pattern, so the comparison has to ignore case.
  EXPECT_TRUE(IsExcludedVerdict(&trusted, *rule, L"/srv/share/a.iso", L"Norva.Test.Marker"));
  EXPECT_FALSE(IsExcludedVerdict(&trusted, *rule, L"/srv/share/a.exe", L"Norva.Test.Marker"));
  EXPECT_FALSE(IsExcludedVerdict(&trusted, *rule, L"/srv/share/a.iso", L"Eicar-Signature"));
  // The trusted zone is null from here on, so the exclusion can come only from the rule's own flag
  // and list.
  rule->options.flags = CLTASK::object_flags::kExcludeByVerdict;
  rule->options.exclude_verdicts = CMultiString({L"EICAR-SIGNATURE"});
  EXPECT_TRUE(IsExcludedVerdict(nullptr, *rule, L"/srv/share/a.exe", L"Eicar-Signature"));
}

TEST(Rules, OnlyTheMountsTheRulesReachAreWatched) {
  const fsf::Mount& root = kMounts[0];
  const fsf::Mount& srv = kMounts[1];
  const fsf::Mount& proc = kMounts[2];
  const fsf::Mount& net = kMounts[3];
  CLTASK::CObjectToScanContainer share;
  share.Push(Rule(CLTASK::NORVA_OT_FOLDER, L"/srv/share", 1));
  EXPECT_TRUE(RulesCoverMount(share, srv, kMounts));
  // /srv/share lies wholly on the /srv mount, so the root mount holds nothing that this rule
  // reaches.
  EXPECT_FALSE(RulesCoverMount(share, root, kMounts));
  CLTASK::CObjectToScanContainer everything;
  everything.Push(Rule(CLTASK::NORVA_OT_FOLDER, L"/", 1));
  EXPECT_TRUE(RulesCoverMount(everything, srv, kMounts));  // mounted below the folder
  // The proc mount is below the folder too, yet it stays unwatched, in line with the path lookup
  // that finds no rule there.
  EXPECT_FALSE(RulesCoverMount(everything, proc, kMounts));
  CLTASK::CObjectToScanContainer remote;
  remote.Push(Rule(CLTASK::NORVA_OT_REMOTE_DRIVES, L"", 1));
  EXPECT_TRUE(RulesCoverMount(remote, net, kMounts));
  EXPECT_FALSE(RulesCoverMount(remote, srv, kMounts));
}

// The fixed drives, the area a new installation protects, are the local
// disks: no kernel file system, no memory-backed folder of the system's
// (/run, /dev/shm), no removable medium, no network share. An excluded
// folder on them (the product's data folder) is left alone.
TEST(Rules, TheFixedDrivesAreTheLocalDisks) {
  const std::vector<fsf::Mount> mounts = fsf::ParseMountInfo(
      "1 0 0:30 / / rw - ext4 /dev/vda rw\n"
      "2 1 0:31 / /srv rw - xfs /dev/vdb rw\n"
      "3 1 0:20 / /proc rw - proc proc rw\n"
      "4 1 0:32 / /net rw - nfs4 server:/x rw\n"
      "5 1 0:25 / /run rw - tmpfs tmpfs rw\n"
      "6 1 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
      "7 1 0:33 / /media/usb rw - vfat /dev/sdb1 rw\n"
      "8 1 0:34 / /run/media/u/stick rw - exfat /dev/sdc1 rw\n"
      "9 1 0:35 / /home rw - btrfs /dev/vdc rw\n");
  CLTASK::CObjectToScanContainer rules;
  rules.Push(Rule(CLTASK::NORVA_OT_FIXED_DRIVES, L"", 1));
  // The excluded folder lies on the root mount. Its files match rule 2, but the mount is still
  // watched because rule 1 covers the rest of it.
  auto data = Rule(CLTASK::NORVA_OT_FOLDER, L"/var/lib/norva", 2);
  data->process = 0;
  rules.Push(std::move(data));
  const struct {
    const wchar_t* path;
    std::uint32_t uid;  // 0: no rule
    bool watched;       // the mount holding the path
  } cases[] = {
      {L"/etc/passwd", 1, true},
      {L"/srv/share/a.doc", 1, true},
      {L"/home/u/a.doc", 1, true},
      {L"/var/lib/norva/Quarantine/x", 2, true},
      {L"/proc/1/status", 0, false},
      {L"/net/home/a", 0, false},
      {L"/run/norva/norvasrv.pid", 0, false},
      {L"/dev/shm/x", 0, false},
      {L"/media/usb/a.exe", 0, false},
      {L"/run/media/u/stick/a.exe", 0, false},
  };
  for (const auto& c : cases) {
    const std::string path = platform::text::ToUtf8(c.path);
    const CLTASK::CObjectToScan* rule = FindAppropriateRule(rules, c.path, CLTASK::NORVA_OT_FILE, mounts);
    EXPECT_EQ(rule ? rule->object_uid : 0u, c.uid) << path;
    // The mount found is dereferenced without a check, so the table needs the root entry: it holds
    // every path that no other mount does.
    EXPECT_EQ(RulesCoverMount(rules, *fsf::MountHolding(mounts, path), mounts), c.watched) << path;
  }
}

}  // namespace
