// The notification engine: for one event it finds the event type's alert
// options in the notification settings, applies their throughput limit,
// expands the message templates with the event's data and delivers through
// every channel the options turn on. It returns one error object per failed
// delivery; the main service's notifier turns those into notification error
// events.
//
// The channels in their Linux form:
//   terminal users    the message is written to the terminal of every
//                     logged-on user (as wall(1) does), for object events;
//   network message   the message is written to the terminals of the logged-on
//                     user named by the recipient (the network users channel:
//                     the event's computer name);
//   command           the command line is split into words first, each word
//                     is expanded on its own, and the program (an absolute
//                     path) is run without a shell under the configured
//                     account (the service's own when none is named), not
//                     waited for;
//   e-mail            through the mail client (smtp_sender.h).
// Logger "notifier", level 400 for the trace lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarsk/events/event.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::NOTIFIER {

// Decrypts protected settings data (passwords); the owner implements it.
class ISecureDataDecryptor {
 public:
  virtual ~ISecureDataDecryptor() = default;
  virtual bool Decrypt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& plain) = 0;
};

// The message texts by numeric id; an id without a text gives "".
using TextModule = std::function<std::wstring(std::uint32_t id)>;
// The product's own English texts.
TextModule BuiltInTexts();

class MailNotifyError;
class NetSendNotifyError;
class CmdExecNotifyError;
class TermUserNotifyError;

class NotifyErrorVisitorBase {
 public:
  virtual ~NotifyErrorVisitorBase() = default;
};
template <typename E>
class NotifyErrorVisitor {
 public:
  virtual ~NotifyErrorVisitor() = default;
  virtual void Visit(const E& error) = 0;
};

class NotifyError {
 public:
  virtual ~NotifyError() = default;
  // Hands this error to `visitor` when it handles the error's class; false
  // otherwise.
  virtual bool Accept(NotifyErrorVisitorBase& visitor) const = 0;
  std::int32_t kind = 0;

 protected:
  explicit NotifyError(std::int32_t k) : kind(k) {}
};
using NotifyErrorPtr = std::shared_ptr<NotifyError>;

namespace detail {
template <typename Self>
class NotifyErrorClass : public NotifyError {
 public:
  using NotifyError::NotifyError;
  bool Accept(NotifyErrorVisitorBase& visitor) const override {
    if (auto* v = dynamic_cast<NotifyErrorVisitor<Self>*>(&visitor)) {
      v->Visit(static_cast<const Self&>(*this));
      return true;
    }
    return false;
  }
};
}  // namespace detail

// 1 bad greeting, 2 refused at EHLO/HELO/STARTTLS/AUTH, 3 refused at
// MAIL/RCPT/DATA/end of data/QUIT, 4 MAIL FROM answered 450 or 454, 0 any
// other failure (socket, time-out, a setting refused before sending).
class MailNotifyError : public detail::NotifyErrorClass<MailNotifyError> {
 public:
  explicit MailNotifyError(std::int32_t k) : NotifyErrorClass(k) {}
  static std::int32_t KindOfStatus(std::int32_t status);
};
// 1 access denied, 2 no such logged-on user or no recipient, 3 other.
class NetSendNotifyError : public detail::NotifyErrorClass<NetSendNotifyError> {
 public:
  explicit NetSendNotifyError(std::int32_t k) : NotifyErrorClass(k) {}
};
// 1 account problem (text: the account), 3 the process could not be started
// or the command line is empty or unusable (text: the command line template).
class CmdExecNotifyError : public detail::NotifyErrorClass<CmdExecNotifyError> {
 public:
  CmdExecNotifyError(std::int32_t k, std::wstring t) : NotifyErrorClass(k), text(std::move(t)) {}
  std::wstring text;
};
// 1 access denied, 0 other.
class TermUserNotifyError : public detail::NotifyErrorClass<TermUserNotifyError> {
 public:
  explicit TermUserNotifyError(std::int32_t k) : NotifyErrorClass(k) {}
};

// Expands message templates.
class Formatter {
 public:
  void SetTextModule(TextModule texts) { texts_ = std::move(texts); }
  std::wstring Text(std::uint32_t id) const { return texts_ ? texts_(id) : std::wstring(); }
  // Appends `source` with its placeholders expanded to `out`; `additional`
  // is what "%MESSAGE%" stands for (none: null).
  void FormatMessageText(const Tarsk::Events::Event& event, const std::wstring& source, std::wstring& out,
                         const std::wstring* additional) const;

 private:
  TextModule texts_;
};

// Where the channels reach the system; replaced by tests.
struct Deliveries {
  // Writes `message` to the terminals of `user` (every logged-on user when
  // empty); 0 when at least one terminal got it, else 1 access denied, 2
  // no such user logged on, 3 other.
  std::function<int(const std::string& user, const std::wstring& message)> writeTerminals;
  // How long the mail client may take to connect, and for the whole message;
  // attempts of a mail whose server cannot be reached, and the pause before
  // each further attempt.
  std::chrono::milliseconds mailConnectTimeout{15000};
  std::chrono::milliseconds mailTimeout{60000};
  int mailAttempts = 3;
  std::chrono::milliseconds mailRetryPause{2000};
  // True once the owner stops: a mail under way is abandoned at once (and
  // logged as not sent), and no further attempt is made.
  std::function<bool()> cancelled;
};
Deliveries SystemDeliveries();

class Notifier {
 public:
  Notifier(const Settings::NotificationSettings& settings, ISecureDataDecryptor* decryptor,
           Deliveries deliveries = SystemDeliveries());
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void SetTextModule(TextModule texts) { formatter_.SetTextModule(std::move(texts)); }
  // False when at least one enabled channel failed; each failure's error is
  // appended to `errors`.
  bool Notify(const Tarsk::Events::Event& event, std::vector<NotifyErrorPtr>& errors);
  void FormatMessageText(const Tarsk::Events::Event& event, const std::wstring& source, std::wstring& out,
                         const std::wstring* additional) const {
    formatter_.FormatMessageText(event, source, out, additional);
  }

  // The throughput period stamp of `time` (seconds): minutes, low 16 bits.
  static std::uint16_t PeriodStamp(std::int64_t time);
  // The clock the throughput limit reads; tests set it.
  void SetClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

 private:
  using Options = Settings::NotificationSettings::EventAlertOptions;
  bool NotifyTerminalUsers(const Tarsk::Events::Event& event, const std::wstring& message,
                           std::vector<NotifyErrorPtr>& errors);
  bool NetSend(const std::wstring& recipient, const std::wstring& message, std::vector<NotifyErrorPtr>& errors);
  bool CmdExec(const Tarsk::Events::Event& event, const Options& options, const std::wstring& message,
               std::vector<NotifyErrorPtr>& errors);
  bool Mail(const Tarsk::Events::Event& event, const Options& options, const std::wstring& message,
            std::vector<NotifyErrorPtr>& errors);
  std::wstring Decrypt(const std::vector<std::uint8_t>& data);

  struct Throughput {
    std::uint32_t sent = 0;
    std::uint16_t first = 0;
  };

  Formatter formatter_;
  ISecureDataDecryptor* decryptor_;
  Deliveries deliveries_;
  std::vector<Options> alertOptions_;
  std::map<std::int32_t, Throughput> throughput_;
  std::function<std::int64_t()> clock_;
};

// The words of a command line: blanks separate words, double quotes group
// blanks into a word, a backslash takes the next character as it is. False
// for an unterminated quote.
bool SplitCommandLine(const std::wstring& line, std::vector<std::wstring>& words);

}  // namespace Tarsk::NOTIFIER
