// The holder cache: eviction order, the capacity, and the guard that keeps a
// reader's stale copy out once a writer has dropped the entry.
#include <gtest/gtest.h>

#include "tarsk/bl/holder_cache.h"

namespace {

using Cache = Tarsk::BL::HolderCache<int>;

std::shared_ptr<int> Holder(int v) { return std::make_shared<int>(v); }

bool Has(const Cache& cache, std::int32_t key) {
  std::shared_ptr<int> h;
  return cache.Find(key, h);
}

TEST(HolderCacheTest, EvictsTheLeastRecentlyPutBeyondItsCapacity) {
  Cache cache(2);
  cache.Put(1, Holder(1));
  cache.Put(2, Holder(2));
  cache.Put(3, Holder(3));
  EXPECT_FALSE(Has(cache, 1));
  EXPECT_TRUE(Has(cache, 2));
  EXPECT_TRUE(Has(cache, 3));
  // Putting 2 again makes it the most recent: 3 goes next.
  cache.Put(2, Holder(20));
  cache.Put(4, Holder(4));
  EXPECT_FALSE(Has(cache, 3));
  std::shared_ptr<int> h;
  ASSERT_TRUE(cache.Find(2, h));
  EXPECT_EQ(*h, 20);
  EXPECT_FALSE(cache.MakeRoom(3));
  EXPECT_TRUE(cache.Remove(2));
  EXPECT_FALSE(cache.Remove(2));

  Cache unlimited(0);
  for (int i = 0; i < 1000; ++i) unlimited.Put(i, Holder(i));
  EXPECT_EQ(unlimited.Size(), 1000u);
}

TEST(HolderCacheTest, AReadThatStartedBeforeAWriteIsNotCached) {
  Cache cache;
  // Reader misses and reads the store; a writer stores and drops the entry;
  // the reader comes back with the old content.
  const std::uint64_t seen = cache.Generation(7);
  cache.Remove(7);
  EXPECT_FALSE(cache.PutIfCurrent(7, Holder(1), seen));
  EXPECT_FALSE(Has(cache, 7));
  // A read that started after the write is cached.
  EXPECT_TRUE(cache.PutIfCurrent(7, Holder(2), cache.Generation(7)));
  EXPECT_TRUE(Has(cache, 7));
  // A Put in between counts as a write too.
  const std::uint64_t before = cache.Generation(7);
  cache.Put(7, Holder(3));
  EXPECT_FALSE(cache.PutIfCurrent(7, Holder(1), before));
}

}  // namespace
