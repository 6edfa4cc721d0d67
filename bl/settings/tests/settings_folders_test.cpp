// Which folders from settings the service may create things in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/settings_folders.h"
#include "tool/error.h"

namespace {

namespace fs = std::filesystem;
using Tarsk::BL::CheckServiceFolder;

std::wstring W(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

TEST(SettingsFoldersTest, AcceptsPrivateFoldersAndRefusesWhatOthersCouldRedirect) {
  platform::testing::TempDir root("folders");
  const fs::path base = root.path();
  fs::create_directories(base / "private" / "deep");
  fs::create_directory(base / "open");
  // Set apart from the creation, because the umask would take bits away from a mode given there.
  fs::permissions(base / "open", fs::perms::all);
  fs::create_directory(base / "group");
  fs::permissions(base / "group", fs::perms(0770));
  fs::create_directory(base / "sticky");
  // In a sticky folder only an entry's owner, the folder's owner or root may rename or delete the
  // entry. That is why "mine" is accepted below, while "new", which anybody could create first, is
  // refused.
  fs::permissions(base / "sticky", fs::perms(01777));
  fs::create_directory(base / "sticky" / "mine");
  fs::permissions(base / "sticky" / "mine", fs::perms(0700));
  fs::create_directory(base / "shared-parent");
  fs::permissions(base / "shared-parent", fs::perms(0777));
  fs::create_directory(base / "shared-parent" / "child");
  fs::permissions(base / "shared-parent" / "child", fs::perms(0700));
  fs::create_directory_symlink(base / "private", base / "link");
  std::ofstream(base / "file") << "x";

  struct Case {
    fs::path folder;
    const char* fault;  // a part of the reason; null: accepted
  };
  // Where a path does not exist yet, the verdict comes from the existing folders above it:
  // "private/new/newer" passes, "open/new" does not.
  const Case cases[] = {
      {base / "private", nullptr},
      {base / "private" / "deep", nullptr},
      {base / "private" / "new" / "newer", nullptr},  // made later below "private"
      {base / "sticky" / "mine", nullptr},             // others cannot rename it away
      {base / "open", "writable by other users"},
      {base / "open" / "new", "writable by other users"},  // others could plant it first
      {base / "group" / "new", "writable by other users"},
      {base / "sticky" / "new", "writable by other users"},
      {base / "shared-parent" / "child", "writable by other users"},  // renamed away by others
      {base / "link" / "deep", "symbolic link"},
      {base / "file" / "x", "not a folder"},
      {base / "private" / ".." / "open", "\"..\""},
      {"relative/folder", "not an absolute path"},
      {"", "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const std::string reason = CheckServiceFolder(W(c.folder));
    if (!c.fault) {
      // The empty string is the answer for an accepted folder.
      EXPECT_EQ(reason, "");
    } else {
      // Only a part of the reason is compared, so the text around it, such as a path, may vary.
      EXPECT_NE(reason.find(c.fault), std::string::npos) << reason;
    }
  }
}

TEST(SettingsFoldersTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  platform::testing::TempDir root("folders");
  const fs::path theirs = root.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // "logs" does not exist; the refusal comes from the owner of the folder it would be made in.
  EXPECT_NE(CheckServiceFolder(W(theirs / "logs")).find("belongs to another user"), std::string::npos);
}

TEST(SettingsFoldersTest, SettingsTextsAreExpandedBeforeTheCheck) {
  platform::testing::TempDir root("folders");
  setenv("NORVA_FOLDERS_TEST", root.str().c_str(), 1);
  // The variable is replaced by its value and backslashes turn into slashes, the last one
  // included: with the root /tmp/x the result is /tmp/x/Logs/.
  EXPECT_EQ(Tarsk::BL::ExpandSettingsFolder(L"%NORVA_FOLDERS_TEST%\\Logs\\"), W(root.path()) + L"/Logs/");
  // The "Logs" folder need not exist for the setting to pass.
  EXPECT_NO_THROW(Tarsk::BL::CheckFolderSetting("TraceFolder", L"%NORVA_FOLDERS_TEST%\\Logs\\"));
  // An empty setting is accepted here, although CheckServiceFolder refuses an empty path.
  EXPECT_NO_THROW(Tarsk::BL::CheckFolderSetting("TraceFolder", L""));
  // A text with an unknown variable is refused and not taken literally as a folder name.
  EXPECT_THROW(Tarsk::BL::CheckFolderSetting("TraceFolder", L"%NO_SUCH_VARIABLE_HERE%\\Logs"), Tarsk::ProductError);
  unsetenv("NORVA_FOLDERS_TEST");
}

}  // namespace
