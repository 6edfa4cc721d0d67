#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/identity.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/ids.h"
#include "platform/testing/temp_dir.h"

namespace pp = platform::process;

namespace {

using platform::testing::ReadWholeFile;

TEST(Process, RunsWithItsEnvironmentFolderAndOutputAndReportsItsExit) {
  platform::testing::TempDir dir("process");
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

// A child may take another account before it runs: its user, group and
// groups are that account's; one it may not take never runs.
TEST(Process, AChildTakesTheAccountItIsGiven) {
  platform::testing::TempDir dir("process-account");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  pp::SpawnOptions options;
  options.null_input = true;
  options.output_file = dir.File("id.log");
  options.account = pp::Account{65534, 65534, {65534}};
  pp::Process p;
  std::string why;
  const auto started = pp::Spawn("/bin/sh", {"sh", "-c", "echo $(id -u) $(id -g) $(id -G)"}, options, p, &why);
  if (::geteuid() != 0) {
    EXPECT_EQ(started, platform::status::kAccessDenied) << why;
    EXPECT_FALSE(p);
    return;
  }
  ASSERT_EQ(started, platform::status::kSuccess) << why;
  pp::ExitStatus status;
  ASSERT_TRUE(p.Wait(10000, &status));
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(ReadWholeFile(dir.File("id.log")), "65534 65534 65534\n");
  options.account->uid = 0;
  options.account->gid = 0;
  options.account->groups = {0};
  options.output_file.clear();
  EXPECT_EQ(pp::Spawn("/nonexistent/program", {"x"}, options, p, &why), platform::status::kFileNotFound) << why;
  EXPECT_NE(why.find("cannot run /nonexistent/program"), std::string::npos) << why;
}

// Whatever thread starts it, a child runs as this process: a thread that
// acts for an account (its effective and file-system ids and groups, or a
// credential scope's file-system ids and groups) hands the child none of
// it, whichever way the child is started; a child given an account takes
// that account whole.
TEST(Process, AChildOfAThreadActingForAnAccountRunsAsTheProcess) {
  namespace security = platform::security;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a thread takes another account";
  constexpr std::uint32_t kNobody = 65534;
  const security::Credentials account{kNobody, kNobody, {kNobody}};
  using platform::testing::IdLinesOf;
  const std::string process = IdLinesOf(0, 0, platform::identity::ProcessGroups());
  const struct {
    const char* acting;
    std::function<platform::Status()> take;
  } ways[] = {
      {"acting for the account", [&] { return security::ActAsOnThisThread(account); }},
      {"in a credential scope",
       [&] { return security::SetThreadToken(std::make_shared<const security::Credentials>(account)); }},
  };
  const struct {
    const char* started;
    bool setup;
    bool with_account;
  } starts[] = {{"plainly", false, false}, {"with a setup step", true, false}, {"with an account", false, true}};
  for (const auto& way : ways) {
    for (const auto& start : starts) {
      SCOPED_TRACE(std::string(way.acting) + ", started " + start.started);
      std::string seen, why;
      platform::Status started = -1;
      std::thread([&] {
        ASSERT_EQ(way.take(), platform::status::kSuccess);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pp::SpawnOptions options;
        options.null_input = true;
        options.output_fd = out[1];
        if (start.setup) options.child_setup = [] { return 0; };
        if (start.with_account) options.account = pp::Account{kNobody, kNobody, {kNobody}};
        pp::Process child;
        started = pp::Spawn("/bin/cat", {"cat", "/proc/self/status"}, options, child, &why);
        ::close(out[1]);
        platform::io::ReadToEnd(out[0], seen);
        ::close(out[0]);
        if (child) child.Wait(10000);
      }).join();
      EXPECT_EQ(started, platform::status::kSuccess) << why;
      if (started != platform::status::kSuccess) continue;
      EXPECT_EQ(platform::testing::IdLines(seen),
                start.with_account ? IdLinesOf(kNobody, kNobody, {kNobody}) : process);
    }
  }
}

// A child's setup step runs before its program (here: the mask the program
// starts with); a setup that fails stops the start with its reason.
TEST(Process, AChildRunsItsSetupBeforeTheProgramAndAFailingOneStopsIt) {
  platform::testing::TempDir dir("process-setup");
  pp::SpawnOptions options;
  options.output_file = dir.File("umask.log");
  options.child_setup = [] {
    ::umask(077);
    return 0;
  };
  pp::Process p;
  std::string why;
  ASSERT_EQ(pp::Spawn("/bin/sh", {"sh", "-c", "umask"}, options, p, &why), platform::status::kSuccess) << why;
  ASSERT_TRUE(p.Wait(10000));
  EXPECT_EQ(ReadWholeFile(dir.File("umask.log")), "0077\n");

  options.output_file.clear();
  options.child_setup = [] { return EACCES; };
  EXPECT_EQ(pp::Spawn("/bin/sh", {"sh", "-c", "touch " + dir.File("ran")}, options, p, &why),
            platform::status::kAccessDenied);
  EXPECT_FALSE(p);
  EXPECT_NE(why.find("cannot prepare to run /bin/sh"), std::string::npos) << why;
  EXPECT_FALSE(std::filesystem::exists(dir.File("ran")));
}

// A descriptor this process holds without close-on-exec (a flock lock on a
// folder, say) does not reach a child, whichever way it is started: a lock
// inherited by a child outlives its holder. The child's standard output,
// given as a descriptor, still does.
TEST(Process, AChildGetsOnlyItsStandardDescriptors) {
  platform::testing::TempDir dir("process-descriptors");
  const int held = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 3);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const int out = ::open(dir.File("fds.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  struct Case {
    const char* how;
    bool forked;
  };
  for (const Case c : {Case{"posix_spawn", false}, Case{"fork", true}}) {
    SCOPED_TRACE(c.how);
    ASSERT_EQ(::ftruncate(out, 0), 0);
    ASSERT_EQ(::lseek(out, 0, SEEK_SET), 0);
    pp::SpawnOptions options;
    options.null_input = true;
    options.output_fd = out;
    if (c.forked) options.child_setup = [] { return 0; };
    pp::Process p;
    std::string why;
    // The shell lists its own descriptors (through a child of its own: the
    // `true` keeps it from becoming the listing program).
    ASSERT_EQ(pp::Spawn("/bin/sh", {"sh", "-c", "ls /proc/$$/fd; true"}, options, p, &why), platform::status::kSuccess)
        << why;
    ASSERT_TRUE(p.Wait(10000));
    const std::string listed = ReadWholeFile(dir.File("fds.log"));
    EXPECT_EQ(listed, "0\n1\n2\n") << "the lock's descriptor is " << held;
  }
  // Nobody but this process holds the lock: another descriptor of the folder
  // cannot take it while `held` is open, and can once it is closed.
  const int other = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(held);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  ::close(out);
}

// A child in a session, or a process group, of its own is out of reach of
// what is sent to this process's group (a terminal's Ctrl-C); one without
// stays in it. One in a group of its own stays in this session. Both ways of
// starting a child (plain, and with a setup step in the child) agree.
TEST(Process, NewSessionOrProcessGroupKeepsTheChildOutOfThisProcessGroup) {
  const struct {
    const char* what;
    bool session, group;
  } cases[] = {
      {"neither", false, false},
      {"a session", true, false},
      {"a process group", false, true},
      {"both: the session", true, true},
  };
  for (const auto& c : cases) {
    for (const bool setup : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (setup ? ", with a setup step" : ""));
      pp::SpawnOptions options;
      options.new_session = c.session;
      options.new_process_group = c.group;
      if (setup) options.child_setup = [] { return 0; };
      pp::Process p;
      ASSERT_EQ(pp::Spawn("/bin/sleep", {"sleep", "60"}, options, p), platform::status::kSuccess);
      const pid_t pid = p.pid();
      // Made before the program runs.
      EXPECT_EQ(::getsid(pid) == pid, c.session);
      EXPECT_EQ(::getsid(pid) == ::getsid(0), !c.session);
      EXPECT_EQ(::getpgid(pid) == pid, c.session || c.group);
      EXPECT_EQ(::getpgid(pid) == ::getpgrp(), !c.session && !c.group);
      ASSERT_EQ(p.Signal(SIGKILL), platform::status::kSuccess);
      ASSERT_TRUE(p.Wait(10000));
    }
  }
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
  platform::testing::TempDir dir("process");
  std::ofstream(dir.File("not-executable")) << "#!/bin/sh\n";
  for (const std::string& program : {dir.File("missing"), dir.File("not-executable"), std::string()}) {
    pp::Process p;
    std::string error;
    EXPECT_NE(pp::Spawn(program, {"x"}, {}, p, &error), platform::status::kSuccess) << program;
    EXPECT_FALSE(p);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Process, AProcessStartedElsewhereIsHeldUntilItEndsAndItsFactsAreRead) {
  // A sleep whose parent is gone: not this process's child.
  platform::testing::TempDir dir("process");
  pp::SpawnOptions options;
  options.output_file = dir.File("pid");
  options.null_input = true;
  pp::Process shell;
  ASSERT_EQ(pp::Spawn("/bin/sh", {"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"}, options, shell), 0);
  ASSERT_TRUE(shell.Wait(10000));
  const std::int32_t pid = std::stoi(ReadWholeFile(dir.File("pid")));

  pp::Process p;
  ASSERT_EQ(pp::Attach(pid, p), platform::status::kSuccess);
  EXPECT_EQ(p.pid(), pid);
  pp::ProcessFacts facts;
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  // The shell's fork runs the shell until it has run exec.
  EXPECT_TRUE(platform::testing::Eventually([&] { return p.Query(facts) == 0 && facts.executable == sleep; }));
  EXPECT_EQ(facts.uid, ::geteuid());
  EXPECT_FALSE(facts.idle_priority);
  EXPECT_FALSE(p.Wait(50));

  ASSERT_EQ(p.Signal(SIGKILL), platform::status::kSuccess);
  pp::ExitStatus status;
  ASSERT_TRUE(p.Wait(10000, &status));
  EXPECT_FALSE(status.exited) << "only its parent learns how it ended";
  EXPECT_FALSE(status.signalled);
  EXPECT_EQ(p.Signal(SIGKILL), platform::status::kFileNotFound);
  EXPECT_EQ(p.Query(facts), platform::status::kFileNotFound);
}

TEST(Process, NoProcessToAttachIsAFailure) {
  pp::Process ended;
  ASSERT_EQ(pp::Spawn("/bin/true", {"true"}, {}, ended), 0);
  ASSERT_TRUE(ended.Wait(10000));
  for (const std::int32_t pid : {ended.pid(), 0, -1}) {
    pp::Process p;
    EXPECT_NE(pp::Attach(pid, p), platform::status::kSuccess) << pid;
    EXPECT_FALSE(p);
  }
}

TEST(Process, AnIdlePriorityChildRunsInTheIdleClass) {
  for (const bool idle : {true, false}) {
    pp::SpawnOptions options;
    options.idle_priority = idle;
    pp::Process p;
    ASSERT_EQ(pp::Spawn("/bin/sleep", {"sleep", "60"}, options, p), 0);
    pp::ProcessFacts facts;
    ASSERT_EQ(p.Query(facts), platform::status::kSuccess);
    EXPECT_EQ(facts.idle_priority, idle);
    pp::ProcessFacts same;
    ASSERT_EQ(pp::QueryProcess(p.pid(), same), platform::status::kSuccess);
    EXPECT_EQ(same.idle_priority, idle);
    p.Signal(SIGKILL);
    EXPECT_TRUE(p.Wait(10000));
  }
  EXPECT_EQ(pp::CurrentProcessId(), ::getpid());
}

}  // namespace
