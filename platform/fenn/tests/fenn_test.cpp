/*
 * Exercises the check counting through its C calls and reads the results from the counters and
 * from a log file. The library state belongs to the process and outlives a test, so each test has
 * to give back its Inits and checks, and imbalances are compared with a value taken beforehand.
 * One test covers nested and cross-thread use that must stay silent, the other runs a table of
 * misuses that must each report once.
 */
#include "platform/fenn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/logging.h"

namespace {

namespace fenn = platform::fenn;

// Every test starts with the library finished and the log going to a file.
class FennTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails early when an earlier test left an Init open, which would otherwise turn "before Init"
    // cases into successes.
    ASSERT_FALSE(fenn::Initialised());
    ASSERT_TRUE(logging::configurator::default_configurator().configure(
        "log4cplus.rootLogger=ERROR, f\n"
        "log4cplus.appender.f=log4cplus::FileAppender\n"
        "log4cplus.appender.f.File=" +
        log_file_ +
        "\n"
        "log4cplus.appender.f.ImmediateFlush=true\n"
        "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.f.layout.ConversionPattern=%c %m%n\n"));
  }
  void TearDown() override { logging::configurator::default_configurator().reset(); }

  std::string Log() const {
    std::ifstream in(log_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared before log_file_, whose initialiser calls dir_.File; members are initialised in
  // declaration order.
  platform::testing::TempDir dir_{"fenn"};
  std::string log_file_ = dir_.File("fenn.log");
};

TEST_F(FennTest, BalancedUseAcrossThreadsReportsNothing) {
  const std::uint64_t before = fenn::Imbalances();
  const std::uintptr_t first = Fenn_Init();
  EXPECT_NE(first, 0u);
  // A second user of the same process (a component) gets the same value and
  // needs its own Done.
  EXPECT_EQ(Fenn_Init(), first);

  ASSERT_NE(Fenn_SetCheck(), 0);
  ASSERT_NE(Fenn_SetCheck(), 0);  // nested work on the same thread
  EXPECT_EQ(fenn::ChecksOnThisThread(), 2);
  // The main thread still holds two checks here, so the new thread sees 1 of its own and 3 in
  // total.
  std::thread other([] {
    ASSERT_NE(Fenn_SetCheck(), 0);
    EXPECT_EQ(fenn::ChecksOnThisThread(), 1);
    EXPECT_EQ(fenn::OpenChecks(), 3u);
    Fenn_Remove();
  });
  other.join();
  Fenn_Remove();
  Fenn_Remove();
  EXPECT_EQ(fenn::OpenChecks(), 0u);

  Fenn_Done();
  EXPECT_TRUE(fenn::Initialised());
  Fenn_Done();
  EXPECT_FALSE(fenn::Initialised());
  EXPECT_EQ(fenn::Imbalances(), before);
  EXPECT_EQ(Log(), "");
}

TEST_F(FennTest, EveryImbalanceIsCountedAndLogged) {
  struct Case {
    const char* name;
    void (*run)();
    const char* logged;
  };
  const Case cases[] = {
      {"check before init", [] { EXPECT_EQ(Fenn_SetCheck(), 0); }, "Fenn_SetCheck: called before Fenn_Init"},
      {"done without init", [] { Fenn_Done(); }, "Fenn_Done: called without Fenn_Init"},
      {"remove without check",
       [] {
         Fenn_Init();
         Fenn_Remove();
         Fenn_Done();
       },
       "Fenn_Remove: no check set on this thread"},
      {"thread ends with a check",
       [] {
         Fenn_Init();
         // The record's destructor runs before join returns, so the report comes from the ending
         // thread, and the later Fenn_Done no longer finds it in the set and adds no second one.
         std::thread([] { ASSERT_NE(Fenn_SetCheck(), 0); }).join();
         Fenn_Done();
       },
       "Fenn: thread ended with checks still set"},
      {"checks still set at done",
       [] {
         Fenn_Init();
         ASSERT_NE(Fenn_SetCheck(), 0);
         Fenn_Done();
         // Without this the main thread would keep depth 1, and the OpenChecks test at the end of
         // the loop would fail.
         Fenn_Remove();  // late, but balances the thread again
       },
       "Fenn_Done: checks still set at stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = fenn::Imbalances();
    c.run();
    // Exactly one more: a misuse reported twice fails as well as one not reported.
    EXPECT_EQ(fenn::Imbalances(), before + 1);
    // The log file grows over all cases, so this searches the whole text; the cases can share it
    // because their expected messages differ.
    EXPECT_NE(Log().find(std::string("fenn ") + c.logged), std::string::npos) << Log();
    EXPECT_FALSE(fenn::Initialised());
    EXPECT_EQ(fenn::OpenChecks(), 0u);
  }
}

}  // namespace
