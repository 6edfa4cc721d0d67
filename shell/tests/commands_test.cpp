// Command objects from command lines: the factory's help redirection, the
// fields each command reads, the errors of building them, and the visit that
// hands each command to its processor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "captured_console.h"
#include "platform/testing/log_capture.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "shell/application.h"
#include "shell/executor.h"
#include "shell/factory.h"
#include "shell/messages.h"
#include "shell/syntax_error.h"

using namespace shell;

namespace {

using shelltest::CapturedConsole;

// Each call makes its own factory, which is gone when the function returns, so the command has to
// stand without it. An exception from CreateCommand passes straight through, and ErrorCode and the
// EXPECT_THROW checks rely on that.
std::unique_ptr<command> Create(const std::wstring& text) {
  ShellCommandFactory factory;
  return factory.CreateCommand(text);
}

// A copy of the command, which must be of the class T.
template <class T>
T As(const std::unique_ptr<command>& c) {
  // The cast gives null for a command of another class and also for a null command. Throwing then
  // makes the mismatch fail the test instead of dereferencing null. Because a copy is returned,
  // callers may pass a temporary, as in As<tracecmd>(Create(text)).
  const T* typed = dynamic_cast<const T*>(c.get());
  if (!typed) throw std::runtime_error("the command is of another class");
  return *typed;
}

// Gives the code of the execution_error that building the command raises, or 0 if it is built
// without one. An exception that is not an execution_error leaves the function and fails the
// calling test.
std::int32_t ErrorCode(const std::wstring& text) {
  try {
    Create(text);
  } catch (const execution_error& e) {
    return e.code();
  }
  return 0;
}

// Relative /F: folders are expected below the folder the test runs in, so it is asked for at run
// time instead of being written into the expectations.
std::wstring Cwd() {
  char buffer[4096];
  return platform::text::FromUtf8(::getcwd(buffer, sizeof buffer));
}

// Records which processor a command reached.
class RecordingProcessors : public CommandProcessors {
 public:
  // The log stays with the test, because the executor takes ownership of this object through a
  // unique_ptr. The vector must therefore outlive the executor that holds the processors.
  explicit RecordingProcessors(std::vector<std::string>& log) : log_(log) {}
  // Each override has its own word and its own number from 11 to 23. A command handed to the wrong
  // processor therefore shows twice: in the log, and in the result that Execute returns.
  std::int16_t Scan(const scancmd&) override { return Note("scan", 11); }
  std::int16_t ScanCritical(const fullscancmd&) override { return Note("scancritical", 12); }
  std::int16_t Update(const updatecmd&) override { return Note("update", 13); }
  std::int16_t Rollback(const rollbackcmd&) override { return Note("rollback", 14); }
  std::int16_t Rtp(const rtpcmd&) override { return Note("rtp", 15); }
  std::int16_t Task(const taskcmd&) override { return Note("task", 16); }
  std::int16_t Start(const startcmd&) override { return Note("start", 17); }
  std::int16_t Stop(const stopcmd&) override { return Note("stop", 18); }
  std::int16_t Trace(const tracecmd&) override { return Note("trace", 19); }
  std::int16_t Dump(const dumpcmd&) override { return Note("dump", 20); }
  std::int16_t Import(const importcmd&) override { return Note("import", 21); }
  std::int16_t Export(const exportcmd&) override { return Note("export", 22); }
  std::int16_t FbReset(const fbresetcmd&) override { return Note("fbreset", 23); }

 private:
  std::int16_t Note(const char* what, std::int16_t result) {
    log_.push_back(what);
    return result;
  }
  std::vector<std::string>& log_;
};

}  // namespace

