// A separate client process for the run-time's tests.
//   test_peer open <endpoint>   opens a context, prints "ready", then waits to be killed
//   test_peer sleep <endpoint> <ms>   calls Sleep and prints the status it got
//   test_peer add <endpoint>    calls Add(2, 3) with packet privacy and prints the result
//   test_peer serve <endpoint>  serves Nop and Sleep (printing "sleeping" when one
//                               starts), prints "listening" or the status that
//                               stopped it, then waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/rpc/interface.h"
#include "platform/text.h"
#include "test_interface.h"

using namespace platform;

int Serve(const std::wstring& endpoint) {
  rpc::Implementation<rpctest::ITest> impl;
  impl.On<rpctest::ITest::Nop>([] {}).On<rpctest::ITest::Sleep>([](std::uint32_t ms) {
    std::printf("sleeping\n");
    std::fflush(stdout);
    ::usleep(ms * 1000u);
  });
  rpc::Server server;
  Status s = server.UseEndpoint(endpoint);
  if (s == 0) s = server.RegisterInterface(impl.Table(), 16);
  if (s == 0) s = server.Listen(16);
  if (s != 0) {
    std::printf("status %d\n", s);
    std::fflush(stdout);
    return 0;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[1];
  if (what == "serve") return Serve(text::FromUtf8(argv[2]));
  const std::wstring binding_text = L"ncalrpc:[" + text::FromUtf8(argv[2]) + L"]";
  rpc::BindingHandle b = nullptr;
  if (rpc::BindingFromStringBinding(binding_text.c_str(), b) != 0) return 3;
  struct Free {
    rpc::BindingHandle& b;
    ~Free() { rpc::BindingFree(b); }
  } free_binding{b};
  try {
    if (what == "open") {
      rpc::ContextHandle h;
      rpctest::ITest::Open::ResultType r = rpc::Call<rpctest::ITest::Open>(b, 7, h);
      std::printf("ready %d\n", r);
      std::fflush(stdout);
      for (;;) ::pause();
    }
    if (what == "sleep") {
      rpc::Call<rpctest::ITest::Sleep>(b, static_cast<std::uint32_t>(std::atoi(argv[3])));
      std::printf("status 0\n");
      std::fflush(stdout);
      return 0;
    }
    if (what == "add") {
      rpc::BindingSetAuthInfo(b, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr, 0,
                              nullptr);
      std::int64_t sum = 0;
      const std::int32_t r = rpc::Call<rpctest::ITest::Add>(b, 2, 3, sum);
      std::printf("result %d %lld\n", r, static_cast<long long>(sum));
      std::fflush(stdout);
      return 0;
    }
  } catch (const rpc::Exception& e) {
    std::printf("status %d\n", e.status());
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
