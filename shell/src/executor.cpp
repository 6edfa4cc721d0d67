/*
 * Runs a parsed command by double dispatch: Execute hands the executor to the command, which calls
 * back the process overload for its own type. The base part sets up the service client, the event
 * texts and the events beforehand. Help is answered here by mapping its topic to a usage message.
 */
#include "shell/executor.h"

#include <unistd.h>

#include <atomic>
#include <iostream>

#include "quenta/util/path.h"
#include "shell/messages.h"

namespace shell {
namespace {

std::atomic<shell_executor*> g_current{nullptr};

// Event texts are cut to one less than this, 4095 characters.
constexpr std::size_t kEventTextBuffer = 4096;

std::wstring ProgramFolder() {
  try {
    return winapi::get_module_folder();
  } catch (const std::exception&) {
    return std::wstring();
  }
}

}  // namespace

ExecutorBase::ExecutorBase(std::unique_ptr<ServiceClient> client)
    : client_(client ? std::move(client) : MakeServiceClient()),
      event_texts_(EventTextLibrary::Load(ProgramFolder(), L"evlocres.cat", kEventTextBuffer)) {
  for (winapi::Event* e : {&started_event_, &finished_event_, &suspended_event_, &resumed_event_, &break_event_})
    e->Create(false, false);
  event_texts_.SetSeparator(L"\t");
}

shell_executor::shell_executor(std::unique_ptr<CommandProcessors> processors, std::unique_ptr<ServiceClient> client)
    : ExecutorBase(std::move(client)), processors_(std::move(processors)) {
  // Binding comes before publishing, so Current cannot return an executor whose processors are
  // still unbound. The processors must not be null.
  processors_->Bind(*this);
  g_current.store(this);
}

shell_executor::~shell_executor() {
  shell_executor* self = this;
  // Clears the pointer only if it still names this executor; one constructed later stays current.
  g_current.compare_exchange_strong(self, nullptr);
}

shell_executor* shell_executor::Current() { return g_current.load(); }

std::int16_t shell_executor::Execute(command& command) {
  std::wcout << std::left << std::endl;
  return command.accept(*this);
}

std::uint32_t UsageMessageOf(int topic) {
  static constexpr int kTopics[][2] = {{1, 109}, {2, 112}, {3, 113},  {4, 116},  {5, 117},  {6, 115},  {7, 110},
                                       {8, 111}, {9, 114}, {11, 121}, {12, 122}, {13, 118}, {14, 119}, {15, 120}};
  for (const auto& row : kTopics) {
    if (row[0] == topic) return static_cast<std::uint32_t>(row[1]);
  }
  // A topic without a row, such as 10, gives 0; help then prints nothing and still returns 0.
  return 0;
}

std::int16_t shell_executor::process(const helpcmd& c) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.helpcmd.command=" << c.topic());
  if (const std::uint32_t message = UsageMessageOf(c.topic())) PrintMessage(message);
  return 0;
}

}  // namespace shell
