// norvacli_syntax_check ARGS...: reads ARGS as norvacli would read its
// arguments and builds the command they name, without running it and without
// a service. Exit code 0 when the command is well formed; 1 and the utility's
// own message on standard error when it is not. scripts/check_docs.py runs it
// on every utility command the documents show as runnable.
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

int main(int argc, char** argv) {
  std::vector<std::wstring> arguments{L"norvacli"};
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::text::FromUtf8(argv[i]));
  const std::wstring text = shell::BuildCommandLineText(arguments);
  try {
    shell::ParsedCommand parsed;
    shell::parse_command_line(text.data(), text.data() + text.size(), parsed);
    // A list file (/L) is read when the command is built; the document's
    // example file need not exist here, so such a command is only parsed.
    if (parsed.options.count(L"l")) return 0;
    shell::ShellCommandFactory factory;
    factory.CreateCommand(text);
  } catch (const shell::invalid_command_line_syntax& e) {
    std::cerr << platform::text::ToUtf8(shell::FormatSyntaxError(e.error_type, shell::OffendingWord(text, e.position)))
              << '\n';
    return 1;
  } catch (const shell::execution_error& e) {
    std::cerr << platform::text::ToUtf8(shell::FormatExecutionError(e)) << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
