// The trace configuration text, its application through the logging library,
// and the "Trace" and "CrashDump" registry values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "tool/error.h"
#include "tarsk/settings/trace_settings.h"
#include "tool/system/winreg.h"

namespace Tarsk::Settings {
namespace {

namespace fs = std::filesystem;

using platform::testing::TempDir;

// What the files of a folder hold, one after the other.
std::string FilesText(const fs::path& folder) {
  // Files are joined in whatever order the directory iterator yields them, which is unspecified,
  // so callers search the result for a piece of text and don't compare it whole.
  std::string all;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream ss;
    // Streaming the buffer copies the file with its newlines. An empty file sets the fail bit of
    // the target stream, which does no harm because every entry gets a stream of its own.
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// The starting point of the tests that need trace on: everything but the switch keeps its default,
// so a test states just the fields it is about.
BLSettings Traced() {
  BLSettings s;
  s.EnableTrace.value = true;
  return s;
}

// Compares the whole text, so the order of the parts and the absence of optional ones are checked
// along with the values.
TEST(TraceConfigurationTest, TextForEachCase) {
  struct Case {
    const char* label;
    // Applied to a record that already has trace on. An empty body therefore tests the defaults,
    // and the first case has to switch trace off itself.
    std::function<void(BLSettings&)> set;
    std::wstring expected;
  };
  // The variable stays unexpanded in the text. It is replaced later, when the text is turned into
  // properties, so the stored text doesn't depend on the environment of the program that wrote it.
  const std::wstring kDefaultSink = L"sink=folder(%NORVAHALDEAPPDATA%\\Logs\\)";
  // The roll part is the size times 1024, held to the largest 32-bit number. The default 51200 is
  // 50 x 1024; 4194303 x 1024 = 4294966272 still fits, while 4194304 x 1024 = 4294967296 does not
  // and becomes 4294967295. Size 0 leaves the part out altogether.
  const Case cases[] = {
      {"trace off, whatever the rest holds",
       [](BLSettings& s) {
         // The folder and the sub-systems hold characters that are refused while trace is on.
         // Getting a plain "logging=off" shows that they are not looked at when trace is off.
         s.EnableTrace.value = false;
         s.TraceSubsystems.value = L"a;b";
         s.TraceFolder.value = L"x)y";
       },
       L"logging=off"},
      {"defaults with trace on", [](BLSettings&) {},
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=debug;roll=51200"},
      {"folder without a separator gets a backslash", [](BLSettings& s) { s.TraceFolder.value = L"/var/log/norva"; },
       L"logging=on;layout=basic;sub-system=*;sink=folder(/var/log/norva\\);level=debug;roll=51200"},
      {"folder ending in a slash is used unchanged", [](BLSettings& s) { s.TraceFolder.value = L"/var/log/norva/"; },
       L"logging=on;layout=basic;sub-system=*;sink=folder(/var/log/norva/);level=debug;roll=51200"},
      {"folder ending in a backslash is used unchanged", [](BLSettings& s) { s.TraceFolder.value = L"C:\\Logs\\"; },
       L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\Logs\\);level=debug;roll=51200"},
      {"size 0 has no roll part", [](BLSettings& s) { s.TraceFileMaxSize.value = 0; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=debug"},
      {"4194304 x 1024 does not wrap to 0", [](BLSettings& s) { s.TraceFileMaxSize.value = 4194304; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=debug;roll=4294967295"},
      {"the largest size is capped", [](BLSettings& s) { s.TraceFileMaxSize.value = 0xFFFFFFFF; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=debug;roll=4294967295"},
      {"the largest size below the cap", [](BLSettings& s) { s.TraceFileMaxSize.value = 4194303; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=debug;roll=4294966272"},
      {"level 0 has no name", [](BLSettings& s) { s.TraceSeverityLevel.value = 0; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=;roll=51200"},
      {"level 6 has no name", [](BLSettings& s) { s.TraceSeverityLevel.value = 6; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=;roll=51200"},
      {"level 1", [](BLSettings& s) { s.TraceSeverityLevel.value = 1; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=info;roll=51200"},
      {"level 2", [](BLSettings& s) { s.TraceSeverityLevel.value = 2; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=warning;roll=51200"},
      {"level 3", [](BLSettings& s) { s.TraceSeverityLevel.value = 3; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=error;roll=51200"},
      {"level 4", [](BLSettings& s) { s.TraceSeverityLevel.value = 4; },
       L"logging=on;layout=basic;sub-system=*;" + kDefaultSink + L";level=critical;roll=51200"},
      {"sub-systems copied unchanged", [](BLSettings& s) { s.TraceSubsystems.value = L"bl, wp"; },
       L"logging=on;layout=basic;sub-system=bl, wp;" + kDefaultSink + L";level=debug;roll=51200"},
      {"trace locked off by policy",
       [](BLSettings& s) {
         // The local value is still true from Traced(), so "logging=off" can come from nowhere but
         // the locked policy value.
         s.EnableTrace.policyValue = false;
         s.EnableTrace.locked = true;
       },
       L"logging=off"},
      {"locked fields use the policy value",
       [](BLSettings& s) {
         // The local folder must leave no mark on the text. Level 3 becomes "error" and size 0
         // drops the roll part, although the local values of both are still the defaults that give
         // "debug" and 51200.
         s.TraceFolder.value = L"/own";
         s.TraceFolder.policyValue = L"/imposed/";
         s.TraceFolder.locked = true;
         s.TraceSeverityLevel.policyValue = 3;
         s.TraceSeverityLevel.locked = true;
         s.TraceFileMaxSize.policyValue = 0;
         s.TraceFileMaxSize.locked = true;
       },
       L"logging=on;layout=basic;sub-system=*;sink=folder(/imposed/);level=error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new record for every case, so that a change made by one setter cannot reach the next case.
    BLSettings s = Traced();
    c.set(s);
    EXPECT_EQ(BuildTraceConfiguration(s), c.expected);
  }
}

// The text is a list of parts split by ';' with the folder in brackets, so these characters inside
// a field would change its structure. Copied as it stands, "*;sink=folder(/etc)" would bring a
// second sink part into the text.
TEST(TraceConfigurationTest, FieldsThatWouldInjectDirectivesAreRefused) {
  struct Case {
    const char* label;
    std::function<void(BLSettings&)> set;
  };
  // The NUL case gives the length 3 explicitly. Built from the literal alone, the string would end
  // at the NUL and hold just "a", which has nothing to refuse.
  const Case cases[] = {
      {"';' in sub-systems", [](BLSettings& s) { s.TraceSubsystems.value = L"*;sink=folder(/etc)"; }},
      {"'(' in sub-systems", [](BLSettings& s) { s.TraceSubsystems.value = L"a(b"; }},
      {"')' in the folder", [](BLSettings& s) { s.TraceFolder.value = L"/tmp);level=debug"; }},
      {"';' in the folder", [](BLSettings& s) { s.TraceFolder.value = L"/tmp;x"; }},
      {"newline in the folder", [](BLSettings& s) { s.TraceFolder.value = L"/tmp\nlog4cplus.rootLogger=OFF"; }},
      {"NUL in sub-systems", [](BLSettings& s) { s.TraceSubsystems.value = std::wstring(L"a\0b", 3); }},
      {"DEL in the folder", [](BLSettings& s) { s.TraceFolder.value = L"/tmp\x7f"; }},
      {"bad policy value of a locked field",
       [](BLSettings& s) {
         // The local list keeps its default, which other cases accept, so the refusal has to come
         // from the policy value.
         s.TraceSubsystems.policyValue = L"x;y";
         s.TraceSubsystems.locked = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BLSettings s = Traced();
    c.set(s);
    // Caught by hand and not with EXPECT_THROW, because the error code is checked too. ADD_FAILURE
    // is reached when the call returns normally.
    try {
      BuildTraceConfiguration(s);
      ADD_FAILURE() << "expected ProductError";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.code(), static_cast<std::uint32_t>(kInvalidTraceSettingCode));
    }
    // The separate check must refuse the same record that the builder refuses, so that a caller
    // can validate settings without building the text.
    EXPECT_THROW(CheckTraceSettings(s), ProductError);
  }
  // A bad value that policy hides is not used, so it is not refused.
  BLSettings hidden = Traced();
  // The reverse of the last case above: here the local value is the bad one and the lock puts
  // "/ok/" in its place, so the text can be built.
  hidden.TraceFolder.value = L"a;b";
  hidden.TraceFolder.policyValue = L"/ok/";
  hidden.TraceFolder.locked = true;
  EXPECT_NO_THROW(BuildTraceConfiguration(hidden));
}

TEST(TraceConfigurationTest, PropertiesForTheLoggingLibrary) {
  // The value is copied before setenv runs, since that call may invalidate the pointer getenv
  // returned. Afterwards the pointer is just tested for null, which tells a variable that was
  // unset from one that was set but empty.
  const char* previous = std::getenv("NORVAHALDEAPPDATA");
  const std::string saved = previous ? previous : "";
  ::setenv("NORVAHALDEAPPDATA", "/data/norva", 1);
  struct Case {
    const char* label;
    std::wstring text;
    std::vector<std::string> lines;  // each must appear
  };
  // With "*" the level goes to the root logger. With a list, the root is OFF and every listed name
  // gets a logger line, the blank after the comma being dropped. Backslashes in the folder come
  // out as slashes, a missing roll part becomes size 0, "critical" becomes FATAL and an empty
  // level becomes DEBUG.
  const Case cases[] = {
      {"off", L"logging=off", {"log4cplus.rootLogger=OFF"}},
      {"all sub-systems at debug under the data folder",
       L"logging=on;layout=basic;sub-system=*;sink=folder(%NORVAHALDEAPPDATA%\\Logs\\);level=debug;roll=51200",
       {"log4cplus.rootLogger=DEBUG, trace",
        "log4cplus.appender.trace.File=/data/norva/Logs/${norva.process}.${norva.pid}.log",
        "log4cplus.appender.trace.MaxFileSize=51200"}},
      {"named sub-systems, no roll, error level",
       L"logging=on;layout=basic;sub-system=bl, wp;sink=folder(/var/log/x\\);level=error",
       {"log4cplus.rootLogger=OFF, trace", "log4cplus.logger.bl=ERROR", "log4cplus.logger.wp=ERROR",
        "log4cplus.appender.trace.File=/var/log/x/${norva.process}.${norva.pid}.log",
        "log4cplus.appender.trace.MaxFileSize=0"}},
      {"no level name traces everything",
       L"logging=on;layout=basic;sub-system=*;sink=folder(/l/);level=;roll=1024",
       {"log4cplus.rootLogger=DEBUG, trace"}},
      {"critical",
       L"logging=on;layout=basic;sub-system=*;sink=folder(/l/);level=critical",
       {"log4cplus.rootLogger=FATAL, trace"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string props, error;
    ASSERT_TRUE(TraceConfigurationToProperties(c.text, props, &error)) << error;
    for (const std::string& line : c.lines) {
      // The newline is part of the search, so a value has to end where the expected one does:
      // "MaxFileSize=0" would not be found in a line that goes on with more digits.
      EXPECT_NE(props.find(line + "\n"), std::string::npos) << line << "\nin\n" << props;
    }
  }
  // Puts the environment back as it was, removing the variable if it did not exist, because later
  // tests run in the same process.
  if (previous) {
    ::setenv("NORVAHALDEAPPDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("NORVAHALDEAPPDATA");
  }
}

TEST(TraceConfigurationTest, TextsThisSystemDoesNotWriteAreRefused) {
  // Order counts as well as content: the last text has the parts of an accepted one, but layout
  // stands before logging. The roll value 99999999999 is more than 4294967295, the largest that a
  // 32-bit number can hold.
  const std::wstring bad[] = {
      L"",
      L"logging=maybe",
      L"logging=on;layout=basic;sub-system=*;level=debug",                     // no sink
      L"logging=on;layout=fancy;sub-system=*;sink=folder(/l/);level=debug",    // unknown layout
      L"logging=on;layout=basic;sub-system=*;sink=file(/l/);level=debug",      // not a folder
      L"logging=on;layout=basic;sub-system=*;sink=folder(/l/);level=verbose",  // unknown level
      L"logging=on;layout=basic;sub-system=*;sink=folder(/l/);level=debug;roll=-1",
      L"logging=on;layout=basic;sub-system=*;sink=folder(/l/);level=debug;roll=99999999999",
      L"logging=on;layout=basic;sub-system=a=b;sink=folder(/l/);level=debug",    // not a logger name
      L"logging=on;layout=basic;sub-system=*;sink=folder(/l/);level=debug;x=y",  // unknown key
      L"logging=on;layout=basic;sub-system=*;sink=folder(${HOME});level=debug",  // variable
      L"logging=on;layout=basic;sub-system=*;sink=folder(/l/\n);level=debug",    // control character
      L"logging=on;layout=basic;sub-system=*;sink=folder(a(b)c);level=debug",
      L"layout=basic;logging=on;sub-system=*;sink=folder(/l/);level=debug",
  };
  for (const std::wstring& text : bad) {
    // The marker shows that a refused text leaves the output argument alone, and the new error
    // string shows that the message came from this very call.
    std::string props = "untouched", error;
    EXPECT_FALSE(TraceConfigurationToProperties(text, props, &error)) << platform::text::ToUtf8(text);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(props, "untouched");
  }
}

// Follows the settings all the way: record, text, configured loggers and finally the file on disk.
// The loggers belong to the process-wide default manager, so the test uses names of its own.
TEST(TraceConfigurationTest, AppliedThroughTheLoggingLibrary) {
  TempDir tmp("norva-settings");
  BLSettings s = Traced();
  s.TraceFolder.value = platform::text::FromUtf8(tmp.path().string());
  s.TraceSubsystems.value = L"settings-trace-test";
  // The warning level splits the two checks on the named logger below: warning passes and detail
  // does not.
  s.TraceSeverityLevel.value = kTraceWarning;
  std::string error;
  ASSERT_TRUE(ApplyTraceConfiguration(BuildTraceConfiguration(s), &error)) << error;

  auto log = logging::log_manager::default_manager().get_logger("settings-trace-test");
  // This name is not in the sub-system list, so it falls to the root logger, which is off. That is
  // why even critical is disabled for it.
  auto other = logging::log_manager::default_manager().get_logger("settings-trace-other");
  EXPECT_TRUE(log.enabled(logging::levels::warning));
  EXPECT_FALSE(log.enabled(logging::levels::detail));
  EXPECT_FALSE(other.enabled(logging::levels::critical));
  log.write(logging::levels::error, "traced line");

  // Turning trace off stops the output.
  ASSERT_TRUE(ApplyTraceConfiguration(BuildTraceConfiguration(BLSettings{}), &error)) << error;
  EXPECT_FALSE(log.enabled(logging::levels::critical));
  logging::configurator::default_configurator().reset();

  // Looked for after trace was turned off and the configuration reset, so neither step may lose
  // what had already been written.
  EXPECT_NE(FilesText(tmp.path()).find("traced line"), std::string::npos);

  // A refused text leaves the configuration alone and says why.
  EXPECT_FALSE(ApplyTraceConfiguration(L"logging=on;bogus", &error));
  EXPECT_FALSE(error.empty());
}

// The file the process's own output of the next test writes to.
std::string keptOutputFile;

// The outputs a process was started with: one logger into that file.
std::string WithKeptOutput(const std::string& properties) {
  // Appends to the trace properties, so both sets go into one configuration. The pattern "%m%n"
  // writes the bare message and a line end, which lets the test compare the file exactly. Append
  // keeps the earlier line when the next configuration opens the file again.
  return properties + "log4cplus.logger.settings-kept-output=INFO, kept\n"
                      "log4cplus.appender.kept=log4cplus::FileAppender\n"
                      "log4cplus.appender.kept.File=" + keptOutputFile + "\n"
                      "log4cplus.appender.kept.Append=true\n"
                      "log4cplus.appender.kept.layout=log4cplus::PatternLayout\n"
                      "log4cplus.appender.kept.layout.ConversionPattern=%m%n\n";
}

// The outputs the process was started with stay under every trace
// configuration applied later, trace on or off; without them, trace off is
// silence.
TEST(TraceConfigurationTest, KeepsTheOutputsTheProcessWasStartedWith) {
  TempDir tmp("norva-settings");
  // Set before the function is registered, because WithKeptOutput takes no path and reads this
  // variable whenever it is called.
  keptOutputFile = (tmp.path() / "kept.log").string();
  // Fetched before any configuration of this test is applied; the same object is used throughout
  // and has to follow every change.
  auto log = logging::log_manager::default_manager().get_logger("settings-kept-output");
  BLSettings on = Traced();
  on.TraceFolder.value = platform::text::FromUtf8((tmp.path() / "trace").string());
  std::string error;

  // Registered once, ahead of the loop, and expected to take part in both configurations applied
  // there.
  KeepProcessLogOutputs(&WithKeptOutput);
  // Trace off comes first and trace on second, which fixes the order of the two lines expected at
  // the end.
  for (const BLSettings& settings : {BLSettings{}, on}) {
    ASSERT_TRUE(ApplyTraceConfiguration(BuildTraceConfiguration(settings), &error)) << error;
    log.write(logging::levels::notice, settings.EnableTrace.value ? "with trace on" : "with trace off");
  }
  // Null takes the kept outputs away again. The next configuration with trace off must then
  // silence the logger even for critical, and later tests don't inherit the function.
  KeepProcessLogOutputs(nullptr);
  ASSERT_TRUE(ApplyTraceConfiguration(BuildTraceConfiguration(BLSettings{}), &error)) << error;
  EXPECT_FALSE(log.enabled(logging::levels::critical));
  logging::configurator::default_configurator().reset();

  std::ifstream in(keptOutputFile);
  std::stringstream kept;
  kept << in.rdbuf();
  // Comparing the whole file also shows that neither message was written twice, as could happen if
  // outputs piled up from one configuration to the next.
  EXPECT_EQ(kept.str(), "with trace off\nwith trace on\n");
}

// Points the registry at a fresh folder for the life of the fixture.
class TraceRegistryTest : public ::testing::Test {
 protected:
  // The old value is copied before the variable is overwritten. The separate flag is needed
  // because an empty saved string could mean either unset or set to nothing.
  void SetUp() override {
    const char* old = std::getenv("NORVA_CONFIG_DIR");
    if (old) saved_ = old;
    hadOld_ = old != nullptr;
    ::setenv("NORVA_CONFIG_DIR", tmp_.path().c_str(), 1);
  }
  // Runs before the members are destroyed, so the variable is back at its old state by the time
  // the temporary folder goes away.
  void TearDown() override {
    if (hadOld_) {
      ::setenv("NORVA_CONFIG_DIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("NORVA_CONFIG_DIR");
    }
  }
  // Opens the key anew for reading, so the tests look at what was stored and not at anything the
  // writing call may still hold.
  static winreg::key Open(const wchar_t* subkey) {
    return winreg::open_key(winreg::HKEY_LOCAL_MACHINE, subkey, winreg::KEY_READ);
  }

  // Built with the fixture, before SetUp uses its path. GoogleTest creates a fixture object per
  // test, so no test sees the registry of another.
  TempDir tmp_{"norva-settings"};
  std::string saved_;
  bool hadOld_ = false;
};

// What the service writes to the registry, every other program (the script
// dispatcher and interceptor, the SNMP agent, the counters, the utility)
// reads with ConfigureTraceFromRegistry: it traces as the settings say.
TEST_F(TraceRegistryTest, EveryProgramReadsTheServicesTraceSettings) {
  // A second folder, apart from the one of the registry, so that the search at the end covers
  // trace output and not the stored configuration.
  TempDir folder{"norva-trace"};
  BLSettings s = Traced();
  s.TraceFolder.value = platform::text::FromUtf8(folder.path().string());
  s.TraceSubsystems.value = L"every-program-test";
  s.TraceSeverityLevel.value = kTraceInfo;
  // The write and the read share nothing here but the registry: the text is stored under one call
  // and picked up by the other without being passed on.
  ASSERT_TRUE(WriteTraceConfiguration(BuildTraceConfiguration(s), 0));
  ASSERT_TRUE(Tarsk::ConfigureTraceFromRegistry());
  auto log = logging::log_manager::default_manager().get_logger("every-program-test");
  EXPECT_TRUE(log.enabled(logging::levels::notice));
  log.write(logging::levels::error, "read by every program");
  logging::configurator::default_configurator().reset();
  EXPECT_NE(FilesText(folder.path()).find("read by every program"), std::string::npos);

  // A text of the service's form that is refused configures nothing.
  ASSERT_TRUE(WriteTraceConfiguration(L"logging=on;layout=fancy", 0));
  EXPECT_FALSE(Tarsk::ConfigureTraceFromRegistry());
  EXPECT_FALSE(log.enabled(logging::levels::critical));
}

TEST_F(TraceRegistryTest, WritesTraceAndCrashDumpValues) {
  // The long text comes first, so writing "logging=off" over it also shows that nothing of the
  // longer value remains.
  const std::wstring texts[] = {
      L"logging=on;layout=basic;sub-system=*;sink=folder(/l/);level=debug;roll=51200",
      L"logging=off",
  };
  for (const std::wstring& text : texts) {
    // Both views are written in turn and read back through a key opened without a view flag; the
    // text must be found either way.
    for (std::uint32_t view : {0u, kKeyWow64_64Key}) {
      EXPECT_TRUE(WriteTraceConfiguration(text, view));
      EXPECT_EQ(Open(kTraceKey).query_string(L"Configuration"), text);
    }
  }

  struct Case {
    bool enable;
    std::wstring folder;
    bool locked;
    std::uint32_t expectedEnable;
    std::wstring expectedFolder;
  };
  // In the locked row the local values say on and "/own", but 0 and "/imposed" are expected: the
  // values in force are written, not the local ones.
  const Case cases[] = {
      {true, L"/var/crash", false, 1, L"/var/crash"},
      {false, L"", false, 0, L""},  // an empty folder is written empty
      {true, L"/own", true, 0, L"/imposed"},
  };
  for (const Case& c : cases) {
    BLSettings s;
    s.CreateCrashDump.value = c.enable;
    s.CrashDumpFolder.value = c.folder;
    if (c.locked) {
      s.CreateCrashDump.policyValue = false;
      s.CreateCrashDump.locked = true;
      s.CrashDumpFolder.policyValue = L"/imposed";
      s.CrashDumpFolder.locked = true;
    }
    EXPECT_TRUE(WriteCrashDumpSettings(s, 0));
    const winreg::key key = Open(kCrashDumpKey);
    // Tells a stored value from a missing one. In the second row 0 and an empty string are
    // expected, which a missing value could give as well.
    bool found = false;
    EXPECT_EQ(key.query_dword(L"Enable", found), c.expectedEnable);
    EXPECT_TRUE(found);
    EXPECT_EQ(key.query_string(L"Folder", found), c.expectedFolder);
    EXPECT_TRUE(found);
  }
}

TEST_F(TraceRegistryTest, AFailedWriteIsReportedNotReturnedAsSuccess) {
  {
    // A store that cannot be parsed is never overwritten.
    std::ofstream(tmp_.path() / "registry.txt") << "this is not a registry\n[unterminated\n";
  }
  // The temporary stream above is closed at the end of its own statement, so the broken store is
  // on disk before this write is tried.
  EXPECT_THROW(WriteTraceConfiguration(L"logging=off", 0), winapi::last_error);
  try {
    WriteCrashDumpSettings(BLSettings{}, 0);
    ADD_FAILURE() << "expected winapi::last_error";
  } catch (const winapi::last_error& e) {
    // The error has to carry a real system code and name the registry layer as its source, which
    // is why the exception is caught and examined here.
    EXPECT_NE(e.code(), 0);
    EXPECT_STREQ(e.file(), "tool/system/winreg");
  }
  std::ifstream in(tmp_.path() / "registry.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  // After two failed writes the file must be the same to the last byte, so that a damaged store
  // can still be repaired by hand.
  EXPECT_EQ(ss.str(), "this is not a registry\n[unterminated\n");
}

}  // namespace
}  // namespace Tarsk::Settings
