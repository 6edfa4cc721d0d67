#include "area_walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "norva/testing/temp_dir.h"
#include "platform/security.h"
#include "norvademand/codes.h"

namespace ods {
namespace {
namespace fs = std::filesystem;
namespace codes = component_codes;

void Touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p) << content; }

struct Seen {
  std::string path;
  ItemKind kind;
  std::uint32_t reason;
};

std::vector<Seen> Walk(const std::string& root, const WalkOptions& options = {},
                       const std::vector<std::string>* resume = nullptr) {
  std::vector<Seen> seen;
  WalkRoot(root, options, resume, [&](Item&& item) {
    seen.push_back({item.path, item.kind, item.reason});
    return true;
  });
  return seen;
}

class AreaWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "area";
    fs::create_directories(root_ / "b" / "deep");
    Touch(root_ / "a.txt");
    Touch(root_ / "b" / "c.txt");
    Touch(root_ / "b" / "deep" / "d.txt");
    Touch(root_ / "z.txt");
    Touch(dir_.path() / "outside.txt");
    fs::create_directory_symlink(root_ / "b", root_ / "b" / "deep" / "loop");  // a loop
    fs::create_symlink(dir_.path() / "outside.txt", root_ / "link-out");     // out of the area
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  }
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }

  norva::testing::TempDir dir_{"walker"};
  fs::path root_;
};

TEST_F(AreaWalkerTest, SortedDepthFirstNeverFollowingLinksOrOpeningSpecialFiles) {
  const auto seen = Walk(root_.string());
  const std::vector<std::string> order = {P("a.txt"), P("b/c.txt"),  P("b/deep/d.txt"), P("b/deep/loop"),
                                          P("fifo"),  P("link-out"), P("z.txt")};
  ASSERT_EQ(seen.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(seen[i].path, order[i]);
  EXPECT_EQ(seen[3].reason, codes::kSkippedSymbolicLink);
  EXPECT_EQ(seen[4].reason, codes::kSkippedNotSupported);
  EXPECT_EQ(seen[5].reason, codes::kSkippedSymbolicLink);
  EXPECT_EQ(seen[0].kind, ItemKind::kFile);
}

TEST_F(AreaWalkerTest, ResumePassesOverEverythingUpToThePoint) {
  const std::vector<std::string> point = {root_.string(), "b", "c.txt"};
  const auto seen = Walk(root_.string(), {}, &point);
  std::vector<std::string> paths;
  for (const Seen& s : seen) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{P("b/deep/d.txt"), P("b/deep/loop"), P("fifo"), P("link-out"), P("z.txt")}));
}

TEST_F(AreaWalkerTest, ExclusionsNotRecursiveAndFileRoots) {
  WalkOptions options;
  options.excluded = [&](const std::string& path, bool) { return path == P("b"); };
  auto seen = Walk(root_.string(), options);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, P("b"));
  EXPECT_EQ(seen[1].kind, ItemKind::kExcluded);
  for (const Seen& s : seen) EXPECT_EQ(s.path.find(P("b/")), std::string::npos) << s.path;

  WalkOptions flat;
  flat.recursive = false;
  for (const Seen& s : Walk(root_.string(), flat)) EXPECT_EQ(s.path.find(P("b/")), std::string::npos) << s.path;

  seen = Walk(P("a.txt"));  // a file as the root
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, ItemKind::kFile);
  seen = Walk(P("fifo"));  // a FIFO named as the root is still not opened
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].reason, codes::kSkippedNotSupported);
}

TEST_F(AreaWalkerTest, AFolderThatCannotBeOpenedIsReportedAndTheWalkGoesOn) {
  fs::create_directory(root_ / "closed");
  Touch(root_ / "closed" / "x.txt");
  fs::permissions(root_ / "closed", fs::perms::none);
  // Root reads any folder by its capabilities: this thread does without them.
  constexpr platform::security::PrivilegeMask kDac = (1u << 1) | (1u << 2);
  platform::security::PrivilegeMask before = 0;
  platform::security::AdjustPrivileges(kDac, false, &before, nullptr);
  const auto seen = Walk(root_.string());
  platform::security::AdjustPrivileges(before & kDac, true, nullptr, nullptr);
  fs::permissions(root_ / "closed", fs::perms::owner_all);
  bool reported = false;
  for (const Seen& s : seen) reported |= s.path == P("closed") && s.reason == codes::kSkippedAccessDenied;
  EXPECT_TRUE(reported);
  EXPECT_EQ(seen.back().path, P("z.txt"));
}

TEST(Mounts, ParsingAndKinds) {
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "23 1 0:22 / /sys rw - sysfs sysfs rw\n"
      "24 1 0:5 / /dev rw - devtmpfs udev rw\n"
      "25 24 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
      "26 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "27 26 0:40 / /srv/nfs\\040share rw - nfs4 server:/export rw\n"
      "28 26 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
      "29 26 0:24 / /run rw - tmpfs tmpfs rw\n"
      "30 26 0:25 / /tmp rw - tmpfs tmpfs rw\n"
      "garbage line\n";
  const auto mounts = ParseMounts(text);
  ASSERT_EQ(mounts.size(), 9u);
  EXPECT_EQ(mounts[5].path, "/srv/nfs share");
  const MountKind kinds[] = {MountKind::kPseudo, MountKind::kPseudo,    MountKind::kPseudo,
                             MountKind::kPseudo, MountKind::kFixed,     MountKind::kNetwork,
                             MountKind::kRemovable, MountKind::kPseudo, MountKind::kFixed};
  for (std::size_t i = 0; i < mounts.size(); ++i) EXPECT_EQ(ClassifyMount(mounts[i]), kinds[i]) << mounts[i].path;
}

TEST(Mounts, PseudoFileSystemsAreNeverWalked) {
  WalkOptions options;
  MountTable table(ReadMounts());
  options.mounts = &table;
  for (const char* root : {"/proc", "/sys"}) {
    std::size_t items = 0;
    WalkRoot(root, options, nullptr, [&](Item&&) { return ++items < 10; });
    EXPECT_EQ(items, 0u) << root;
  }
}

}  // namespace
}  // namespace ods
