/*
 * Delivers one event through the channels configured for its type. Notify finds the options,
 * applies the throughput limit and then runs the enabled channels in turn: terminals, network
 * messages, a command, mail. Each channel method returns whether it delivered and appends its
 * errors to the caller's list, so one failure does not stop the next channel. Deliveries supplies
 * the terminal writer and the time-outs, retries and cancelling of mail. The counters in
 * throughput_ carry over from one Notify call to the next.
 */
#include "tarsk/reporting/notifier/notifier.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cwctype>
#include <thread>

#include "platform/logging.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/text.h"
#include "tarsk/events/object_events.h"
#include "tarsk/reporting/notifier/smtp_sender.h"

namespace Tarsk::NOTIFIER {

namespace {

logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("notifier");
  return log;
}

#define NOTIFIER_LOG(method, ...) NORVA_LOG(Log(), 400, method, __VA_ARGS__)

std::string Utf8(const std::wstring& text) { return platform::text::ToUtf8(text); }

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

std::wstring LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return platform::text::FromUtf8(name);
}

// What reaches a terminal: printable text and line ends only, so that event
// data (file names) cannot carry escape sequences to the user's terminal.
std::string TerminalText(const std::wstring& message) {
  std::string out;
  for (char c : Utf8(message)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\r\n";
    } else if (u < 0x20 || u == 0x7F) {
      // A tab becomes a blank, other control bytes a question mark. Bytes from 0x80 up fall to the
      // last branch, which keeps multi-byte UTF-8 characters whole.
      out += u == '\t' ? ' ' : '?';
    } else {
      out += c;
    }
  }
  return out;
}

// Writes to the terminals of user, or of everybody when user is empty. Reaching one terminal is
// enough for 0. Otherwise the last failure decides: 1 for denied access, 3 for anything else, and
// 2 when no entry matched at all.
int WriteTerminals(const std::string& user, const std::wstring& message) {
  const std::string text = "\r\n" + TerminalText(message) + "\r\n";
  int written = 0;
  int failure = 2;
  setutxent();
  while (const utmpx* entry = getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    // A utmpx field that is completely filled has no terminating NUL, so the field size bounds the
    // length.
    const std::string name(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
    const std::string line(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line));
    // The line names a device right below /dev, or one of /dev/pts.
    const std::string device = line.rfind("pts/", 0) == 0 ? line.substr(4) : line;
    // The entry pts/3 is tested as 3 and passes; any slash left after that prefix, or a "..",
    // skips the entry, so path stays within the two directories.
    if ((!user.empty() && name != user) || device.empty() || device.find('/') != std::string::npos ||
        device.find("..") != std::string::npos) {
      continue;
    }
    const std::string path = "/dev/" + line;
    // O_NONBLOCK keeps a stopped terminal from holding up the caller, O_NOCTTY keeps it from
    // becoming the controlling terminal, and O_NOFOLLOW refuses a symbolic link as the last part
    // of the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      failure = errno == EACCES || errno == EPERM ? 1 : 3;
      continue;
    }
    struct stat st {};
    // The checks use the open descriptor, so they apply to the very device that is written to. A
    // partial write counts as a failure.
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd) &&
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      ++written;
    } else {
      failure = 3;
    }
    ::close(fd);
  }
  endutxent();
  return written > 0 ? 0 : failure;
}

}  // namespace

// Socket errors, refused input and any status not listed share kind 0.
std::int32_t MailNotifyError::KindOfStatus(std::int32_t status) {
  switch (status) {
    case CSMTPSender::kStatusBadGreeting:
      return 1;
    case CSMTPSender::kStatusGreetingRefused:
      return 2;
    case CSMTPSender::kStatusMailRefused:
      return 3;
    case CSMTPSender::kStatusMailFromBusy:
      return 4;
    default:
      return 0;
  }
}

