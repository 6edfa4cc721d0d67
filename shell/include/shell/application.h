// The process entry and the run loop of norvacli: one command per process.
//
//   norvacli                 the overview of the commands (as HELP)
//   norvacli HELP SCAN       the usage of SCAN (as SCAN /?)
//   norvacli SCAN /srv /W:scan.log
//
// The program prints its banner and a blank line on standard output, then
// what the command produces; errors go to standard error (in colour on a
// terminal); every run ends with an empty line. The result is a signed 16-bit
// value that main returns; a shell sees its low 8 bits (-5 as 251).
#pragma once

#include <cstdint>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include "shell/factory.h"

namespace shell {

class ShellApplication {
 public:
  explicit ShellApplication(std::shared_ptr<CommandAbstractFactory> factory) : factory_(std::move(factory)) {}

  // `arguments` is the whole argument vector, the program name first.
  std::int16_t Run(const std::vector<std::wstring>& arguments);

 private:
  std::shared_ptr<CommandAbstractFactory> factory_;
};

// The command text the grammar reads: the arguments behind the program name,
// joined by one space, with the double quotes the shell took away put back
// where the grammar needs them: around an argument that holds a space (around
// its value when it is an option "/word:value"), and around the value of
// /EM:, which the grammar takes only quoted. Arguments that hold a double
// quote stay as they are. White space at both ends is removed. A lone
// "--help" or "-h" is "/?", the general help.
std::wstring BuildCommandLineText(const std::vector<std::wstring>& arguments);

// The word of the command text in which a syntax error at `position` lies.
std::wstring OffendingWord(const std::wstring& text, std::int32_t position);

// The user's locale (from the environment), or the classic one when the
// environment names none that exists.
std::locale GetUserLocale();

// Message 108 with the program's version.
std::wstring BuildBanner();
// The four parts of the program's version joined by points; empty when the
// program has none.
std::wstring GetFileVersionText();

// Configures the logging library from the registry value "Configuration" of
// the product's "Trace" key; without the key nothing is configured, and no
// failure of this step stops the program.
void ConfigureLoggingFromRegistry();

// The whole process: logging, factory, run; returns the result for main.
int ShellMain(int argc, char** argv);

}  // namespace shell
