// The norvacli program itself, run as a child process: what it prints on
// which stream, its exit status, colours on a terminal only, a catalogue
// beside the program, logging configured from the registry, hostile argument
// vectors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "shell/application.h"
#include "shell/messages.h"

// Each test builds an argument vector, hands it to Run and compares the returned Outcome with the
// expected bytes and status. Run starts the program, collects its output until the streams end and
// only then waits for the exit status. The test and the child share a temporary folder, which the
// child finds through its environment, so a test that needs a registry file must write it before
// calling Run. Expected banners and usage texts come from the shell functions called in the test
// process, while error lines are mostly spelled out.
extern char** environ;

namespace {

struct Outcome {
  std::string out;
  std::string err;
  // Stays -1 when the child is ended by a signal, a value no real exit status can take.
  int status = -1;  // the exit status, 0..255
};

std::string U(const std::wstring& text) { return platform::text::ToUtf8(text); }

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(config_.File("etc"));
    // No service serves the (empty) run-time folder of the test.
    std::filesystem::create_directories(config_.File("run"));
    // This is the child's whole environment: nothing is inherited from the test process, so the
    // caller's locale or settings cannot change a result.
    env_ = {"NORVA_CONFIG_DIR=" + config_.File("etc"), "NORVA_RPC_DIR=" + config_.File("run"), "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8"};
  }

  // Runs the program with `args`; when `terminal`, standard output and error
  // are one pseudo-terminal and everything lands in `out`. `close_stdout`
  // starts it without a standard output.
  Outcome Run(const std::vector<std::string>& args, bool terminal = false, bool close_stdout = false,
              const std::string& program = NORVACLI_PATH) {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv_text, which must not be changed or resized
    // until the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int master = -1, slave = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminal) {
      // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
      // process.
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      ::grantpt(master);
      ::unlockpt(master);
      slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      posix_spawn_file_actions_adddup2(&actions, slave, 1);
      posix_spawn_file_actions_adddup2(&actions, slave, 2);
    } else {
      // Close-on-exec drops the child's copies of the original pipe ends, while the duplicates
      // made on 1 and 2 stay open. The pipes therefore reach end of file once the child has gone
      // and the parent has closed its own write ends.
      EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
      if (close_stdout) {
        // The pipe still exists in this case but the child never writes to it, so the parent reads
        // end of file at once and `out` stays empty.
        posix_spawn_file_actions_addclose(&actions, 1);
      } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      }
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    pid_t pid = -1;
    // posix_spawn takes argv[0] as a path and does not search PATH, so `program` has to name the
    // file itself.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    Outcome outcome;
    if (terminal) {
      ::close(slave);
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        outcome.out.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(master);
    } else {
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
      // Both pipes are read together because a child that fills one pipe blocks until it is
      // drained; reading one to its end before the other could leave both processes waiting.
      pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
      std::string* sinks[2] = {&outcome.out, &outcome.err};
      int open = 2;
      // The ten seconds apply to each wait, not to the whole run: every event starts them anew,
      // and a silent spell of that length ends the reading.
      while (open > 0 && ::poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
          // A hang-up counts as readable too, since a pipe whose writer has gone may report
          // POLLHUP alone; the read then returns 0 and the descriptor is retired below.
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
          char buffer[4096];
          const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
          if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
          } else {
            ::close(fds[i].fd);
            // poll ignores negative descriptors, so the other stream can go on being read from the
            // same array.
            fds[i].fd = -1;
            --open;
          }
        }
      }
      // Descriptors are still open here only if the loop ended by a timeout or a failed poll.
      for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the program did not exit normally";
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  static std::string Banner() { return U(shell::BuildBanner()) + "\n"; }
  static std::string Message(std::uint32_t id) { return U(shell::LoadMessage(id)); }

  platform::testing::TempDir config_{"norvacli"};
  std::vector<std::string> env_;
};

}  // namespace

TEST_F(ProgramTest, UsageTextsExitZero) {
  // Banner() already ends its line, so the next line break makes a blank line before the text, and
  // the last two leave one after it.
  const std::string overview = Banner() + "\n" + Message(109) + "\n\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"HELP"}, {"/?"}, {"HeLp", "/?"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(o.out, overview) << testing::PrintToString(args);
    EXPECT_EQ(o.err, "");
  }
  const Outcome scan_help = Run({"SCAN", "/?"});
  EXPECT_EQ(scan_help.status, 0);
  EXPECT_EQ(scan_help.out, Banner() + "\n" + Message(112) + "\n\n");
  EXPECT_EQ(Run({"help", "scan"}).out, scan_help.out);
  EXPECT_EQ(Run({"TRACE", "/?"}).out, Banner() + "\n" + Message(121) + "\n\n");
  // Every command the utility runs has its usage text, FBRESET included.
  const Outcome fbreset_help = Run({"HELP", "FBRESET"});
  EXPECT_EQ(fbreset_help.status, 0);
  EXPECT_EQ(fbreset_help.err, "");
  EXPECT_EQ(fbreset_help.out, Banner() + "\n" + Message(120) + "\n\n");
  EXPECT_EQ(Run({"FBRESET", "/?"}).out, fbreset_help.out);
}

