// Test support: the test that runs now, run again alone in a new copy of its
// test program.
//
// A test whose child goes on running this program's code after fork needs a
// process without other threads at the fork (a lock that one of them held
// then stays held in the child for good). Where earlier tests of the program
// leave threads that never end (a process-wide pool), the test runs its
// fork in a fresh copy, started with posix_spawn:
//
//   if (!platform::testing::RunningAlone()) {
//     std::string output;
//     EXPECT_TRUE(platform::testing::RunAlone({}, output)) << output;
//     return;
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/process.h"

namespace platform::testing {

inline constexpr char kRunningAloneVariable[] = "NORVA_TEST_RUNNING_ALONE";

// Whether this process is the copy that RunAlone started.
inline bool RunningAlone() { return std::getenv(kRunningAloneVariable) != nullptr; }

// Runs the current test in a new process of this test program, with
// `options` as platform::process::Spawn takes them (an account, changes to
// the environment); waits up to five minutes for it. True when it passed;
// `output` gets what it printed (or why it could not start).
inline bool RunAlone(platform::process::SpawnOptions options, std::string& output) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  options.environment[kRunningAloneVariable] = "1";
  // Its report is not this program's; it runs its one test whatever shard
  // this process runs.
  for (const char* variable : {"GTEST_OUTPUT", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"}) {
    options.environment[variable] = std::nullopt;
  }
  options.null_input = true;
  char pattern[] = "/tmp/norva-alone-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) {
    output = "no file for its output";
    return false;
  }
  ::close(fd);
  options.output_file = pattern;
  if (options.account && ::chown(pattern, options.account->uid, options.account->gid) != 0) {
    ::unlink(pattern);
    output = "its output file cannot be given to its account";
    return false;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  platform::process::Process child;
  platform::process::ExitStatus status;
  bool ended = false;
  // Through /proc/self/exe: the program file may have been replaced (built
  // again) since this process started.
  if (platform::process::Spawn("/proc/self/exe", {self, "--gtest_filter=" + name}, options, child, &output) == 0) {
    ended = child.Wait(300000, &status);
    if (!ended) {
      child.Signal(SIGKILL);
      child.Wait(60000);
    }
    std::ifstream in(pattern);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::unlink(pattern);
  return ended && status.exited && status.code == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

}  // namespace platform::testing
