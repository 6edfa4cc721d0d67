/*
 * Sends plain-text mail to an SMTP server through libcurl. ConnectServer comes first: it checks
 * and stores server, sender and credentials without touching the network. SendMail then checks the
 * recipients, composes the whole message in memory and runs one curl transfer. During the transfer
 * curl's debug callback records the commands and reply codes in a Dialogue, from which SendMail
 * picks the status when the transfer fails. Failures go through Fail, which sets error_, so later
 * ConnectServer and SendMail calls on the same object return the stored status at once.
 */
#include "tarsk/reporting/notifier/smtp_sender.h"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <sstream>

#include "platform/logging.h"
#include "platform/text.h"

namespace Tarsk::NOTIFIER {

namespace {

logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("smtp");
  return log;
}

// Several senders may be constructed on different threads: call_once makes the others wait until
// the global initialisation has finished.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The bytes are overwritten before clear(), which would set the size to 0 and leave nothing to
// overwrite. explicit_bzero is used because a plain memset of memory about to be dropped may be
// optimised away.
void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Control characters (CR and LF among them) become blanks: a header value
// stays on its line.
std::wstring Flatten(std::wstring text) {
  for (auto& c : text) {
    if (c < 0x20 || c == 0x7F) c = L' ';
  }
  return text;
}

// Encoded words of at most 36 bytes of UTF-8 each (60 characters with
// their markers, within the 75 of one encoded word and the 78 of a line), never splitting a character; folded
// onto continuation lines.
std::string EncodedWords(const std::string& utf8) {
  std::string out;
  std::size_t at = 0;
  while (at < utf8.size()) {
    // 36 bytes are a multiple of 3 and give 48 base64 characters without padding. When the byte at
    // `end` continues a character, `end` moves back to that character's first byte: one ASCII
    // letter followed by two-byte characters has a continuation byte at 36, so the first piece
    // ends at 35.
    std::size_t end = std::min(utf8.size(), at + 36);
    while (end < utf8.size() && end > at && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    // A reader drops the line break and blank between two encoded words, so the pieces join up
    // again without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + platform::text::Base64Encode(std::string_view(utf8).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

// A plain mailbox: ASCII, "local@domain", no blanks, controls or the
// characters that delimit addresses and headers.
bool ValidAddress(const std::string& address) {
  if (address.empty() || address.size() > 254) return false;
  // The last '@' divides the address, and the loop refuses an earlier one: in "a@b@c" `at` is 3
  // and the '@' at 1 fails.
  const auto at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(address[i]);
    if (c <= 0x20 || c >= 0x7F || std::strchr("<>()[]\\,;:\"", c)) return false;
    // The domain is held to letters, digits, dots and hyphens because SendMail also puts it into
    // the URL unescaped.
    if (i > at && !(std::isalnum(c) || c == '.' || c == '-')) return false;
    if (c == '@' && i != at) return false;
  }
  return true;
}

// A host name, an IPv4 address or an IPv6 address (bare or in brackets).
bool ValidServer(const std::string& server) {
  if (server.empty() || server.size() > 253) return false;
  // '/', '@', '?' and '#' do not pass: they would end or split the host part of the URL that
  // SendMail builds.
  return std::all_of(server.begin(), server.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

// Refuses a character outside ASCII instead of replacing it. Control characters still pass, so the
// callers follow up with ValidServer or ValidAddress. After a failure `out` holds the text before
// the refused character.
bool Ascii(const std::wstring& text, std::string& out) {
  out.clear();
  for (wchar_t c : text) {
    if (c < 0 || c > 0x7E) return false;
    out += static_cast<char>(c);
  }
  return true;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// What the dialogue showed: the last command sent and the reply to it.
struct Dialogue {
  std::string command;  // verb of the last command ("" before the first)
  int reply = 0;        // code of the last reply to `command` (0: none yet)
  int greeting = 0;     // the server's greeting code
  // Set by AUTH and cleared by the next command OnDebug knows. While it is set, other lines going
  // out are taken for credentials and masked in the log.
  bool inAuth = false;
  // The first command the server refused (4xx or 5xx) and its code: it
  // decides, whatever follows (curl still says QUIT).
  std::string refusedCommand;
  int refusedReply = 0;
};

// Takes one line of a reply. "250-SIZE" is skipped as a continuation, "250 OK" stores 250.
void TakeReply(Dialogue& d, const std::string& line) {
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0]))) return;
  // The last line of a reply (code and a blank) decides.
  if (line.size() > 3 && line[3] == '-') return;
  const int code = std::atoi(line.substr(0, 3).c_str());
  // Until OnDebug has seen a command go out, a reply can only be the greeting.
  if (d.command.empty()) {
    d.greeting = code;
  } else {
    d.reply = code;
    // Just the first refusal is kept: if RCPT gets 550 and QUIT then gets 221, the record still
    // says RCPT and 550.
    if (code >= 400 && d.refusedReply == 0) {
      d.refusedCommand = d.command;
      d.refusedReply = code;
    }
    // 354 merely asks for the message. Moving on to a pseudo-command with no reply yet lets
    // SendMail tell a refused DATA from silence after the whole message.
    if (d.command == "DATA" && code == 354) {
      d.command = "END-OF-DATA";
      d.reply = 0;
    }
  }
  NORVA_LOG(Log(), 500, "CSMTPSender", "<= " << line);
}

// curl hands over the commands as HEADER_OUT and the reply lines as HEADER_IN; other kinds, the
// message data among them, are ignored. The data has no closing zero, hence the explicit size.
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* context) {
  auto& d = *static_cast<Dialogue*>(context);
  std::string text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (type == CURLINFO_HEADER_OUT) {
    std::string verb = text.substr(0, text.find(' '));
    for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "EHLO" || verb == "HELO" || verb == "STARTTLS" || verb == "MAIL" || verb == "RCPT" || verb == "DATA" ||
        verb == "QUIT" || verb == "AUTH") {
      d.inAuth = verb == "AUTH";
      d.command = verb;
      // The previous command's code must go: if the connection drops now, a reply of 0 shows that
      // this command got no answer.
      d.reply = 0;
      NORVA_LOG(Log(), 500, "CSMTPSender", "=> " << (d.inAuth ? std::string("AUTH ***") : text));
    } else {
      // The answers of an authentication exchange: never logged.
      NORVA_LOG(Log(), 500, "CSMTPSender", "=> " << (d.inAuth ? std::string("***") : text));
    }
  } else if (type == CURLINFO_HEADER_IN) {
    TakeReply(d, text);
  }
  return 0;
}