Deliveries SystemDeliveries() {
  Deliveries deliveries;
  deliveries.writeTerminals = &WriteTerminals;
  return deliveries;
}

Notifier::Notifier(const Settings::NotificationSettings& settings, ISecureDataDecryptor* decryptor,
                   Deliveries deliveries)
    : decryptor_(decryptor),
      deliveries_(std::move(deliveries)),
      clock_([] { return static_cast<std::int64_t>(std::time(nullptr)); }) {
  for (const auto& options : settings.EventsAlertOptions.Effective()) {
    if (options) alertOptions_.push_back(*options);
  }
  NOTIFIER_LOG("Notifier::ctor", "");
}

Notifier::~Notifier() { NOTIFIER_LOG("Notifier::dtor", ""); }

// Minutes since the epoch, cut to 16 bits: 600 seconds give 10, and after 65536 minutes, about 45
// days, the stamp starts again at 0. Compare stamps only by their 16-bit difference.
std::uint16_t Notifier::PeriodStamp(std::int64_t time) { return static_cast<std::uint16_t>((time / 60) & 0xFFFF); }

std::wstring Notifier::Decrypt(const std::vector<std::uint8_t>& data) {
  if (data.empty() || !decryptor_) return {};
  std::vector<std::uint8_t> plain;
  std::wstring text;
  if (decryptor_->Decrypt(data.data(), data.size(), plain)) {
    text = platform::text::FromUtf8(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  } else {
    NORVA_LOG(Log(), 300, "Notifier::Decrypt", "a protected setting could not be decrypted");
  }
  // Runs after a failed decryption too, since that may leave some bytes behind. A plain memset
  // just before the vector is destroyed could be optimised away.
  if (!plain.empty()) explicit_bzero(plain.data(), plain.size());
  return text;
}

// Returns true when no channel failed, which includes a type without options and an event held
// back by the throughput limit. When two options name the same type, the first one counts. errors
// is only appended to.
bool Notifier::Notify(const Tarsk::Events::Event& event, std::vector<NotifyErrorPtr>& errors) {
  const auto found = std::find_if(alertOptions_.begin(), alertOptions_.end(),
                                  [&](const Options& o) { return o.EventType == event.GetType(); });
  if (found == alertOptions_.end()) return true;
  const Options& options = *found;
  NOTIFIER_LOG("Notifier::Notify", "\tevent_type=" << event.GetType());

  const std::uint16_t now = PeriodStamp(clock_());
  Throughput& state = throughput_[event.GetType()];
  NOTIFIER_LOG("Notifier::Notify", "\tenable throughput=" << options.EnableThroughput);
  if (options.EnableThroughput) {
    NOTIFIER_LOG("Notifier::Notify",
                 "\tthroughput period=" << options.ThroughputPeriod << "\tthroughput limit=" << options.ThroughputLimit
                                        << "\tcurr time=" << now << "\tfirst send time time=" << state.first
                                        << "\tsent count=" << state.sent);
    // The cast keeps the difference right across the wrap: first 65530 and now 5 give 11 minutes.
    // With a period of 10 and first at 100, the count still stands at 110 and is cleared at 111.
    if (options.ThroughputPeriod < static_cast<std::uint16_t>(now - state.first)) {
      state = Throughput{};
    } else if (options.ThroughputLimit < state.sent) {
      // An event held back changes neither first nor sent, so a steady stream does not prolong the
      // period.
      return true;
    }
  }

  bool ok = true;
  bool anySent = false;
  // ok needs every reported channel to succeed and becomes the result; anySent needs just one and
  // decides whether the event is counted.
  auto channel = [&](bool sent) {
    ok = ok && sent;
    anySent = anySent || sent;
  };
  NOTIFIER_LOG("Notifier::Notify", "\tnotify terminal users=" << options.NotifyTerminalUsers);
  if (options.NotifyTerminalUsers) {
    std::wstring message;
    FormatMessageText(event, options.UserMessage, message, nullptr);
    if (dynamic_cast<const Tarsk::Events::ObjectProcessingEvent*>(&event)) {
      channel(NotifyTerminalUsers(event, message, errors));
    } else {
      ok = false;
    }
  }
  NOTIFIER_LOG("Notifier::Notify", "\tnotify network users using netsend=" << options.NotifyNetworkUsersUsingNetsend);
  if (options.NotifyNetworkUsersUsingNetsend) {
    const std::wstring computer = event.GetHostName();
    // An empty name, localhost or this machine's own name, in upper or lower case, skips the
    // channel and leaves ok as it was.
    if (!computer.empty() && Lower(computer) != L"localhost" && Lower(computer) != Lower(LocalHostName())) {
      std::wstring message;
      FormatMessageText(event, options.UserMessage, message, nullptr);
      channel(NetSend(computer, message, errors));
    }
  }
  NOTIFIER_LOG("Notifier::Notify", "\tnotify admin using netsend=" << options.NotifyAdminUsingNetsend);
  if (options.NotifyAdminUsingNetsend) {
    std::wstring message;
    FormatMessageText(event, options.AdminMessage, message, nullptr);
    bool all = true;
    for (const auto& recipient : options.AdminNetsendSettings.Recipients) {
      // NetSend stands left of the && so that the remaining recipients are still tried after one
      // has failed.
      all = NetSend(recipient, message, errors) && all;
    }
    if (options.AdminNetsendSettings.Recipients.empty()) {
      errors.push_back(std::make_shared<NetSendNotifyError>(2));
      all = false;
    }
    channel(all);
  }
  NOTIFIER_LOG("Notifier::Notify", "\tnotify admin using cmdexec=" << options.NotifyAdminUsingCmdExec);
  if (options.NotifyAdminUsingCmdExec) {
    std::wstring message;
    FormatMessageText(event, options.AdminMessage, message, nullptr);
    channel(CmdExec(event, options, message, errors));
  }
  NOTIFIER_LOG("Notifier::Notify", "\tnotify admin using email=" << options.NotifyAdminUsingEmail);
  if (options.NotifyAdminUsingEmail) {
    std::wstring message;
    FormatMessageText(event, options.AdminMessage, message, nullptr);
    channel(Mail(event, options, message, errors));
  }

  // Counts once per event, however many channels delivered it, and the period starts with a
  // message that went out.
  if (options.EnableThroughput && anySent) {
    if (state.first == 0) state.first = now;
    ++state.sent;
  }
  return ok;
}

bool Notifier::NotifyTerminalUsers(const Tarsk::Events::Event&, const std::wstring& message,
                                   std::vector<NotifyErrorPtr>& errors) {
  NOTIFIER_LOG("TermUserNotifier::Notify", "\tmessage=" << Utf8(message));
  const int rc =
      deliveries_.writeTerminals ? deliveries_.writeTerminals({}, formatter_.Text(21000) + L"\n" + message) : 3;
  NOTIFIER_LOG("TermUserNotifier::Notify", " send result=" << rc);
  if (rc == 0) return true;
  // Nobody logged on is no failure of the channel.
  if (rc == 2) return false;
  errors.push_back(std::make_shared<TermUserNotifyError>(rc == 1 ? 1 : 0));
  return false;
}

bool Notifier::NetSend(const std::wstring& recipient, const std::wstring& message,
                       std::vector<NotifyErrorPtr>& errors) {
  NOTIFIER_LOG("NetSendNotifier::Notify", "\trecipients=" << Utf8(recipient));
  // Must come before the delivery: WriteTerminals takes an empty user as everybody, so a blank
  // recipient would reach every terminal.
  if (recipient.empty()) {
    errors.push_back(std::make_shared<NetSendNotifyError>(2));
    return false;
  }
  const int rc = deliveries_.writeTerminals ? deliveries_.writeTerminals(Utf8(recipient), message) : 3;
  NOTIFIER_LOG("NetSendNotifier::Notify", " send error=" << rc);
  if (rc == 0) return true;
  // The code becomes the error kind unchanged, so a recipient who is not logged on (2) is reported
  // here, unlike in NotifyTerminalUsers.
  errors.push_back(std::make_shared<NetSendNotifyError>(rc));
  return false;
}

bool Notifier::CmdExec(const Tarsk::Events::Event& event, const Options& options, const std::wstring& message,
                       std::vector<NotifyErrorPtr>& errors) {
  const auto& settings = options.CmdExecSettings;
  NOTIFIER_LOG("CmdExecNotifier::Notify",
               "\tcmdline=" << Utf8(settings.CommandLine) << "\tuser=" << Utf8(settings.ImpersonationLogin)
                            << "\tpassw=" << (settings.ImpersonationPassword.empty() ? "empty" : "*"));
  // The words first, then each word expanded on its own: event data never
  // becomes a word, an option or a program of its own.
  std::vector<std::wstring> words;
  // The order matters: words[0] may be read only once words is known not to be empty.
  // SplitCommandLine accepts a blank line and returns no words for it.
  if (!SplitCommandLine(settings.CommandLine, words) || words.empty() || words[0].empty() || words[0][0] != L'/') {
    NORVA_LOG(Log(), 300, "CmdExecNotifier::Notify", "the command line is empty or its program is no absolute path");
    errors.push_back(std::make_shared<CmdExecNotifyError>(3, settings.CommandLine));
    return false;
  }
  std::vector<std::string> arguments;
  for (std::size_t n = 0; n < words.size(); ++n) {
    std::wstring word;
    if (n == 0) {
      word = words[0];
    } else {
      // message is the finished admin text and replaces %MESSAGE%. An object named "a b" stays one
      // argument despite its blank.
      FormatMessageText(event, words[n], word, &message);
    }
    arguments.push_back(Utf8(word));
  }
  platform::process::SpawnOptions spawn;
  spawn.null_input = true;
  spawn.new_session = true;
  // An unknown login ends the method before the spawn, so the program is not started under a
  // different account instead.
  if (!settings.ImpersonationLogin.empty()) {
    platform::security::Credentials account;
    if (platform::security::LookupAccount(settings.ImpersonationLogin, account) != platform::status::kSuccess) {
      NORVA_LOG(Log(), 300, "CmdExecNotifier::Notify",
                " logon="
                    << "no such account");
      errors.push_back(std::make_shared<CmdExecNotifyError>(1, settings.ImpersonationLogin));
      return false;
    }
    spawn.account = platform::process::Account{account.uid, account.gid, account.groups};
  }
  platform::process::Process process;
  std::string why;
  if (platform::process::Spawn(arguments[0], arguments, spawn, process, &why) != platform::status::kSuccess) {
    NORVA_LOG(Log(), 300, "CmdExecNotifier::Notify", " create process=" << why);
    errors.push_back(std::make_shared<CmdExecNotifyError>(3, settings.CommandLine));
    return false;
  }
  NOTIFIER_LOG("CmdExecNotifier::Notify", "\"" << arguments[0] << "\" create process= OK");
  // Not waited for here; reaped when it ends.
  std::thread([p = std::move(process)]() mutable { p.Wait(0xFFFFFFFFu); }).detach();
  // Success means only that the program was started; its exit code is not looked at.
  return true;
}

bool Notifier::Mail(const Tarsk::Events::Event& event, const Options& options, const std::wstring& message,
                    std::vector<NotifyErrorPtr>& errors) {
  const auto& settings = options.EmailSettings;
  std::wstring recipients;
  for (const auto& r : settings.Recipients) recipients += r + L";";
  NOTIFIER_LOG("MailNotifier::Notify",
               "\trecipients=" << (recipients.empty() ? std::string("empty") : Utf8(recipients))
                               << "\tfrom=" << Utf8(settings.EmailFrom) << "\tsubj=" << Utf8(settings.EmailSubject)
                               << "\tserver=" << Utf8(settings.SmtpServer) << "\tport=" << settings.SmtpPort
                               << "\tauth=" << settings.SmtpServerAuthRequired
                               << "\tuser=" << Utf8(settings.SmtpServerAuthUser)
                               << "\tpassw=" << (settings.SmtpServerAuthPassword.empty() ? "empty" : "*"));
  std::wstring subject;
  FormatMessageText(event, settings.EmailSubject, subject, nullptr);
  std::wstring user, password;
  // Without required authentication both texts stay empty, even if the settings hold a user, and
  // SendMail then leaves out AUTH.
  if (settings.SmtpServerAuthRequired) {
    user = settings.SmtpServerAuthUser;
    password = Decrypt(settings.SmtpServerAuthPassword);
  }
  const auto cancelled = [this] { return deliveries_.cancelled && deliveries_.cancelled(); };
  std::int32_t status = 0;
  // A new sender for each attempt keeps status from carrying over. The exit is decided after
  // sending, so there is one attempt even when mailAttempts is 0.
  for (int attempt = 1;; ++attempt) {
    CSMTPSender mail;
    mail.SetTimeouts(deliveries_.mailConnectTimeout, deliveries_.mailTimeout);
    mail.SetCancel(cancelled);
    status = mail.ConnectServer(settings.SmtpServer, settings.SmtpPort, settings.EmailFrom, user, password);
    if (status == 0) status = mail.SendMail(recipients, subject, message);
    // Unreachable is false once the whole message went out, so a mail that may have arrived is not
    // sent a second time.
    if (status == 0 || !mail.Unreachable() || attempt >= deliveries_.mailAttempts || cancelled()) break;
    NORVA_LOG(Log(), 300, "MailNotifier::Notify",
              "the mail server cannot be reached, attempt " << attempt << " of " << deliveries_.mailAttempts);
    // The pause ends early when the owner stops.
    const auto until = std::chrono::steady_clock::now() + deliveries_.mailRetryPause * attempt;
    // The pause grows with the attempt: a mailRetryPause of 2 seconds gives 2, then 4. Sleeping in
    // short steps lets a cancel be noticed quickly.
    while (!cancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Without this test a cancel during the pause would still start another attempt.
    if (cancelled()) break;
  }
  if (!password.empty()) std::fill(password.begin(), password.end(), L'\0');
  if (status == 0) return true;
  if (cancelled()) {
    NORVA_LOG(Log(), 200, "MailNotifier::Notify", "mail not sent: the service stops");
  } else {
    NORVA_LOG(Log(), 200, "MailNotifier::Notify", "mail not sent, status 0x" << std::hex << status);
  }
  errors.push_back(std::make_shared<MailNotifyError>(MailNotifyError::KindOfStatus(status)));
  return false;
}

// Splits at unquoted blanks and tabs. Quotes may sit inside a word: a"b c"d gives the single word
// ab cd. Returns false for a control character or an open quote; words may then hold the words
// found so far, so test the result before using them.
bool SplitCommandLine(const std::wstring& line, std::vector<std::wstring>& words) {
  words.clear();
  std::wstring word;
  // inWord is kept apart from word being empty, so that "" yields an empty argument while a run of
  // blanks yields none.
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const wchar_t c = line[i];
    // Tested before the quote, so an escaped quote neither opens nor closes a quotation. A
    // backslash at the very end has nothing to escape and joins the word.
    if (c == L'\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == L'"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == L' ' || c == L'\t')) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before the next word
      // begins.
      word.clear();
      inWord = false;
    } else if (c < 0x20) {
      // A tab inside quotes also ends here and rejects the line, unless a backslash stands before
      // it.
      return false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) return false;
  if (inWord) words.push_back(std::move(word));
  return true;
}

}  // namespace Tarsk::NOTIFIER
