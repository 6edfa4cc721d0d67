/*
 * Checks that the scoped holders release what they own and that locked_value can be read while
 * another thread replaces its value.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/util/holders.h"

using namespace Quenta;

TEST(Holders, SecureBufferAndTempFile) {
  secure_buffer b;
  EXPECT_FALSE(b);
  const std::uint8_t key[] = {1, 2, 3};
  b.assign(key, sizeof key);
  EXPECT_TRUE(b);
  EXPECT_EQ(b.bytes().size(), 3u);
  b.clear();
  EXPECT_FALSE(b);

  platform::testing::TempDir held("holders");
  const std::string tmpl = held.str();
  // A file inside makes the folder non-empty, so the delete has to be recursive.
  std::ofstream(tmpl + "/inner") << "x";
  { temp_file t(platform::text::FromUtf8(tmpl)); }
  EXPECT_FALSE(std::filesystem::exists(tmpl));
}

#include <atomic>
#include <thread>

#include "quenta/util/locked_value.h"

TEST(LockedValue, ReadersAlwaysSeeAWholeValue) {
  struct Settings {
    int a, b;
  };
  Quenta::locked_value<const Settings> cell(std::make_shared<const Settings>(Settings{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = cell.get();
      // Each published object has equal a and b, so a difference would mean a mix of two values.
      if (s->a != s->b) ++torn;
    }
  });
  for (int i = 1; i < 2000; ++i) cell.set(std::make_shared<const Settings>(Settings{i, i}));
  // The reader loops until it sees this, so it must come before join.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.get()->a, 1999);
}