TEST_F(ProgramTest, ErrorsGoToStandardErrorWithTheirStatus) {
  // A process status keeps only the low eight bits of a return code: -5 arrives as 251, and -237
  // as 256 - 237 = 19.
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
    bool executed;  // the command ran (the blank line behind the banner)
  } cases[] = {
      {{"SCAN"}, "Invalid syntax:\nSCAN\n", 251, false},
      {{"FOO"}, "Unknown command:\nFOO\n", 251, false},
      {{"help", "nothing"}, "Unknown command:\nnothing\n", 251, false},
      {{"SCAN", "/tmp", "/ANSI", "/ANSI"}, "Parameter /ANSI is given more than once\n", 251, false},
      {{"SCAN", "/tmp", "/L:\"open"}, "Closing double quotes missing\n", 251, false},
      {{"SCAN", "/FA"}, "No object to scan is given\n", 252, false},
      {{"TRACE", "/ON", "/S:5"}, "Invalid syntax\n", 251, false},
      {{"SCAN", "/tmp"}, "Service unavailable\n", 254, true},
      {{"SCANCRITICAL"}, "Service unavailable\n", 254, true},
      {{"TASK"}, "Service unavailable\n", 254, true},
      {{"FBRESET"}, "ERROR! Reset is failed.\n", 157, true},
      {{"UPDATE", "/CV"}, "Service unavailable\n", 254, true},
      {{"ROLLBACK"}, "Service unavailable\n", 254, true},
      // The command line is refused before any service is asked.
      {{"UPDATE", "src1", "/CV"}, "Incompatible update sources are given\n", 256 - 237, false},
      {{"UPDATE", "/ANSI"}, "Invalid syntax\n", 251, false},
  };
  for (const auto& c : cases) {
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out.substr(0, Banner().size()), Banner());
    // Only the length behind the banner is compared: one more byte for a refused command, two for
    // an executed one, and 13 further bytes for FBRESET, which makes 15 there.
    EXPECT_EQ(o.out.size(), Banner().size() + (c.executed ? 2 : 1) + (c.args[0] == "FBRESET" ? 13 : 0))
        << testing::PrintToString(o.out);
  }
  // IMPORT of a file that is not there asks no service; EXPORT finds none and
  // writes no file. Their failure lines go to standard output.
  const Outcome imported = Run({"IMPORT", "/nonexistent/settings.xml"});
  EXPECT_EQ(imported.status, 252);
  EXPECT_EQ(imported.err, "Object not found\n");
  EXPECT_NE(imported.out.find("ERROR! Import product settings from /nonexistent/settings.xml failed.\n"),
            std::string::npos);
  const Outcome exported = Run({"EXPORT", "/tmp/norvacli-test-never-written.xml"});
  EXPECT_EQ(exported.status, 254);
  EXPECT_EQ(exported.err, "Service unavailable\n");
  EXPECT_NE(exported.out.find("ERROR! Export product settings to /tmp/norvacli-test-never-written.xml failed.\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/tmp/norvacli-test-never-written.xml"));

  // No program of the service beside this one.
  const Outcome start = Run({"START"});
  // 249, the low eight bits of -7.
  EXPECT_EQ(start.status, 256 - 7);
  EXPECT_EQ(start.out, Banner() + "\n" + Message(130) + "\n\n");
  EXPECT_EQ(start.err, Message(133) + "\n" + Message(126) + "\n");
}

TEST_F(ProgramTest, ColoursOnlyOnATerminal) {
  // Colour sequences start with the escape byte, so its absence from both streams shows that none
  // was written.
  const Outcome piped = Run({"SCAN"});
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);

  // The terminal turns each line feed into carriage return and line feed, hence the \r\n expected
  // below, and standard error is found in `out`.
  const Outcome tty = Run({"SCAN"}, true);
  EXPECT_EQ(tty.status, 251);
  // Bright red for the error, then the terminal's own colours again.
  EXPECT_NE(tty.out.find("\x1b[0;91mInvalid syntax:\r\nSCAN\x1b[0m"), std::string::npos) << testing::PrintToString(tty.out);
}

