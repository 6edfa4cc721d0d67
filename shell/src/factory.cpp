/*
 * Turns a command line into a command object: the text is parsed, requests for help are rewritten
 * as the help command, and the lower-cased name selects a creator from a process-wide registry.
 * The factory also supplies the executor that runs commands, made on first use, and the return
 * code converter.
 */
#include "shell/factory.h"

#include <stdexcept>

#include "shell/executor.h"
#include "shell/grammar.h"
#include "shell/scan_command.h"

namespace shell {
namespace {

template <class T>
CommandCreator CreatorOf() {
  return [](const ParsedCommand& parsed) -> std::unique_ptr<command> { return std::make_unique<T>(parsed); };
}

}  // namespace

CommandRegistry& CommandRegistry::Instance() {
  // Built once, on the first call, and not deleted, so it outlives static destructors that might
  // still use it. Names are registered in lower case because CreateCommand folds the name before
  // the lookup.
  static CommandRegistry* registry = [] {
    auto* r = new CommandRegistry;
    r->Register(L"scan", CreatorOf<scancmd>());
    r->Register(L"scancritical", CreatorOf<fullscancmd>());
    r->Register(L"update", CreatorOf<updatecmd>());
    r->Register(L"rollback", CreatorOf<rollbackcmd>());
    r->Register(L"rtp", CreatorOf<rtpcmd>());
    r->Register(L"start", CreatorOf<startcmd>());
    r->Register(L"stop", CreatorOf<stopcmd>());
    r->Register(L"task", CreatorOf<taskcmd>());
    r->Register(L"trace", CreatorOf<tracecmd>());
    r->Register(L"dump", CreatorOf<dumpcmd>());
    r->Register(L"import", CreatorOf<importcmd>());
    r->Register(L"export", CreatorOf<exportcmd>());
    r->Register(L"fbreset", CreatorOf<fbresetcmd>());
    r->Register(L"help", CreatorOf<helpcmd>());
    return r;
  }();
  return *registry;
}

bool CommandRegistry::Register(const std::wstring& name, CommandCreator creator) {
  // A duplicate name keeps the first entry and returns false.
  return entries_.emplace(name, CommandEntry{name, std::move(creator)}).second;
}

const CommandEntry* CommandRegistry::Find(const std::wstring& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

ShellCommandFactory::ShellCommandFactory(ExecutorMaker make_executor) : make_executor_(std::move(make_executor)) {
  if (!make_executor_) make_executor_ = [] { return std::make_unique<shell_executor>(MakeCommandProcessors()); };
}

ShellCommandFactory::~ShellCommandFactory() = default;

std::unique_ptr<command> ShellCommandFactory::CreateCommand(const std::wstring& text) {
  ParsedCommand parsed;
  parse_command_line(text.data(), text.data() + text.size(), parsed);
  // "scan /?" becomes help with the argument "scan"; a bare "/?" leaves the name empty and becomes
  // help without one. Help itself is exempt, since there "/?" is a topic.
  if (parsed.name.empty() ||
      (!IsKeyword(parsed.name, L"help") && !parsed.arguments.empty() && parsed.arguments.front() == L"/?")) {
    ParsedCommand help;
    help.name = L"help";
    if (!parsed.name.empty()) help.arguments.push_back(parsed.name);
    parsed = std::move(help);
  }
  parsed.name = LowerAscii(parsed.name);
  const CommandEntry* entry = CommandRegistry::Instance().Find(parsed.name);
  if (!entry) throw std::logic_error("Class not registered.");
  return entry->creator(parsed);
}

Executor& ShellCommandFactory::GetExecutor() {
  // The maker runs once; later calls return the same executor, which the factory owns.
  if (!executor_) executor_ = make_executor_();
  return *executor_;
}

const ReturnCodeConverter& ShellCommandFactory::GetReturnCodeConverter() {
  static const ShellReturnCodeConverter converter;
  return converter;
}

}  // namespace shell
