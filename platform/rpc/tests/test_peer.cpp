// A separate client process for the run-time's tests.
//   test_peer open <endpoint>   opens a context, prints "ready", then waits to be killed
//   test_peer sleep <endpoint> <ms>   calls Sleep and prints the status it got
//   test_peer add <endpoint>    calls Add(2, 3) with packet privacy and prints the result
//   test_peer nop <endpoint>    calls Nop and prints "status" and the status it got;
//                               gives up after 5 s
//   test_peer become <endpoint> <uid>
//                               (as root) calls Nop, takes user and group <uid>
//                               for good, then calls Add(2, 3) on the same
//                               binding while a Sleep(2000) of it runs, which
//                               needs a new connection; prints the Add's
//                               result, then the Sleep's status
//   test_peer serve <endpoint> [name=value...]
//                               serves Nop, Sleep (printing "sleeping" when one
//                               starts) and Ids, prints "listening" or the status
//                               that stopped it, then waits to be killed. The
//                               values: max_calls, max_request_body,
//                               receiving_per_user, max_connections,
//                               connections_per_user, handshake_ms, frame_ms,
//                               reply_ms, queued_reply_bytes (server limits),
//                               memory_budget (the process's total),
//                               privileged_uid (the user the budget takes as
//                               holding the product's rights) and files (the
//                               hard file limit to take on first)
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/rpc/interface.h"
#include "platform/rpc/memory_budget.h"
#include "platform/text.h"
#include "test_interface.h"

using namespace platform;

int Serve(const std::wstring& endpoint, int argc, char** argv) {
  rpc::Implementation<rpctest::ITest> impl;
  impl.On<rpctest::ITest::Nop>([] {})
      .On<rpctest::ITest::Sleep>([](std::uint32_t ms) {
        std::printf("sleeping\n");
        std::fflush(stdout);
        ::usleep(ms * 1000u);
      })
      .On<rpctest::ITest::Ids>(&rpctest::PushIds);
  rpc::ServerLimits limits;
  std::uint32_t max_calls = 16;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    const std::string name = arg.substr(0, eq);
    const unsigned long long value = std::strtoull(arg.c_str() + eq + 1, nullptr, 10);
    if (name == "max_calls") {
      max_calls = static_cast<std::uint32_t>(value);
    } else if (name == "max_request_body") {
      limits.max_request_body = static_cast<std::uint32_t>(value);
    } else if (name == "receiving_per_user") {
      limits.max_receiving_bytes_per_user = value;
    } else if (name == "max_connections") {
      limits.max_connections = static_cast<std::uint32_t>(value);
    } else if (name == "connections_per_user") {
      limits.max_connections_per_user = static_cast<std::uint32_t>(value);
    } else if (name == "handshake_ms") {
      limits.handshake_timeout = std::chrono::milliseconds(value);
    } else if (name == "frame_ms") {
      limits.frame_timeout = std::chrono::milliseconds(value);
    } else if (name == "reply_ms") {
      limits.reply_timeout = std::chrono::milliseconds(value);
    } else if (name == "queued_reply_bytes") {
      limits.max_queued_reply_bytes = static_cast<std::uint32_t>(value);
    } else if (name == "memory_budget") {
      // The process's memory budget: this total, an account half of it.
      rpc::MemoryBudget::Process().SetLimits(rpc::MemoryBudget::Limits::OfTotal(value));
    } else if (name == "privileged_uid") {
      // The one user the budget takes as holding the product's rights.
      rpc::MemoryBudget::Process().SetPrivileged(
          [value](const rpc::PeerIdentity& who) { return who.uid == static_cast<std::uint32_t>(value); });
    } else if (name == "files") {
      // Both limits low, as on a system that grants few files; the server
      // then lives within them.
      const rlimit rl{value, value};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 4;
    } else {
      return 2;
    }
  }
  rpc::Server server;
  Status s = server.SetLimits(limits);
  if (s == 0) s = server.UseEndpoint(endpoint);
  if (s == 0) s = server.RegisterInterface(impl.Table(), max_calls);
  if (s == 0) s = server.Listen(max_calls);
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
  if (what == "serve") return Serve(text::FromUtf8(argv[2]), argc - 3, argv + 3);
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
    if (what == "nop") {
      ::alarm(5);  // a server that never answers ends the client, not the test
      // The time of the call alone (connect, bind, call), without this
      // process's own start, which a loaded or instrumented build stretches.
      const auto start = std::chrono::steady_clock::now();
      rpc::Call<rpctest::ITest::Nop>(b);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      std::printf("status 0 %lld\n", static_cast<long long>(ms));
      std::fflush(stdout);
      return 0;
    }
    if (what == "become" && argc == 4) {
      rpc::BindingSetAuthInfo(b, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr, 0,
                              nullptr);
      rpc::Call<rpctest::ITest::Nop>(b);
      const auto id = static_cast<uid_t>(std::atoi(argv[3]));
      if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return 4;
      platform::Status slept = -1;
      std::thread sleeper([&] {
        try {
          rpc::Call<rpctest::ITest::Sleep>(b, 2000u);
          slept = 0;
        } catch (const rpc::Exception& e) {
          slept = e.status();
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the Sleep holds the open connection
      try {
        std::int64_t sum = 0;
        const std::int32_t r = rpc::Call<rpctest::ITest::Add>(b, 2, 3, sum);
        std::printf("result %d %lld\n", r, static_cast<long long>(sum));
      } catch (const rpc::Exception& e) {
        std::printf("status %d\n", e.status());
      }
      sleeper.join();
      std::printf("status %d\n", slept);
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