struct Upload {
  std::string data;
  std::size_t at = 0;
};

// Called by curl at least once a second, whatever the dialogue waits for:
// non-zero abandons the transfer.
int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(context);
  return cancelled && cancelled() ? 1 : 0;
}

std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* context) {
  auto& upload = *static_cast<Upload*>(context);
  // `at` stays within the data, so the subtraction cannot wrap. Once all is handed over n is 0,
  // which tells curl that the upload has ended.
  const std::size_t n = std::min(size * count, upload.data.size() - upload.at);
  std::memcpy(buffer, upload.data.data() + upload.at, n);
  upload.at += n;
  return n;
}

}  // namespace

CSMTPSender::CSMTPSender() { InitCurlOnce(); }

CSMTPSender::~CSMTPSender() {
  Wipe(password_);
  Wipe(user_);
}

// The function is called from inside SendMail, on the thread that runs it, so it should return
// quickly. An empty function means that no cancel check is installed.
void CSMTPSender::SetCancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

// `connect` bounds the connection phase, `total` the whole transfer. With curl a total of 0 means
// no limit at all, and a connect value of 0 its built-in default.
void CSMTPSender::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  connectTimeout_ = connect;
  totalTimeout_ = total;
}

std::int32_t CSMTPSender::Fail(std::int32_t status, const std::string& why) {
  NORVA_LOG(Log(), 200, "CSMTPSender", why);
  error_ = true;
  status_ = status;
  return status_;
}

