// The notification engine: templates, the throughput limit and the channels
// (mail through a real SMTP server on 127.0.0.1, commands run for real,
// terminals through a recording stand-in).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/resources/string_table.h"
#include "platform/text.h"
#include "smtp_test_server.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/reporting/notifier/notifier.h"

namespace {

namespace N = Tarsk::NOTIFIER;
namespace E = Tarsk::Events;
using Options = Tarsk::Settings::NotificationSettings::EventAlertOptions;
using platform::testing::SmtpTestServer;

// A threat of kind 0 by default. Options with EventType 8194 apply to it.
std::shared_ptr<E::ThreatDetectedEvent> Threat(const std::wstring& object = L"/srv/share/report.doc") {
  auto e = std::make_shared<E::ThreatDetectedEvent>(platform::Uuid{}, 7, object, L"EICAR-Test-File", 0, 1, 100);
  e->SetUserName(L"alice");
  return e;
}

Tarsk::Settings::NotificationSettings With(const std::vector<Options>& list) {
  Tarsk::Settings::NotificationSettings settings;
  for (const auto& o : list) settings.EventsAlertOptions.value.push_back(o);
  return settings;
}

// Terminal writes recorded, answering `answer`.
struct Terminals {
  int answer = 0;
  std::vector<std::pair<std::string, std::wstring>> writes;
  // The function holds a pointer to this object, so a Terminals must outlive the notifier built
  // with it. `answer` is read at each write, so a test can change it midway. The short mail times
  // keep failing mails from holding up the run.
  N::Deliveries Deliveries() {
    N::Deliveries d;
    d.writeTerminals = [this](const std::string& user, const std::wstring& message) {
      writes.emplace_back(user, message);
      return answer;
    };
    d.mailConnectTimeout = std::chrono::seconds(2);
    d.mailTimeout = std::chrono::seconds(5);
    d.mailRetryPause = std::chrono::milliseconds(10);
    return d;
  }
};

// The output starts as "<", and the expected texts start with it too: this shows that
// FormatMessageText appends and does not replace.
std::wstring Format(const E::Event& event, const std::wstring& source, const std::wstring* additional = nullptr) {
  N::Formatter formatter;
  formatter.SetTextModule(N::BuiltInTexts());
  std::wstring out = L"<";
  formatter.FormatMessageText(event, source, out, additional);
  return out;
}

TEST(NotifierFormatter, ExpandsThePlaceholdersOfEachEvent) {
  const auto threat = Threat();
  const E::ApplicationStartedEvent started;
  // Reason 4 is expected as "Object is read-only", which is text 20204.
  const E::ObjectNotDeletedEvent notDeleted(platform::Uuid{}, 3, L"/dev/sda", 4);
  // 0x2A is expected as "0x002A", filled up to four digits.
  E::TaskInternalErrorEvent taskError(platform::Uuid{}, 7, 0x2A, "d", "c");
  taskError.taskName = L"Scan my computer";
  const std::wstring message = L"extra";
  struct Case {
    const E::Event* event;
    std::wstring source, expected;
    const std::wstring* additional = nullptr;
  };
  // Unknown placeholders and single percent signs stay as written. A known placeholder without a
  // value gives "n/a", except that %TASK_NAME% and %MESSAGE% turn out empty.
  const Case cases[] = {
      {threat.get(), L"no placeholder", L"<no placeholder"},
      {threat.get(), L"%VIRUS_NAME% in %OBJECT% by %USER_NAME%",
       L"<EICAR-Test-File in /srv/share/report.doc (file) by alice"},
      {threat.get(), L"%EVENT_TYPE%/%EVENT_SEVERITY%/%VIRUS_TYPE%", L"<Threat detected/Error/virus"},
      {threat.get(), L"%UNKNOWN% stays, 100% too, end %", L"<%UNKNOWN% stays, 100% too, end %"},
      {threat.get(), L"%USER_COMPUTER%|%TASK_NAME%|%ERROR_CODE%", L"<n/a||n/a"},
      {threat.get(), L"[%MESSAGE%]", L"<[extra]", &message},
      {threat.get(), L"[%MESSAGE%]", L"<[]"},
      {&started, L"%OBJECT% %VIRUS_NAME% %VIRUS_TYPE% %EVENT_REASON%", L"<n/a n/a n/a n/a"},
      {&started, L"%EVENT_TYPE%", L"<Application started"},
      {&notDeleted, L"%OBJECT%: %EVENT_REASON%", L"</dev/sda (boot sector): Object is read-only"},
      {&taskError, L"%TASK_NAME% %ERROR_CODE%", L"<Scan my computer 0x002A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(*c.event, c.source, c.additional), c.expected) << platform::text::ToUtf8(c.source);
  }
  // A blocked script's mail names its event and the detection that blocked
  // it (n/a when none is known), whichever kind of script it was.
  const E::ScriptBlockedEventImpl<8214, 3> byRule(platform::Uuid{}, 17, L"/srv/evil.js", L"EICAR-Test-File", 1);
  // Built without a detection, so the name is expected as "n/a". The template arguments differ
  // from those of the first event, yet both are called "Script blocked".
  const E::ScriptBlockedEventImpl<8219, 2> other(platform::Uuid{}, 1012, L"/srv/page.js");
  EXPECT_EQ(Format(byRule, L"%EVENT_TYPE%: %VIRUS_NAME% (%VIRUS_TYPE%) in %OBJECT%"),
            L"<Script blocked: EICAR-Test-File (worm) in /srv/evil.js");
  EXPECT_EQ(Format(other, L"%EVENT_TYPE%: %VIRUS_NAME%"), L"<Script blocked: n/a");
  // The local host name, and a time with its date.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The buffer starts zeroed and its last byte is kept from gethostname, so even a cut name is
  // terminated.
  EXPECT_EQ(Format(started, L"%FROM_COMPUTER%"), L"<" + platform::text::FromUtf8(host));
  // The "<" and 19 characters of date and time. The value changes from run to run, so only its
  // length is compared.
  EXPECT_EQ(Format(started, L"%EVENT_TIME%").size(), 1u + 19u);
}

// Mails name a threat's kind as every other program of the product does:
// one table of kinds and texts.
TEST(NotifierFormatter, ThreatKindsAreTheProductsOwn) {
  const platform::resources::StringTable events({platform::resources::EventTexts()});
  // Runs past both ends of the valid range 0 to 9, so that -1, 10 and 11 show the "n/a" case.
  for (std::int32_t kind = -1; kind <= 11; ++kind) {
    const auto threat = std::make_shared<E::ThreatDetectedEvent>(platform::Uuid{}, 7, L"/srv/a", L"X", kind, 1, 100);
    const std::uint32_t id = platform::resources::ThreatKindTextId(kind);
    EXPECT_EQ(Format(*threat, L"%VIRUS_TYPE%"), L"<" + (id ? events.Text(id) : std::wstring(L"n/a"))) << kind;
    EXPECT_EQ(id != 0, kind >= 0 && kind <= 9) << kind;
  }
  // A fixed expectation beside the loop: kind 1 must read "worm", whatever the shared table says.
  EXPECT_EQ(
      Format(*std::make_shared<E::ThreatDetectedEvent>(platform::Uuid{}, 7, L"/a", L"X", 1, 1, 100), L"%VIRUS_TYPE%"),
      L"<worm");
}

TEST(Notifier, AnEventTypeWithoutOptionsGoesNowhere) {
  Terminals terminals;
  Options o;
  // The options cover 4101, the start of the application, and not the threat. An event without
  // options still makes Notify return true, with no error and no write.
  o.EventType = 4101;
  o.NotifyAdminUsingNetsend = true;
  o.AdminNetsendSettings.Recipients = {L"root"};
  N::Notifier notifier(With({o}), nullptr, terminals.Deliveries());
  std::vector<N::NotifyErrorPtr> errors;
  EXPECT_TRUE(notifier.Notify(*Threat(), errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(terminals.writes.empty());
  EXPECT_TRUE(notifier.Notify(E::ApplicationStartedEvent(), errors));
  ASSERT_EQ(terminals.writes.size(), 1u);
  EXPECT_EQ(terminals.writes[0].first, "root");
}

TEST(Notifier, ThroughputLimitCountsDeliveriesPerPeriod) {
  Terminals terminals;
  Options o;
  o.EventType = 8194;
  o.NotifyAdminUsingNetsend = true;
  o.AdminNetsendSettings.Recipients = {L"root"};
  o.EnableThroughput = true;
  // The period is in minutes. The first notification passes and the next two are dropped; at 60
  // seconds the period still holds, and at 180 seconds a second one passes.
  o.ThroughputLimit = 0;
  o.ThroughputPeriod = 1;
  N::Notifier notifier(With({o}), nullptr, terminals.Deliveries());
  std::int64_t now = 1765680000;
  // The clock reads `now` by reference, so the test moves time on by changing the variable and
  // needs no waiting.
  notifier.SetClock([&] { return now; });
  std::vector<N::NotifyErrorPtr> errors;
  // A notification held back by the limit is not a failure: Notify still returns true.
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(notifier.Notify(*Threat(), errors));
  EXPECT_EQ(terminals.writes.size(), 1u) << "limit 0: one notification per period";
  now += 60;  // one period later: still the same period (the difference must exceed it)
  EXPECT_TRUE(notifier.Notify(*Threat(), errors));
  EXPECT_EQ(terminals.writes.size(), 1u);
  now += 120;
  EXPECT_TRUE(notifier.Notify(*Threat(), errors));
  EXPECT_EQ(terminals.writes.size(), 2u);
  // A failed delivery is not counted.
  terminals.answer = 2;
  // Far enough ahead to open a new period. The failed write is recorded as the third one, and
  // because it does not use up the limit, the next call at the same time makes the fourth.
  now += 600;
  EXPECT_FALSE(notifier.Notify(*Threat(), errors));
  terminals.answer = 0;
  EXPECT_TRUE(notifier.Notify(*Threat(), errors));
  EXPECT_EQ(terminals.writes.size(), 4u);
}

TEST(Notifier, MailsTheExpandedSubjectAndMessage) {
  SmtpTestServer server;
  if (!server.Available()) GTEST_SKIP() << server.Why();
  Terminals terminals;
  Options o;
  o.EventType = 8194;
  o.NotifyAdminUsingEmail = true;
  o.AdminMessage = L"%VIRUS_NAME% found in %OBJECT%";
  o.EmailSettings.Recipients = {L"admin@example.org"};
  o.EmailSettings.EmailFrom = L"av@example.org";
  o.EmailSettings.EmailSubject = L"%EVENT_TYPE%: %VIRUS_NAME%";
  o.EmailSettings.SmtpServer = L"127.0.0.1";
  o.EmailSettings.SmtpPort = server.Port();
  N::Notifier notifier(With({o}), nullptr, terminals.Deliveries());
  // "Threat detected" in the subject and "(file)" in the body come from these texts.
  notifier.SetTextModule(N::BuiltInTexts());
  std::vector<N::NotifyErrorPtr> errors;
  // The object's name carries a line break and what looks like a header. It must arrive as part of
  // the body and nothing else.
  EXPECT_TRUE(notifier.Notify(*Threat(L"/srv/a\r\nBcc: x@y.org"), errors));
  EXPECT_TRUE(errors.empty());
  const auto messages = server.WaitForMessages(1, std::chrono::seconds(60));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(SmtpTestServer::Subject(messages[0]), "Threat detected: EICAR-Test-File");
  EXPECT_EQ(SmtpTestServer::Body(messages[0]), "EICAR-Test-File found in /srv/a\r\nBcc: x@y.org (file)");
  // The body travels in base64, so this text could stand in the raw message only if it had become
  // a header line.
  EXPECT_EQ(messages[0].find("\r\nBcc:"), std::string::npos);
}

TEST(Notifier, EveryFailedChannelAddsItsErrorInChannelOrder) {
  Terminals terminals;
  terminals.answer = 2;
  Options o;
  o.EventType = 8194;
  o.NotifyAdminUsingNetsend = true;
  o.AdminNetsendSettings.Recipients = {L"nobody-logged-on"};
  o.NotifyAdminUsingEmail = true;
  o.EmailSettings.Recipients = {L"admin@example.org"};
  o.EmailSettings.EmailFrom = L"av@example.org";
  o.EmailSettings.SmtpServer = L"127.0.0.1";
  o.EmailSettings.SmtpPort = 1;  // nobody listens
  o.NotifyAdminUsingCmdExec = true;
  o.CmdExecSettings.CommandLine = L"relative-program %OBJECT%";
  N::Deliveries deliveries = terminals.Deliveries();
  // A second attempt is made after the 10 ms pause, and the whole call still has to end within 10
  // seconds.
  deliveries.mailAttempts = 2;
  N::Notifier notifier(With({o}), nullptr, deliveries);
  std::vector<N::NotifyErrorPtr> errors;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(notifier.Notify(*Threat(), errors));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(errors.size(), 3u);
  // The casts give null for another type, so the check below covers both kind and order: terminal,
  // command, mail, although the options set mail before the command.
  auto* netsend = dynamic_cast<N::NetSendNotifyError*>(errors[0].get());
  auto* cmd = dynamic_cast<N::CmdExecNotifyError*>(errors[1].get());
  auto* mail = dynamic_cast<N::MailNotifyError*>(errors[2].get());
  ASSERT_TRUE(netsend && cmd && mail);
  EXPECT_EQ(netsend->kind, 2);
  EXPECT_EQ(cmd->kind, 3);
  // The error carries the command line as configured, with its placeholder not expanded.
  EXPECT_EQ(cmd->text, L"relative-program %OBJECT%");
  EXPECT_EQ(mail->kind, 0);
}

// A server that takes the whole message and then never answers: the mail
// may have been delivered, so it is not sent again, and each attempt ends
// within the time-out. A stop of the owner abandons a mail under way at
// once, and no attempt follows.
TEST(Notifier, AMailWithoutAReplyToItsEndIsNotSentAgainAndAStopAbandonsIt) {
  SmtpTestServer server({"--stall-after-data"});
  if (!server.Available()) GTEST_SKIP() << server.Why();
  Options o;
  o.EventType = 8194;
  o.NotifyAdminUsingEmail = true;
  o.EmailSettings.Recipients = {L"admin@example.org"};
  o.EmailSettings.EmailFrom = L"av@example.org";
  o.EmailSettings.SmtpServer = L"127.0.0.1";
  o.EmailSettings.SmtpPort = server.Port();
  // Counts how often a whole message reached the server. Both blocks below use the same server and
  // its command file keeps growing, so the first expects 1 and the second 2.
  auto ends = [&] {
    const std::string commands = server.Commands();
    std::size_t n = 0;
    for (auto at = commands.find("END-OF-DATA"); at != std::string::npos; at = commands.find("END-OF-DATA", at + 1))
      ++n;
    return n;
  };
  {
    Terminals terminals;
    N::Deliveries deliveries = terminals.Deliveries();
    // Three attempts are allowed, but after the time-out at the end of the data there must be no
    // second one.
    deliveries.mailTimeout = std::chrono::milliseconds(1500);
    deliveries.mailAttempts = 3;
    N::Notifier notifier(With({o}), nullptr, deliveries);
    std::vector<N::NotifyErrorPtr> errors;
    EXPECT_FALSE(notifier.Notify(*Threat(), errors));
    EXPECT_EQ(ends(), 1u) << "the message went out once";
  }
  {
    Terminals terminals;
    N::Deliveries deliveries = terminals.Deliveries();
    // Far longer than the test may take, so that only the cancel can end the transfer in time.
    deliveries.mailTimeout = std::chrono::minutes(10);
    deliveries.mailAttempts = 3;
    // Written by the stopper thread and read during the transfer, hence atomic. It is declared
    // before the notifier, whose cancel function refers to it.
    std::atomic<bool> stop{false};
    deliveries.cancelled = [&] { return stop.load(); };
    N::Notifier notifier(With({o}), nullptr, deliveries);
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
      // The stop comes while the server holds the end of the data.
      for (int n = 0; n < 3000 && ends() < 2; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The loop above gives up after 3000 rounds of 10 ms, so the test cannot hang when the
      // message does not arrive. The time is taken before `stop` is set, so the measured span
      // covers the whole reaction.
      stopped = std::chrono::steady_clock::now();
      stop = true;
    });
    std::vector<N::NotifyErrorPtr> errors;
    EXPECT_FALSE(notifier.Notify(*Threat(), errors));
    const auto returned = std::chrono::steady_clock::now();
    // `stopped` is a plain variable: joining first makes the other thread's write visible here.
    stopper.join();
    // (curl asks at least once a second; the time-out is ten minutes)
    EXPECT_LT(returned - stopped, std::chrono::seconds(5));
    // Still 2: after the cancel none of the remaining attempts was made.
    EXPECT_EQ(ends(), 2u);
    ASSERT_EQ(errors.size(), 1u);
  }
}

using platform::testing::Eventually;

TEST(Notifier, RunsTheCommandWithoutAShellEachWordExpandedOnItsOwn) {
  platform::testing::TempDir dir("notifier-cmd");
  const std::wstring folder = platform::text::FromUtf8(dir.str());
  Terminals terminals;
  Options o;
  o.EventType = 8194;
  o.NotifyAdminUsingCmdExec = true;
  // tee makes one file per argument: the files show what the program got.
  o.CmdExecSettings.CommandLine = L"/usr/bin/tee %OBJECT% \"" + folder + L"/by %USER_NAME%\"";
  N::Notifier notifier(With({o}), nullptr, terminals.Deliveries());
  // A shell would split this name at the semicolon and run both "touch pwned" and "id".
  const std::wstring object = folder + L"/x; touch pwned $(id)";
  std::vector<N::NotifyErrorPtr> errors;
  E::ThreatDetectedEvent event(platform::Uuid{}, 1, object, L"T", 0, 1, 100);
  event.SetUserName(L"alice");
  EXPECT_TRUE(notifier.Notify(event, errors));
  EXPECT_TRUE(errors.empty());
  // The object's name was one argument, as written, and nothing of it ran.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(platform::text::ToUtf8(object)); }));
  // The quoted word holds a blank and a placeholder and still becomes one argument, so one file
  // named "by alice" appears. Polling keeps the test independent of whether the command has
  // finished when Notify returns.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(dir.File("by alice")); }));
  EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
  // A relative path: this looks in the test's own working directory, where a command run by a
  // shell would have left the file.
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // Commands that cannot run.
  struct Case {
    std::wstring line, login;
    std::int32_t kind;
  };
  // Kind 3 is expected for a line that cannot be run: empty, without an absolute path, with an
  // open quote or naming a missing program. Kind 1 stands for an account that does not exist.
  const Case cases[] = {
      {L"", L"", 3},
      {L"printf x", L"", 3},
      {L"/usr/bin/printf \"unterminated", L"", 3},
      {L"/nonexistent/program", L"", 3},
      {L"/usr/bin/true", L"no-such-account-here", 1},
  };
  for (const Case& c : cases) {
    o.CmdExecSettings.CommandLine = c.line;
    o.CmdExecSettings.ImpersonationLogin = c.login;
    // With copies the options, so each round gets a notifier with its own command line and login.
    N::Notifier failing(With({o}), nullptr, terminals.Deliveries());
    // Emptied so that the count below covers this case alone.
    errors.clear();
    EXPECT_FALSE(failing.Notify(*Threat(), errors)) << platform::text::ToUtf8(c.line);
    ASSERT_EQ(errors.size(), 1u);
    auto* cmd = dynamic_cast<N::CmdExecNotifyError*>(errors[0].get());
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->kind, c.kind) << platform::text::ToUtf8(c.line);
  }
}

TEST(Notifier, RunsTheCommandUnderTheConfiguredAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs commands under another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  platform::testing::TempDir dir("notifier-account");
  // The folder belongs to root, and the command running as "nobody" has to create a file in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string made = dir.File("made-by-command");
  Terminals terminals;
  Options o;
  o.EventType = 8194;
  o.NotifyAdminUsingCmdExec = true;
  o.CmdExecSettings.CommandLine = L"/usr/bin/touch " + platform::text::FromUtf8(made);
  o.CmdExecSettings.ImpersonationLogin = L"nobody";
  N::Notifier notifier(With({o}), nullptr, terminals.Deliveries());
  std::vector<N::NotifyErrorPtr> errors;
  EXPECT_TRUE(notifier.Notify(*Threat(), errors));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(made); }));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The owner of the new file shows which account the command really ran under.
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

