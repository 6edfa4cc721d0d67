/*
 * Drives the process-wide log manager and configurator through their public calls and judges them
 * mostly by the bytes that reach a file. A typical test builds a property text, passes it to
 * configure(), writes through a logger, a stream or the NORVA_LOG macros, and reads the file back.
 * The configuration, the enabled_ switch, the process name, the environment and the umask belong
 * to the whole process, so the fixture resets the configuration and a test that alters one of the
 * others restores or clears it itself. Numeric levels run from 100 for FATAL to 500 for DEBUG: a
 * smaller number is more severe.
 */
#include "platform/logging.h"

#include "platform/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using platform::testing::TempDir;

// Returns the whole content as bytes. A file that cannot be opened also reads as an empty string,
// so comparing with "" does not tell an empty file from an absent one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test starts and ends unconfigured (nothing written).
class LoggingTest : public ::testing::Test {
 protected:
  // Resetting here as well as in TearDown() means a test does not depend on what ran before it in
  // the same process.
  void SetUp() override { logging::configurator::default_configurator().reset(); }
  void TearDown() override { logging::configurator::default_configurator().reset(); }

  // A configuration writing bare messages of every logger at `level` or
  // more severe to `file`.
  static std::string FileConfig(const fs::path& file, const std::string& level) {
    // The level and the appender name share the rootLogger value, separated by a comma. With this
    // pattern, write(200, "x") on a logger named "a" gives the line "ERROR a x".
    return "log4cplus.rootLogger=" + level +
           ", f\n"
           "log4cplus.appender.f=log4cplus::FileAppender\n"
           "log4cplus.appender.f.File=" +
           file.string() +
           "\n"
           "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
           "log4cplus.appender.f.layout.ConversionPattern=%p %c %m%n\n";
  }

  // Destroyed after TearDown() has run, so the configuration that writes into this directory is
  // reset while the object is still alive.
  TempDir dir_{"logging"};
};

// Sixteen threads ask for a name that this test has not looked up before, and all must receive the
// same logger. The wide spelling of the name must lead to that logger too, while another name must
// not.
TEST_F(LoggingTest, ConcurrentFirstLookupGivesOneLogger) {
  constexpr int kThreads = 16;
  // Sized before the threads start, so each thread assigns its own element and the vector does not
  // reallocate under them. The elements are read only after the joins.
  std::vector<logging::logger> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&got, i] { got[i] = logging::log_manager::default_manager().get_logger("race.first"); });
  for (auto& t : threads) t.join();
  for (const auto& l : got) EXPECT_EQ(l, got[0]);
  EXPECT_EQ(got[0].name(), "race.first");
  EXPECT_EQ(logging::log_manager::default_manager().get_logger(L"race.first"), got[0]);
  EXPECT_FALSE(logging::log_manager::default_manager().get_logger("race.other") == got[0]);
}

// Covers two kinds of silence: a named logger with no configuration in force, and a
// default-constructed logger that was not obtained from the manager. The second must still accept
// stream() and write() calls.
TEST_F(LoggingTest, UnconfiguredWritesNothingAndDefaultLoggerIsInert) {
  auto log = logging::log_manager::default_manager().get_logger("quiet");
  for (int level : {100, 200, 300, 400, 500}) EXPECT_FALSE(log.enabled(level)) << level;
  logging::logger none;
  EXPECT_FALSE(none.enabled(100));
  none.stream(100) << "ignored";
  none.write(100, "ignored");
}

