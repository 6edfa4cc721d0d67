// Round trip of an empty call and call rate with several client threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/test_interface.h"
#include "platform/rpc/interface.h"

namespace {

using namespace platform::rpc;
using rpctest::ITest;

struct BenchServer {
  std::string dir;
  std::unique_ptr<Server> server;
  BenchServer() {
    const char* root = std::getenv("NORVA_TEST_ROOT");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/rpc-bench-XXXXXX";
    if (::mkdtemp(tmpl.data())) dir = tmpl;
    ::setenv("NORVA_RPC_DIR", dir.c_str(), 1);
    server = std::make_unique<Server>();
    Implementation<ITest> impl;
    impl.On<ITest::Nop>([] {});
    server->UseEndpoint(L"bench");
    server->RegisterInterface(impl.Table(), 1234);
    server->Listen(1234);
  }
  ~BenchServer() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

BenchServer& Shared() {
  static BenchServer s;
  return s;
}

void BM_EmptyCall(benchmark::State& state) {
  Shared();
  BindingHandle b = nullptr;
  BindingFromStringBinding(L"ncalrpc:[bench]", b);
  Call<ITest::Nop>(b);  // connect outside the timed loop
  for (auto _ : state) Call<ITest::Nop>(b);
  state.SetItemsProcessed(state.iterations());
  BindingFree(b);
}
// Round trip of one client: the median over repetitions is the figure to watch.
BENCHMARK(BM_EmptyCall)->Name("EmptyCallRoundTrip")->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
// Calls per second with several client threads sharing one binding.
BENCHMARK(BM_EmptyCall)->Name("EmptyCallThroughput")->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
