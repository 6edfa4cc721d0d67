// A worker-like client of IRpcBLConnectWP in its own process, for the tests.
//   worker_peer <endpoint>
// Reads one command a line and prints one answer a line; <pid> is a number
// or "self" (this process's own id):
//   register <pid>                   -> status <s>
//   registerex <pid>                 -> status <s> key <size> bases <folder>
//   env <pid>                        -> status <s> key <size> bases <folder>
//   event <pid> <rtid n> <reason>    -> status <s>   (a task state event)
//   unhealthy <pid>                  -> status <s>
//   restore <pid> <rtid n> <size>    -> status <s>
// A call that fails in the run-time answers its status.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "ipc/wp_interfaces.h"
#include "platform/text.h"
#include "tarsk/events/task_events.h"
#include "worker_peer.h"

using namespace Tarsk::Rpc;
namespace rpc = platform::rpc;

namespace {

std::int32_t Pid(const std::string& word) { return word == "self" ? ::getpid() : std::stoi(word); }

std::string Environment(std::int16_t status, const WPEnvironmentInfo& env) {
  return "status " + std::to_string(status) + " key " + std::to_string(env.settingsKey.size()) + " bases " +
         platform::text::ToUtf8(env.basesFolder);
}

std::string Run(rpc::BindingHandle b, const std::string& line) {
  std::istringstream in(line);
  std::string what, pid_word;
  in >> what >> pid_word;
  const std::int32_t pid = Pid(pid_word);
  using I = IRpcBLConnectWP;
  if (what == "register") {
    return "status " + std::to_string(rpc::Call<I::Register>(b, pid, WorkerEndpoint(pid)));
  }
  if (what == "registerex") {
    WPEnvironmentInfo env;
    const std::int16_t s = rpc::Call<I::RegisterEx>(b, pid, WorkerEndpoint(pid), env);
    return Environment(s, env);
  }
  if (what == "env") {
    WPEnvironmentInfo env;
    const std::int16_t s = rpc::Call<I::GetEnvironmentInfo>(b, pid, env);
    return Environment(s, env);
  }
  if (what == "event") {
    std::uint32_t n = 0;
    std::int32_t reason = 0;
    in >> n >> reason;
    Tarsk::Events::TaskStateEvent event(wpconntest::TaskId(n), Tarsk::kTaskStateRunning,
                                        Tarsk::kTaskStateStarting, reason);
    rpc::Call<I::ReceiveEvent>(b, pid, event.GetType(), Tarsk::Events::GetEventBinary(event));
    return "status 0";
  }
  if (what == "unhealthy") {
    rpc::Call<I::ReportUnhealthy>(b, pid);
    return "status 0";
  }
  if (what == "restore") {
    std::uint32_t n = 0;
    std::size_t size = 0;
    in >> n >> size;
    rpc::Call<I::SaveRestoreContext>(b, pid, wpconntest::TaskId(n), RpcBlob(size, 0x5A));
    return "status 0";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::wstring text = L"ncalrpc:[" + platform::text::FromUtf8(argv[1]) + L"]";
  rpc::BindingHandle b = nullptr;
  if (rpc::BindingFromStringBinding(text.c_str(), b) != 0) return 3;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string answer;
    try {
      answer = Run(b, line);
    } catch (const rpc::Exception& e) {
      answer = "status " + std::to_string(e.status());
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  rpc::BindingFree(b);
  return 0;
}