std::int32_t CSMTPSender::ConnectServer(const std::wstring& server, std::uint32_t port, const std::wstring& from,
                                        const std::wstring& user, const std::wstring& password) {
  if (error_) return status_;
  if (!Ascii(server, server_) || !ValidServer(server_)) return Fail(kStatusInvalidInput, "invalid server name");
  if (port == 0 || port > 65535) return Fail(kStatusInvalidInput, "invalid server port " + std::to_string(port));
  port_ = port;
  // Checked on the whole text first, since Trim would otherwise take a tab off the address and
  // Flatten would blank out a control character in the name.
  if (std::any_of(from.begin(), from.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; })) {
    return Fail(kStatusInvalidInput, "invalid sender address");
  }
  // The display name: between the first two double quotes.
  const auto q1 = from.find(L'"');
  // With fewer than two quotes q2 is npos and the name stays empty. For "Lab, Mail" in quotes at
  // the start, q1 is 0, q2 is 10 and the 9 characters between them are the name.
  const auto q2 = q1 == std::wstring::npos ? q1 : from.find(L'"', q1 + 1);
  displayName_ =
      q2 == std::wstring::npos ? std::string() : platform::text::ToUtf8(Flatten(from.substr(q1 + 1, q2 - q1 - 1)));
  // The address proper: between "<" and ">", else the whole text.
  std::wstring address = from;
  // The search starts at the closing quote, so a '<' inside the display name is not taken for the
  // start of the address. Without a '>' the rest of the text is used.
  if (const auto lt = from.find(L'<', q2 == std::wstring::npos ? 0 : q2); lt != std::wstring::npos) {
    const auto gt = from.find(L'>', lt + 1);
    address = from.substr(lt + 1, gt == std::wstring::npos ? std::wstring::npos : gt - lt - 1);
  } else if (q2 != std::wstring::npos) {
    address = from.substr(q2 + 1);
  }
  // The order counts: Ascii fills fromAddress_, then the trimmed text is stored back and checked,
  // so the member holds the trimmed form.
  if (!Ascii(address, fromAddress_) || !ValidAddress(fromAddress_ = Trim(fromAddress_))) {
    return Fail(kStatusInvalidInput, "invalid sender address");
  }
  domain_ = fromAddress_.substr(fromAddress_.rfind('@') + 1);
  Wipe(user_);
  Wipe(password_);
  // A login needs both parts. With one missing both stay empty, and SendMail goes without
  // authentication.
  if (!user.empty() && !password.empty()) {
    user_ = platform::text::ToUtf8(user);
    password_ = platform::text::ToUtf8(password);
  }
  return status_;
}

// The addresses go into the headers as they are, so they must have passed ValidAddress. Name and
// subject may hold any text, as they are encoded.
std::string CSMTPSender::ComposeMessage(const std::string& displayName, const std::string& fromAddress,
                                        const std::vector<std::string>& recipients, const std::wstring& subject,
                                        const std::wstring& body, std::int64_t time) {
  std::string message = "Return-Path: <>\r\n";
  char date[64] = {};
  const std::time_t when = static_cast<std::time_t>(time);
  std::tm local{};
  localtime_r(&when, &local);
  // Names of days and months in English whatever the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Seconds east of UTC. -12600 becomes "-0330": 12600 / 3600 is 3, and 12600 / 60 is 210, which
  // leaves 30 minutes.
  const long offset = local.tm_gmtoff;
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday % 7],
                local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', std::labs(offset) / 3600, (std::labs(offset) / 60) % 60);
  message += "Date: " + std::string(date) + "\r\n";
  message += displayName.empty() ? "From: <" + fromAddress + ">\r\n"
                                 : "From: " + EncodedWords(displayName) + " <" + fromAddress + ">\r\n";
  std::string to;
  for (const auto& r : recipients) to += (to.empty() ? "<" : ", <") + r + ">";
  message += "To: " + to + "\r\n";
  const std::string subjectText = platform::text::ToUtf8(Flatten(subject));
  message += subjectText.empty() ? "Subject: \r\n" : "Subject: " + EncodedWords(subjectText) + "\r\n";
  message +=
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string encoded = platform::text::Base64Encode(platform::text::ToUtf8(body));
  // Base64 keeps long lines, line breaks and leading dots of the body out of the SMTP dialogue. An
  // empty body adds no line.
  for (std::size_t at = 0; at < encoded.size(); at += 76) message += encoded.substr(at, 76) + "\r\n";
  return message;
}

