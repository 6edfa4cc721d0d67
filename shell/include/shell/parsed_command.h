// What the command-line grammar reads out of the command line.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace shell {

struct ParsedCommand {
  // The command keyword as typed; empty only for the bare help form "/?".
  std::wstring name;
  // The positional arguments in the order typed, quotes removed.
  std::vector<std::wstring> arguments;
  // Option key (a fixed lower-case word of the grammar) to the value as typed;
  // a flag option holds its own word without the slash. Each key at most once.
  std::map<std::wstring, std::wstring> options;
};

}  // namespace shell
