/*
 * Feeds hand-written mountinfo text to the parser and checks what the mount queries make of it.
 * ParseMountInfo turns text into a vector of Mount records, which later tests pass on to
 * MountHolding and ClassifyMount, so a parser fault shows up there too. The path and file system
 * type predicates are tried on bare strings. The last test reads the mount table of the running
 * process, so it depends on the system it runs on.
 */
#include "platform/fsfilter/mounts.h"

#include <gtest/gtest.h>

namespace {

using platform::fsfilter::IsInside;
using platform::fsfilter::Mount;
using platform::fsfilter::MountHolding;
using platform::fsfilter::ParseMountInfo;

TEST(MountInfo, ParsesFieldsEscapesAndOptionalFields) {
  // Five of these lines survive: ids 27, 36, 40, 41 and 45. The rest lack something the parser
  // insists on, such as an absolute mount point, the lone dash, a numeric id or a device with a
  // colon, and are dropped without ending the parse.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "36 27 98:0 /mnt1 /srv/my\\040share rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
      "40 27 0:45 / /srv/tab\\011and\\134slash rw - tmpfs tmpfs rw,size=4k\n"
      "41 27 0:46 / /srv/no-super rw - nfs4 server:/export\n"
      "\n"
      "garbage line\n"
      "42 27 0:47 / relative/path rw - tmpfs tmpfs rw\n"
      "43 27 0:48 / /no/separator rw tmpfs tmpfs rw\n"
      "x 27 0:49 / /bad/id rw - tmpfs tmpfs rw\n"
      "44 27 049 / /bad/device rw - tmpfs tmpfs rw\n"
      "45 27 0:50 / /srv/octal\\999 rw - tmpfs tmpfs rw";  // no final line end; \999 is no escape
  const std::vector<Mount> m = ParseMountInfo(text);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].id, 27u);
  EXPECT_EQ(m[0].parent_id, 1u);
  EXPECT_EQ(m[0].major, 254u);
  EXPECT_EQ(m[0].minor, 0u);
  EXPECT_EQ(m[0].mount_point, "/");
  EXPECT_EQ(m[0].fs_type, "ext4");
  EXPECT_EQ(m[0].source, "/dev/vda");
  EXPECT_EQ(m[0].super_options, "rw,discard");
  EXPECT_EQ(m[1].root, "/mnt1");
  // The three digits of an escape are octal: 040 is 32, a space. Further down, 011 is 9, a tab,
  // and 134 is 64 + 24 + 4 = 92, a backslash.
  EXPECT_EQ(m[1].mount_point, "/srv/my share");
  EXPECT_EQ(m[1].options, "rw,noatime");
  // Two optional fields stand before the dash on this line and none on the first, so the type must
  // be found from the dash, not from a fixed column.
  EXPECT_EQ(m[1].fs_type, "ext3");
  EXPECT_EQ(m[2].mount_point, "/srv/tab\tand\\slash");
  EXPECT_EQ(m[3].fs_type, "nfs4");
  EXPECT_EQ(m[3].source, "server:/export");
  EXPECT_EQ(m[3].super_options, "");
  EXPECT_EQ(m[4].mount_point, "/srv/octal\\999");
}

TEST(MountInfo, MountHoldingPicksTheDeepestAndTheLatestMount) {
  const std::vector<Mount> m = ParseMountInfo(
      "1 0 8:1 / / rw - ext4 a rw\n"
      "2 1 8:2 / /srv rw - ext4 b rw\n"
      "3 1 8:3 / /srv/share rw - ext4 c rw\n"
      "4 3 0:9 / /srv/share rw - tmpfs d rw\n"  // mounted over the one before
      "5 1 8:5 / /srvx rw - ext4 e rw\n");
  // /srv/share lies within mounts 1 to 4; 3 and 4 tie for depth and the later one wins, giving 4.
  // /srv/sharex merely begins with the same characters and falls back to 2.
  struct Case {
    const char* path;
    std::uint32_t id;
  } cases[] = {{"/", 1},          {"/etc/passwd", 1},     {"/srv", 2},   {"/srv/other/f", 2},
               {"/srv/share", 4}, {"/srv/share/a/b", 4}, {"/srvx/f", 5}, {"/srv/sharex", 2}};
  for (const Case& c : cases) {
    const Mount* found = MountHolding(m, c.path);
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->id, c.id) << c.path;
  }
  EXPECT_EQ(MountHolding(m, "relative"), nullptr);
  EXPECT_EQ(MountHolding({}, "/srv"), nullptr);
}