std::int32_t CSMTPSender::SendMail(const std::wstring& recipients, const std::wstring& subject,
                                   const std::wstring& body) {
  if (error_) return status_;
  // Cleared for each new attempt: it tells whether this one failed because the server gave no
  // answer.
  unreachable_ = false;
  std::string list;
  if (!Ascii(recipients, list)) return Fail(kStatusInvalidInput, "invalid recipient address");
  std::vector<std::string> to;
  std::stringstream parts(list);
  for (std::string part; std::getline(parts, part, ';');) {
    part = Trim(part);
    if (part.empty()) continue;
    if (!ValidAddress(part)) return Fail(kStatusInvalidInput, "invalid recipient address");
    to.push_back(part);
  }
  if (to.empty() || to.size() > kMaxRecipients) return Fail(kStatusInvalidInput, "no or too many recipients");
  // A character takes at most 4 bytes in UTF-8, so the costly conversion runs only for a body that
  // could exceed the limit.
  if (body.size() * 4 > kMaxBodyBytes && platform::text::ToUtf8(body).size() > kMaxBodyBytes) {
    return Fail(kStatusInvalidInput, "message body too large");
  }

  Upload upload{ComposeMessage(displayName_, fromAddress_, to, subject, body, std::time(nullptr)), 0};
  CURL* curl = curl_easy_init();
  if (!curl) return Fail(kStatusSocketError, "cannot create the connection");
  curl_slist* rcpt = nullptr;
  for (const auto& r : to) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  // On port 465 TLS starts with the connection; on other ports the dialogue starts in plain text
  // and may switch by STARTTLS.
  const bool smtps = port_ == 465;
  // curl takes the path of an SMTP URL as the name to give in EHLO, here the sender's domain.
  const std::string url =
      std::string(smtps ? "smtps://" : "smtp://") + server_ + ":" + std::to_string(port_) + "/" + domain_;
  const std::string mailFrom = "<" + fromAddress_ + ">";
  Dialogue dialogue;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout_.count()));
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &OnRead);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
  // curl calls the debug function only in verbose mode. Without it the Dialogue would stay empty
  // and a refusal would look like an unreachable server.
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &OnDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &dialogue);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (cancelled_) {
    // curl leaves progress calls off by default, and OnProgress would not be called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled_);
  }
  if (!user_.empty()) {
    // Credentials only over TLS: STARTTLS is required, not just tried.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  } else {
    // Without a login TLS is used when the server offers it, and the mail goes in plain text
    // otherwise.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  }
  const CURLcode rc = curl_easy_perform(curl);
  // curl does not copy the recipient list, so it must live until the transfer is over.
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) {
    status_ = kStatusOk;
    return status_;
  }

  // Comes before the Dialogue is looked at, since a cancel can strike at any command. unreachable_
  // stays false.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(kStatusSocketError, "abandoned: the sender was stopped");
  const std::string why = std::string(curl_easy_strerror(rc)) + (errorText[0] ? std::string(": ") + errorText : "");
  if (dialogue.command.empty()) {
    if (dialogue.greeting != 0 && dialogue.greeting != 220) {
      return Fail(kStatusBadGreeting, "server greeting " + std::to_string(dialogue.greeting) + " (" + why + ")");
    }
    // No command went out: without any greeting the server counts as unreachable, while a 220
    // followed by a failure does not.
    unreachable_ = dialogue.greeting == 0;
    return Fail(kStatusSocketError, "SOCKET_ERROR: " + why);
  }
  // The refusal replaces the last command: after MAIL with 454 and QUIT with 221, MAIL and 454 are
  // judged.
  if (dialogue.refusedReply != 0) {
    dialogue.command = dialogue.refusedCommand;
    dialogue.reply = dialogue.refusedReply;
  } else if (dialogue.reply == 0) {
    // The last command got no answer: the connection failed or timed out,
    // or TLS could not be set up (STARTTLS itself answered).
    if (dialogue.command == "STARTTLS" || rc == CURLE_USE_SSL_FAILED) {
      return Fail(kStatusGreetingRefused, dialogue.command + " failed (" + why + ")");
    }
    // The whole message went out: the server may well have taken it. Sent
    // again, it could arrive twice.
    if (dialogue.command == "END-OF-DATA") {
      return Fail(kStatusSocketError,
                  "no reply to the end of the data, the message may have been delivered (" + why + ")");
    }
    // Silence before the end of the data: the message was not complete, so unlike the case above
    // the server is marked unreachable.
    unreachable_ = true;
    return Fail(kStatusSocketError, "SOCKET_ERROR: " + why);
  }
  const std::string refused = dialogue.command + " refused with " + std::to_string(dialogue.reply) + " (" + why + ")";
  if (rc == CURLE_USE_SSL_FAILED || dialogue.command == "EHLO" || dialogue.command == "HELO" ||
      dialogue.command == "AUTH" || dialogue.command == "STARTTLS") {
    return Fail(kStatusGreetingRefused, refused);
  }
  // Only 450 and 454 to MAIL count as busy. 451 to MAIL, or 450 to RCPT, ends as
  // kStatusMailRefused.
  if (dialogue.command == "MAIL" && (dialogue.reply == 450 || dialogue.reply == 454)) {
    return Fail(kStatusMailFromBusy, refused);
  }
  return Fail(kStatusMailRefused, refused);
}

}  // namespace Tarsk::NOTIFIER
