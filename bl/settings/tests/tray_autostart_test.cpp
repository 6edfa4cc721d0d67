// The tray's XDG autostart entry: its Exec line and how it is written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/tray_autostart.h"

namespace {

namespace fs = std::filesystem;
using namespace Tarsk::BL;

// Checks the tray's autostart support from the text of the entry up to the files on disk. Entry
// text is examined through its Exec line alone, the folder choice through a table of environment
// settings, and writing, removal and the install check in temporary folders. The folder test
// changes variables of the whole process and puts the configuration folder back at its end.
std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

std::string ExecLine(const std::string& program) {
  const std::string entry = TrayAutostartEntry(W(program));
  const auto at = entry.find("\nExec=");
  // The 6 is the length of "\nExec=". With the match at 10 and the next line break at 30, the
  // value starts at 16 and is 14 long (30 - 10 - 6). The second search starts at + 1 to step over
  // the line break already matched.
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

TEST(TrayAutostartTest, TheProgramIsOneQuotedArgumentWhateverItsPathHolds) {
  // Two layers of escaping add up in a desktop entry. Quoting the argument puts a backslash before
  // a quote, dollar, backtick or backslash, and the string value then doubles each backslash: a
  // quote ends up behind two, and a single backslash becomes four. A percent sign is doubled
  // because it would otherwise start a field code.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/norva/norvatray", R"("/opt/norva/norvatray")"},
      {"/opt/my norva/norvatray", R"("/opt/my norva/norvatray")"},
      {"/opt/a\"b/norvatray", R"("/opt/a\\"b/norvatray")"},
      {"/opt/$HOME/`x`/norvatray", R"("/opt/\\$HOME/\\`x\\`/norvatray")"},
      {"/opt/back\\slash/norvatray", R"("/opt/back\\\\slash/norvatray")"},
      {"/opt/100%/norvatray", R"("/opt/100%%/norvatray")"},
  };
  for (const auto& [program, exec] : cases) EXPECT_EQ(ExecLine(program), exec) << program;
  // A line break would end the Exec line and let the rest of the path be read as a line of its
  // own, so the path is refused.
  EXPECT_THROW(TrayAutostartEntry(L"/opt/line\nbreak/norvatray"), std::invalid_argument);
}

// The machine's autostart folder belongs to the installed product only: a
// service on a configuration folder of its own keeps its entry there.
TEST(TrayAutostartTest, TheFolderIsTheMachinesOnlyForTheInstalledProduct) {
  const char* saved = std::getenv("NORVA_CONFIG_DIR");
  // Copied because the setenv calls below may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell whether the variable was set.
  const std::string config = saved ? saved : "";
  struct Case {
    const char* config;     // NORVA_CONFIG_DIR, nullptr: not set
    const char* autostart;  // NORVA_AUTOSTART_DIR, nullptr: not set
    const wchar_t* folder;
  };
  // The path has to match as a whole, apart from a trailing slash: neither "/etc/norva-test" nor
  // its parent "/etc" counts as the installed product. NORVA_AUTOSTART_DIR wins whether or not a
  // configuration folder is set.
  const Case cases[] = {
      {nullptr, nullptr, L"/etc/xdg/autostart"},
      {"/etc/norva", nullptr, L"/etc/xdg/autostart"},
      {"/etc/norva/", nullptr, L"/etc/xdg/autostart"},
      {"/srv/checkout/var/etc/norva", nullptr, L"/srv/checkout/var/etc/norva/autostart"},
      {"/etc/norva-test", nullptr, L"/etc/norva-test/autostart"},
      {"/etc", nullptr, L"/etc/autostart"},
      {"/srv/checkout/var/etc/norva", "/srv/norva/autostart", L"/srv/norva/autostart"},
      {nullptr, "/srv/norva/autostart", L"/srv/norva/autostart"},
  };
  for (const Case& c : cases) {
    // Both variables are set or cleared in every round, so no case inherits a value from the one
    // before.
    if (c.config) setenv("NORVA_CONFIG_DIR", c.config, 1); else unsetenv("NORVA_CONFIG_DIR");
    if (c.autostart) setenv("NORVA_AUTOSTART_DIR", c.autostart, 1); else unsetenv("NORVA_AUTOSTART_DIR");
    EXPECT_EQ(AutostartFolder(), c.folder) << (c.config ? c.config : "(no NORVA_CONFIG_DIR)");
  }
  unsetenv("NORVA_AUTOSTART_DIR");
  if (saved) setenv("NORVA_CONFIG_DIR", config.c_str(), 1); else unsetenv("NORVA_CONFIG_DIR");
}

TEST(TrayAutostartTest, WritesReplacesAndRemovesTheEntry) {
  platform::testing::TempDir root("autostart");
  const fs::path entry = root.path() / "norvatray.desktop";
  WriteTrayAutostartEntry(W(root.str()), L"/opt/a/norvatray");
  // The second write goes to the same file and must replace the first entry completely, not add to
  // it.
  WriteTrayAutostartEntry(W(root.str()), L"/opt/b/norvatray");
  EXPECT_EQ(platform::testing::ReadWholeFile(entry), TrayAutostartEntry(L"/opt/b/norvatray"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1) << "no temporary left";
  RemoveTrayAutostartEntry(W(root.str()));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NO_THROW(RemoveTrayAutostartEntry(W(root.str()))) << "an entry that is not there is no fault";
  // The folder has to exist already: writing into a missing one throws and does not create it.
  EXPECT_THROW(WriteTrayAutostartEntry(W(root.str() + "/missing"), L"/opt/a/norvatray"), std::runtime_error);
}

TEST(TrayAutostartTest, TheTrayCountsAsInstalledOnlyAsAnExecutableFile) {
  platform::testing::TempDir root("tray");
  const fs::path program = root.path() / "norvatray";
  EXPECT_EQ(QueryTrayInstallState(W(root.str())), TrayInstallState::kAbsent);
  std::ofstream(program) << "#!/bin/sh\n";
  // The file exists now but has no execute bit, so it still counts as absent; 0755 below changes
  // that.
  fs::permissions(program, fs::perms(0644));
  EXPECT_EQ(QueryTrayInstallState(W(root.str())), TrayInstallState::kAbsent);
  fs::permissions(program, fs::perms(0755));
  // Passed with a trailing slash this time, which must lead to the same program file.
  EXPECT_EQ(QueryTrayInstallState(W(root.str() + "/")), TrayInstallState::kInstalled);
}

}  // namespace
