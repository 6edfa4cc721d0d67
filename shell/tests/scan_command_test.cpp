// SCAN command lines into on-demand scan settings: the settings read back
// field by field from their serialized form, the scan areas of arguments and
// list files, the POSIX paths, and the errors of building the command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "shell/factory.h"
#include "shell/scan_command.h"
#include "tarsk/settings/task_settings_ser.h"

using namespace shell;
using Tarsk::Settings::OdsSettings;
using Tarsk::Settings::ScanSettings;

namespace {

// Temporary folders hand out UTF-8 paths, while the settings and getters under test hold wide
// strings; comparisons below go through this conversion.
std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can already read the file. Binary mode keeps CR LF pairs and byte-order marks as given. A
// failed open goes unreported, so the parent folder must exist beforehand.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs with the current folder set to `dir`.
class InFolder {
 public:
  // The old folder is recorded before the change; the other order would record `dir` itself and
  // the destructor would restore nothing. The current folder belongs to the whole process, so it
  // affects all threads.
  explicit InFolder(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Declare the object after the TempDir it enters: destruction runs in reverse, so the process
  // leaves the folder before the folder's owner goes away.
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Returns a copy, made before the factory's object is destroyed on return. The cast to a reference
// throws std::bad_cast if the factory built another kind of command, and an execution_error from
// parsing passes through to ScanError.
scancmd Scan(const std::wstring& text) {
  ShellCommandFactory factory;
  auto cmd = factory.CreateCommand(L"SCAN " + text);
  return dynamic_cast<const scancmd&>(*cmd);
}

// Turns the error of building a command into its code, with 0 meaning that it was built.
// Exceptions of other types are let through and fail the test.
std::int32_t ScanError(const std::wstring& text) {
  try {
    Scan(text);
  } catch (const execution_error& e) {
    return e.code();
  }
  return 0;
}

// Saves the settings to a tree, turns the tree into bytes, and loads a new tree from those bytes
// into default-constructed settings. A field that the saving or loading drops therefore comes back
// with its default and shows up as a difference.
OdsSettings ThroughBinaryForm(const OdsSettings& settings) {
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  Tarsk::Settings::SaveFull(settings, *container);
  auto back = Quenta::Serialization::StlDTree::CreateContainer(Quenta::Serialization::StlDTree::ToBinary(*container));
  OdsSettings out;
  Tarsk::Settings::LoadFull(out, *back);
  return out;
}

class ScanCommandTest : public testing::Test {
 protected:
  // Area types in the tests depend on these objects: A and "my folder" are folders and give type
  // 3, file.txt is a file and gives type 4. The name "missing" must stay uncreated.
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("A"));
    std::filesystem::create_directories(dir_.File("my folder"));
    WriteFile(dir_.File("file.txt"), "x");
  }
  std::wstring Path(const std::string& name) const { return W(dir_.File(name)); }

  platform::testing::TempDir dir_{"scan"};
};

}  // namespace