// Runs threshold spellings against numeric levels. CRITICAL behaves as FATAL, lower-case names and
// plain numbers are accepted, and TRACE shows no more than DEBUG does.
TEST_F(LoggingTest, ThresholdHidesLessSevereLevels) {
  struct Case {
    const char* threshold;
    int least_severe_shown;  // the highest product level still enabled, 0 for none
  };
  const Case cases[] = {
      {"FATAL", 100}, {"ERROR", 200}, {"WARN", 300}, {"INFO", 400}, {"DEBUG", 500}, {"TRACE", 500},
      {"OFF", 0},     {"CRITICAL", 100}, {"warning", 300}, {"info", 400}, {"300", 300}, {"500", 500},
  };
  // Fetched once, before the first configure(), so the checks also require a logger already handed
  // out to follow later changes of threshold.
  auto log = logging::log_manager::default_manager().get_logger("gate");
  for (const Case& c : cases) {
    ASSERT_TRUE(logging::configurator::default_configurator().configure(FileConfig(dir_.path() / "g.log", c.threshold)))
        << c.threshold;
    // The bucket rounds up to the next hundred: 150 gives 249 / 100 * 100 = 200 and 450 gives 500,
    // while 200 gives 299 / 100 * 100 = 200 and stays put. So 150 is hidden under FATAL but shown
    // under ERROR.
    for (int level : {100, 150, 200, 300, 400, 450, 500}) {
      // A level between two named ones counts as the less severe of them.
      const int bucket = (level + 99) / 100 * 100;
      EXPECT_EQ(log.enabled(level), bucket <= c.least_severe_shown) << c.threshold << " level " << level;
    }
    // Levels above 500 stay disabled under every threshold in the table, TRACE included.
    EXPECT_FALSE(log.enabled(600)) << c.threshold;
    EXPECT_FALSE(log.enabled(700)) << c.threshold;
  }
}

// A log_stream collects its text and hands it over as one message when it is destroyed. The inner
// block below exists to end the lifetime of `s` at a known point between the two reads of the
// file.
TEST_F(LoggingTest, StreamsWriteOnDestructionAndLevel600WritesNothing) {
  const fs::path file = dir_.path() / "s.log";
  ASSERT_TRUE(logging::configurator::default_configurator().configure(FileConfig(file, "WARN")));
  auto log = logging::log_manager::default_manager().get_logger("Streams");
  {
    logging::log_stream s = log.stream(200);
    EXPECT_TRUE(s.active());
    EXPECT_EQ(s.level(), 200);
    // Manipulators act on the message as on an ordinary stream: 255u under std::hex prints as ff,
    // and std::dec must come back before -1 is written.
    s << "Task::Run: " << std::string("code ") << 42 << " 0x" << std::hex << 255u << std::dec << ' ' << -1;
    EXPECT_EQ(ReadFile(file), "");  // not yet: written when the stream goes
  }
  EXPECT_EQ(ReadFile(file), "ERROR Streams Task::Run: code 42 0xff -1\n");

  // Both are temporaries destroyed at the end of the statement, so a stream that did write would
  // already show in the file compared below. 500 is cut by the WARN threshold, and 600 is inactive
  // whatever the threshold.
  log.stream(600) << "never";
  log.stream(500) << "below threshold";
  EXPECT_FALSE(log.stream(600).active());
  EXPECT_FALSE(log.stream(500).active());
  // Wide text reaches the file as UTF-8, so U+00E9 becomes the bytes C3 A9. The null wide pointer
  // adds nothing, which leaves a single space before the "?!".
  log.stream(100) << L"wide " << std::wstring(L"\u00e9t\u00e9") << L' ' << static_cast<const wchar_t*>(nullptr)
                  << L"\xD800!";  // a lone surrogate is not representable: '?'
  EXPECT_EQ(ReadFile(file), "ERROR Streams Task::Run: code 42 0xff -1\nFATAL Streams wide \xC3\xA9t\xC3\xA9 ?!\n");
}

