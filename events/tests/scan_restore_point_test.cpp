#include "tarsk/events/scan_restore_point.h"

#include <gtest/gtest.h>

namespace Tarsk::Events::ScanRestore {
namespace {

RestorePoint Sample() {
  RestorePoint p;
  p.fingerprint = 0xA1B2C3D4;
  p.area = 3;
  p.position = {"/srv/share", "docs", "a b.txt"};
  p.finishedAfter = {{3, {"/srv/share", "docs", "c.txt"}}, {4, {"/home"}}};
  p.counters = {7, 0, 1, 2};
  p.bytes = 5ull << 32;  // past 4 GiB
  p.stored = {{3, {"/srv/share", "docs", "d.exe"}, 0x801, 1ull << 40, 2, "EICAR-Test-File", 1767225600,
               "/srv/share/docs/d.exe"}};
  p.threats = {"EICAR-Test-File", "Heuristics.Norva.Suspect"};
  return p;
}

TEST(RestoreContext, RoundTripKeepsEveryField) {
  const RestorePoint p = Sample();
  const auto data = EncodeRestorePoint(p);
  RestorePoint q;
  ASSERT_TRUE(DecodeRestorePoint(data.data(), data.size(), q));
  EXPECT_EQ(q.fingerprint, p.fingerprint);
  EXPECT_EQ(q.area, p.area);
  EXPECT_EQ(q.position, p.position);
  EXPECT_EQ(q.finishedAfter, p.finishedAfter);
  EXPECT_EQ(q.counters, p.counters);
  EXPECT_EQ(q.bytes, p.bytes);
  ASSERT_EQ(q.stored.size(), 1u);
  EXPECT_EQ(q.stored[0].area, 3u);
  EXPECT_EQ(q.stored[0].position, p.stored[0].position);
  EXPECT_EQ(q.stored[0].device, 0x801u);
  EXPECT_EQ(q.stored[0].inode, 1ull << 40);
  EXPECT_EQ(q.stored[0].action, 2u);
  EXPECT_EQ(q.stored[0].threat, "EICAR-Test-File");
  EXPECT_EQ(q.stored[0].time, 1767225600);
  EXPECT_EQ(q.stored[0].path, "/srv/share/docs/d.exe");

  EXPECT_EQ(q.threats, p.threats);

  // Contexts of the earlier versions still read: the first without stored
  // objects and threat names, the second without threat names, the third
  // without the stored objects' times and paths. Each is this form with the
  // fields that version lacks, all empty here, cut out: the bytes from
  // `cutFrom` to `cutTo` before the end.
  const struct {
    std::uint8_t version;
    bool stored;
    std::size_t cutFrom, cutTo;
  } kOlder[] = {
      {1, false, 12, 4},  // the counts of stored objects and of threat names
      {2, true, 24, 4},   // the object's threat, time and path; the count of threat names
      {3, true, 20, 8},   // the object's time and path
  };
  for (const auto& older_version : kOlder) {
    SCOPED_TRACE(older_version.version);
    RestorePoint older = p;
    older.threats.clear();
    older.stored[0].threat.clear();
    older.stored[0].time = 0;
    older.stored[0].path.clear();
    if (!older_version.stored) older.stored.clear();
    auto data = EncodeRestorePoint(older);
    data.erase(data.end() - static_cast<std::ptrdiff_t>(older_version.cutFrom),
               data.end() - static_cast<std::ptrdiff_t>(older_version.cutTo));
    data[4] = older_version.version;
    const std::uint32_t crc = Checksum(data.data(), data.size() - 4);
    for (int i = 0; i < 4; ++i) data[data.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    RestorePoint r;
    ASSERT_TRUE(DecodeRestorePoint(data.data(), data.size(), r));
    EXPECT_EQ(r.position, p.position);
    EXPECT_EQ(r.bytes, p.bytes);
    ASSERT_EQ(r.stored.size(), older_version.stored ? 1u : 0u);
    if (older_version.stored) {
      EXPECT_EQ(r.stored[0].inode, 1ull << 40);
      EXPECT_EQ(r.stored[0].time, 0);
    }
    EXPECT_TRUE(r.threats.empty());
  }
}

TEST(RestoreContext, DamagedDataIsRefusedAndChangesNothing) {
  const auto good = EncodeRestorePoint(Sample());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 5)});
  auto flipped = good;
  flipped[20] ^= 0x40;
  cases.push_back({"one bit changed", flipped});
  auto magic = good;
  magic[0] = 'X';
  cases.push_back({"other magic", magic});
  auto extra = good;
  extra.insert(extra.end() - 4, 0);
  cases.push_back({"trailing byte", extra});
  // A component length far beyond the data, with a CRC that fits, must not
  // make the reader go past the end.
  RestorePoint big = Sample();
  auto lying = EncodeRestorePoint(big);
  lying[20] = 0xFF;  // first component's length, low byte
  lying[21] = 0xFF;
  const std::uint32_t crc = Checksum(lying.data(), lying.size() - 4);
  for (int i = 0; i < 4; ++i) lying[lying.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  cases.push_back({"length beyond the data", lying});

  for (const Case& c : cases) {
    RestorePoint q;
    q.area = 99;
    EXPECT_FALSE(DecodeRestorePoint(c.data.data(), c.data.size(), q)) << c.what;
    EXPECT_EQ(q.area, 99u) << c.what;
  }
}

TEST(RestoreContext, WalkOrderComparisons) {
  const std::vector<std::string> point = {"/a", "m", "n.txt"};
  struct Case {
    std::vector<std::string> position;
    bool atOrBefore;
    bool folderDone;
  };
  const Case cases[] = {
      {{"/a", "m", "n.txt"}, true, false},  // the point itself
      {{"/a", "m", "a.txt"}, true, true},   // before it in its folder
      {{"/a", "b"}, true, true},            // a folder wholly before it
      {{"/a", "m"}, true, false},           // the folder that holds it: still to finish
      {{"/a"}, true, false},                // the root that holds it
      {{"/a", "m", "z.txt"}, false, false},
      {{"/a", "n"}, false, false},
      {{"/b"}, false, false},               // a later root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AtOrBefore(c.position, point), c.atOrBefore) << c.position.back();
    EXPECT_EQ(FolderDone(c.position, point), c.folderDone) << c.position.back();
  }
}

}  // namespace
}  // namespace Tarsk::Events::ScanRestore