// The topic is found whether the help switch follows the command or the command follows HELP, in
// upper or lower case, and even without a blank, as in "STOP/?". A command named after a leading
// /? is not looked up: "/? SCAN" gives the general topic 1, not topic 2.
TEST(CommandFactory, HelpFormsBecomeHelpWithTheTopicOfTheirCommand) {
  const std::vector<std::pair<std::wstring, int>> cases = {
      {L"", 1},          {L"/?", 1},           {L"/? SCAN", 1},       {L"HELP", 1},         {L"HELP /?", 1},
      {L"HELP HELP", 1}, {L"SCAN /?", 2},      {L"sCaN /?", 2},       {L"SCANCRITICAL /?", 3}, {L"HELP update", 4},
      {L"UPDATE /?", 4}, {L"ROLLBACK /?", 5},  {L"RTP /?", 6},        {L"START /?", 7},     {L"STOP/?", 8},
      {L"TASK /?", 9},   {L"TRACE /?", 11},    {L"DUMP /?", 12},      {L"IMPORT /?", 13},   {L"EXPORT /?", 14},
      {L"FBRESET /?", 15}, {L"HELP fbreset", 15},
  };
  for (const auto& [text, topic] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    // As throws if the factory built the command itself instead of its help, so the class is
    // checked along with the topic.
    EXPECT_EQ(As<helpcmd>(Create(text)).topic(), topic);
  }
}

TEST(CommandFactory, CommandsReadTheirArgumentsAndOptions) {
  // For these seven lines only the class of the result is checked: As throws on a mismatch, and
  // EXPECT_NO_THROW turns that into a failure that does not stop the rest of the test.
  EXPECT_NO_THROW(As<scancmd>(Create(L"sCaN /tmp")));
  EXPECT_NO_THROW(As<fullscancmd>(Create(L"SCANCRITICAL")));
  EXPECT_NO_THROW(As<updatecmd>(Create(L"UPDATE /VR")));
  EXPECT_NO_THROW(As<rollbackcmd>(Create(L"rollback")));
  EXPECT_NO_THROW(As<startcmd>(Create(L"START")));
  EXPECT_NO_THROW(As<stopcmd>(Create(L"Stop")));
  EXPECT_NO_THROW(As<fbresetcmd>(Create(L"FBRESET")));

  // Action 1 is /START and 2 is /STOP. Target 1 is what a line without a component name gives,
  // on-access is 2 and script-checker 3, so "RTP /STOP" reads as action 2 on target 1.
  const struct {
    const wchar_t* text;
    int action, target;
  } rtp[] = {{L"RTP /STOP", 2, 1}, {L"RTP on-access /START", 1, 2}, {L"RTP Script-Checker /stop", 2, 3}};
  for (const auto& c : rtp) {
    const auto cmd = As<rtpcmd>(Create(c.text));
    EXPECT_EQ(cmd.action(), c.action) << testing::PrintToString(std::wstring(c.text));
    EXPECT_EQ(cmd.target(), c.target) << testing::PrintToString(std::wstring(c.text));
  }

  // A bare TASK is action 1 with an empty alias. Quotes keep a blank inside an alias and are not
  // part of it, and the alias keeps the case it was typed in, as "On-Access" shows.
  const struct {
    const wchar_t* text;
    const wchar_t* alias;
    int action;
  } task[] = {{L"TASK", L"", 1},           {L"TASK a /START", L"a", 2},  {L"TASK a /stop", L"a", 3},
              {L"TASK \"my task\" /PAUSE", L"my task", 4}, {L"TASK a /RESUME", L"a", 5},
              {L"TASK a /STATE", L"a", 6}, {L"TASK On-Access /STATISTICS", L"On-Access", 7}};
  for (const auto& c : task) {
    const auto cmd = As<taskcmd>(Create(c.text));
    EXPECT_EQ(cmd.alias(), c.alias);
    EXPECT_EQ(cmd.action(), c.action) << testing::PrintToString(std::wstring(c.text));
  }

  // With /OFF the other fields keep their defaults: no folder, -1 for a size that was not given,
  // and level 5.
  const auto off = As<tracecmd>(Create(L"TRACE /OFF"));
  EXPECT_EQ(off.mode(), 2);
  EXPECT_EQ(off.folder(), L"");
  EXPECT_EQ(off.max_file_size(), -1);
  EXPECT_EQ(off.level(), 5);
  const auto on = As<tracecmd>(Create(L"TRACE /ON /F:traces/./today /LVL:Warning /S:12"));
  EXPECT_EQ(on.mode(), 1);
  // A relative folder is joined to the current one and its "." steps are dropped, so
  // "traces/./today" ends as "/traces/today" below the working folder.
  EXPECT_EQ(on.folder(), Cwd() + L"/traces/today");
  EXPECT_EQ(on.max_file_size(), 12);
  EXPECT_EQ(on.level(), 3);
  EXPECT_EQ(As<tracecmd>(Create(L"TRACE /ON /F:/var/log/norva")).level(), 5);
  // 99999999999 does not fit a signed 32-bit number. It is held at the largest one, 2147483647,
  // and neither wraps round nor refuses the line.
  EXPECT_EQ(As<tracecmd>(Create(L"TRACE /ON /F:/x /S:99999999999")).max_file_size(), 2147483647);

  // The options are found by name, not by place: here the folder comes before the process number.
  const auto snapshot = As<dumpcmd>(Create(L"DUMP /SNAPSHOT /F:/var/dumps /P:12"));
  EXPECT_EQ(snapshot.mode(), 3);
  EXPECT_EQ(snapshot.pid(), 12);
  EXPECT_EQ(snapshot.folder(), L"/var/dumps");
  const auto dump_on = As<dumpcmd>(Create(L"DUMP /ON /F:dumps"));
  EXPECT_EQ(dump_on.mode(), 1);
  EXPECT_EQ(dump_on.folder(), Cwd() + L"/dumps");
  EXPECT_EQ(As<dumpcmd>(Create(L"DUMP /OFF")).mode(), 2);

  // The file of IMPORT and EXPORT stays as typed, relative or not.
  EXPECT_EQ(As<importcmd>(Create(L"IMPORT settings.xml")).file(), L"settings.xml");
  EXPECT_EQ(As<exportcmd>(Create(L"EXPORT \"my settings.xml\"")).file(), L"my settings.xml");
}