// Under systemd, standard error is the journal's stream: each line of the
// console layout starts with its syslog priority, so that journald files it
// by priority. Anywhere else the lines stay bare.
TEST_F(LoggingTest, TheConsoleLayoutPrefixesThePriorityOnlyForTheJournal) {
  // JOURNAL_STREAM holds the device and inode numbers of the journal's stream as "device:inode".
  // Building the same text from this process's own standard error lets the test pose as a service
  // without systemd.
  struct stat err {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &err), 0);
  const std::string this_stream = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  auto log = logging::log_manager::default_manager().get_logger("journal");
  // An empty journal_stream is a marker: the loop puts the identity of this process's standard
  // error in its place, because that is known only at run time. That row is the one that expects
  // prefixes.
  const struct {
    const char* journal_stream;  // JOURNAL_STREAM, null: unset
    const char* expected;
  } kCases[] = {
      {nullptr, "FATAL c\nERROR e\nWARN w\nINFO n\nDEBUG d\n"},
      {"1:2", "FATAL c\nERROR e\nWARN w\nINFO n\nDEBUG d\n"},  // another stream
      {"", "<2>FATAL c\n<3>ERROR e\n<4>WARN w\n<5>INFO n\n<7>DEBUG d\n"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    if (!c.journal_stream) ::unsetenv("JOURNAL_STREAM");
    else ::setenv("JOURNAL_STREAM", *c.journal_stream ? c.journal_stream : this_stream.c_str(), 1);
    // A fresh file per case keeps the lines of earlier rounds out of the comparison.
    const fs::path file = dir_.path() / ("j" + std::to_string(++n) + ".log");
    ASSERT_TRUE(logging::configurator::default_configurator().configure(
        "log4cplus.rootLogger=DEBUG, f\n"
        "log4cplus.appender.f=log4cplus::FileAppender\n"
        "log4cplus.appender.f.File=" + file.string() + "\n"
        "log4cplus.appender.f.layout=norva::SyslogPrefixLayout\n"
        "log4cplus.appender.f.layout.ConversionPattern=%p %m%n\n"));
    // The two helpers must agree with the layout: a prefix appears only in the marker case, where
    // level 200 gives "<3>", the same as on the ERROR line in the file.
    EXPECT_EQ(logging::StandardErrorIsJournal(), c.journal_stream && !*c.journal_stream);
    EXPECT_EQ(logging::StandardErrorPrefix(200), c.journal_stream && !*c.journal_stream ? "<3>" : "");
    log.write(100, "c");
    log.write(200, "e");
    log.write(300, "w");
    log.write(400, "n");
    log.write(500, "d");
    EXPECT_EQ(ReadFile(file), c.expected) << (c.journal_stream ? c.journal_stream : "unset");
  }
  ::unsetenv("JOURNAL_STREAM");
}

// The macro has to test the level before it evaluates the streamed expression, so disabled logging
// costs no formatting and has no side effects. `evaluated` counts how often the expression really
// ran.
TEST_F(LoggingTest, MacroFormsClassMethodTextAndTestsLevelFirst) {
  const fs::path file = dir_.path() / "m.log";
  ASSERT_TRUE(logging::configurator::default_configurator().configure(FileConfig(file, "ERROR")));
  auto log = logging::log_manager::default_manager().get_logger("blgate");
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  NORVA_LOG(log, 500, "Controller::Start", "hidden " << count());
  EXPECT_EQ(evaluated, 0);
  // ERROR passes the threshold, so count() runs once and prints n=1. The macro puts the method
  // name and ": " in front of the text.
  NORVA_LOG(log, 200, "Controller::Start", "CoInitializeEx failed: 0x" << std::hex << 0x80004005u << " n=" << std::dec
                                                                       << count());
  EXPECT_EQ(evaluated, 1);
  NORVA_LOG_TEXT(log, 100, "plain " << L"text");
  // The switch is static and overrides the configuration: even a FATAL message is neither
  // evaluated nor written. It must be set back at once, or the direct write below and later tests
  // would run with it off.
  logging::log_manager::enabled_ = false;
  NORVA_LOG(log, 100, "Controller::Stop", "switched off " << count());
  logging::log_manager::enabled_ = true;
  EXPECT_EQ(evaluated, 1);
  log.write(200, "Controller::Stop: done");
  EXPECT_EQ(ReadFile(file),
            "ERROR blgate Controller::Start: CoInitializeEx failed: 0x80004005 n=1\n"
            "FATAL blgate plain text\n"
            "ERROR blgate Controller::Stop: done\n");
}

// The root logger is OFF but still carries the appender. The logger blgate gets its own level and
// writes through the root's appender, whereas blctrl takes over OFF and loses even a FATAL
// message.
TEST_F(LoggingTest, SubsystemFilterByLoggerName) {
  const fs::path file = dir_.path() / "sub.log";
  const std::string text = "log4cplus.rootLogger=OFF, f\n"
                           "log4cplus.logger.blgate=DEBUG\n"
                           "log4cplus.appender.f=log4cplus::FileAppender\n"
                           "log4cplus.appender.f.File=" +
                           file.string() +
                           "\n"
                           "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
                           "log4cplus.appender.f.layout.ConversionPattern=%c %m%n\n";
  ASSERT_TRUE(logging::configurator::default_configurator().configure(text));
  auto& m = logging::log_manager::default_manager();
  m.get_logger("blgate").write(500, "A::B: traced");
  m.get_logger("blctrl").write(100, "A::B: not traced");
  EXPECT_EQ(ReadFile(file), "blgate A::B: traced\n");
}

