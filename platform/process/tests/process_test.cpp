#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>

#include "norva/testing/files.h"
#include "norva/testing/temp_dir.h"

namespace pp = platform::process;

namespace {

using norva::testing::ReadWholeFile;

TEST(Process, RunsWithItsEnvironmentFolderAndOutputAndReportsItsExit) {
  norva::testing::TempDir dir("process");
  ::setenv("NORVA_PROCESS_TEST_DROPPED", "here", 1);
  pp::SpawnOptions options;
  options.environment["NORVA_PROCESS_TEST_SET"] = "set value";
  options.environment["NORVA_PROCESS_TEST_DROPPED"] = std::nullopt;
  options.working_folder = dir.str();
  options.output_file = dir.File("out.log");
  options.null_input = true;
  pp::Process p;
  ASSERT_EQ(pp::Spawn("/bin/sh",
                      {"sh", "-c",
                       "echo \"$NORVA_PROCESS_TEST_SET|${NORVA_PROCESS_TEST_DROPPED-unset}|$(pwd)\"; echo err >&2; "
                       "read x; exit 3"},
                      options, p),
            platform::status::kSuccess);
  ASSERT_TRUE(p);
  pp::ExitStatus status;
  ASSERT_TRUE(p.Wait(10000, &status));
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(ReadWholeFile(dir.File("out.log")), "set value|unset|" + dir.str() + "\nerr\n");
  // Ended: the same status again, and no signal reaches anything.
  pp::ExitStatus again;
  EXPECT_TRUE(p.Wait(0, &again));
  EXPECT_EQ(again.code, 3);
  EXPECT_EQ(p.Signal(SIGTERM), platform::status::kFileNotFound);
}

TEST(Process, WaitTimesOutWhileRunningAndSeesTheSignalThatEndedIt) {
  pp::Process p;
  ASSERT_EQ(pp::Spawn("/bin/sleep", {"sleep", "60"}, {}, p), platform::status::kSuccess);
  EXPECT_FALSE(p.Wait(50));
  ASSERT_EQ(p.Signal(SIGTERM), platform::status::kSuccess);
  pp::ExitStatus status;
  ASSERT_TRUE(p.Wait(10000, &status));
  EXPECT_TRUE(status.signalled);
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_FALSE(status.exited);
}

TEST(Process, AProgramThatCannotRunIsAFailureWithItsReason) {
  norva::testing::TempDir dir("process");
  std::ofstream(dir.File("not-executable")) << "#!/bin/sh\n";
  for (const std::string& program : {dir.File("missing"), dir.File("not-executable"), std::string()}) {
    pp::Process p;
    std::string error;
    EXPECT_NE(pp::Spawn(program, {"x"}, {}, p, &error), platform::status::kSuccess) << program;
    EXPECT_FALSE(p);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
