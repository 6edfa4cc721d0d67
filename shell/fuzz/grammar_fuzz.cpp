// Any command text either parses into a command or gives a syntax error or
// an execution error; nothing else escapes and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "shell/application.h"
#include "shell/factory.h"
#include "shell/grammar.h"
#include "shell/return_codes.h"
#include "shell/syntax_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The bytes as the arguments of a process: NUL separates them.
  std::vector<std::wstring> arguments{L"norvacli"};
  std::size_t from = 0;
  while (from <= bytes.size()) {
    std::size_t nul = bytes.find('\0', from);
    if (nul == std::string::npos) nul = bytes.size();
    arguments.push_back(platform::text::FromUtf8(std::string_view(bytes).substr(from, nul - from)));
    from = nul + 1;
  }
  const std::wstring text = shell::BuildCommandLineText(arguments);
  shell::ShellCommandFactory factory;
  try {
    // A list file named by the input could be any file of this machine, even
    // one that blocks (a FIFO, a terminal): parse such texts only.
    shell::ParsedCommand parsed;
    shell::parse_command_line(text.data(), text.data() + text.size(), parsed);
    if (parsed.options.count(L"l")) return 0;
    factory.CreateCommand(text);
  } catch (const shell::invalid_command_line_syntax& e) {
    if (e.error_type < 1 || e.error_type > 10 || e.position < 0 ||
        static_cast<std::size_t>(e.position) > text.size())
      __builtin_trap();
    shell::FormatSyntaxError(e.error_type, shell::OffendingWord(text, e.position));
  } catch (const shell::execution_error& e) {
    shell::FormatExecutionError(e);
  }
  return 0;
}