TEST(Notifier, TerminalMessagesGoToEveryoneForObjectEventsOnly) {
  Terminals terminals;
  Options o;
  o.EventType = 8194;
  o.NotifyTerminalUsers = true;
  o.UserMessage = L"%VIRUS_NAME% in %OBJECT%";
  // The same options for another event type, so that the event alone makes the difference.
  Options started = o;
  started.EventType = 4101;
  N::Notifier notifier(With({o, started}), nullptr, terminals.Deliveries());
  notifier.SetTextModule(N::BuiltInTexts());
  std::vector<N::NotifyErrorPtr> errors;
  EXPECT_TRUE(notifier.Notify(*Threat(), errors));
  ASSERT_EQ(terminals.writes.size(), 1u);
  // An empty user name stands for everyone.
  EXPECT_EQ(terminals.writes[0].first, "");
  // The title, text 21000, comes on a line of its own before the expanded message.
  EXPECT_EQ(terminals.writes[0].second, L"Anti-virus notification\nEICAR-Test-File in /srv/share/report.doc (file)");
  // Notify returns false here, yet adds no error and writes nothing. This differs from an event
  // type without options, where it returns true.
  EXPECT_FALSE(notifier.Notify(E::ApplicationStartedEvent(), errors));
  EXPECT_EQ(terminals.writes.size(), 1u);
  EXPECT_TRUE(errors.empty());
  terminals.answer = 1;
  EXPECT_FALSE(notifier.Notify(*Threat(), errors));
  ASSERT_EQ(errors.size(), 1u);
  // The terminal's answer of 1 comes back as the kind of the error.
  EXPECT_EQ(dynamic_cast<N::TermUserNotifyError&>(*errors[0]).kind, 1);
}