TEST_F(LoggingTest, RollingFileSinkInFolderWithSmallRollSize) {
  const fs::path folder = dir_.path() / "Logs" / "nested";
  // Supplies the value for ${norva.process} in the file name, so it has to be set before
  // configure() expands the text.
  logging::configurator::default_configurator().set_process_name("norvatest");
  const std::wstring text = L"# trace\n"
                            L"log4cplus.rootLogger=DEBUG, trace\n"
                            L"log4cplus.appender.trace=norva::RollingFileAppender\n"
                            L"log4cplus.appender.trace.File=" +
                            folder.wstring() +
                            L"/${norva.process}.${norva.pid}.log\n"
                            L"log4cplus.appender.trace.CreateDirs=true\n"
                            L"log4cplus.appender.trace.MaxFileSize=2KB\n"
                            L"log4cplus.appender.trace.MaxBackupIndex=2\n"
                            L"log4cplus.appender.trace.layout=log4cplus::PatternLayout\n"
                            L"log4cplus.appender.trace.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S} %-5p %c %m%n\n";
  std::string error;
  // The small size is the product's own: nothing is said of it on standard
  // error, which is a program's output (the utility's).
  ::testing::internal::CaptureStderr();
  // The result is kept and asserted only after the capture has ended, so a failure cannot leave
  // standard error redirected.
  const bool configured = logging::configurator::default_configurator().configure(text, &error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(configured) << error;
  auto log = logging::log_manager::default_manager().get_logger("roll");
  const std::string line(100, 'x');
  // A line with a two-digit index takes 150 bytes, 100 of them the x's, so the loop writes about
  // 15,000 bytes. At 2 KB a file that forces more rolls than the two backups can hold, which is
  // what makes the absence of ".3" below meaningful.
  for (int i = 0; i < 100; ++i) log.stream(500) << "Roller::Write: " << i << ' ' << line;
  logging::configurator::default_configurator().reset();  // closes the files
  logging::configurator::default_configurator().set_process_name("");

  // The base file is the one being written, so the newest line, number 99, must be there. The size
  // check allows 200 bytes over the limit, room for one more line.
  const fs::path base = folder / ("norvatest." + std::to_string(getpid()) + ".log");
  ASSERT_TRUE(fs::exists(base));
  ASSERT_TRUE(fs::exists(base.string() + ".1"));
  ASSERT_TRUE(fs::exists(base.string() + ".2"));
  EXPECT_FALSE(fs::exists(base.string() + ".3"));
  for (const std::string& p : {base.string(), base.string() + ".1", base.string() + ".2"})
    EXPECT_LE(fs::file_size(p), 2048u + 200u) << p;
  EXPECT_NE(ReadFile(base).find("Roller::Write: 99 "), std::string::npos);
  EXPECT_NE(ReadFile(base).find(" DEBUG roll "), std::string::npos);
}

// Trace files name what every user opens: only their owner reads them,
// whatever the umask and the folder's mode, a file that was there already
// included, and so do the files each roll makes.
TEST_F(LoggingTest, TraceFilesAreTheOwnersOnly) {
  struct Case {
    const char* what;
    mode_t folderMode;
    mode_t umask;
    int existing;  // the mode of a file there already; -1 none
  } cases[] = {
      {"a new file, umask 022", 0755, 022, -1},
      {"a new file, umask 0, a folder every user may write", 01777, 0, -1},
      {"a file of mode 0644 there already", 0755, 022, 0644},
      {"a file of mode 0666 there already", 0755, 0, 0666},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_.path() / ("traces" + std::to_string(n++));
    fs::create_directories(folder);
    // An explicit chmod is needed because the mode given at creation is reduced by the umask in
    // force; the cases need these exact bits. The same holds for the file below.
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const fs::path file = folder / "norvatest.log";
    if (c.existing >= 0) {
      std::ofstream(file) << "an earlier run\n";
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    // The umask applies to the whole process. It is put back before the first assertion that could
    // leave the test early.
    const mode_t before = ::umask(c.umask);
    const std::string text = "log4cplus.rootLogger=DEBUG, trace\n"
                             "log4cplus.appender.trace=norva::RollingFileAppender\n"
                             "log4cplus.appender.trace.File=" + file.string() + "\n"
                             "log4cplus.appender.trace.MaxFileSize=1KB\n"
                             "log4cplus.appender.trace.MaxBackupIndex=1\n"
                             "log4cplus.appender.trace.layout=log4cplus::PatternLayout\n"
                             "log4cplus.appender.trace.layout.ConversionPattern=%m%n\n";
    std::string error;
    const bool configured = logging::configurator::default_configurator().configure(text, &error);
    auto log = logging::log_manager::default_manager().get_logger("owner.only");
    // Forty messages of about 98 bytes come to nearly 4 KB against a 1 KB limit, so the file rolls
    // several times and both the current file and the backup can be examined.
    for (int i = 0; i < 40; ++i) log.stream(500) << "Tracer::Write: /home/alice/private " << i << std::string(60, 'x');
    logging::configurator::default_configurator().reset();
    ::umask(before);
    ASSERT_TRUE(configured) << error;
    ASSERT_TRUE(fs::exists(file.string() + ".1")) << "the file was rolled";
    for (const fs::path& p : {file, fs::path(file.string() + ".1")}) {
      struct stat st {};
      // lstat() looks at the name itself and does not follow a symbolic link. The mask 07777 also
      // covers the set-id and sticky bits, so exactly 0600 is required.
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    }
    EXPECT_NE(ReadFile(file).find("Tracer::Write: /home/alice/private 39"), std::string::npos);
  }
}

// A text that is refused must leave the previous configuration whole. The first case shows why
// this matters: its first line is valid and asks for DEBUG, yet level 300 must remain off because
// the second line is bad.
TEST_F(LoggingTest, BadConfigurationKeepsCurrentOneAndSaysWhy) {
  const fs::path file = dir_.path() / "keep.log";
  ASSERT_TRUE(logging::configurator::default_configurator().configure(FileConfig(file, "ERROR")));
  auto log = logging::log_manager::default_manager().get_logger("keep");
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"log4cplus.rootLogger=DEBUG\nno equals sign here\n", "line 2 has no \"=\""},
      {"logging=off", "unknown key \"logging\""},
      {"include /etc/passwd", "has no \"=\""},
      {"log4cplus.rootLogger=NOSUCHLEVEL, x\n", "unknown level \"NOSUCHLEVEL\""},
      {"log4cplus.logger.a.b=loud\n", "unknown level \"loud\""},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(logging::configurator::default_configurator().configure(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(log.enabled(200));
    EXPECT_FALSE(log.enabled(300));
  }
  // Garbage values are not fatal either.
  EXPECT_TRUE(logging::configurator::default_configurator().configure(
      std::string("log4cplus.rootLogger=INFO, x\nlog4cplus.logger.a=INHERIT\nlog4cplus.appender.x=no::Such\n\n# c\n")));
  // The accepted text names an appender class that does not exist. Configuring succeeds, and
  // writing through the logger afterwards must simply return.
  log.write(100, "no crash");
  // An empty text is a valid configuration that writes nothing.
  EXPECT_TRUE(logging::configurator::default_configurator().configure(""));
  EXPECT_FALSE(log.enabled(100));
}

// Four threads log without pause while the main thread swaps the configuration twenty times
// between OFF (even rounds) and DEBUG (odd rounds). File content is not compared, since it depends
// on timing; what counts is that configure() succeeds each time and that the threads end.
TEST_F(LoggingTest, ConcurrentWritersAndReconfiguration) {
  const fs::path file = dir_.path() / "c.log";
  ASSERT_TRUE(logging::configurator::default_configurator().configure(FileConfig(file, "DEBUG")));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&stop, t] {
      auto log = logging::log_manager::default_manager().get_logger("w" + std::to_string(t));
      while (!stop) NORVA_LOG(log, 500, "Writer::Run", "thread " << t);
    });
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(logging::configurator::default_configurator().configure(FileConfig(file, i % 2 ? "DEBUG" : "OFF")));
  // Must come before the joins, as the writers loop until they see it.
  stop = true;
  for (auto& w : writers) w.join();
}

}  // namespace
