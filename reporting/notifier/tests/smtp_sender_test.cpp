// The mail client against a real SMTP server on 127.0.0.1 (python3-aiosmtpd).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "smtp_test_server.h"
#include "tarsk/reporting/notifier/smtp_sender.h"

namespace {

using platform::testing::SmtpTestServer;
using Tarsk::NOTIFIER::CSMTPSender;

// GTEST_SKIP returns from the enclosing function, so this has to stand in the test body itself.
// Inside a loop over cases it ends the whole test, not just the current case.
#define REQUIRE_SERVER(server) \
  if (!(server).Available()) GTEST_SKIP() << (server).Why()

// Gives back the first non-zero status, whether it came from ConnectServer or from SendMail. Each
// call builds its own client, so a failure in one call cannot colour the next.
std::int32_t Send(const SmtpTestServer& server, const std::wstring& from, const std::wstring& to,
                  const std::wstring& subject, const std::wstring& body, const std::wstring& user = L"",
                  const std::wstring& password = L"") {
  CSMTPSender mail;
  mail.SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(20), std::chrono::seconds(20));
  const std::int32_t status = mail.ConnectServer(L"127.0.0.1", server.Port(), from, user, password);
  if (status != 0) return status;
  return mail.SendMail(to, subject, body);
}

TEST(SmtpSender, SendsOneMessageWithItsEnvelopeHeadersAndBody) {
  SmtpTestServer server;
  REQUIRE_SERVER(server);
  // Mixes bare LF with CR LF, non-ASCII letters, and lines of one and two dots. A lone dot ends
  // the data in SMTP, so a body sent raw would be cut off there.
  const std::wstring body = L"Threat found in /srv/share/a.doc\n.\nGrüße, the product\r\n..\r\nend";
  // The list ends in a semicolon on purpose: the empty piece after it must not become a third
  // recipient.
  ASSERT_EQ(Send(server, L"\"Norva Wächter\" <av@files.example.org>", L"admin@example.org;ops@example.org;",
                 L"Alert: \u00fcber", body),
            0);
  const auto messages = server.WaitForMessages(1, std::chrono::seconds(60));
  // ASSERT rather than EXPECT, because the next line indexes the first message and an empty list
  // must end the test here.
  ASSERT_EQ(messages.size(), 1u);
  const std::string& m = messages[0];
  // The envelope carries the bracketed address alone; one recipient each.
  EXPECT_EQ(SmtpTestServer::Header(m, "X-Envelope-From"), "av@files.example.org");
  // One search string covers both lines, so it also checks that the recipients arrive next to each
  // other and in the order given.
  EXPECT_NE(m.find("X-Envelope-To: admin@example.org\r\nX-Envelope-To: ops@example.org\r\n"), std::string::npos);
  // The display name as an encoded word before the address.
  const std::string from = SmtpTestServer::Header(m, "From");
  // rfind with start position 0 can match only at the very beginning, which makes it a "starts
  // with" test.
  EXPECT_EQ(from.rfind("=?UTF-8?B?", 0), 0u) << from;
  EXPECT_NE(from.find("?= <av@files.example.org>"), std::string::npos) << from;
  EXPECT_EQ(SmtpTestServer::Header(m, "To"), "<admin@example.org>, <ops@example.org>");
  // The literal is split because b and e are hex digits: written in one piece, the escape after
  // \xC3 would swallow them. The body below is split before its "e" for the same reason.
  EXPECT_EQ(SmtpTestServer::Subject(m),
            "Alert: \xC3\xBC"
            "ber");
  EXPECT_EQ(SmtpTestServer::Header(m, "Content-Transfer-Encoding"), "base64");
  // The body arrives as it was written: a line of a single dot stays one.
  EXPECT_EQ(SmtpTestServer::Body(m),
            "Threat found in /srv/share/a.doc\n.\nGr\xC3\xBC\xC3\x9F"
            "e, the product\r\n..\r\nend");
  // Date: "Mon, 14 Dec 2026 03:50:00 +0100".
  const std::string date = SmtpTestServer::Header(m, "Date");
  // The sample form is 31 characters long and its sign is the fifth from the end. The size must be
  // asserted first, since on a shorter string size() - 5 could wrap around.
  ASSERT_GE(date.size(), 31u) << date;
  EXPECT_TRUE(date[date.size() - 5] == '+' || date[date.size() - 5] == '-') << date;
}

