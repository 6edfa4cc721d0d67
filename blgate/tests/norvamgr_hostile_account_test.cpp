// norvamgr's remote listener against an account without rights that logs
// on from many addresses and then holds connections from them before logon.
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

// An account with a password and no right logs on from 200 addresses; then,
// while guesses at the administrator's account come from ever-new
// addresses, it holds connections from each of them (four each, stalled
// after the ClientHello). Had its logons made those addresses known, their
// 800 connections would take their turns, and the places of known
// addresses, before the administrator's console; they make none known: its
// connections take no place beyond the 64 (no thread of norvamgr for them
// beyond), and the administrator's console, from the address it logged on
// from before, keeps its logons.
TEST_F(NorvamgrService, AnAccountWithoutRightsFromManyAddressesTakesNoPlaceOrAddressFromTheAdministrator) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgrk", "norvamgrk");
  ASSERT_NO_FATAL_FAILURE(MakeAdministrator(admin));
  // A fast hash: the account's logons cost PAM little.
  const platform::testing::LocalAccount user("mgrn", RemoteAccount::kPassword, "MD5");
  ::signal(SIGPIPE, SIG_IGN);
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  const std::string name = admin.account().name();
  ASSERT_TRUE(Eventually([&] { return LogOnFrom(port, cert, "127.0.0.1", name, RemoteAccount::kPassword) == 0; }))
      << "the administrator does not log on";

  constexpr int kAddresses = 200;
  const auto address = [](int n) { return "127.8." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); };
  std::atomic<int> next{0}, logged_on{0};
  std::vector<std::thread> logons;
  const auto logons_began = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; ++t) {  // as many as the account's sessions
    logons.emplace_back([&] {
      for (int n = next++; n < kAddresses; n = next++) {
        for (int attempt = 0; attempt < 20; ++attempt) {
          if (LogOnFrom(port, cert, address(n), user.name(), RemoteAccount::kPassword) == 0) {
            ++logged_on;
            break;
          }
        }
      }
    });
  }
  for (auto& t : logons) t.join();
  ASSERT_EQ(logged_on.load(), kAddresses);
  std::printf("%d logons from as many addresses in %.1f s\n", kAddresses,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - logons_began).count());

  const int threads_before = platform::testing::ThreadCount(manager_.pid());
  // norvamgr's threads, at their most while the attack lasts.
  struct Sampler {
    explicit Sampler(pid_t pid) : most(platform::testing::ThreadCount(pid)) {
      thread = std::thread([this, pid] {
        while (!done.load()) {
          most = std::max(most.load(), platform::testing::ThreadCount(pid));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    ~Sampler() { Stop(); }
    int Stop() {
      done = true;
      if (thread.joinable()) thread.join();
      return most.load();
    }
    std::atomic<bool> done{false};
    std::atomic<int> most;
    std::thread thread;
  } sampler(manager_.pid());
  using Flood = platform::com::testing::Flood;
  const auto attack_began = std::chrono::steady_clock::now();
  Flood guesses(port, "127.9.0.1", std::vector<Flood::Kind>(64, Flood::kRefused), 20000, name);
  ASSERT_TRUE(Eventually([&] { return guesses.refused() >= 16; }, std::chrono::seconds(120)))
      << guesses.refused() << " guesses refused";
  Flood held(port, address(0), std::vector<Flood::Kind>(4 * kAddresses, Flood::kStalled), kAddresses);
  // The attack at its full: more connections held than there are places.
  ASSERT_TRUE(Eventually([&] { return held.connections() - held.closed() > 64; }, std::chrono::seconds(120)))
      << held.connections() << " held, " << held.closed() << " closed";
  std::printf("the attack at its full in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - attack_began).count());
  std::string failures;
  const int admin_logons = TenLogons(port, cert, "127.0.0.1", name, failures);
  std::printf("the administrator's logons done at %.1f s of the attack\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - attack_began).count());
  const int most_threads = sampler.Stop();
  std::printf("norvamgr's threads: %d before the attack, at most %d during it\n", threads_before, most_threads);
  // As in the other attacks: on a machine whose processors are busy besides,
  // one logon may reach its 10 s bound (closed, 8000ffff); the old rules lost
  // half of them.
  EXPECT_GE(admin_logons, 9) << "the administrator's logons failed:" << failures;
  // The 64 places, the checks' threads (at most 64) and a session or two.
  EXPECT_LE(most_threads, threads_before + 64 + 64 + 8) << "norvamgr's threads";
}

}  // namespace
