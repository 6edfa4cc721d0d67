/*
 * Joins the program's arguments into one text, has a command made from it and executed, and turns
 * the outcome into the exit code. ShellMain decodes the arguments and calls Run, which puts
 * console buffers under std::wcout and std::wcerr, prints the banner, gets the command from the
 * factory and hands it to the executor. An exception on that way becomes a printed message and a
 * code from the converter. Both streams get their old buffers and locales back before Run ends,
 * since the console buffers are its locals.
 */
#include "shell/application.h"

#include <iostream>

#include "platform/logging.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "shell/console.h"
#include "shell/executor.h"
#include "shell/grammar.h"
#include "shell/messages.h"
#include "shell/return_codes.h"
#include "shell/syntax_error.h"
#include "tool/system/trace_configuration.h"

namespace shell {
namespace {

bool IsWhite(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// "/word:" at the start of an argument: the length up to and with the colon,
// else 0.
std::size_t OptionPrefix(const std::wstring& argument) {
  // The shortest prefix is a slash, one letter and the colon.
  if (argument.size() < 3 || argument[0] != L'/') return 0;
  std::size_t i = 1;
  while (i < argument.size() && ((argument[i] >= L'a' && argument[i] <= L'z') ||
                                 (argument[i] >= L'A' && argument[i] <= L'Z')))
    ++i;
  // "/em:*.tmp" gives 4. "/:x" has no letter (i stays 1) and gives 0, as does a word without a
  // colon.
  return i > 1 && i < argument.size() && argument[i] == L':' ? i + 1 : 0;
}

// Puts back the quotes that the grammar needs around a value with spaces: "/f:my dir" has the
// prefix length 3 and becomes /f:"my dir". An argument that already holds a quote mark goes
// through unchanged.
std::wstring Requoted(const std::wstring& argument) {
  // Without the pair of quotes an empty argument would vanish between two separators.
  if (argument.empty()) return L"\"\"";
  if (argument.find_first_of(kQuoteMarks) != std::wstring::npos) return argument;
  const std::size_t prefix = OptionPrefix(argument);
  // A prefix of 4 is exactly two letters, here "em" in either case. Its value is quoted even
  // without a space, unless it is empty.
  const bool masks = prefix == 4 && (argument[1] == L'e' || argument[1] == L'E') &&
                     (argument[2] == L'm' || argument[2] == L'M');
  if (argument.find(L' ') == std::wstring::npos && !(masks && argument.size() > prefix)) return argument;
  return argument.substr(0, prefix) + L"\"" + argument.substr(prefix) + L"\"";
}

}  // namespace

std::wstring BuildCommandLineText(const std::vector<std::wstring>& arguments) {
  if (arguments.size() <= 1) return std::wstring();
  // The way every other program is asked for its usage: the general help.
  if (arguments.size() == 2 && (arguments[1] == L"--help" || arguments[1] == L"-h")) return L"/?";
  std::wstring text;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) text += L' ';
    text += Requoted(arguments[i]);
  }
  // begin stops at end, so a text of white space alone gives an empty string. Error positions
  // count from the trimmed text.
  std::size_t end = text.size();
  while (end > 0 && IsWhite(text[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && IsWhite(text[begin])) ++begin;
  return text.substr(begin, end - begin);
}

// Gives the word around the position. In "SCAN /x foo" position 5 gives "/x", and position 4, the
// blank itself, gives the word before it, "SCAN". A negative position counts as 0, one past the
// end as the end.
std::wstring OffendingWord(const std::wstring& text, std::int32_t position) {
  const std::size_t pos = position < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(position), text.size());
  // Position 0 is handled apart because pos - 1 would wrap round and search the whole text.
  const std::size_t blank_before = pos == 0 ? std::wstring::npos : text.rfind(L' ', pos - 1);
  const std::size_t begin = blank_before == std::wstring::npos ? 0 : blank_before + 1;
  const std::size_t end = std::min(text.find(L' ', pos), text.size());
  return text.substr(begin, end - begin);
}

std::locale GetUserLocale() {
  try {
    // Throws when the environment names a locale the system does not have; the classic one then
    // serves.
    return std::locale("");
  } catch (const std::exception&) {
    return std::locale::classic();
  }
}

std::wstring GetFileVersionText() {
#ifdef NORVA_FILE_VERSION
  return platform::text::FromUtf8(NORVA_FILE_VERSION);
#else
  return std::wstring();
#endif
}

std::wstring BuildBanner() { return platform::resources::FormatText(LoadMessage(108), {GetFileVersionText()}); }

namespace {
// Logs the error being handled with its text, once, and gives the text.
std::string LogFailure(const char* what) {
  // Needs an exception in flight, so it is called from catch blocks only.
  std::string text = Quenta::CurrentErrorText();
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, what << text);
  return text;
}
}  // namespace

void ConfigureLoggingFromRegistry() { Tarsk::ConfigureTraceFromRegistry(); }

std::int16_t ShellApplication::Run(const std::vector<std::wstring>& arguments) {
  const std::locale locale = GetUserLocale();
  shell::console::console_buffer out(shell::console::kStandardOutput);
  shell::console::console_buffer err(shell::console::kStandardError);
  std::wstreambuf* previous_out = std::wcout.rdbuf(&out);
  std::wstreambuf* previous_err = std::wcerr.rdbuf(&err);
  const std::locale previous_out_locale = std::wcout.imbue(locale);
  const std::locale previous_err_locale = std::wcerr.imbue(locale);

  const std::wstring text = BuildCommandLineText(arguments);
  const ReturnCodeConverter& converter = factory_->GetReturnCodeConverter();
  std::int16_t result = 0;
  try {
    std::wcout << BuildBanner() << std::endl;
    // Without a command the result stays 0 and only the banner is printed.
    if (std::unique_ptr<command> cmd = factory_->CreateCommand(text)) {
      result = factory_->GetExecutor().Execute(*cmd);
    }
  } catch (const invalid_command_line_syntax& e) {
    // The position refers to the same trimmed text that was given to the factory. This handler has
    // to stand before the one for std::exception, from which the syntax error derives.
    PrintErrorText(FormatSyntaxError(e.error_type, OffendingWord(text, e.position)));
    result = converter.Convert(-5);
  } catch (const execution_error& e) {
    PrintErrorText(FormatExecutionError(e));
    result = converter.Convert(e.code());
  } catch (const std::exception& e) {
    LogFailure("command failed: ");
    PrintErrorText(std::string(e.what()));
    result = converter.Convert(-99);
  } catch (...) {
    LogFailure("command failed: ");
    PrintError(125);
    result = converter.Convert(-99);
  }
  // Resets the colour before the last line break, so that the terminal is not left coloured.
  std::wcout << shell::console::restore_text_color << L"\n" << std::flush;

  // The flush has to come before the buffers are exchanged: it goes to the buffer the stream holds
  // at that moment.
  std::wcerr.flush();
  std::wcout.imbue(previous_out_locale);
  std::wcerr.imbue(previous_err_locale);
  std::wcout.rdbuf(previous_out);
  std::wcerr.rdbuf(previous_err);
  return result;
}

int ShellMain(int argc, char** argv) {
  ConfigureLoggingFromRegistry();
  try {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(platform::text::FromUtf8(argv[i] ? argv[i] : ""));
    ShellApplication application(std::make_shared<ShellCommandFactory>());
    return application.Run(arguments);
  } catch (...) {
    // The console itself could not be set up.
    std::cerr << LogFailure("norvacli: ") << std::endl;
    // As a process exit status only the low eight bits are seen: 157.
    return -99;
  }
}

}  // namespace shell