TEST_F(ScanCommandTest, OptionsBecomeTheScanSettingsAndReadBackFromTheirBinaryForm) {
  const std::wstring target = Path("A");
  // Option values are written in mixed case on purpose. The mask list is quoted, and "/OF:SCAN=30
  // NORECALL" is one option whose value goes on after a space.
  const scancmd cmd = Scan(target +
                           L" /FA /E:sB /ET:60 /ES:10 /AI:disinfect /AS:QUARANTINE /EM:\"*.tmp;;*.bak\" /NOVETCH"
                           L" /NEWONLY /NOCHECKMSSIGN /OF:SCAN=30 NORECALL /ANALYZERLEVEL:3 /ALIAS:nightly /ANSI");
  const OdsSettings back = ThroughBinaryForm(cmd.settings());
  // Since both sides are equal here, the field checks on `back` below speak for the parsed command
  // as well as for the serialized form.
  EXPECT_EQ(back, cmd.settings());

  // Fatal on a mismatch, because the area at index 0 is dereferenced next.
  ASSERT_EQ(back.ScanScope.value.size(), 1u);
  EXPECT_FALSE(back.ScanScope.locked);
  EXPECT_TRUE(back.ScanScope.policyValue.empty());
  const OdsSettings::ScanArea& area = *back.ScanScope.value[0];
  EXPECT_EQ(area.AreaType, 3);
  EXPECT_EQ(area.AreaName, target);
  EXPECT_EQ(area.AreaDesc, L"");
  const ScanSettings& s = area.ScanSettings;
  EXPECT_EQ(s.ScanType.value, 1);
  EXPECT_FALSE(s.ScanArchived.value);  // 's' turns off SFX archives and, with them, all archives
  EXPECT_FALSE(s.ScanSfxArchived.value);
  EXPECT_FALSE(s.ScanMailBases.value);
  EXPECT_TRUE(s.ScanPlainMail.value);
  EXPECT_TRUE(s.ScanPacked.value);
  EXPECT_TRUE(s.ScanOle.value);
  EXPECT_TRUE(s.UseTimeLimit.value);
  EXPECT_EQ(s.TimeLimit.value, 60u);
  EXPECT_TRUE(s.UseSizeLimit.value);
  // /ES counts in units of 1048576 bytes: 10 * 1048576 = 10485760. /ET above is stored as typed.
  EXPECT_EQ(s.SizeLimit.value, 10485760u);
  EXPECT_EQ(s.InfectedFirstAction.value.ActionType, 1);
  EXPECT_EQ(s.InfectedSecondAction.value.ActionType, 4);
  EXPECT_EQ(s.SuspiciousFirstAction.value.ActionType, 5);
  EXPECT_EQ(s.SuspiciousSecondAction.value.ActionType, 3);
  EXPECT_TRUE(s.UseExcludeMasks.value);
  // The two semicolons in a row leave an empty mask between them, so "*.tmp;;*.bak" gives three
  // entries, not two.
  EXPECT_EQ(s.ExcludeMasks.value, (std::vector<std::wstring>{L"*.tmp", L"", L"*.bak"}));
  EXPECT_FALSE(s.UseVUdizovi.value);
  EXPECT_TRUE(s.UseDAzizo.value);
  EXPECT_TRUE(s.ScanOnlyNewAndChangedFiles.value);
  // Compares the whole field and not just its value, so whatever else the field's equality covers
  // must also be as in a freshly built one.
  EXPECT_EQ(s.UseMicrosoftSignChecking, Tarsk::Settings::SettingField<bool>(false));
  EXPECT_EQ(s.ScanHSMOptions.value.ActionType, 1);
  EXPECT_TRUE(s.ScanHSMOptions.value.ScanNoRecall);
  // The 30 in SCAN=30 does two things: it switches this flag on and becomes TouchedInDays.
  EXPECT_TRUE(s.ScanHSMOptions.value.ScanRecentlyTouched);
  EXPECT_EQ(s.ScanHSMOptions.value.TouchedInDays, 30u);
  EXPECT_EQ(back.HeuristicAnalyzerLevel.value, 3);
  EXPECT_TRUE(back.UseHeuristicAnalyzer.value);
  // Fields SCAN does not write keep the record's defaults.
  EXPECT_EQ(back.ExcludedFromScanScope.value.size(), 0u);
  EXPECT_FALSE(back.UseLowPriorityProcess.value);
  EXPECT_FALSE(back.FullScanTaskFlag.value);
  EXPECT_TRUE(back.UseTrustedZoneSettings.value);
  EXPECT_FALSE(back.ScanCriticalAreasTaskFlag.value);
  EXPECT_TRUE(s.ScanSectors.value);
  EXPECT_FALSE(s.UseAdvancedActions.value);

  EXPECT_EQ(cmd.alias(), L"nightly");
  EXPECT_EQ(cmd.report_encoding(), 2);
  EXPECT_EQ(cmd.report_file(), L"");
}