TEST_F(ProgramTest, WithoutStandardOutputTheRunStillEndsWithItsStatus) {
  const Outcome o = Run({"SCAN"}, false, true);
  EXPECT_EQ(o.status, 251);
  EXPECT_EQ(o.err, "Invalid syntax:\nSCAN\n");
}

TEST_F(ProgramTest, ACatalogueBesideTheProgramGivesItsTexts) {
  platform::testing::TempDir bin("norvacli-bin");
  const std::string program = bin.File("norvacli");
  // The program runs from a copy in its own folder, so the catalogue placed there does not affect
  // the other tests.
  std::filesystem::copy_file(NORVACLI_PATH, program);
  // The malformed third line must not spoil the valid entry before it. Entry 101 replaces only the
  // wording; the colon and the offending word are still added behind it.
  std::ofstream(bin.File("shellloc.cat")) << "# texts\n101 = Syntaxe incorrecte\n102 broken line\n";
  const Outcome o = Run({"SCAN"}, false, false, program);
  EXPECT_EQ(o.status, 251);
  EXPECT_EQ(o.err, "Syntaxe incorrecte:\nSCAN\n");
  EXPECT_EQ(Run({"FOO"}, false, false, program).err, "Unknown command:\nFOO\n");  // not in the catalogue
}

TEST_F(ProgramTest, LoggingIsConfiguredFromTheRegistry) {
  const std::string log = config_.File("shell.log");
  // The doubled backslashes put a literal \n into the file, which keeps the whole configuration on
  // one line of the store. The temporary stream closes at the end of the statement, so the file is
  // complete before the program starts.
  std::ofstream(config_.File("etc/registry.txt"))
      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Trace]\n"
      << "\"Configuration\"=sz:\"log4cplus.rootLogger=DEBUG, f\\nlog4cplus.appender.f=log4cplus::FileAppender\\n"
      << "log4cplus.appender.f.File=" << log << "\\nlog4cplus.appender.f.layout=log4cplus::PatternLayout\\n"
      << "log4cplus.appender.f.layout.ConversionPattern=%c %m%n\\n\"\n";
  EXPECT_EQ(Run({"HELP", "TASK"}).status, 0);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("shell executor.process.helpcmd.command=9"), std::string::npos) << text.str();

  // A store that cannot be parsed leaves the program without a log, and it
  // says so with the file and line; its work and its messages are as ever.
  std::ofstream(config_.File("etc/registry.txt")) << "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"Trace\"=\"on\"\n";
  const Outcome help = Run({"HELP"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("norvacli: the trace settings are not read: " + config_.File("etc/registry.txt") +
                          ": line 2: unknown value type: a text is written sz:"),
            std::string::npos)
      << help.err;
  // Searched for rather than compared whole, because standard error may also carry the notice
  // about the trace settings.
  const Outcome wrong = Run({"FOO"});
  EXPECT_EQ(wrong.status, 251);
  EXPECT_NE(wrong.err.find("Unknown command:\nFOO\n"), std::string::npos) << wrong.err;
}

TEST_F(ProgramTest, HostileArgumentsEndInAMessageAndAStatus) {
  // Bytes that are not UTF-8 come back as the same bytes.
  const Outcome raw = Run({"\xff\xfe"});
  EXPECT_EQ(raw.status, 251);
  EXPECT_EQ(raw.err, "Unknown command:\n\xff\xfe\n");

  // The long argument stays below the 128 KiB that Linux commonly allows for a single one, so the
  // spawn itself succeeds. The message names the second /W, not the long first one.
  const Outcome huge = Run({"SCAN", "/tmp", "/W:" + std::string(120000, 'x'), "/W:y"});
  EXPECT_EQ(huge.status, 251);
  EXPECT_EQ(huge.err, "Parameter /W:y is given more than once\n");

  // The control byte makes this a different word from HELP, so it is refused as a command and
  // echoed unchanged; the second argument does not appear in the message.
  const Outcome control = Run({"HELP\x01", "\n\t"});
  EXPECT_EQ(control.status, 251);
  EXPECT_EQ(control.err, "Unknown command:\nHELP\x01\n");

  // For these two only the status is checked: control bytes and an empty argument must still end
  // in an ordinary refusal, not a crash.
  EXPECT_EQ(Run({"SCAN", "\x01\x02", "/AI:\x7f"}).status, 251);
  EXPECT_EQ(Run({"SCAN", "", "/EM:"}).status, 251);
}