// Each of the first four lines lacks one needed option: TRACE /ON needs /F:, and DUMP /SNAPSHOT
// needs both /F: and /P:. The last line is the counterpart, since switching tracing off needs no
// folder.
TEST(CommandFactory, MissingRequiredOptionsEndWithMinusFive) {
  EXPECT_EQ(ErrorCode(L"TRACE /ON /S:5"), -5);
  EXPECT_EQ(ErrorCode(L"TRACE /ON /LVL:info"), -5);
  EXPECT_EQ(ErrorCode(L"DUMP /SNAPSHOT /F:/tmp"), -5);
  EXPECT_EQ(ErrorCode(L"DUMP /SNAPSHOT /P:12"), -5);
  EXPECT_EQ(ErrorCode(L"TRACE /OFF"), 0);
}

// Each case starts from default settings, applies its lambda and compares the whole structure. An
// option that changes a field it should leave alone fails here just as one that changes nothing.
TEST(CommandFactory, UpdateTurnsItsSourcesAndOptionsIntoUpdateSettings) {
  using Connection = Tarsk::Settings::UpdateConnectionOptions;
  using Sources = Tarsk::Settings::UpdateSourceOptions;
  const struct {
    const wchar_t* text;
    std::function<void(Sources&, Connection&)> expect;  // what changes from the defaults
  } cases[] = {
      {L"UPDATE /CV", [](Sources& s, Connection&) { s.SourceType = 1; }},
      {L"UPDATE /VR /NOUSEVR", [](Sources& s, Connection&) { s.UseVRServersWhenUnavailable = false; }},
      {L"UPDATE /CV /USEVR", [](Sources& s, Connection&) { s.SourceType = 1; }},
      // The proxy for custom sources: on with /USEPROXYFORCUSTOM, off with
      // /NOPROXYFORCUSTOM (as without either).
      {L"UPDATE http://mirror.lan/ /PROXY:10.0.0.1:3128 /USEPROXYFORCUSTOM",
       [](Sources& s, Connection& c) {
         // Sources named on the line give type 3, while /CV gives type 1 and /VR leaves the
         // default type.
         s.SourceType = 3;
         s.CustomSources = {{L"http://mirror.lan/", true}};
         c.ProxyUsage = 2;
         c.ProxyServer = L"10.0.0.1";
         c.ProxyPort = 3128;
         c.UseProxyForCustomSources = true;
       }},
      {L"UPDATE /srv/mirror /noproxyforcustom",
       [](Sources& s, Connection&) {
         s.SourceType = 3;
         s.CustomSources = {{L"/srv/mirror", true}};
       }},
      {L"UPDATE srcb http://127.0.0.1:8080/",
       [](Sources& s, Connection&) {
         s.SourceType = 3;
         // Several sources keep the order of the line, and a plain word such as "srcb" counts as
         // one just as an address does.
         s.CustomSources = {{L"srcb", true}, {L"http://127.0.0.1:8080/", true}};
       }},
      {L"UPDATE /CV /PROXY:10.0.0.1:3128 /USEPROXYFORLOCAL /NOPROXYFORVR /NOFTPPASSIVE /TIMEOUT:30 /REG:de",
       [](Sources& s, Connection& c) {
         s.SourceType = 1;
         c.ProxyUsage = 2;
         c.ProxyServer = L"10.0.0.1";
         c.ProxyPort = 3128;
         // The field has the opposite sense to the option: using the proxy for local addresses
         // means not bypassing it for them.
         c.ProxyBypassLocalAddresses = false;
         c.UseProxyForVRServers = false;
         c.UseFtpPassiveMode = false;
         c.FtpConnectionTimeout = 30;
         c.PreferredCountry = L"de";
       }},
      // Credentials only with an authentication that takes them.
      {L"UPDATE /VR /PROXYUSER:u /PROXYPWD:p", [](Sources&, Connection&) {}},
      {L"UPDATE /VR /AUTHTYPE:0 /PROXYUSER:u /PROXYPWD:p", [](Sources&, Connection& c) { c.ProxyAuthType = 1; }},
      {L"UPDATE /VR /AUTHTYPE:1 /PROXYUSER:u /PROXYPWD:pw",
       [](Sources&, Connection& c) {
         // The number on the line is not the number stored: /AUTHTYPE:0 becomes 1, 1 becomes 3 and
         // 2 stays 2.
         c.ProxyAuthType = 3;
         c.ProxyAuthUser = L"u";
         // The password is kept as bytes, two for each character with the low byte first and no
         // terminator, so "pw" takes four bytes.
         c.ProxyAuthPassword = {'p', 0, 'w', 0};
       }},
      {L"UPDATE /VR /AUTHTYPE:2 /PROXYUSER:u", [](Sources&, Connection& c) {
         c.ProxyAuthType = 2;
         c.ProxyAuthUser = L"u";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.text));
    const auto cmd = As<updatecmd>(Create(c.text));
    Tarsk::Settings::UpdateBasesSettings expected;
    c.expect(expected.CommonSettings.SourceOptions.value, expected.CommonSettings.ConnectionOptions.value);
    EXPECT_EQ(cmd.settings(), expected);
    // None of the cases gives /ANSI or /ALIAS:, so the encoding stays 1 and the alias empty.
    EXPECT_EQ(cmd.report_encoding(), 1);
    EXPECT_EQ(cmd.alias(), L"");
  }
  const auto reported = As<updatecmd>(Create(L"UPDATE /VR /W:logs/u.log /ALIAS:nightly /ANSI"));
  // The report file stays as typed, unlike the folders of TRACE and DUMP, which are made absolute.
  EXPECT_EQ(reported.report_file(), L"logs/u.log");
  EXPECT_EQ(reported.alias(), L"nightly");
  EXPECT_EQ(reported.report_encoding(), 2);

  // This line names no source and neither /VR nor /CV, and ends with -5. Naming a source together
  // with one of those two switches is a conflict with its own code, -237.
  EXPECT_EQ(ErrorCode(L"UPDATE /ANSI"), -5);
  EXPECT_EQ(ErrorCode(L"UPDATE src /VR"), -237);
  EXPECT_EQ(ErrorCode(L"UPDATE src /CV"), -237);
  // Either spelling of a pair, but only one of them.
  EXPECT_THROW(Create(L"UPDATE /VR /USEVR /NOUSEVR"), invalid_command_line_syntax);
  EXPECT_THROW(Create(L"UPDATE src /USEPROXYFORCUSTOM /NOPROXYFORCUSTOM"), invalid_command_line_syntax);
  // The updater takes no FTP source: a clear refusal instead of a failed run.
  EXPECT_EQ(ErrorCode(L"UPDATE /srv/mirror FTP://updates.example.com/bases"), -239);
}

