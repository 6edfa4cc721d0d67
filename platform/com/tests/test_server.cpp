// A local server for the tests of activation: serves one class whose
// method 1 answers the server's process id, on the endpoint of its own
// program's name, and ends when its last object goes (or after a minute).
// Each start adds a line to the file $NORVA_COM_TEST_SERVER_STARTS names.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/text.h"

namespace com = platform::com;

namespace {

constexpr platform::Uuid kClsid{0x66666666, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr platform::Uuid kIid{0x77777777, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class Pid : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override { return iid == com::kIidUnknown || iid == kIid; }
  com::HResult Invoke(const platform::Uuid&, std::int32_t method, std::vector<com::Param>& args) override {
    if (method != 1 || args.size() != 1) return com::hr::kMemberNotFound;
    args[0] = com::Param(com::Variant::I4(static_cast<std::int32_t>(::getpid())));
    return platform::hresult::kOk;
  }
};

}  // namespace

int main(int, char** argv) {
  if (const char* starts = std::getenv("NORVA_COM_TEST_SERVER_STARTS")) {
    const int fd = ::open(starts, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string line = std::to_string(::getpid()) + "\n";
    if (fd >= 0 && ::write(fd, line.data(), line.size()) < 0) return 1;
    if (fd >= 0) ::close(fd);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool idle = false;
  com::ObjectServer server;
  server.AddClass(kClsid, [](com::Ref& out) {
    out = std::make_shared<Pid>();
    return platform::hresult::kOk;
  });
  server.OnIdle([&] {
    std::lock_guard<std::mutex> lock(mu);
    idle = true;
    cv.notify_all();
  });
  // A slow start, so that callers that come at once meet while it starts.
  ::usleep(300 * 1000);
  if (server.Start(com::ServerEndpoint(platform::text::FromUtf8(argv[0]))) != 0) return 1;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, std::chrono::minutes(1), [&] { return idle; });
  return 0;
}
