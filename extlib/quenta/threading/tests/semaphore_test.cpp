/*
 * Checks the semaphore's counting and the errors it raises, all on one thread: the waits use a
 * time-out of 0, so they poll instead of blocking.
 */
#include <gtest/gtest.h>

#include <string>

#include "quenta/threading/semaphore.h"

using namespace Quenta::threading;

TEST(QuentaSemaphore, WaitAndReleaseCounts) {
  Semaphore s(0, 0x7fffffff);
  EXPECT_FALSE(s.Wait(0));
  // Returns the count from before, 0, and leaves 2, so two waits pass and the third fails.
  EXPECT_EQ(s.Release(2), 0);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(0));
  EXPECT_EQ(s.Release(1), 0);
  // The release before raised the count from 0 to 1, which is the value returned here.
  EXPECT_EQ(s.Release(1), 1);
}

TEST(QuentaSemaphore, ErrorsCarryTheirCategoryAndCode) {
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string category;
    std::uint32_t code;
  } cases[] = {
      {"counts refused", [] { Semaphore(5, 1); }, "Quenta::threading::SemaphoreError", 3},
      {"release past the maximum", [] { Semaphore(1, 1).Release(1); }, "Quenta::threading::SemaphoreError", 6},
      {"release of zero", [] { Semaphore(0, 1).Release(0); }, "Quenta::threading::SemaphoreError", 6},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const Quenta::Error& e) {
      // An assertion, since the checks below dereference the record.
      ASSERT_NE(e.record(), nullptr) << c.what;
      EXPECT_EQ(std::string(e.record()->category()), c.category) << c.what;
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_EQ(e.subsystem(), 0) << c.what;
      EXPECT_TRUE(e.record()->description().empty()) << c.what;
      EXPECT_EQ(e.record()->next(), nullptr) << c.what;
    }
  }
  // The loop catches the base class; this pins down the concrete type.
  EXPECT_THROW(Semaphore(1, 1).Release(1), SemaphoreError);
}