TEST_F(ScanCommandTest, DefaultsAndSingleOptions) {
  const std::wstring target = Path("A");
  // Parses a fresh command line per call, so options of one check can't leak into the next. The
  // block is returned by value because the command that owns it is gone when the call ends.
  const auto block = [&](const std::wstring& options) {
    return Scan(target + L" " + options).settings().ScanScope.value[0]->ScanSettings;
  };

  const ScanSettings plain = block(L"");
  EXPECT_EQ(plain.ScanType.value, 2);
  EXPECT_TRUE(plain.ScanArchived.value);
  EXPECT_TRUE(plain.ScanMailBases.value);  // nothing excluded: all six kinds on
  EXPECT_FALSE(plain.UseTimeLimit.value);
  EXPECT_FALSE(plain.UseSizeLimit.value);
  EXPECT_EQ(plain.InfectedFirstAction.value.ActionType, 4);
  EXPECT_EQ(plain.InfectedSecondAction.value.ActionType, 4);
  EXPECT_EQ(plain.SuspiciousFirstAction.value.ActionType, 4);
  EXPECT_FALSE(plain.UseExcludeMasks.value);
  EXPECT_TRUE(plain.UseVUdizovi.value);
  EXPECT_TRUE(plain.UseDAzizo.value);
  EXPECT_FALSE(plain.ScanOnlyNewAndChangedFiles.value);
  EXPECT_TRUE(plain.UseMicrosoftSignChecking.value);
  EXPECT_EQ(plain.ScanHSMOptions.value.ActionType, 1);
  EXPECT_FALSE(plain.ScanHSMOptions.value.ScanRecentlyTouched);
  EXPECT_EQ(plain.ScanHSMOptions.value.TouchedInDays, 0u);
  const scancmd defaults = Scan(target);
  EXPECT_EQ(defaults.settings().HeuristicAnalyzerLevel.value, 2);
  EXPECT_TRUE(defaults.settings().UseHeuristicAnalyzer.value);
  EXPECT_EQ(defaults.report_encoding(), 1);
  EXPECT_EQ(defaults.alias(), L"");

  EXPECT_EQ(block(L"/FE").ScanType.value, 3);
  EXPECT_FALSE(block(L"/E:a").ScanArchived.value);
  EXPECT_TRUE(block(L"/E:a").ScanSfxArchived.value);
  EXPECT_EQ(block(L"/DELETE").InfectedFirstAction.value.ActionType, 2);
  // Compare the run without options, where both actions are 4: /DELETE sets the first to 2 and
  // doesn't write the second, which shows 3.
  EXPECT_EQ(block(L"/DELETE").InfectedSecondAction.value.ActionType, 3);  // left at the field's default
  EXPECT_EQ(block(L"/AI:DISINFDEL").InfectedSecondAction.value.ActionType, 2);
  EXPECT_EQ(block(L"/AI:auto").InfectedFirstAction.value.ActionType, 3);
  EXPECT_EQ(block(L"/AS:delete").SuspiciousFirstAction.value.ActionType, 2);
  EXPECT_EQ(block(L"/AS:auto").SuspiciousFirstAction.value.ActionType, 3);
  EXPECT_FALSE(block(L"/NOLARCH").UseDAzizo.value);
  EXPECT_FALSE(block(L"/ES:0").UseSizeLimit.value);
  // A size of 0 switches the limit off without storing 0; the field stays at 8 * 1048576 =
  // 8388608.
  EXPECT_EQ(block(L"/ES:0").SizeLimit.value, 8388608u);
  // The largest size that fits 32 bits: 4095 * 1048576 = 4293918720. One more gives exactly 2^32,
  // which the limits test expects to be rejected.
  EXPECT_EQ(block(L"/ES:4095").SizeLimit.value, 4095u * 1048576u);
  EXPECT_EQ(block(L"/EM:\"*.log\"").ExcludeMasks.value, std::vector<std::wstring>{L"*.log"});
  const auto skip = block(L"/OF:SKIP").ScanHSMOptions.value;
  EXPECT_EQ(skip.ActionType, 3);
  EXPECT_EQ(skip.TouchedInDays, 15u);  // the other three keep their defaults
  EXPECT_TRUE(skip.ScanRecentlyTouched);
  EXPECT_EQ(block(L"/OF:resident").ScanHSMOptions.value.ActionType, 2);
  // Level 0 is stored and also clears the separate switch; levels 2 and 3 in the other checks
  // leave it on.
  const auto level0 = Scan(target + L" /ANALYZERLEVEL:0").settings();
  EXPECT_EQ(level0.HeuristicAnalyzerLevel.value, 0);
  EXPECT_FALSE(level0.UseHeuristicAnalyzer.value);
}

