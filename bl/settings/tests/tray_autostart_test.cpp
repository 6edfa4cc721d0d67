// The tray's XDG autostart entry: its Exec line and how it is written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/tray_autostart.h"

namespace {

namespace fs = std::filesystem;
using namespace Tarsk::BL;

std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

std::string ExecLine(const std::string& program) {
  const std::string entry = TrayAutostartEntry(W(program));
  const auto at = entry.find("\nExec=");
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

TEST(TrayAutostartTest, TheProgramIsOneQuotedArgumentWhateverItsPathHolds) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/norva/norvatray", R"("/opt/norva/norvatray")"},
      {"/opt/my norva/norvatray", R"("/opt/my norva/norvatray")"},
      {"/opt/a\"b/norvatray", R"("/opt/a\\"b/norvatray")"},
      {"/opt/$HOME/`x`/norvatray", R"("/opt/\\$HOME/\\`x\\`/norvatray")"},
      {"/opt/back\\slash/norvatray", R"("/opt/back\\\\slash/norvatray")"},
      {"/opt/100%/norvatray", R"("/opt/100%%/norvatray")"},
  };
  for (const auto& [program, exec] : cases) EXPECT_EQ(ExecLine(program), exec) << program;
  EXPECT_THROW(TrayAutostartEntry(L"/opt/line\nbreak/norvatray"), std::invalid_argument);
}

TEST(TrayAutostartTest, TheFolderCanBeMovedOutOfTheSystemFolders) {
  unsetenv("NORVA_AUTOSTART_DIR");
  EXPECT_EQ(AutostartFolder(), L"/etc/xdg/autostart");
  setenv("NORVA_AUTOSTART_DIR", "/srv/norva/autostart", 1);
  EXPECT_EQ(AutostartFolder(), L"/srv/norva/autostart");
  unsetenv("NORVA_AUTOSTART_DIR");
}

TEST(TrayAutostartTest, WritesReplacesAndRemovesTheEntry) {
  platform::testing::TempDir root("autostart");
  const fs::path entry = root.path() / "norvatray.desktop";
  WriteTrayAutostartEntry(W(root.str()), L"/opt/a/norvatray");
  WriteTrayAutostartEntry(W(root.str()), L"/opt/b/norvatray");
  EXPECT_EQ(platform::testing::ReadWholeFile(entry), TrayAutostartEntry(L"/opt/b/norvatray"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1) << "no temporary left";
  RemoveTrayAutostartEntry(W(root.str()));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THROW(RemoveTrayAutostartEntry(W(root.str())), std::runtime_error);
  EXPECT_THROW(WriteTrayAutostartEntry(W(root.str() + "/missing"), L"/opt/a/norvatray"), std::runtime_error);
}

TEST(TrayAutostartTest, TheTrayCountsAsInstalledOnlyAsAnExecutableFile) {
  platform::testing::TempDir root("tray");
  const fs::path program = root.path() / "norvatray";
  EXPECT_EQ(QueryTrayInstallState(W(root.str())), TrayInstallState::kAbsent);
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms(0644));
  EXPECT_EQ(QueryTrayInstallState(W(root.str())), TrayInstallState::kAbsent);
  fs::permissions(program, fs::perms(0755));
  EXPECT_EQ(QueryTrayInstallState(W(root.str() + "/")), TrayInstallState::kInstalled);
}

}  // namespace
