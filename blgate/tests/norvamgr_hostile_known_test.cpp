// norvamgr's remote listener against attacks on the address an
// administrator logged on from: another host behind that address, and
// neighbours on its IPv6 network.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvamgr_attacks.h"
#include "norvamgr_fixture.h"
#include "platform/com/remote.h"
#include "platform/com/testing/flood.h"
#include "platform/com/testing/raw_tls.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/wire.h"
#include "platform/testing/child_process.h"
#include "platform/testing/name_holder.h"
#include "platform/testing/peak_resident.h"
#include "platform/testing/sanitizer.h"
#include "platform/testing/thread_count.h"
#include "tarsk/blgate/gateway.h"

namespace {

using namespace norvamgr_testing;

// Another host behind the administrator's known address (the same NAT, or
// another user of its workstation), with no account, holds the four
// connections one address may: stalled after their ClientHello, or silent
// after their handshake, each made again as soon as norvamgr closes it;
// meanwhile wrong logons naming the administrator come from ever-new
// addresses. The administrator's console, from its known address, still
// logs on at least 9 times in 10: each newcomer there takes the share of
// the connection there that has kept norvamgr waiting longest.
TEST_F(NorvamgrService, AnotherHostOnTheAdministratorsAddressKeepsItsConsoleOutNoLonger) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgrc", "norvamgrc");
  ASSERT_NO_FATAL_FAILURE(MakeAdministrator(admin));
  ::signal(SIGPIPE, SIG_IGN);  // the attackers write to connections norvamgr closed
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  const std::string own = "127.14.0.1", name = admin.account().name();
  ASSERT_TRUE(Eventually([&] { return LogOnFrom(port, cert, own, name, RemoteAccount::kPassword) == 0; }))
      << "the administrator does not log on";
  using Flood = platform::com::testing::Flood;
  Flood guesses(port, "127.15.0.1", std::vector<Flood::Kind>(64, Flood::kRefused), 20000, name);
  ASSERT_TRUE(Eventually([&] { return guesses.refused() >= 64; }, std::chrono::seconds(120)))
      << guesses.refused() << " guesses refused";
  const struct {
    const char* what;
    Flood::Kind kind;
  } cases[] = {
      {"stalled after their ClientHello", Flood::kStalled},
      {"silent after their handshake", Flood::kHandshaken},
  };
  for (const auto& c : cases) {
    const int before = guesses.refused();
    Flood host(port, own, std::vector<Flood::Kind>(4, c.kind));
    // The host at its full: its four connections answered, waiting on it.
    ASSERT_TRUE(Eventually([&] { return host.answered() >= 4; })) << c.what << ": " << host.answered();
    std::string failures;
    const auto began = std::chrono::steady_clock::now();
    const int logged_on = TenLogons(port, cert, own, name, failures);
    std::printf("%s: the console logged on %d times of 10 in %.1f s\n", c.what, logged_on,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    EXPECT_GE(logged_on, 9) << c.what << ": the console's logons failed:" << failures;
    EXPECT_GT(guesses.refused(), before) << c.what << ": the guesses stopped";
  }
}

// On one IPv6 /64 (a network namespace of the test's own), a neighbour's
// five wrong logons refuse every address of the network for a minute but the
// one the administrator logged on from before: its logons go on, 10 of 10.
TEST_F(NorvamgrService, ANeighboursWrongLogonsOnTheNetworkLeaveTheAdministratorsKnownAddressLoggingOn) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgr6", "norvamgr6");
  admin.Join();
  ::signal(SIGPIPE, SIG_IGN);
  const std::string name = admin.account().name();
  std::thread([&] {
    // The namespace is this thread's: the service and norvamgr started here
    // run in it, with the network's addresses on their loopback.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const std::string command =
        "ip link set lo up && ip -6 addr add 2001:db8:1:2::1/128 dev lo nodad && "
        "ip -6 addr add 2001:db8:1:2::2/128 dev lo nodad && ip -6 addr add 2001:db8:1:2::3/128 dev lo nodad";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(service_.SetAdministratorsGroup(admin.group()));
    service_.Stop();
    ASSERT_TRUE(service_.Start("service2.log"));
    std::string cert;
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(EnableRemoteAccess(cert, port));
    {
      namespace reg = platform::registry;
      reg::Registry registry(service_.config());
      ASSERT_TRUE(
          registry.SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\" + kManagementKey,
                            L"RemoteAddress", reg::Value::String(L"::")));
    }
    ASSERT_EQ(RunManager({"-Service"}), 0);
    ASSERT_NO_FATAL_FAILURE(StartManager());
    const std::string own = "2001:db8:1:2::1";
    ASSERT_TRUE(Eventually([&] { return LogOnFrom(port, cert, own, name, RemoteAccount::kPassword) == 0; }))
        << "the administrator does not log on";
    // The neighbour's guesses hang up at once: their checks count all the
    // same, and the network is refused once the fifth has been checked.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(Eventually([&] { return GuessAndHangUp(port, cert, "2001:db8:1:2::2", "norva-no-such-account"); }))
          << "guess " << i << " found no place";
    }
    ASSERT_TRUE(Eventually([&] {
      return LogOnFrom(port, cert, "2001:db8:1:2::3", name, RemoteAccount::kPassword) == com::hr::kLogonFailure;
    })) << "the network is not refused";
    std::string failures;
    EXPECT_EQ(TenLogons(port, cert, own, name, failures), 10) << "the administrator's logons failed:" << failures;
    EXPECT_EQ(LogOnFrom(port, cert, "2001:db8:1:2::3", name, RemoteAccount::kPassword), com::hr::kLogonFailure)
        << "the network's refusal ended before the administrator's logons did";
    StopManager();
    service_.Stop();
  }).join();
}

}  // namespace