TEST(SmtpSender, WithoutDisplayNameTheSenderLineCarriesTheAddressAlone) {
  SmtpTestServer server;
  REQUIRE_SERVER(server);
  ASSERT_EQ(Send(server, L"av@example.org", L"admin@example.org", L"", L"x"), 0);
  const auto messages = server.WaitForMessages(1, std::chrono::seconds(60));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(SmtpTestServer::Header(messages[0], "From"), "<av@example.org>");
  EXPECT_EQ(SmtpTestServer::Header(messages[0], "Subject"), "");
}

TEST(SmtpSender, HostileSettingsAreRefusedOrEscapedNeverSentAsGiven) {
  SmtpTestServer server;
  REQUIRE_SERVER(server);
  const std::wstring ok = L"a@example.org";
  // A port of 0 stands for the test server's own port; any other value is passed on as it is.
  struct Case {
    const char* what;
    std::wstring server, from, to;
    std::uint32_t port;
    std::wstring body;
  };
  // One past the limit. Every x is a single byte in UTF-8, so characters and bytes count the same
  // here.
  const std::wstring huge(CSMTPSender::kMaxBodyBytes + 1, L'x');
  const Case cases[] = {
      {"sender with a command after CR LF", L"127.0.0.1", L"a@example.org>\r\nRCPT TO:<evil@x.org", ok, 0, L"b"},
      {"display name with CR LF", L"127.0.0.1", L"\"Evil\r\nBcc: x@y.org\" <a@example.org>", ok, 0, L"b"},
      {"sender without at-sign", L"127.0.0.1", L"nobody", ok, 0, L"b"},
      {"recipient with CR LF", L"127.0.0.1", ok, L"a@example.org\r\nDATA", 0, L"b"},
      {"recipient with a blank", L"127.0.0.1", ok, L"a b@example.org", 0, L"b"},
      {"recipient in brackets", L"127.0.0.1", ok, L"<a@example.org>", 0, L"b"},
      {"recipient with a bad domain", L"127.0.0.1", ok, L"a@exa_mple.org", 0, L"b"},
      {"non-ASCII recipient", L"127.0.0.1", ok, L"\u00e4@example.org", 0, L"b"},
      {"no recipient", L"127.0.0.1", ok, L";;", 0, L"b"},
      {"server name with a path", L"127.0.0.1/x?y", ok, ok, 0, L"b"},
      {"port out of range", L"127.0.0.1", ok, ok, 70000, L"b"},
      {"huge body", L"127.0.0.1", ok, ok, 0, huge},
  };
  for (const Case& c : cases) {
    CSMTPSender mail;
    std::int32_t status = mail.ConnectServer(c.server, c.port ? c.port : server.Port(), c.from, L"", L"");
    // The status of ConnectServer is overwritten on purpose. Whichever call meets the bad value,
    // SendMail must still end in the invalid-input status, even when the sender, server name or
    // port was already wrong at connect time.
    status = mail.SendMail(c.to, L"s", c.body);
    EXPECT_EQ(status, CSMTPSender::kStatusInvalidInput) << c.what;
  }
  // A subject with CR LF stays on its header line.
  ASSERT_EQ(Send(server, L"\"Norva\" <a@example.org>", ok, L"Hi\r\nBcc: victim@example.org", L"b"), 0);
  // All the cases above used this same server, so a refused message that got through after all
  // would raise the count above one.
  const auto messages = server.WaitForMessages(1, std::chrono::seconds(60));
  ASSERT_EQ(messages.size(), 1u) << "only the last, clean message was sent";
  EXPECT_EQ(messages[0].find("\r\nBcc:"), std::string::npos) << messages[0];
  // CR and LF each become one blank, hence the two blanks after "Hi".
  EXPECT_EQ(SmtpTestServer::Subject(messages[0]), "Hi  Bcc: victim@example.org");
  EXPECT_EQ(messages[0].find("X-Envelope-To: victim"), std::string::npos);
}