// Every example the usage text of UPDATE prints is a command the parser
// takes (an FTP source among them is then refused as not supported).
TEST(CommandFactory, EveryPrintedUpdateExampleParses) {
  const std::wstring usage = LoadMessage(116);
  const std::wstring prefix = L"NORVACLI ";
  std::size_t examples = 0;
  // The search starts at the "Examples:" heading, so syntax lines above it are not taken for
  // examples. If the heading is missing, the position is npos, the inner search finds nothing
  // either and the loop does not run.
  for (std::size_t at = usage.find(L"Examples:"); (at = usage.find(L"\n" + prefix + L"UPDATE ", at)) != std::wstring::npos;) {
    // Skips the line break and the nine characters of "NORVACLI ", because the factory takes a
    // line without the program name. It also moves past this match, so the next search finds the
    // next example.
    at += 1 + prefix.size();
    // If the last example ends without a line break, the length becomes very large and substr
    // takes the rest of the text.
    const std::wstring line = usage.substr(at, usage.find(L'\n', at) - at);
    SCOPED_TRACE(platform::text::ToUtf8(line));
    ++examples;
    const bool ftp = line.find(L"ftp://") != std::wstring::npos;
    EXPECT_EQ(ErrorCode(line), ftp ? -239 : 0);
  }
  // Without this count the test would pass when the loop found no example at all. It has to change
  // with the number of UPDATE examples in the usage text.
  EXPECT_EQ(examples, 5u);
}

