/*
 * Builds the command objects from a parsed command line. Each constructor looks up its arguments
 * and options, compares words without regard to ASCII case and stores the outcome in its own
 * fields, or for an update in the settings. Required options that are missing and sources that
 * exclude each other or are not supported raise execution_error with the result code. An action or
 * level word that matches nothing leaves the field at its default.
 */
#include "shell/commands.h"

#include <climits>

#include "shell/scan_command.h"

namespace shell {

std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) c = FoldAscii(c);
  return text;
}

// Only the text is folded, so the keyword has to be given in lower case. A shorter text fails
// inside the loop, a longer one at the final length check.
bool IsKeyword(const std::wstring& text, const wchar_t* keyword) {
  std::size_t i = 0;
  for (; keyword[i] != L'\0'; ++i) {
    if (i == text.size() || FoldAscii(text[i]) != keyword[i]) return false;
  }
  return i == text.size();
}

// The pointer leads into the parsed command and is valid only as long as that option lives.
const std::wstring* FindOption(const ParsedCommand& parsed, const wchar_t* key) {
  auto it = parsed.options.find(key);
  return it == parsed.options.end() ? nullptr : &it->second;
}

// Reads the leading digits: "12ab" gives 12, and a text that starts with no digit gives 0.
int ReadDecimal(const std::wstring& text) {
  long long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    value = value * 10 + (c - L'0');
    // Checked after each digit, so the wider type cannot overflow. "3000000000" gives 2147483647.
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

namespace {

const std::wstring* FirstArgument(const ParsedCommand& parsed) {
  return parsed.arguments.empty() ? nullptr : &parsed.arguments.front();
}

// The full path of a required folder option "f"; -5 when it is missing.
std::wstring RequiredFolder(const ParsedCommand& parsed) {
  const std::wstring* f = FindOption(parsed, L"f");
  if (!f) throw execution_error(-5);
  // When no full path comes back, the folder is kept as it was typed.
  const std::wstring full = full_path(*f);
  return full.empty() ? *f : full;
}

}  // namespace

updatecmd::updatecmd(const ParsedCommand& parsed) {
  const std::wstring* source = FindOption(parsed, L"source");
  // Exactly one of the two is accepted, a list of addresses or the source option: neither gives
  // -5, both give -237.
  if (parsed.arguments.empty() && !source) throw execution_error(-5);
  if (!parsed.arguments.empty() && source) throw execution_error(-237);
  // The updater reads http(s) addresses and folders; an FTP source is refused
  // here rather than failing in the service for a reason nobody is told.
  for (const std::wstring& url : parsed.arguments) {
    // An address shorter than six characters is compared whole, as substr cuts at the end of the
    // text.
    if (IsKeyword(url.substr(0, 6), L"ftp://")) throw execution_error(-239);
  }
  Tarsk::Settings::UpdateSourceOptions& sources = settings_.CommonSettings.SourceOptions.value;
  Tarsk::Settings::UpdateConnectionOptions& connection = settings_.CommonSettings.ConnectionOptions.value;
  // The value of these switches is a word. Here only "usevr" turns the setting on, while for
  // proxyforvr every word but "noproxyforvr" does. An absent option leaves the default.
  if (const std::wstring* v = FindOption(parsed, L"usevr")) {
    sources.UseVRServersWhenUnavailable = IsKeyword(*v, L"usevr");
  }
  if (const std::wstring* v = FindOption(parsed, L"proxyforvr")) {
    connection.UseProxyForVRServers = !IsKeyword(*v, L"noproxyforvr");
  }
  if (const std::wstring* v = FindOption(parsed, L"proxyforcustom")) {
    connection.UseProxyForCustomSources = IsKeyword(*v, L"useproxyforcustom");
  }
  if (const std::wstring* v = FindOption(parsed, L"reg")) connection.PreferredCountry = *v;
  if (const std::wstring* v = FindOption(parsed, L"aproxy")) {
    connection.ProxyUsage = 2;
    connection.ProxyServer = *v;
    // The port is looked up only when a proxy server is given.
    if (const std::wstring* port = FindOption(parsed, L"pproxy")) {
      connection.ProxyPort = static_cast<std::uint32_t>(ReadDecimal(*port));
    }
  }
  if (FindOption(parsed, L"useproxyforlocal")) connection.ProxyBypassLocalAddresses = false;
  if (const std::wstring* v = FindOption(parsed, L"authtype")) {
    // The option's numbers are not those of the setting: 0 becomes 1, 1 becomes 3 and 2 stays 2.
    if (*v == L"0") connection.ProxyAuthType = 1;
    if (*v == L"1") connection.ProxyAuthType = 3;
    if (*v == L"2") connection.ProxyAuthType = 2;
  }
  // Tests the setting's numbers, so option values 1 and 2 lead here and the name and password are
  // taken.
  if (connection.ProxyAuthType == 2 || connection.ProxyAuthType == 3) {
    if (const std::wstring* user = FindOption(parsed, L"proxyuser")) connection.ProxyAuthUser = *user;
    if (const std::wstring* password = FindOption(parsed, L"proxypwd")) {
      for (const wchar_t c : *password) {
        // A character beyond the 16-bit range goes as its surrogate pair.
        const std::uint32_t code = static_cast<std::uint32_t>(c);
        // Appends one 16-bit unit, low byte first: "A" is stored as 41 00. No terminator follows
        // the password.
        auto unit = [&](std::uint16_t u) {
          connection.ProxyAuthPassword.push_back(static_cast<std::uint8_t>(u & 0xFF));
          connection.ProxyAuthPassword.push_back(static_cast<std::uint8_t>(u >> 8));
        };
        if (code > 0xFFFF) {
          // For U+1F600 the rest after subtracting 0x10000 is 0xF600; its upper bits 0x3D give
          // 0xD83D and its lower ten bits 0x200 give 0xDE00.
          unit(static_cast<std::uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
          unit(static_cast<std::uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
          unit(static_cast<std::uint16_t>(code));
        }
      }
    }
  }
  if (const std::wstring* v = FindOption(parsed, L"ftppassive")) {
    connection.UseFtpPassiveMode = !IsKeyword(*v, L"noftppassive");
  }
  if (const std::wstring* v = FindOption(parsed, L"timeout")) {
    connection.FtpConnectionTimeout = static_cast<std::uint32_t>(ReadDecimal(*v));
  }
  if (const std::wstring* v = FindOption(parsed, L"w")) report_file_ = *v;
  if (const std::wstring* v = FindOption(parsed, L"alias")) alias_ = *v;
  if (!parsed.arguments.empty()) {
    sources.SourceType = 3;
    for (const std::wstring& url : parsed.arguments) sources.CustomSources.push_back(Tarsk::Settings::UpdateSourceOptions::CustomSource{url, true});
  }
  // Cannot overwrite the type 3 set above, because a source together with addresses was refused at
  // the start.
  if (source) {
    if (IsKeyword(*source, L"cv")) sources.SourceType = 1;
    if (IsKeyword(*source, L"vr")) sources.SourceType = 2;
  }
  if (FindOption(parsed, L"ansi")) report_encoding_ = 2;
}

rtpcmd::rtpcmd(const ParsedCommand& parsed) {
  if (const std::wstring* control = FindOption(parsed, L"control")) {
    if (IsKeyword(*control, L"start")) action_ = 1;
    if (IsKeyword(*control, L"stop")) action_ = 2;
  }
  if (const std::wstring* target = FirstArgument(parsed)) {
    if (IsKeyword(*target, L"on-access")) target_ = 2;
    if (IsKeyword(*target, L"script-checker")) target_ = 3;
  }
}

taskcmd::taskcmd(const ParsedCommand& parsed) {
  if (const std::wstring* alias = FirstArgument(parsed)) alias_ = *alias;
  if (const std::wstring* control = FindOption(parsed, L"control")) {
    static constexpr const wchar_t* kActions[] = {L"start", L"stop", L"pause", L"resume", L"state", L"statistics"};
    for (int i = 0; i < 6; ++i) {
      // Actions count from 2 in the order of the array, so "pause" at index 2 becomes 4.
      // Reordering the words would change their meaning.
      if (IsKeyword(*control, kActions[i])) action_ = i + 2;
    }
  }
}

tracecmd::tracecmd(const ParsedCommand& parsed) {
  const std::wstring* first = FirstArgument(parsed);
  // Leaves before the folder is demanded, so turning tracing off needs no options.
  if (!first || !IsKeyword(*first, L"on")) return;
  mode_ = 1;
  if (const std::wstring* lvl = FindOption(parsed, L"lvl")) {
    static constexpr const wchar_t* kLevels[] = {L"debug", L"info", L"warning", L"error", L"critical"};
    for (int i = 0; i < 5; ++i) {
      // Levels count from 1: "warning" at index 2 becomes 3.
      if (IsKeyword(*lvl, kLevels[i])) level_ = i + 1;
    }
  }
  folder_ = RequiredFolder(parsed);
  if (const std::wstring* s = FindOption(parsed, L"s")) max_file_size_ = ReadDecimal(*s);
}

dumpcmd::dumpcmd(const ParsedCommand& parsed) {
  const std::wstring* first = FirstArgument(parsed);
  if (!first || IsKeyword(*first, L"off")) return;
  if (IsKeyword(*first, L"on")) {
    mode_ = 1;
  } else if (IsKeyword(*first, L"snapshot")) {
    mode_ = 3;
    const std::wstring* p = FindOption(parsed, L"p");
    // A snapshot needs both the process and the folder; either one missing gives -5.
    if (!p) throw execution_error(-5);
    pid_ = ReadDecimal(*p);
  } else {
    return;
  }
  // Reached only for "on" and "snapshot"; the other forms have returned without asking for a
  // folder.
  folder_ = RequiredFolder(parsed);
}

importcmd::importcmd(const ParsedCommand& parsed) {
  if (const std::wstring* file = FirstArgument(parsed)) file_ = *file;
}

exportcmd::exportcmd(const ParsedCommand& parsed) {
  if (const std::wstring* file = FirstArgument(parsed)) file_ = *file;
}

helpcmd::helpcmd(const ParsedCommand& parsed) {
  const std::wstring* first = FirstArgument(parsed);
  if (!first) return;
  // Maps the word after the help command to a topic number. A word without a row leaves the
  // default topic, so a new command needs a row here to be found.
  static constexpr struct {
    const wchar_t* name;
    int topic;
  } kTopics[] = {{L"help", 1},     {L"/?", 1},    {L"scan", 2},    {L"scancritical", 3}, {L"update", 4},
                 {L"rollback", 5}, {L"rtp", 6},   {L"start", 7},   {L"stop", 8},         {L"task", 9},
                 {L"trace", 11},   {L"dump", 12}, {L"import", 13}, {L"export", 14},      {L"fbreset", 15}};
  for (const auto& row : kTopics) {
    if (IsKeyword(*first, row.name)) {
      topic_ = row.topic;
      return;
    }
  }
}

}  // namespace shell
