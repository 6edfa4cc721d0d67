// A controller in a process of its own, for the tests that need the client to
// be another user than the service:
//   blctrl_test_client [<uid>]
// becomes <uid> (when given), serves its callback endpoint, registers with the
// service, subscribes to the task-started event, prepares and starts a task
// and prints one line per step ("connect 0", "subscribe 0", "prepare 0",
// "start 0", then "event <type> <size>" or "no event", then "done"), or
// "rpc error <code>" when a call fails.
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "fake_records.h"
#include "ipc/wp_interfaces.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
      Say("cannot become " + std::string(argv[1]));
      return 1;
    }
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string event;
  Tarsk::ControllerCallbackServer callbacks(Tarsk::Rpc::kShellCallbackPrefix,
                                            [&](std::int32_t type, const std::vector<std::uint8_t>& bytes) {
                                              std::lock_guard lock(mu);
                                              event = "event " + std::to_string(type) + " " +
                                                      std::to_string(bytes.size());
                                              cv.notify_all();
                                            });
  if (const auto s = callbacks.Start()) {
    Say("serve " + std::to_string(s));
    return 1;
  }
  try {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    Say("connect " + std::to_string(proxy.Connect(callbacks.Endpoint())));
    Say("subscribe " + std::to_string(proxy.SubscribeEvent(fake::kTaskStartedEvent)));
    platform::Uuid rtid;
    Say("prepare " + std::to_string(proxy.PrepareTemporaryTaskStart(8193, L"scan", L"", {1}, rtid)));
    Say("start " + std::to_string(proxy.StartTask(rtid)));
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return !event.empty(); });
      Say(event.empty() ? "no event" : event);
    }
    proxy.UnregisterController();
    Say("done");
  } catch (const Tarsk::RpcError& e) {
    Say("rpc error " + std::to_string(e.code()));
  }
  return 0;
}