TEST(SmtpSender, RefusalsGiveTheStatusOfTheirPhase) {
  struct Case {
    std::vector<std::string> options;
    std::int32_t status;
  };
  // All three mail replies begin with 4, yet 451 maps to a different status than 450 and 454, so
  // the client has to look at the full code and not only its first digit.
  const Case cases[] = {
      {{"--mail-reply", "451 try later"}, CSMTPSender::kStatusMailRefused},
      {{"--mail-reply", "454 busy"}, CSMTPSender::kStatusMailFromBusy},
      {{"--mail-reply", "450 busy"}, CSMTPSender::kStatusMailFromBusy},
      {{"--greeting", "554 go away"}, CSMTPSender::kStatusBadGreeting},
  };
  for (const Case& c : cases) {
    // The replies are fixed when the server starts, so each case needs a server of its own.
    SmtpTestServer server(c.options);
    REQUIRE_SERVER(server);
    EXPECT_EQ(Send(server, L"a@example.org", L"b@example.org", L"s", L"b"), c.status) << c.options[1];
    EXPECT_TRUE(server.Messages().empty());
    // After a refusing greeting the client must not introduce itself at all; the server's command
    // log shows whether it did.
    if (c.status == CSMTPSender::kStatusBadGreeting) {
      const std::string commands = server.Commands();
      EXPECT_EQ(commands.find("EHLO"), std::string::npos) << commands;
      EXPECT_EQ(commands.find("HELO"), std::string::npos) << commands;
    }
  }
}

TEST(SmtpSender, CredentialsNeverTravelWithoutTls) {
  // The server offers AUTH on a plain connection; the client will not use it.
  SmtpTestServer server({"--auth"});
  REQUIRE_SERVER(server);
  // Giving credentials makes TLS a condition: the dialogue stops in the greeting phase instead of
  // going on without a login.
  EXPECT_EQ(Send(server, L"a@example.org", L"b@example.org", L"s", L"b", L"user", L"secret-password"),
            CSMTPSender::kStatusGreetingRefused);
  EXPECT_TRUE(server.Messages().empty());
  // Checked apart from the messages, because a login attempt could leak the password even if no
  // mail followed.
  EXPECT_EQ(server.Credentials(), "");
  // Without credentials the same server takes the message.
  EXPECT_EQ(Send(server, L"a@example.org", L"b@example.org", L"s", L"b"), 0);
}

