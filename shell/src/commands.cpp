#include "shell/commands.h"

#include <climits>

#include "shell/scan_command.h"

namespace shell {

std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) c = FoldAscii(c);
  return text;
}

bool IsKeyword(const std::wstring& text, const wchar_t* keyword) {
  std::size_t i = 0;
  for (; keyword[i] != L'\0'; ++i) {
    if (i == text.size() || FoldAscii(text[i]) != keyword[i]) return false;
  }
  return i == text.size();
}

const std::wstring* FindOption(const ParsedCommand& parsed, const wchar_t* key) {
  auto it = parsed.options.find(key);
  return it == parsed.options.end() ? nullptr : &it->second;
}

int ReadDecimal(const std::wstring& text) {
  long long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    value = value * 10 + (c - L'0');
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
  const std::wstring full = full_path(*f);
  return full.empty() ? *f : full;
}

}  // namespace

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
      if (IsKeyword(*control, kActions[i])) action_ = i + 2;
    }
  }
}

tracecmd::tracecmd(const ParsedCommand& parsed) {
  const std::wstring* first = FirstArgument(parsed);
  if (!first || !IsKeyword(*first, L"on")) return;
  mode_ = 1;
  if (const std::wstring* lvl = FindOption(parsed, L"lvl")) {
    static constexpr const wchar_t* kLevels[] = {L"debug", L"info", L"warning", L"error", L"critical"};
    for (int i = 0; i < 5; ++i) {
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
    if (!p) throw execution_error(-5);
    pid_ = ReadDecimal(*p);
  } else {
    return;
  }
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
  static constexpr struct {
    const wchar_t* name;
    int topic;
  } kTopics[] = {{L"help", 1},  {L"/?", 1},       {L"scan", 2},  {L"scancritical", 3}, {L"update", 4},
                 {L"rollback", 5}, {L"rtp", 6},   {L"start", 7}, {L"stop", 8},         {L"task", 9},
                 {L"trace", 11}, {L"dump", 12},   {L"import", 13}, {L"export", 14}};
  for (const auto& row : kTopics) {
    if (IsKeyword(*first, row.name)) {
      topic_ = row.topic;
      return;
    }
  }
}

}  // namespace shell
