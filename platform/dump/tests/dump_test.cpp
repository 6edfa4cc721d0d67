/*
 * Drives the crash hook and the core writer against real processes, then checks what they leave
 * behind. Live dumps and crashes use a spawned program, so the crash kills that child and this
 * process stays to read its exit status, files and pipe. The cores are judged from outside, by
 * readelf, gdb and plain byte searches. Cases that need those tools or root skip themselves, and
 * the rest call the library directly with input it must refuse or parse.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/dump.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/files.h"
#include "platform/testing/ids.h"
#include "platform/testing/temp_dir.h"

namespace dump = platform::dump;
namespace pp = platform::process;

namespace {

using platform::testing::CommandOutput;
using platform::testing::ReadWholeFile;

// The shell prints readelf's path only if gdb was found first, so one search answers for both
// tools.
bool HaveTools() { return CommandOutput("command -v gdb && command -v readelf").find("readelf") != std::string::npos; }

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Must turn up in the live core. Without that check, a core holding no memory at all would also
// pass the search for kSecret.
constexpr char kHeapMarker[] = "HEAP-MARKER-7f3a";
// Must match the text the spawned program keeps in its excluded memory; if the two drift apart,
// the searches for it pass without proving anything.
constexpr char kSecret[] = "EXCLUDED-SECRET-91c2";

TEST(WriteCore, DumpsARunningProcessThatGoesOnAfterwards) {
  if (!HaveTools()) GTEST_SKIP() << "gdb and readelf are needed (scripts/deps.sh installs them)";
  platform::testing::TempDir dir("dump");
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pp::SpawnOptions options;
  options.input_fd = in[0];
  options.output_fd = out[1];
  pp::Process child;
  ASSERT_EQ(pp::Spawn(NORVA_DUMP_TEST_PROGRAM, {NORVA_DUMP_TEST_PROGRAM, "wait"}, options, child), 0);
  ::close(in[0]);
  ::close(out[1]);
  // The dump must not start before the program is set up. This process has closed its own copy of
  // the write end, so a program that dies early ends the pipe.
  ASSERT_EQ(platform::testing::ReadLine(out[0]), "ready");

  const std::string core = dir.File("live.core");
  const int fd = ::open(core.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string error;
  ASSERT_EQ(dump::WriteCore(child.pid(), fd, nullptr, &error), platform::status::kSuccess) << error;
  ::close(fd);

  const std::string notes = CommandOutput("readelf -n " + core);
  // A core holds one such note per thread, so a thread left out or written twice changes the
  // count.
  EXPECT_EQ(Count(notes, "NT_PRSTATUS"), 2u) << notes;  // the program's two threads
  for (const char* note : {"NT_PRPSINFO", "NT_AUXV", "NT_FILE", "NT_FPREGSET"}) {
    EXPECT_NE(notes.find(note), std::string::npos) << note << "\n" << notes;
  }
  // No signal stopped this process, so there is no signal information to record; the crash test
  // below expects the opposite.
  EXPECT_EQ(notes.find("NT_SIGINFO"), std::string::npos);
  const std::string bytes = ReadWholeFile(core);
  EXPECT_NE(bytes.find(kHeapMarker), std::string::npos);
  EXPECT_EQ(bytes.find(kSecret), std::string::npos) << "memory marked MADV_DONTDUMP is in the dump";
  // -nx keeps gdb from reading init files, which could change the output searched below.
  const std::string bt = CommandOutput(std::string("gdb --batch -nx -ex 'thread apply all bt' ") + NORVA_DUMP_TEST_PROGRAM +
                             " " + core);
  // Frames of the program itself, with their source (where the main thread is
  // exactly, writing its line or waiting for one, depends on timing).
  EXPECT_NE(bt.find(" main (argc="), std::string::npos) << bt;
  EXPECT_NE(bt.find("dump_test_program.cpp"), std::string::npos) << bt;

  // Let go: the process answers and ends normally.
  ASSERT_EQ(::write(in[1], "go\n", 3), 3);
  // rfind from position 0 can match only at the start, so this tests a prefix and allows any text
  // after it. An answer at all shows that the dump let the process run again.
  EXPECT_EQ(platform::testing::ReadLine(out[0]).rfind("alive", 0), 0u);
  pp::ExitStatus status;
  ASSERT_TRUE(child.Wait(10000, &status));
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  ::close(in[1]);
  ::close(out[0]);
}

TEST(CrashHook, TheHelperGetsTheFactsAndDumpsTheCrashedProcess) {
  if (!HaveTools()) GTEST_SKIP() << "gdb and readelf are needed (scripts/deps.sh installs them)";
  struct Case {
    const char* kind;
    int signal;
    // Set only for SIGSEGV. After abort(), si_addr shares its storage with the sender's pid and
    // user id, so the address fact means nothing there.
    bool fault_at_0x10;
  } cases[] = {{"segv", SIGSEGV, true}, {"abort", SIGABRT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    platform::testing::TempDir dir("crash");
    pp::Process child;
    pp::SpawnOptions options;
    options.null_input = true;
    ASSERT_EQ(pp::Spawn(NORVA_DUMP_TEST_PROGRAM, {NORVA_DUMP_TEST_PROGRAM, "crash", dir.str(), c.kind}, options, child),
              0);
    const int pid = child.pid();
    pp::ExitStatus status;
    // The handler holds the crashed process until the helper has ended or reached its bound, so
    // the files the helper writes are read only after this wait.
    ASSERT_TRUE(child.Wait(60000, &status));
    // Death by the signal itself, not an exit code, shows that the handler restored the default
    // action and raised the signal again.
    EXPECT_TRUE(status.signalled);
    EXPECT_EQ(status.signal, c.signal);

    std::istringstream facts(ReadWholeFile(dir.File("facts")));
    dump::CrashFacts f;
    // The same order in which the hook passes the facts to its helper, all in decimal.
    facts >> f.pid >> f.tid >> f.signal >> f.code >> f.fault_address >> f.instruction_address;
    EXPECT_EQ(f.pid, pid);
    EXPECT_EQ(f.tid, pid);  // the main thread crashed
    EXPECT_EQ(f.signal, c.signal);
    if (c.fault_at_0x10) {
      EXPECT_EQ(f.fault_address, 0x10u);
    }
    EXPECT_NE(f.instruction_address, 0u);
    // Two characters are compared, so that only a lone 0 counts and not a longer number that
    // begins with one.
    EXPECT_EQ(ReadWholeFile(dir.File("result")).substr(0, 2), "0 ") << ReadWholeFile(dir.File("result"));

    const std::string core = dir.File("core");
    const std::string notes = CommandOutput("readelf -n " + core);
    EXPECT_NE(notes.find("NT_SIGINFO"), std::string::npos) << notes;
    EXPECT_EQ(ReadWholeFile(core).find(kSecret), std::string::npos);
    const std::string bt = CommandOutput(std::string("gdb --batch -nx -ex bt ") + NORVA_DUMP_TEST_PROGRAM + " " + core);
    EXPECT_NE(bt.find("CrashHere"), std::string::npos) << bt;
    EXPECT_NE(bt.find(std::string("Program terminated with signal ") + (c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT")),
              std::string::npos)
        << bt;
  }
}

// A crash on a thread that acts for an account without rights (nobody):
// the crashed program with its standard output on a pipe, and the helper's
// "helper <pid> <ids>" line read from it.
class CrashOnAnActingThread : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kNobody = 65534;

  // A skip in SetUp also keeps the test body from running, so the tests below may rely on being
  // root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the crashing thread acts for another account";
  }

  // Starts the program; false when it could not be.
  bool Crash(const std::string& helper, std::chrono::milliseconds bound) {
    // The helper is forked from the crashing program, and the hook leaves standard output alone,
    // so the helper's line arrives on this same pipe.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pp::SpawnOptions options;
    options.null_input = true;
    options.output_fd = out[1];
    const bool started =
        pp::Spawn(NORVA_DUMP_TEST_PROGRAM,
                  {NORVA_DUMP_TEST_PROGRAM, "crash-acting", dir_.str(), helper, std::to_string(bound.count())}, options,
                  crashed_) == 0;
    ::close(out[1]);
    // Owned from here on even when the spawn failed, so the read end is closed with the fixture.
    output_ = platform::UniqueFd(out[0]);
    return started;
  }

  // The helper's pid and its ids ("Uid: ...;Gid: ...;Groups: ..."); pid 0,
  // and what came instead, when no helper spoke within a minute.
  struct Helper {
    pid_t pid = 0;
    std::string ids;
  };
  Helper HelperSays() {
    const std::string line = platform::testing::ReadLine(output_.get());
    std::istringstream words(line);
    std::string word;
    Helper helper;
    // "helper 4711 Uid: ..." gives pid 4711 and leaves the rest for ids. A different first word or
    // a missing number returns the whole line as ids, which the callers print when their check on
    // pid fails.
    if (!(words >> word >> helper.pid) || word != "helper") return {0, line};
    std::getline(words >> std::ws, helper.ids);
    return helper;
  }

  // The process's own identity, as the helper says its own.
  static std::string ProcessIds() {
    std::string ids = platform::testing::IdLinesOf(0, 0, platform::identity::ProcessGroups());
    // Goes before the swap, which would otherwise turn a closing line break into a trailing
    // semicolon.
    ids.pop_back();
    for (char& c : ids) c = c == '\n' ? ';' : c;
    return ids;
  }

  // Declared first and so destroyed last: the folder outlives the pipe and the process object.
  platform::testing::TempDir dir_{"crash-acting"};
  pp::Process crashed_;
  platform::UniqueFd output_;
};

TEST_F(CrashOnAnActingThread, TheHelperRunsAsTheProcessAndDumpsTheCrash) {
  ASSERT_TRUE(Crash("helper", dump::kCrashHelperBound));
  const int pid = crashed_.pid();
  const Helper helper = HelperSays();
  ASSERT_NE(helper.pid, 0) << helper.ids;
  EXPECT_EQ(helper.ids, ProcessIds()) << "real, effective, saved and file-system ids; groups";
  pp::ExitStatus status;
  ASSERT_TRUE(crashed_.Wait(60000, &status));
  EXPECT_TRUE(status.signalled);
  EXPECT_EQ(status.signal, SIGSEGV);
  std::istringstream facts(ReadWholeFile(dir_.File("facts")));
  dump::CrashFacts f;
  facts >> f.pid >> f.tid;
  EXPECT_EQ(f.pid, pid);
  EXPECT_NE(f.tid, pid) << "the acting thread crashed, not the main one";
  EXPECT_EQ(ReadWholeFile(dir_.File("result")).substr(0, 2), "0 ") << ReadWholeFile(dir_.File("result"));
}

// A helper that never ends: the account the thread acted for can signal
// neither it nor the crashed process, and the crashed process ends once the
// bound has passed, its helper killed.
TEST_F(CrashOnAnActingThread, AHelperThatHangsIsEndedAtItsBoundAndTheAccountCannotSignalIt) {
  // The hook rounds the helper's own alarm up to whole seconds: (3000 + 999) / 1000 = 3, so the
  // alarm and the handler's deadline fall close together.
  constexpr auto kBound = std::chrono::milliseconds(3000);
  ASSERT_TRUE(Crash("helper-hang", kBound));
  const Helper helper = HelperSays();
  // Timed from the helper's line, so that the program's start and its crash do not count against
  // the bound.
  const auto spoke = std::chrono::steady_clock::now();
  ASSERT_NE(helper.pid, 0) << helper.ids;
  EXPECT_EQ(helper.ids, ProcessIds());
  // The helper is the crashed process's child, not this one's, so it cannot be waited for here. A
  // pidfd becomes readable when its process ends, and it keeps meaning that process even if the
  // pid is used again.
  const platform::UniqueFd helper_fd(static_cast<int>(::syscall(SYS_pidfd_open, helper.pid, 0)));
  ASSERT_TRUE(helper_fd);

  const pid_t crashed = crashed_.pid();
  // Signal 0 delivers nothing but still goes through the permission check.
  const std::vector<int> errors =
      platform::testing::AttemptsAs(kNobody, kNobody,
                                    {[&] { return ::kill(helper.pid, SIGSTOP) == 0 ? 0 : errno; },
                                     [&] { return ::kill(helper.pid, 0) == 0 ? 0 : errno; },
                                     [&] { return ::kill(crashed, SIGSTOP) == 0 ? 0 : errno; }});
  const char* attempts[] = {"SIGSTOP to the helper", "any signal to the helper", "SIGSTOP to the crashed process"};
  // EPERM also shows that the target was still there, since a process already gone would give
  // ESRCH.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(errors[i], EPERM) << attempts[i];

  pp::ExitStatus status;
  // 3000 ms plus 30 s: a limit of 33000 ms, well past the bound, so that a late end is measured
  // rather than cut off.
  const bool ended = crashed_.Wait(static_cast<std::uint32_t>((kBound + std::chrono::seconds(30)).count()), &status);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spoke);
  pollfd gone{helper_fd.get(), POLLIN, 0};
  const bool helper_ended = ::poll(&gone, 1, 10000) == 1;
  // Cleans up before the assertion below, which returns from the test at once and would leave both
  // processes running.
  if (!ended) {
    crashed_.Signal(SIGKILL);
    ::kill(helper.pid, SIGKILL);
    crashed_.Wait(10000);
  }
  ASSERT_TRUE(ended) << "the crashed process still ran " << took.count() << " ms after its helper spoke";
  EXPECT_TRUE(status.signalled);
  EXPECT_EQ(status.signal, SIGSEGV);
  // The handler may wait 2000 ms more for a helper it has killed, so an end near 5000 ms is still
  // in order; the limit here is 13000 ms.
  EXPECT_LT(took, kBound + std::chrono::seconds(10)) << "ended " << took.count() << " ms after its helper spoke";
  EXPECT_TRUE(helper_ended) << "the helper outlived its bound";
}

TEST(WriteCore, RefusesWhatItCannotDump) {
  platform::testing::TempDir dir("dump");
  const int file = ::open(dir.File("core").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Each row has one thing wrong, so the status points to its cause. The last pid is above
  // 4194304, the most Linux allows, so no process can have it.
  struct Case {
    int pid;
    int fd;
    platform::Status expected;
  } cases[] = {
      {::getpid(), file, platform::status::kInvalidParameter},      // itself
      {0, file, platform::status::kInvalidParameter},               // nobody
      {static_cast<int>(::getppid()), pipe_fds[1], platform::status::kInvalidParameter},  // not a file
      {0x3FFFFFF0, file, platform::status::kNotFound},              // no such process
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(dump::WriteCore(c.pid, c.fd, nullptr, &error), c.expected) << c.pid;
    EXPECT_FALSE(error.empty());
  }
  ::close(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(WriteCoreFile, WritesOnlyNewFilesInFoldersNobodyElseMayWrite) {
  platform::testing::TempDir dir("dump");
  const std::string open_folder = dir.File("open");
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask (0777 under 022 gives 0755), while chmod sets it exactly.
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // calls below.
  std::ofstream(dir.File("taken")) << "old";
  ASSERT_EQ(::symlink(dir.File("taken").c_str(), dir.File("link").c_str()), 0);
  // The parent of this test process: any live process will do, nothing is written.
  const int pid = static_cast<int>(::getppid());
  struct Case {
    std::string folder;
    std::string name;
    platform::Status expected;
  } cases[] = {
      {open_folder, "core", platform::status::kAccessDenied},
      {dir.File("missing"), "core", platform::status::kFileNotFound},
      {dir.str(), "taken", platform::status::kAlreadyExists},
      {dir.str(), "link", platform::status::kAlreadyExists},
      {dir.str(), "../escape", platform::status::kInvalidName},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(dump::WriteCoreFile(pid, c.folder, c.name, nullptr, &error), c.expected) << c.folder << " " << c.name;
    EXPECT_FALSE(error.empty());
  }
  // Covers the link as well: writing through it would have changed this file.
  EXPECT_EQ(ReadWholeFile(dir.File("taken")), "old");
  // A process that cannot be dumped (this one) leaves no file behind.
  std::string error;
  EXPECT_NE(dump::WriteCoreFile(static_cast<int>(::getpid()), dir.str(), "self", nullptr, &error),
            platform::status::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(dir.File("self")));
  EXPECT_EQ(dump::CheckDumpFolder(open_folder), platform::status::kAccessDenied);
  EXPECT_EQ(dump::CheckDumpFolder(dir.str()), platform::status::kSuccess);
}

TEST(CrashHook, FactsParseOnlyWhenWhole) {
  // In the order pid, tid, signal, code, fault address, instruction address; 0x401000 is the
  // 4198400 of the first row.
  const dump::CrashFacts expected{12, 13, 11, 1, 16, 0x401000};
  struct Case {
    std::vector<const char*> argv;
    bool ok;
  } cases[] = {
      {{"helper", "x", "--crash-facts", "12", "13", "11", "1", "16", "4198400"}, true},
      {{"helper", "--crash-facts", "12", "13", "11", "1", "16"}, false},          // one missing
      {{"helper", "--crash-facts", "12", "13x", "11", "1", "16", "4198400"}, false},  // not a number
      {{"helper", "--crash-facts", "0", "13", "11", "1", "16", "4198400"}, false},   // no process
      {{"helper", "12", "13", "11", "1", "16", "4198400"}, false},                   // no marker
  };
  for (const auto& c : cases) {
    dump::CrashFacts facts;
    int index = -1;
    // With one fact missing, 7 arguments and the marker at 1 leave 7 - 1 - 1 = 5 of the 6 needed.
    // For "13x" the number parser stops at the x, short of the end of the text.
    EXPECT_EQ(dump::ParseCrashFacts(static_cast<int>(c.argv.size()), c.argv.data(), facts, &index), c.ok);
    if (c.ok) {
      EXPECT_EQ(facts, expected);
      // The marker's own position, after "helper" and "x", so a caller can tell its own arguments
      // from the facts.
      EXPECT_EQ(index, 2);
    }
  }
  // 20000 characters and the closing null exceed the block's 16384 bytes.
  EXPECT_EQ(dump::SetCrashHelper({std::string(20000, 'x')}), platform::status::kInvalidParameter);
  // The explicit length keeps the inner null; built from the literal alone, the string would stop
  // at "a".
  EXPECT_EQ(dump::SetCrashHelper({std::string("a\0b", 3)}), platform::status::kInvalidParameter);
  // The nearest values outside the accepted range, which runs from 1 ms up to and including the
  // limit.
  for (const auto bound : {std::chrono::milliseconds(0), dump::kCrashHelperBoundLimit + std::chrono::milliseconds(1)}) {
    EXPECT_EQ(dump::SetCrashHelper({"/bin/true"}, bound), platform::status::kInvalidParameter) << bound.count();
  }
  // An empty list is valid and clears the helper: with a count of 0 the hook starts none and lets
  // the signal end the process.
  EXPECT_EQ(dump::SetCrashHelper({}), platform::status::kSuccess);
}

}  // namespace
