#include "area_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/security.h"
#include "norvademand/codes.h"

namespace norvademand::ods {
namespace {
namespace fs = std::filesystem;
namespace codes = norvademand::codes;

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

  platform::testing::TempDir dir_{"walker"};
  fs::path root_;
};

TEST_F(AreaWalkerTest, SortedDepthFirstNeverFollowingLinksOrOpeningSpecialFiles) {
  const auto seen = Walk(root_.string());
  const std::vector<std::string> order = {P("a.txt"), P("b/c.txt"), P("b/deep/d.txt"), P("fifo"), P("z.txt")};
  ASSERT_EQ(seen.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(seen[i].path, order[i]);
  EXPECT_EQ(seen[3].kind, ItemKind::kSkipped);
  EXPECT_EQ(seen[3].reason, codes::kSkippedNotSupported);
  EXPECT_EQ(seen[0].kind, ItemKind::kFile);
}

TEST_F(AreaWalkerTest, ResumePassesOverEverythingUpToThePoint) {
  const std::vector<std::string> point = {root_.string(), "b", "c.txt"};
  const auto seen = Walk(root_.string(), {}, &point);
  std::vector<std::string> paths;
  for (const Seen& s : seen) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{P("b/deep/d.txt"), P("fifo"), P("z.txt")}));
}

