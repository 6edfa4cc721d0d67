// A stand-in for the worker program in the worker-process manager's tests.
// Started without arguments, as the service starts its workers; it serves
// the worker-control interface on "norva_tarsk_wp:<pid>" (owner only) and
// registers with "norva_tarsk_bl". What else it does comes from the file
// "test_worker.mode" in the run-time folder (one word; no file: normal):
//   normal     registers; ends on Shutdown
//   silent     never registers
//   exit       ends at once with status 3
//   stubborn   registers; answers Shutdown but goes on running
//   unhealthy  registers; reports its engine unhealthy when told to reload
//              its bases
// Each control call it gets, and its registration's status, is appended as a
// line to "test_worker_<pid>.calls" in the run-time folder. Once its server
// runs (every thread of it started) it prints "listening" on its standard
// output.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/wp_interfaces.h"

using namespace Tarsk::Rpc;
namespace rpc = platform::rpc;

namespace {

std::mutex g_lock;
std::string g_calls;

void Note(const std::string& line) {
  std::lock_guard guard(g_lock);
  std::ofstream(g_calls, std::ios::app) << line << "\n";
}

// Calls the service through a binding of its own; a failure is noted.
template <typename F>
void Call(F call) {
  rpc::BindingHandle service = nullptr;
  const std::wstring binding = std::wstring(L"ncalrpc:[") + kServiceEndpoint + L"]";
  if (rpc::BindingFromStringBinding(binding.c_str(), service) != 0) return Note("no binding");
  try {
    call(service);
  } catch (const rpc::Exception& e) {
    Note("call failed " + std::to_string(e.status()));
  }
  rpc::BindingFree(service);
}

std::string Mode(const std::string& folder) {
  std::string mode = "normal";
  std::ifstream(folder + "/test_worker.mode") >> mode;
  return mode;
}

}  // namespace

int main() {
  const std::string folder = rpc::RuntimeDirectory();
  const std::string mode = Mode(folder);
  if (mode == "exit") return 3;
  const std::int32_t pid = ::getpid();
  g_calls = folder + "/test_worker_" + std::to_string(pid) + ".calls";
  const std::wstring endpoint = WorkerEndpoint(pid);

  rpc::Server server;
  using I = IRpcWPControl;
  rpc::Implementation<I> impl;
  impl.On<I::GetProcessInfo>([pid](WPProcessInfo& info) {
        Note("GetProcessInfo");
        info.processId = pid;
      })
      .On<I::ScheduleBasesReload>([pid, mode] {
        Note("ScheduleBasesReload");
        if (mode == "unhealthy") {
          std::thread([pid] {
            Call([pid](rpc::BindingHandle b) { rpc::Call<IRpcBLConnectWP::ReportUnhealthy>(b, pid); });
          }).detach();
        }
        return kStatusOk;
      })
      .On<I::NotifyStateChange>([](std::int32_t state) { Note("NotifyStateChange " + std::to_string(state)); })
      .On<I::NotifyEnvironment>([](std::int32_t parts) { Note("NotifyEnvironment " + std::to_string(parts)); })
      .On<I::Shutdown>([&server, mode] {
        Note("Shutdown");
        if (mode == "stubborn") return;
        // Stop once the reply is out: stopping closes every connection.
        std::thread([&server] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          server.StopListening();
        }).detach();
      });
  // Only the user that started it may call, as the real worker insists.
  const std::uint32_t uid = ::geteuid();
  auto admit = [uid](const rpc::CallAttributes& call) -> platform::Status {
    return call.identity && call.identity->uid == uid ? platform::status::kSuccess : platform::status::kAccessDenied;
  };
  std::string path;
  if (server.UseEndpoint(endpoint) != 0 || rpc::EndpointPath(endpoint, path) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      server.RegisterInterface(impl.Table(), 64, admit) != 0 || server.Listen(64) != 0) {
    return 4;
  }
  std::fputs("listening\n", stdout);
  std::fflush(stdout);

  if (mode != "silent") {
    Call([&](rpc::BindingHandle service) {
      WPEnvironmentInfo environment;
      Note("registered " + std::to_string(rpc::Call<IRpcBLConnectWP::RegisterEx>(service, pid, endpoint, environment)));
    });
  }
  server.WaitForStop();
  return 0;
}