TEST_F(ScanCommandTest, ScanAreasOfArgumentsAndListFilesWithPosixPaths) {
  // The four lines cover a keyword, an existing file, a name that doesn't exist, and a keyword
  // spelled as an option, which inside a list is a plain path.
  const std::string list_plain = "memory\n" + dir_.File("file.txt") + "\n" + dir_.File("missing") + "\n/MEMORY\n";
  WriteFile(dir_.File("plain.lst"), list_plain);
  std::string list_dos = "\xEF\xBB\xBF" + list_plain;
  // After the insertion `at` points to the CR and the LF is at at + 1, so stepping by 2 goes past
  // both. A smaller step would find the same LF again and never finish.
  for (std::size_t at = 0; (at = list_dos.find('\n', at)) != std::string::npos; at += 2) list_dos.insert(at, "\r");
  WriteFile(dir_.File("dos.lst"), list_dos);

  InFolder in(dir_.str());
  // Mixes quoted and unquoted names, option keywords, a list and a report file, to pin down how
  // they are ordered in one scan scope.
  const scancmd cmd = Scan(L"A \"my folder\" ./file.txt rel/../x/*.txt /MEMORY /mycomp /L:plain.lst /W:report.log");
  const auto& areas = cmd.settings().ScanScope.value;
  // Pairs of area type and name. A path with wildcards that match nothing gets type 4, while the
  // absent plain name gets type 3. The ".." in "rel/../x" stays in the name.
  const std::vector<std::pair<std::int32_t, std::wstring>> expected = {
      // The command line, last argument first.
      {1, L""},
      {9, L""},
      {4, Path("rel/../x/*.txt")},
      {4, Path("file.txt")},
      {3, Path("my folder")},
      {3, Path("A")},
      // Then the list in file order; a keyword line is the area, "/MEMORY" a path.
      {9, L""},
      {4, Path("file.txt")},
      {3, Path("missing")},
      {3, L"/MEMORY"},
  };
  ASSERT_EQ(areas.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(areas[i]->AreaType, expected[i].first) << i;
    EXPECT_EQ(areas[i]->AreaName, expected[i].second) << i;
  }
  EXPECT_EQ(cmd.report_file(), Path("report.log"));

  // A byte-order mark and CR LF line ends change nothing.
  EXPECT_EQ(Scan(L"/L:dos.lst").settings(), Scan(L"/L:plain.lst").settings());

  // An empty line names the current folder.
  WriteFile(dir_.File("blank.lst"), "\n");
  const auto blank = Scan(L"/L:blank.lst").settings().ScanScope.value;
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0]->AreaType, 3);
  EXPECT_EQ(blank[0]->AreaName, W(dir_.str()));

  // SCANCRITICAL reads only the report file and its encoding.
  ShellCommandFactory factory;
  const auto critical = factory.CreateCommand(L"SCANCRITICAL /W: critical.log /ANSI");
  // As in Scan, the reference cast throws if the factory returned a command of another class. The
  // space after "/W:" in the line above doesn't detach the file name from its option.
  const auto& full = dynamic_cast<const fullscancmd&>(*critical);
  EXPECT_EQ(full.report_file(), Path("critical.log"));
  EXPECT_EQ(full.report_encoding(), 2);
}