TEST(CommandFactory, RegistryAndReturnCodeConverter) {
  CommandRegistry& registry = CommandRegistry::Instance();
  for (const wchar_t* name : {L"scan", L"scancritical", L"update", L"rollback", L"rtp", L"start", L"stop", L"task",
                              L"trace", L"dump", L"import", L"export", L"fbreset", L"help"})
    EXPECT_NE(registry.Find(name), nullptr) << testing::PrintToString(std::wstring(name));
  // "sCaN /tmp" still builds a command in the tests above, so the name is put into lower case
  // before it gets here.
  EXPECT_EQ(registry.Find(L"SCAN"), nullptr);  // lookups are of lower-case names
  EXPECT_FALSE(registry.Register(L"scan", [](const ParsedCommand&) { return std::unique_ptr<command>(); }));
  // The creator offered in the line above returns null. A command coming back shows that the
  // refused registration left the first creator in place.
  EXPECT_NE(registry.Find(L"scan")->creator(ParsedCommand{L"scan", {L"/tmp"}, {}}), nullptr);

  ShellCommandFactory factory;
  const ReturnCodeConverter& converter = factory.GetReturnCodeConverter();
  // The low 16 bits are read as a signed number: 65531 is 65536 - 5 and gives -5, and 0x12345
  // loses its top digit and gives 0x2345. Codes that already fit come back unchanged.
  EXPECT_EQ(converter.Convert(65531), -5);
  EXPECT_EQ(converter.Convert(-5), -5);
  EXPECT_EQ(converter.Convert(-206), -206);
  EXPECT_EQ(converter.Convert(200), 200);
  EXPECT_EQ(converter.Convert(0x12345), 0x2345);
}

