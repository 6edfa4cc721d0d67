// Empty calls through the run-time against the floor of the transport: a
// plain blocking ping-pong over a Unix socket with one server thread per
// connection, carrying frames of the same sizes. Both run in the same
// process and the same run; the ratios printed at the end are the figures
// to watch (round trip: ours / floor; calls per second: ours / floor).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_interface.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/interface.h"

namespace {

using namespace platform::rpc;
using rpctest::ITest;

// Frame sizes of an empty call: header and request head; header and status.
constexpr std::size_t kRequestSize = kFrameHeaderSize + 40;
constexpr std::size_t kReplySize = kFrameHeaderSize + 4;

std::string BenchDirectory() {
  static const std::string dir = [] {
    const char* root = std::getenv("NORVA_TEST_ROOT");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/rpc-bench-XXXXXX";
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
  }();
  return dir;
}

struct BenchServer {
  std::unique_ptr<Server> server;
  BenchServer() {
    ::setenv("NORVA_RPC_DIR", BenchDirectory().c_str(), 1);
    server = std::make_unique<Server>();
    Implementation<ITest> impl;
    impl.On<ITest::Nop>([] {});
    if (server->UseEndpoint(L"bench") != 0 || server->RegisterInterface(impl.Table(), 1234) != 0 ||
        server->Listen(1234) != 0) {
      std::fprintf(stderr, "the benchmark server did not start\n");
      std::exit(1);
    }
  }
};

// The floor: accept, then a thread per connection answering every read with
// one reply.
struct FloorServer {
  std::string path = BenchDirectory() + "/floor";
  int listener = -1;
  std::mutex mu;
  std::vector<std::thread> threads;

  FloorServer() {
    ::unlink(path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
      std::fprintf(stderr, "the floor server did not start\n");
      std::exit(1);
    }
    std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu);
        threads.emplace_back([fd] {
          std::uint8_t buf[4096];
          std::uint8_t reply[kReplySize] = {};
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
            if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) break;
          }
          ::close(fd);
        });
      }
    }).detach();
  }

  int Connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// Both servers live until the process ends, like the service would.
BenchServer& Ours() {
  static auto* s = new BenchServer;
  return *s;
}
FloorServer& Floor() {
  static auto* s = new FloorServer;
  return *s;
}

// Every benchmark thread makes its own binding, so each has its own
// connection, as separate client processes would.
void BM_EmptyCall(benchmark::State& state) {
  Ours();
  BindingHandle b = nullptr;
  BindingFromStringBinding(L"ncalrpc:[bench]", b);
  Call<ITest::Nop>(b);  // connect outside the timed loop
  for (auto _ : state) Call<ITest::Nop>(b);
  state.SetItemsProcessed(state.iterations());
  BindingFree(b);
}

// The same exchange on a connection of its own to the floor server.
void BM_Floor(benchmark::State& state) {
  const int fd = Floor().Connect();
  if (fd < 0) {
    state.SkipWithError("cannot connect to the floor server");
    return;
  }
  std::uint8_t request[kRequestSize] = {};
  std::uint8_t reply[kReplySize];
  for (auto _ : state) {
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request) ||
        ::recv(fd, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) {
      state.SkipWithError("the floor exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

// Round trip of one client: the median over repetitions.
BENCHMARK(BM_Floor)->Name("FloorRoundTrip")->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_EmptyCall)->Name("EmptyCallRoundTrip")->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
// Calls per second with several client threads, each on its own connection.
BENCHMARK(BM_Floor)
    ->Name("FloorThroughput")
    ->Threads(4)
    ->Threads(16)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_EmptyCall)
    ->Name("EmptyCallThroughput")
    ->Threads(4)
    ->Threads(16)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Keeps the medians of every benchmark while the console shows them.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      Figure& f = figures_[r.run_name.function_name + "/" + std::to_string(r.threads)];
      f.time = r.GetAdjustedRealTime();
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) f.rate = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    auto get = [&](const std::string& key) -> const Figure* {
      const auto it = figures_.find(key);
      return it == figures_.end() ? nullptr : &it->second;
    };
    std::printf("\nAgainst the floor (blocking ping-pong, thread per connection):\n");
    const Figure* ours = get("EmptyCallRoundTrip/1");
    const Figure* floor = get("FloorRoundTrip/1");
    if (ours && floor && floor->time > 0) {
      std::printf("  round trip, 1 client thread: %.2fx the floor's (%.1f us against %.1f us; target: at most 1.2x)\n",
                  ours->time / floor->time, ours->time / 1000.0, floor->time / 1000.0);
    }
    for (int threads : {4, 16}) {
      ours = get("EmptyCallThroughput/" + std::to_string(threads));
      floor = get("FloorThroughput/" + std::to_string(threads));
      if (!ours || !floor || floor->rate <= 0) continue;
      std::printf("  calls per second, %d client threads: %.2fx the floor's (%.0f against %.0f; target: at least 0.8x)\n",
                  threads, ours->rate / floor->rate, ours->rate, floor->rate);
    }
  }

 private:
  struct Figure {
    double time = 0;
    double rate = 0;
  };
  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove_all(BenchDirectory());
  return 0;
}