// Links below a root are no objects of the walk, whatever they point at:
// none is an item (so none counts as not processed). A root that is a link
// is followed, since the area names it.
TEST_F(AreaWalkerTest, LinksBelowTheRootAreNoItemsAndALinkRootIsFollowed) {
  const fs::path links = dir_.path() / "links";
  fs::create_directory(links);
  Touch(links / "real.txt");
  fs::create_symlink(links / "real.txt", links / "to-file");             // a file in the area
  fs::create_directory_symlink(root_ / "b", links / "to-folder");        // a folder elsewhere
  fs::create_symlink(dir_.path() / "outside.txt", links / "to-outside");  // a file out of the area
  fs::create_symlink(links / "nowhere", links / "dangling");
  fs::create_symlink(links / "self", links / "self");  // a loop
  fs::create_symlink("/proc/self/status", links / "to-proc");
  const auto seen = Walk(links.string());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, (links / "real.txt").string());
  EXPECT_EQ(seen[0].kind, ItemKind::kFile);

  // Named as roots, links to a folder and to a file are followed.
  std::vector<std::string> paths;
  for (const Seen& s : Walk((links / "to-folder").string())) {
    EXPECT_EQ(s.kind, ItemKind::kFile) << s.path;
    paths.push_back(s.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{(links / "to-folder/c.txt").string(),
                                             (links / "to-folder/deep/d.txt").string()}));
  const std::string fileRoot = (links / "to-outside").string();
  std::vector<Item> items;
  WalkRoot(fileRoot, {}, nullptr, [&](Item&& item) {
    items.push_back(std::move(item));
    return true;
  });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, ItemKind::kFile);
  EXPECT_EQ(items[0].path, fileRoot);
  // The item opens the target without following a link, as the scan opens it.
  platform::UniqueFd opened(::openat(items[0].parent->fd(), items[0].name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(opened) << items[0].name;
  struct stat st {};
  ASSERT_EQ(::fstat(opened.get(), &st), 0);
  EXPECT_EQ(st.st_ino, items[0].inode);
  // A dangling link named as a root is a missing object.
  const auto dangling = Walk((links / "dangling").string());
  ASSERT_EQ(dangling.size(), 1u);
  EXPECT_EQ(dangling[0].reason, codes::kSkippedNotFound);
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
  for (const Seen& s : seen) reported |= s.path == P("closed") && s.reason == codes::kAccessDenied;
  EXPECT_TRUE(reported);
  EXPECT_EQ(seen.back().path, P("z.txt"));
}

// A root whose name stands for no object is one missing object, whatever
// the reason: nothing there, a path through a file or through a link that
// loops. A root that is itself a link whose links never end in an object
// exists: it is not processed as a symbolic link, not as a missing object.
// Roots the area does not name are passed over either way.
TEST_F(AreaWalkerTest, ARootThatCannotBeReachedIsReportedWithItsReasonWhenTheAreaNamesIt) {
  fs::create_symlink(root_ / "loop", root_ / "loop");
  fs::create_symlink(root_ / "ping", root_ / "pong");
  fs::create_symlink(root_ / "pong", root_ / "ping");
  fs::create_symlink(root_ / "loop", root_ / "to-loop");
  struct Case {
    std::string root;
    bool reported;
    std::size_t items;
    std::uint32_t reason;
  };
  constexpr std::uint32_t kMissing = codes::kSkippedNotFound;
  constexpr std::uint32_t kLink = codes::kSkippedSymbolicLink;
  const Case cases[] = {
      {P("missing"), true, 1, kMissing}, {P("missing"), false, 0, 0},          {P("missing/x.txt"), true, 1, kMissing},
      {P("a.txt/x"), true, 1, kMissing}, {P("loop/x.txt"), true, 1, kMissing}, {P("loop"), true, 1, kLink},
      {P("loop"), false, 0, 0},          {P("ping"), true, 1, kLink},          {P("to-loop"), true, 1, kLink},
      {P("to-loop"), false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + (c.reported ? "" : ", not reported"));
    WalkOptions options;
    options.missingRootReported = c.reported;
    const auto seen = Walk(c.root, options);
    ASSERT_EQ(seen.size(), c.items);
    if (c.items) {
      EXPECT_EQ(seen[0].kind, ItemKind::kSkipped);
      EXPECT_EQ(seen[0].path, c.root);
      EXPECT_EQ(seen[0].reason, c.reason);
    }
  }
}

// A chain of `depth` folders "d" below `root`, each holding a file "z" (after
// "d" in walk order, so the walk comes back up for it).
void MakeChain(const fs::path& root, std::size_t depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int file = ::openat(fd, "z", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

// Removes such a chain, deeper than any path may name (bottom up through "..").
void RemoveChain(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t depth = 0;
  for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  for (; fd >= 0;) {
    ::unlinkat(fd, "z", 0);
    if (depth == 0) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
    --depth;
  }
  if (fd >= 0) ::close(fd);
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A folder for a deep tree: in memory when /dev/shm allows (a disk that
// discards freed blocks takes a minute to remove 10,000 folders).
class DeepFolder {
 public:
  explicit DeepFolder(const fs::path& fallback) {
    char name[] = "/dev/shm/norva-walker-XXXXXX";
    if (::mkdtemp(name)) path_ = name, own_ = true;
    else path_ = fallback, fs::create_directory(path_);
  }
  ~DeepFolder() {
    if (own_) ::rmdir(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool own_ = false;
};

TEST_F(AreaWalkerTest, ATenThousandLevelTreeTakesBoundedMemoryAndDescriptors) {
  const DeepFolder folder(dir_.path() / "deep");
  const fs::path& deep = folder.path();
  MakeChain(deep, 10000);
  const std::size_t descriptors = OpenDescriptors();
  const std::size_t heap = HeapInUse();
  std::size_t peakHeap = heap, peakDescriptors = descriptors, files = 0;
  std::vector<Seen> limited;
  const bool all = WalkRoot(deep.string(), {}, nullptr, [&](Item&& item) {
    if (item.kind == ItemKind::kFile) ++files;
    else limited.push_back({item.path, item.kind, item.reason});
    peakHeap = std::max(peakHeap, HeapInUse());
    if ((files & 15) == 0) peakDescriptors = std::max(peakDescriptors, OpenDescriptors());
    return true;
  });
  RemoveChain(deep);
  EXPECT_TRUE(all);
  // Every level the walk enters gives its file, back up to the root; the
  // folder below the last level is reported once, not entered.
  EXPECT_EQ(files, kMaxWalkDepth + 1);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].reason, codes::kSkippedDepthLimit);
  const std::string below = limited[0].path.substr(deep.string().size());
  EXPECT_EQ(static_cast<std::size_t>(std::count(below.begin(), below.end(), 'd')), kMaxWalkDepth + 1);
  EXPECT_LT(peakHeap - heap, 4u << 20);  // bytes
  EXPECT_LE(peakDescriptors - descriptors, 20u);
}

TEST_F(AreaWalkerTest, LevelsMovedAwayWhileTheWalkIsBelowThem) {
  // At the bottom of a 40-level chain, level 25 moves out of level 24 (and,
  // in the second case, level 3 is renamed too). The walk comes back to
  // level 24 by name from the root; what it can no longer reach that way is
  // reported, and the walk goes on above.
  struct Case {
    bool renameThird;
    std::size_t files;
    std::size_t lost;  // levels 24 down to 3
  };
  for (const Case& c : {Case{false, 40, 0}, Case{true, 18, 22}}) {
    const fs::path chain = dir_.path() / "chain";
    fs::create_directory(chain);
    MakeChain(chain, 40);
    auto level = [&](std::size_t n) {
      fs::path p = chain;
      for (std::size_t i = 0; i < n; ++i) p /= "d";
      return p;
    };
    const std::string root = chain.string();
    std::vector<std::string> files, lost;
    bool moved = false;
    WalkRoot(root, {}, nullptr, [&](Item&& item) {
      (item.kind == ItemKind::kFile ? files : lost).push_back(item.path.substr(root.size()));
      if (!moved) {
        moved = true;
        fs::rename(level(25), chain / "away");
        if (c.renameThird) fs::rename(level(3), level(2) / "x");
      }
      return true;
    });
    if (c.renameThird) fs::rename(level(2) / "x", level(3));
    RemoveChain(chain);
    RemoveChain(chain / "away");
    fs::remove_all(chain);
    EXPECT_EQ(files.size(), c.files) << c.renameThird;
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back(), "/z");
    EXPECT_EQ(lost.size(), c.lost);
    if (c.lost) {
      EXPECT_EQ(lost.front(), level(24).string().substr(root.size()));
      EXPECT_EQ(lost.back(), "/d/d/d");
    }
  }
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
}  // namespace norvademand::ods