// An error the utility did not foresee ends it with -99 (the code of an
// unknown error) and is logged with its whole text.
TEST(ShellApplication, AnUnforeseenErrorEndsWithMinusNinetyNineAndIsLogged) {
  // Raises the error while the command is being built, so it arises inside Run. Each raise below
  // throws, so the null return is not reached.
  struct RaisingFactory : ShellCommandFactory {
    std::function<void()> raise;
    std::unique_ptr<command> CreateCommand(const std::wstring&) override {
      raise();
      return nullptr;
    }
  };
  // An error of the Quenta library, a standard exception and a thrown int. The int carries no
  // text, so the log can only say "unknown error".
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { Quenta::ThrowError(3, 0x17, "settings store unreadable", "store.cpp", 9); }, "settings store unreadable"},
      {[] { throw std::runtime_error("console gone"); }, "console gone"},
      {[] { throw 5; }, "unknown error"},
  };
  for (const auto& [raise, logged] : cases) {
    SCOPED_TRACE(logged);
    // A new capture for each case keeps the log of an earlier one from satisfying this one.
    const platform::testing::LogCapture log;
    auto factory = std::make_shared<RaisingFactory>();
    factory->raise = raise;
    EXPECT_EQ(ShellApplication(factory).Run({L"norvacli", L"SCAN", L"/tmp"}), -99);
    const std::string text = log.Text();
    const auto line = text.find("command failed: ");
    // This has to stop the test, because substr below would throw if it were given npos as its
    // start.
    ASSERT_NE(line, std::string::npos) << text;
    // Only the rest of the "command failed: " line is searched, so the same text elsewhere in the
    // log does not count.
    EXPECT_NE(text.substr(line, text.find('\n', line) - line).find(logged), std::string::npos) << text;
  }
}

TEST(Executor, EachCommandReachesItsOwnProcessorAndHelpPrintsItsUsage) {
  std::vector<std::string> log;
  // The factory gets a function that makes its executor, which puts the recorder in place of the
  // real processors. The lambda refers to the log, so the log is declared first and destroyed
  // last.
  ShellCommandFactory factory([&log] { return std::make_unique<shell_executor>(std::make_unique<RecordingProcessors>(log)); });
  const std::vector<std::tuple<std::wstring, std::string, int>> cases = {
      {L"SCAN /tmp", "scan", 11},      {L"SCANCRITICAL", "scancritical", 12}, {L"UPDATE /CV", "update", 13},
      {L"ROLLBACK", "rollback", 14},   {L"RTP /START", "rtp", 15},           {L"TASK", "task", 16},
      {L"START", "start", 17},         {L"STOP", "stop", 18},                {L"TRACE /OFF", "trace", 19},
      {L"DUMP /OFF", "dump", 20},      {L"IMPORT a.xml", "import", 21},      {L"EXPORT a.xml", "export", 22},
      {L"FBRESET", "fbreset", 23},
  };
  CapturedConsole console;
  for (const auto& [text, processor, result] : cases) {
    // Clearing the log lets the comparison below show that exactly one processor was reached for
    // this command.
    log.clear();
    auto cmd = factory.CreateCommand(text);
    EXPECT_EQ(factory.GetExecutor().Execute(*cmd), result);
    EXPECT_EQ(log, std::vector<std::string>{processor});
  }
  EXPECT_EQ(shell_executor::Current(), &factory.GetExecutor());

  // HELP: a blank line, then the usage text of the topic, and the result 0.
  auto help = factory.CreateCommand(L"HELP SCANCRITICAL");
  // The console has been captured since before the loop, so the text so far is set aside and only
  // what HELP adds is compared.
  const std::wstring before = console.out();
  EXPECT_EQ(factory.GetExecutor().Execute(*help), 0);
  EXPECT_EQ(console.out().substr(before.size()), L"\n" + LoadMessage(113) + L"\n");

  // Each topic has its text.
  for (int topic : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15}) EXPECT_FALSE(LoadMessage(UsageMessageOf(topic)).empty());
  // Topic 10 is left out of the loop above because it has no usage text; 0 is the answer for such
  // a topic.
  EXPECT_EQ(UsageMessageOf(10), 0u);
}