// Over STARTTLS the login goes through and the mail is taken. The client
// checks the server's certificate against the system's trusted ones: the
// test trusts its own certificate in a mount namespace of a child process
// (root only), where the certificate takes the place of that bundle.
TEST(SmtpSender, CredentialsTravelAfterStartTls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/norva-smtp-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  {
    // The inner scope ends the server's lifetime before the directory with its certificate and key
    // is removed.
    SmtpTestServer server({"--auth", "--tls", cert + "," + key});
    REQUIRE_SERVER(server);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The order matters: first a namespace of its own, then private propagation, then the bind
      // mount. Without the second step the mount could spread back and replace the trusted bundle
      // for the whole system. Exit code 90 keeps a failed setup apart from a failed send, which
      // gives 1.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(cert.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(90);
      // The child leaves through _exit, so no destructor runs in it and the server object it
      // inherited by fork stays the parent's to clean up.
      const std::int32_t status =
          Send(server, L"a@example.org", L"b@example.org", L"s", L"over tls", L"user", L"secret-password");
      ::_exit(status == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally and was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto messages = server.WaitForMessages(1, std::chrono::seconds(60));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(SmtpTestServer::Body(messages[0]), "over tls");
    EXPECT_NE(server.Credentials().find("user:secret-password"), std::string::npos) << server.Credentials();
  }
  std::filesystem::remove_all(dir);
}

TEST(SmtpSender, AStalledOrMissingServerIsASocketFailureWithinTheTimeOut) {
  SmtpTestServer stalled({"--stall"});
  REQUIRE_SERVER(stalled);
  // A port nobody listens on: bound, never listening.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back. Holding the socket
  // open keeps other programs off that port during the test.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t size = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &size);
  for (const std::uint16_t port : {stalled.Port(), ntohs(addr.sin_port)}) {
    CSMTPSender mail;
    mail.SetTimeouts(std::chrono::milliseconds(500), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    // Success is expected even for the port nobody listens on: a dead server shows up only in
    // SendMail.
    ASSERT_EQ(mail.ConnectServer(L"127.0.0.1", port, L"a@example.org", L"", L""), 0);
    EXPECT_EQ(mail.SendMail(L"b@example.org", L"s", L"b"), CSMTPSender::kStatusSocketError);
    EXPECT_TRUE(mail.Unreachable());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The first failure decides: later calls send nothing.
    EXPECT_EQ(mail.SendMail(L"b@example.org", L"s", L"b"), CSMTPSender::kStatusSocketError);
  }
  ::close(sock);
}

// A server that stalls at one step costs that step's deadline, not the whole
// dialogue's: with one second a step and five minutes for the whole
// message, each stall ends within a few seconds. Only a stall before the
// server answered anything leaves the server unreachable; one after the
// end of the data must not be tried again.
TEST(SmtpSender, AServerStallingAtAnyStepCostsAtMostThatStepsDeadline) {
  struct Case {
    const char* step;
    bool unreachable;
  };
  // The flag is expected to be true for each step up to and including "DATA", and false from
  // "data" on. Those two differ only in case and are separate steps.
  const Case cases[] = {{"connect", true}, {"greeting", true}, {"EHLO", true},  {"MAIL", true},
                        {"RCPT", true},    {"DATA", true},     {"data", false}, {"end", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SmtpTestServer server({"--stall-at", c.step});
    REQUIRE_SERVER(server);
    CSMTPSender mail;
    mail.SetTimeouts(std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::minutes(5));
    ASSERT_EQ(mail.ConnectServer(L"127.0.0.1", server.Port(), L"a@example.org", L"", L""), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mail.SendMail(L"b@example.org", L"s", L"body"), CSMTPSender::kStatusSocketError);
    const auto spent = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client really waited for the step and did not fail early. The
    // upper one is loose for slow machines, yet far below the five minutes allowed for the whole
    // message.
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::seconds(15)) << "the step's deadline is one second";
    EXPECT_EQ(mail.Unreachable(), c.unreachable);
  }
}

TEST(SmtpSender, ComposedMessageKeepsLinesShortAndWritesUtcAsPlusZero) {
  const char* old = ::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards the pointer serves
  // only to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1765680000 is 02:40:00 UTC on 14 December 2025. The long subject and body would both break the
  // length limit if they were not folded.
  const std::string m = CSMTPSender::ComposeMessage("", "a@example.org", {"b@example.org"}, std::wstring(200, L's'),
                                                    std::wstring(5000, L'b'), 1765680000);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_NE(m.find("Date: Sun, 14 Dec 2025 02:40:00 +0000\r\n"), std::string::npos) << m.substr(0, 200);
  // Measures each line without its CR LF; a last piece without a line end counts up to the end of
  // the text. For "ab\r\ncde" the lengths are 2 and, from position 4, 3, so longest becomes 3.
  std::size_t at = 0, longest = 0;
  while (at < m.size()) {
    const auto end = m.find("\r\n", at);
    longest = std::max(longest, (end == std::string::npos ? m.size() : end) - at);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  EXPECT_LE(longest, 78u);
}

}  // namespace
