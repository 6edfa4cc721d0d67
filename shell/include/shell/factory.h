// The command factory: command-line text to one command object, through the
// grammar and the registry of command names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/commands.h"
#include "shell/parsed_command.h"

namespace shell {

class Executor;

using CommandCreator = std::function<std::unique_ptr<command>(const ParsedCommand&)>;

struct CommandEntry {
  std::wstring name;
  CommandCreator creator;
};

// Lower-case command name to its creator. The process-wide registry holds the
// utility's fourteen commands from its first use on.
class CommandRegistry {
 public:
  static CommandRegistry& Instance();
  // False, and nothing changes, when the name is registered already.
  bool Register(const std::wstring& name, CommandCreator creator);
  const CommandEntry* Find(const std::wstring& name) const;

 private:
  CommandRegistry() = default;
  std::map<std::wstring, CommandEntry> entries_;
};

// The exit code of a result: its low 16 bits, sign-extended.
class ReturnCodeConverter {
 public:
  virtual ~ReturnCodeConverter() = default;
  virtual std::int16_t Convert(std::int32_t result) const = 0;
};

class ShellReturnCodeConverter : public ReturnCodeConverter {
 public:
  std::int16_t Convert(std::int32_t result) const override { return static_cast<std::int16_t>(result & 0xFFFF); }
};

class CommandAbstractFactory {
 public:
  virtual ~CommandAbstractFactory() = default;
  virtual std::unique_ptr<command> CreateCommand(const std::wstring& text) = 0;
  virtual Executor& GetExecutor() = 0;
  virtual const ReturnCodeConverter& GetReturnCodeConverter() = 0;
};

class ShellCommandFactory : public CommandAbstractFactory {
 public:
  using ExecutorMaker = std::function<std::unique_ptr<Executor>()>;

  // `make_executor` builds the executor on the first GetExecutor; by default
  // the utility's shell_executor.
  explicit ShellCommandFactory(ExecutorMaker make_executor = {});
  ~ShellCommandFactory() override;

  // Parses the text (invalid_command_line_syntax on a syntax error), turns
  // "/?" alone and "<command> /?" into HELP, and creates the command of the
  // name; an unregistered name raises std::logic_error "Class not
  // registered.", and errors of building the command pass on.
  std::unique_ptr<command> CreateCommand(const std::wstring& text) override;
  Executor& GetExecutor() override;
  const ReturnCodeConverter& GetReturnCodeConverter() override;

 private:
  ExecutorMaker make_executor_;
  std::unique_ptr<Executor> executor_;
};

}  // namespace shell