TEST_F(ScanCommandTest, WildcardsInTheLastComponentStandForWhatTheyMatch) {
  // Creates "w" along with the subfolder, so it has to come before the files are written into it.
  // The subfolder's name ends in .com so that the pattern matches a folder too.
  std::filesystem::create_directories(dir_.File("w/sub.com"));
  for (const char* name : {"w/b.com", "w/a.com", "w/ab.com", "w/c.txt", "w/lit*.com"}) WriteFile(dir_.File(name), "x");
  WriteFile(dir_.File("w.lst"), "w/?.com\n");
  InFolder in(dir_.str());
  using Areas = std::vector<std::pair<std::int32_t, std::wstring>>;
  const struct {
    std::wstring args;
    Areas expected;
  } cases[] = {
      // Files and folders alike, in name order.
      {L"w/*.com",
       {{4, Path("w/a.com")},
        {4, Path("w/ab.com")},
        {4, Path("w/b.com")},
        {4, Path("w/lit*.com")},
        {3, Path("w/sub.com")}}},
      {L"\"w/?.com\"", {{4, Path("w/a.com")}, {4, Path("w/b.com")}}},
      {L"/L:w.lst", {{4, Path("w/a.com")}, {4, Path("w/b.com")}}},
      // A name that exists as typed is that object.
      {L"w/lit*.com", {{4, Path("w/lit*.com")}}},
      // No match, or wildcards before the last component: the name as typed.
      {L"w/*.none", {{4, Path("w/*.none")}}},
      {L"*/a.com", {{4, Path("*/a.com")}}},
      {L"absent/*.com", {{4, Path("absent/*.com")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Areas got;
    // The command needs a name: looping directly over the settings of a temporary would leave the
    // loop reading a destroyed object.
    const scancmd cmd = Scan(c.args);
    for (const auto& area : cmd.settings().ScanScope.value) got.emplace_back(area->AreaType, area->AreaName);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ScanCommandTest, NothingToScanUnreadableListsAndLimitsTheSettingsCannotHold) {
  InFolder in(dir_.str());
  WriteFile(dir_.File("empty.lst"), "");
  EXPECT_EQ(ScanError(L"/FA"), -4);
  EXPECT_EQ(ScanError(L"/L:empty.lst"), -4);
  // A valid area beside it doesn't make up for a list that can't be read; the whole command fails.
  EXPECT_EQ(ScanError(L"A /L:absent.lst"), -4);
  EXPECT_EQ(ScanError(L"A /L:A"), -4);          // a folder reads with an error
  EXPECT_EQ(ScanError(L"A /L:/dev/zero"), -4);  // no line end in sight
  WriteFile(dir_.File("long.lst"), std::string(40000, 'x') + "\n");
  EXPECT_EQ(ScanError(L"A /L:long.lst"), -4);
  // 4096 * 1048576 is 2^32, one past what a 32-bit limit can hold. The two lines below test the
  // same border for /ET, where 4294967295 is still accepted.
  EXPECT_EQ(ScanError(L"A /ES:4096"), -5);
  EXPECT_EQ(ScanError(L"A /ET:4294967296"), -5);
  EXPECT_EQ(ScanError(L"A /ET:4294967295"), 0);
}

TEST(FullPath, PosixPathsBecomeAbsoluteWithoutLosingDotDot) {
  platform::testing::TempDir dir("fullpath");
  InFolder in(dir.str());
  const std::wstring cwd = W(dir.str());
  // Empty and "." parts and repeated or trailing slashes disappear, but ".." is kept, since behind
  // a symbolic link it may lead elsewhere than the text suggests. Backslashes, drive letters and a
  // trailing dot are ordinary characters of a POSIX name.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"", cwd},
      {L".", cwd},
      {L"a/./b//c/", cwd + L"/a/b/c"},
      {L"..", cwd + L"/.."},
      {L"/srv/../etc", L"/srv/../etc"},
      {L"/", L"/"},
      {L"//", L"/"},
      {L"C:\\dir\\", cwd + L"/C:\\dir\\"},
      {L"name.", cwd + L"/name."},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(full_path(path), expected) << testing::PrintToString(path);

  // Keywords are areas whatever the case; anything else is a path.
  EXPECT_EQ(area_type_of(L"FixDrives"), 5);
  EXPECT_EQ(area_type_of(L"remdrives"), 6);
  EXPECT_EQ(area_type_of(L"startup"), 8);
  EXPECT_EQ(area_type_of(L"shared"), 10);
  // 0 means that the text is no keyword. The slash form is recognized as an option on the command
  // line, not by this function.
  EXPECT_EQ(area_type_of(L"/memory"), 0);
}