TEST(MountInfo, IsInsideComparesWholeComponents) {
  EXPECT_TRUE(IsInside("/srv/share/f", "/srv/share"));
  EXPECT_TRUE(IsInside("/srv/share/f", "/srv/share/"));
  EXPECT_TRUE(IsInside("/srv/share", "/srv/share"));
  EXPECT_TRUE(IsInside("/anything", "/"));
  // Plain prefix matching would say yes here; the character after /srv/share is a d, not a slash.
  EXPECT_FALSE(IsInside("/srv/shared", "/srv/share"));
  EXPECT_FALSE(IsInside("/srv", "/srv/share"));
  EXPECT_FALSE(IsInside("relative", "/"));
}

// One list of each kind for the on-access filter and the on-demand walker.
TEST(MountInfo, PseudoAndNetworkFileSystemsByType) {
  // The bare type does not settle tmpfs, so it is false in both columns; ClassifyMount decides it
  // from the mount point.
  const struct {
    const char* type;
    bool pseudo, network;
  } kCases[] = {
      {"proc", true, false},       {"sysfs", true, false},     {"cgroup2", true, false},
      {"usbfs", true, false},      {"fuse.portal", true, false}, {"nfs4", false, true},
      {"cifs", false, true},       {"ncpfs", false, true},     {"davfs", false, true},
      {"fuse.rclone", false, true}, {"ext4", false, false},    {"tmpfs", false, false},
      {"fuse.sshfs", false, true}, {"", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::fsfilter::IsPseudoFileSystem(c.type), c.pseudo) << c.type;
    EXPECT_EQ(platform::fsfilter::IsNetworkFileSystem(c.type), c.network) << c.type;
  }
}

// Where a mount lies counts as much as its type: a tmpfs of the system's
// (/run, /dev/shm) is no disk, one at /tmp is; removable media are mounted
// below /media and /run/media.
TEST(MountInfo, KindsOfMounts) {
  using platform::fsfilter::MountKind;
  // /run/media lies below /run, yet the stick there must come out removable while the tmpfs at
  // /run is pseudo. For proc the type decides, wherever it is mounted.
  const struct {
    const char* line;
    MountKind kind;
  } kCases[] = {
      {"1 0 0:30 / / rw - ext4 /dev/vda rw", MountKind::kFixed},
      {"2 1 0:31 / /tmp rw - tmpfs tmpfs rw", MountKind::kFixed},
      {"3 1 0:32 / /run rw - tmpfs tmpfs rw", MountKind::kPseudo},
      {"4 1 0:33 / /run/user/1000 rw - tmpfs tmpfs rw", MountKind::kPseudo},
      {"5 1 0:34 / /dev/shm rw - tmpfs tmpfs rw", MountKind::kPseudo},
      {"6 1 0:35 / /srv/proc rw - proc proc rw", MountKind::kPseudo},
      {"7 1 0:36 / /run/media/u/stick rw - vfat /dev/sdb1 rw", MountKind::kRemovable},
      {"8 1 0:37 / /media/cdrom rw - iso9660 /dev/sr0 ro", MountKind::kRemovable},
      {"9 1 0:38 / /mnt/share rw - cifs //server/share rw", MountKind::kNetwork},
  };
  for (const auto& c : kCases) {
    const std::vector<Mount> m = ParseMountInfo(std::string(c.line) + "\n");
    ASSERT_EQ(m.size(), 1u) << c.line;
    EXPECT_EQ(platform::fsfilter::ClassifyMount(m[0]), c.kind) << c.line;
  }
}

TEST(MountInfo, ThisProcessHasARootMount) {
  // Starts at a value that is not success, so the 0 expected below proves that ReadMounts set it.
  platform::Status status = -1;
  const std::vector<Mount> m = platform::fsfilter::ReadMounts(&status);
  EXPECT_EQ(status, 0);
  ASSERT_NE(MountHolding(m, "/"), nullptr);
  platform::fsfilter::ReadMounts(&status, "/nonexistent/mountinfo");
  EXPECT_EQ(status, platform::status::kFileNotFound);
}

}  // namespace
