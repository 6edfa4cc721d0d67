/*
 * Pins down when a cached verdict still holds for a file. A helper builds identities that differ
 * only in their inode. The tests insert them under a generation number, then look them up as
 * altered copies, after a flush and past the capacity. An insert has to carry the generation read
 * before the file was judged, because a flush in between makes it void.
 */
#include "platform/fsfilter/verdict_cache.h"

#include <gtest/gtest.h>

namespace {

using platform::fsfilter::FileIdentity;
using platform::fsfilter::VerdictCache;

FileIdentity File(std::uint64_t inode) {
  FileIdentity f;
  f.device = 8;
  f.inode = inode;
  f.ctime_sec = 1000;
  f.ctime_nsec = 5;
  f.size = 4096;
  return f;
}

TEST(VerdictCache, AnyChangeOfTheFileMissesTheVerdict) {
  VerdictCache cache;
  cache.Insert(File(1), cache.generation());
  EXPECT_TRUE(cache.Contains(File(1)));
  // Each entry alters a single field, so a failure names the one field that the lookup ignored.
  struct Change {
    const char* what;
    void (*apply)(FileIdentity&);
  } changes[] = {
      {"device", [](FileIdentity& f) { f.device++; }},
      {"inode", [](FileIdentity& f) { f.inode++; }},
      {"change time seconds", [](FileIdentity& f) { f.ctime_sec++; }},
      {"change time nanoseconds", [](FileIdentity& f) { f.ctime_nsec++; }},
      {"size", [](FileIdentity& f) { f.size++; }},
  };
  for (const Change& c : changes) {
    FileIdentity changed = File(1);
    c.apply(changed);
    EXPECT_FALSE(cache.Contains(changed)) << c.what;
  }
  // The mode takes no part in the match: an identity that differs in it alone still hits.
  FileIdentity mode_only = File(1);
  mode_only.mode = 0100755;
  EXPECT_TRUE(cache.Contains(mode_only));
}

TEST(VerdictCache, AFlushForgetsAndRefusesVerdictsOfTheOldGeneration) {
  VerdictCache cache;
  const std::uint64_t before = cache.generation();
  cache.Insert(File(1), before);
  const std::uint64_t after = cache.Flush();
  EXPECT_NE(after, before);
  EXPECT_FALSE(cache.Contains(File(1)));
  // A scan that began before the flush (new bases) must not cache its verdict.
  cache.Insert(File(2), before);
  EXPECT_FALSE(cache.Contains(File(2)));
  // The same file is accepted under the generation Flush returned, so the refusal above came from
  // the old number and not from the file.
  cache.Insert(File(2), after);
  EXPECT_TRUE(cache.Contains(File(2)));
  // A write's notification handled after the verdict on the written content
  // keeps it; one about content the verdict did not see drops it.
  cache.EraseChanged(File(2));
  EXPECT_TRUE(cache.Contains(File(2)));
  // Same device and inode, but size 4106 instead of 4096: the entry under the old size has to go.
  FileIdentity written = File(2);
  written.size += 10;
  cache.EraseChanged(written);
  EXPECT_FALSE(cache.Contains(File(2)));
}

TEST(VerdictCache, AFullCacheStartsAgainInsteadOfGrowing) {
  VerdictCache cache(3);
  for (std::uint64_t i = 1; i <= 3; ++i) cache.Insert(File(i), cache.generation());
  EXPECT_EQ(cache.size(), 3u);
  cache.Insert(File(2), cache.generation());  // an update needs no room
  EXPECT_EQ(cache.size(), 3u);
  // A fourth file with room for three empties the cache first, so the size drops from 3 to 1.
  cache.Insert(File(4), cache.generation());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.Contains(File(4)));
  EXPECT_FALSE(cache.Contains(File(1)));
}

}  // namespace
