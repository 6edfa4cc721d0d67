/*
 * Checks the helpers that log the start, finish and exceptions of an operation, and those that
 * wrap the driver-synchronisation library and the engine lock. The log tests send one logger to a
 * temporary file, run a scope and compare the whole file. The binding is tested first on counting
 * fakes, then on the process's own library, whose counters show whether checks and removals
 * balance. The logging configuration, the installed calls and the binding's user count are
 * process-wide, so a test has to leave them as it found them.
 */
#include "component/support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/fenn.h"

namespace component::support {
namespace {

class SupportTest : public ::testing::Test {
 protected:
  // Resetting before and after each test keeps a configuration from reaching the next one, whose
  // log file lies elsewhere.
  void SetUp() override { logging::configurator::default_configurator().reset(); }
  void TearDown() override { logging::configurator::default_configurator().reset(); }

  // Messages of the "supporttest" logger at `level` or more severe go to a file.
  void LogTo(const char* level) {
    // The root logger is off, so only this logger reaches the file, and the pattern writes the
    // bare message without time or level, which keeps the text comparable.
    ASSERT_TRUE(logging::configurator::default_configurator().configure(
        std::string("log4cplus.rootLogger=OFF\n"
                    "log4cplus.logger.supporttest=") +
        level +
        ", f\n"
        "log4cplus.appender.f=log4cplus::FileAppender\n"
        "log4cplus.appender.f.File=" +
        file_ +
        "\n"
        "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.f.layout.ConversionPattern=%m%n\n"));
  }
  // Ends the logging as well: a test that wants to write more must call LogTo again.
  std::string Written() {
    logging::configurator::default_configurator().reset();  // flushes
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Has to stand before file_, whose initialiser uses it.
  platform::testing::TempDir dir_{"component-support"};
  std::string file_ = dir_.File("log.txt");
  logging::logger log_ = ComponentLogger("supporttest");
};

TEST_F(SupportTest, TraceScopeWritesStartAndFinishWithTheResultName) {
  LogTo("DEBUG");
  {
    std::int32_t result = 0;
    // The scope keeps the address and reads the result when it ends, so the 12 stored afterwards
    // appears in the finish line. The variable must be declared first in order to outlive the
    // scope.
    TraceScope scope(log_, 400, "CTestTask", "Start", L"/srv", &result);
    result = 12;
  }
  {
    std::int32_t result = 0x80004005;
    TraceScope scope(log_, 500, nullptr, "Check", nullptr, &result, false);
  }
  { TraceScope scope(log_, 400, nullptr, "Bare"); }
  EXPECT_EQ(Written(),
            "CTestTask Start \"/srv\" started\n"
            "CTestTask Start \"/srv\" finished. Error=SCAN_ERR_STOP_PENDING\n"
            "Check started\n"
            "Check finished. Error=0x80004005\n"
            "Bare started\n"
            "Bare finished. Error=SCAN_ERR_OK\n");
}

TEST_F(SupportTest, ACaughtExceptionIsLoggedWithItsText) {
  LogTo("ERROR");
  try {
    throw std::runtime_error("the disk is gone");
  } catch (...) {
    // No exception is passed in, so the one being handled is used and the call belongs inside a
    // catch block. The thrown 7 further down carries no text and is logged as an unknown error.
    LogException(log_, "component\\task", 12);
  }
  try {
    throw 7;
  } catch (...) {
    LogException(log_, "component\\task", 34);
  }
  EXPECT_EQ(Written(),
            "Exception on line component\\task:12, error: the disk is gone\n"
            "Exception on line component\\task:34, error: unknown error\n");
}

TEST_F(SupportTest, DisabledLoggerWritesNothing) {
  LogTo("ERROR");
  {
    std::int32_t result = 5;
    TraceScope scope(log_, 400, "CTestTask", "Stop", nullptr, &result);
  }
  EXPECT_EQ(Written(), "");
}

namespace fake {
int inits = 0, dones = 0, checks = 0, removes = 0;
int check_answer = 1;
std::uintptr_t Init() { return ++inits; }
void Done(std::uintptr_t) { ++dones; }
int SetCheck() {
  ++checks;
  return check_answer;
}
void Remove() { ++removes; }
const FennCalls kCalls{Init, Done, SetCheck, Remove};
}  // namespace fake

TEST_F(SupportTest, FennIsInitialisedOnceAndFinishedWithTheLastUser) {
  // The calls installed before are kept and put back at the end; otherwise the next test would run
  // on these fakes.
  const FennCalls* previous = SetFennCalls(&fake::kCalls);
  EXPECT_TRUE(FennBinding::Acquire());
  EXPECT_TRUE(FennBinding::Acquire());
  EXPECT_EQ(fake::inits, 1);
  FennBinding::Release();
  EXPECT_EQ(fake::dones, 0);
  FennBinding::Release();
  EXPECT_EQ(fake::dones, 1);
  FennBinding::Release();  // one too many: ignored
  EXPECT_EQ(fake::dones, 1);

  LogTo("DEBUG");
  fake::check_answer = 0;
  {
    // The unregistration line is logged even for a refused check, but Remove is called only for a
    // granted one.
    CheckRegistration check(log_, "ScanObject");
    EXPECT_FALSE(check.registered());  // the check runs all the same
  }
  EXPECT_EQ(fake::removes, 0) << "nothing to remove after a check that was refused";
  fake::check_answer = 1;
  { CheckRegistration check(log_, "ScanObject"); }
  EXPECT_EQ(fake::removes, 1);
  EXPECT_EQ(Written(),
            "ScanObject registration. Result=0\nScanObject unregistration.\n"
            "ScanObject registration. Result=1\nScanObject unregistration.\n");
  SetFennCalls(previous);
}

// Without other calls installed, the binding and the checks are those of the
// process's driver-synchronisation library, in balance.
TEST_F(SupportTest, TheBindingUsesTheDriverSynchronisationLibrary) {
  namespace fenn = platform::fenn;
  ASSERT_FALSE(fenn::Initialised());
  const std::uint64_t imbalances = fenn::Imbalances();
  {
    CheckRegistration early(log_, "ScanObject");
    EXPECT_FALSE(early.registered()) << "no check before the binding is taken";
  }
  EXPECT_EQ(fenn::Imbalances(), imbalances + 1) << "the early check only, not a removal without a check";

  ASSERT_TRUE(FennBinding::Acquire());
  ASSERT_TRUE(FennBinding::Acquire());
  EXPECT_TRUE(fenn::Initialised());
  {
    CheckRegistration outer(log_, "DirectScanThread");
    EXPECT_TRUE(outer.registered());
    {
      CheckRegistration inner(log_, "ScanObject");
      EXPECT_EQ(fenn::ChecksOnThisThread(), 2);
    }
    EXPECT_EQ(fenn::ChecksOnThisThread(), 1);
    // Checks are counted per thread, so the new thread sees only its own. OpenChecks spans all
    // threads: outer and other make 2, as inner has already gone.
    std::thread([] {
      CheckRegistration other(ComponentLogger("supporttest"), "ScanObject");
      EXPECT_TRUE(other.registered());
      EXPECT_EQ(fenn::ChecksOnThisThread(), 1);
      EXPECT_EQ(fenn::OpenChecks(), 2u);
    }).join();
  }
  EXPECT_EQ(fenn::OpenChecks(), 0u);
  FennBinding::Release();
  EXPECT_TRUE(fenn::Initialised()) << "finished with the last user only";
  FennBinding::Release();
  EXPECT_FALSE(fenn::Initialised());
  EXPECT_EQ(fenn::Imbalances(), imbalances + 1);
}

TEST_F(SupportTest, EngineLockGuardLeavesWhatItEntered) {
  EngineLock lock;
  {
    EngineLockGuard guard(lock);
    // A guard that entered nothing must say so and not leave a lock it does not hold.
    EXPECT_EQ(guard.Leave(), EngineLockGuard::kNothingHeld);
    EXPECT_EQ(guard.Enter(false), 0);
    EngineLockGuard second(lock);
    EXPECT_EQ(second.Enter(false), 0);  // shared entries go together
  }
  EngineLockGuard writer(lock);
  // An exclusive entry needs the lock free, so it shows that both guards above left it in their
  // destructors.
  EXPECT_EQ(writer.Enter(true), 0);  // every shared entry was left
  EXPECT_EQ(writer.Leave(), 0);
}

TEST_F(SupportTest, SessionOfAMissingProcessIsZero) { EXPECT_EQ(SessionOfProcess(0x7FFFFFF0), 0); }

}  // namespace
}  // namespace component::support
