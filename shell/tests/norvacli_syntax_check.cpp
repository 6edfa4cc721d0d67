// norvacli_syntax_check: reads command lines as norvacli would read its
// arguments and builds the command each names, without running it and
// without a service. scripts/check_docs.py runs it on every utility command
// the documents show as runnable.
//
//   norvacli_syntax_check ARGS...   one command; exit code 0 when it is well
//                                   formed, else 1 and the utility's own
//                                   message on standard error
//   norvacli_syntax_check --batch   one command a line on standard input, its
//                                   arguments separated by tabs; one answer a
//                                   line on standard output: "ok", or "error"
//                                   and the message (its line breaks as
//                                   spaces) after a tab
#include <iostream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "shell/application.h"
#include "shell/commands.h"
#include "shell/factory.h"
#include "shell/grammar.h"
#include "shell/return_codes.h"
#include "shell/syntax_error.h"

namespace {

// The utility's message for the command of `arguments`, or "" when it is well formed.
std::string Check(const std::vector<std::string>& arguments) {
  std::vector<std::wstring> wide{L"norvacli"};
  for (const std::string& a : arguments) wide.push_back(platform::text::FromUtf8(a));
  const std::wstring text = shell::BuildCommandLineText(wide);
  try {
    shell::ParsedCommand parsed;
    shell::parse_command_line(text.data(), text.data() + text.size(), parsed);
    // A list file (/L) is read when the command is built; the document's
    // example file need not exist here, so such a command is only parsed.
    if (parsed.options.count(L"l")) return "";
    shell::ShellCommandFactory factory;
    factory.CreateCommand(text);
  } catch (const shell::invalid_command_line_syntax& e) {
    return platform::text::ToUtf8(shell::FormatSyntaxError(e.error_type, shell::OffendingWord(text, e.position)),
                                  platform::text::Unconvertible::kReplaceEach);
  } catch (const shell::execution_error& e) {
    return platform::text::ToUtf8(shell::FormatExecutionError(e), platform::text::Unconvertible::kReplaceEach);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--batch") {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::vector<std::string> arguments;
      std::size_t from = 0;
      while (from <= line.size() && !line.empty()) {
        std::size_t tab = line.find('\t', from);
        if (tab == std::string::npos) tab = line.size();
        arguments.push_back(line.substr(from, tab - from));
        from = tab + 1;
      }
      std::string message = Check(arguments);
      if (message.empty()) {
        std::cout << "ok\n";
      } else {
        for (char& c : message)
          if (c == '\n' || c == '\r') c = ' ';
        std::cout << "error\t" << message << '\n';
      }
    }
    return 0;
  }
  const std::string message = Check(std::vector<std::string>(argv + 1, argv + argc));
  if (message.empty()) return 0;
  std::cerr << message << '\n';
  return 1;
}