TEST(Notifier, NetworkUsersAreNotMessagedForTheLocalHost) {
  Terminals terminals;
  Options o;
  o.EventType = 8194;
  o.NotifyNetworkUsersUsingNetsend = true;
  o.UserMessage = L"m";
  N::Notifier notifier(With({o}), nullptr, terminals.Deliveries());
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string upper = host;
  // In capitals, the machine's own name must still be recognised as the local host.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "LocalHost", the own name and an empty name all count as local: Notify returns true and
  // nothing is written.
  for (const std::wstring& computer : {std::wstring(L"LocalHost"), platform::text::FromUtf8(upper), std::wstring()}) {
    auto e = Threat();
    e->SetHostName(computer);
    std::vector<N::NotifyErrorPtr> errors;
    EXPECT_TRUE(notifier.Notify(*e, errors));
  }
  EXPECT_TRUE(terminals.writes.empty());
  auto e = Threat();
  e->SetHostName(L"workstation7");
  std::vector<N::NotifyErrorPtr> errors;
  EXPECT_TRUE(notifier.Notify(*e, errors));
  ASSERT_EQ(terminals.writes.size(), 1u);
  // For another computer the host name takes the place of the user in the terminal write.
  EXPECT_EQ(terminals.writes[0].first, "workstation7");
}

TEST(Notifier, SplitsCommandLines) {
  std::vector<std::wstring> words;
  // Covers blanks at both ends, a quoted blank, a blank after a backslash, an empty pair of quotes
  // that still makes a word, and an escaped quote inside a word.
  ASSERT_TRUE(N::SplitCommandLine(L"  /bin/a \"b c\" d\\ e \"\" f\\\"g ", words));
  EXPECT_EQ(words, (std::vector<std::wstring>{L"/bin/a", L"b c", L"d e", L"", L"f\"g"}));
  // An open quote refuses the whole line, and so does a line break in the next check.
  EXPECT_FALSE(N::SplitCommandLine(L"/bin/a \"b", words));
  EXPECT_FALSE(N::SplitCommandLine(L"/bin/a\nb", words));
}

}  // namespace
