// The notifier's mail client: one plain-text message through an SMTP server,
// on libcurl.
//
//   CSMTPSender mail;
//   mail.ConnectServer(L"mail.example.org", 25, L"\"Norva\" <av@example.org>", user, password);
//   if (mail.SendMail(L"admin@example.org;ops@example.org;", subject, body) != 0) ...
//
// ConnectServer checks and keeps the server and the sender; SendMail runs the
// whole dialogue on one connection: greeting, EHLO (HELO when EHLO is
// refused), STARTTLS when the server offers it (required before any
// authentication: credentials never travel in the clear), AUTH when a user
// and a password are given, MAIL FROM, one RCPT TO per recipient, DATA and
// QUIT. The message carries Date, From, To, Subject and MIME headers; the
// display name and the subject travel as UTF-8 encoded words, the body as
// UTF-8 in base64 lines of 76 characters.
//
// Texts from the settings are checked before anything is sent: an address
// that is not a plain mailbox (control characters, blanks, angle brackets,
// non-ASCII, no "@"), a server name that is not a host name or address, a
// port beyond 65535, or a body beyond kMaxBodyBytes is refused with
// kStatusInvalidInput. Control characters of the subject and display name
// are sent as blanks.
//
// Every step has a time-out (a server that stalls is a socket failure), and
// the first failure decides the status; nothing is thrown. Logger "smtp":
// the commands and replies at level 500, failures at 200; the credentials
// are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tarsk::NOTIFIER {

class CSMTPSender {
 public:
  static constexpr std::int32_t kStatusOk = 0;
  // The server's greeting was not 220.
  static constexpr std::int32_t kStatusBadGreeting = 5;
  // EHLO, HELO, STARTTLS or AUTH refused.
  static constexpr std::int32_t kStatusGreetingRefused = static_cast<std::int32_t>(0xA0000001u);
  // MAIL FROM, RCPT TO, DATA, the end of the data or QUIT refused.
  static constexpr std::int32_t kStatusMailRefused = static_cast<std::int32_t>(0xA0000002u);
  // MAIL FROM answered 450 or 454.
  static constexpr std::int32_t kStatusMailFromBusy = static_cast<std::int32_t>(0xA0000003u);
  // A socket, name-resolution, TLS or time-out failure.
  static constexpr std::int32_t kStatusSocketError = static_cast<std::int32_t>(0x8000FFFFu);
  // A setting that cannot be sent as it stands (see above).
  static constexpr std::int32_t kStatusInvalidInput = static_cast<std::int32_t>(0x80070057u);

  static constexpr std::size_t kMaxBodyBytes = 1 << 20;
  static constexpr std::size_t kMaxRecipients = 100;

  CSMTPSender();
  virtual ~CSMTPSender();
  CSMTPSender(const CSMTPSender&) = delete;
  CSMTPSender& operator=(const CSMTPSender&) = delete;

  // How long the connection may take, and the whole dialogue.
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  // Asked at least once a second during SendMail: true abandons the message
  // at once (kStatusSocketError, not Unreachable).
  void SetCancel(std::function<bool()> cancelled);

  // Keeps the server and the sender for SendMail. `from` is an address, or a
  // display name in double quotes followed by the address in angle brackets.
  std::int32_t ConnectServer(const std::wstring& server, std::uint32_t port, const std::wstring& from,
                             const std::wstring& user, const std::wstring& password);
  // `recipients`: addresses separated by ";" (empty parts are skipped).
  std::int32_t SendMail(const std::wstring& recipients, const std::wstring& subject, const std::wstring& body);

  std::int32_t GetStatus() const { return status_; }
  // Whether the last SendMail got no answer to its last command at all
  // (no connection, a time-out): worth another attempt later. Never after
  // the whole message went out (no reply to its end: it may have been
  // delivered) nor after a cancel.
  bool Unreachable() const { return unreachable_; }

  // The message text SendMail sends after DATA (without the final dot line);
  // exposed for the notifier's tests.
  static std::string ComposeMessage(const std::string& displayName, const std::string& fromAddress,
                                    const std::vector<std::string>& recipients, const std::wstring& subject,
                                    const std::wstring& body, std::int64_t time);

 private:
  std::int32_t Fail(std::int32_t status, const std::string& why);

  std::string server_;
  std::uint32_t port_ = 25;
  std::string fromAddress_;
  std::string displayName_;  // UTF-8
  std::string domain_;
  std::string user_;
  std::string password_;
  std::chrono::milliseconds connectTimeout_{15000};
  std::chrono::milliseconds totalTimeout_{60000};
  bool error_ = false;
  bool unreachable_ = false;
  std::function<bool()> cancelled_;
  std::int32_t status_ = 0;
};

}  // namespace Tarsk::NOTIFIER
