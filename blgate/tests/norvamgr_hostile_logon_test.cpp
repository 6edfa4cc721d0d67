// norvamgr's remote listener against wrong logons: guesses at the
// administrator's account from ever-new addresses, at one account under
// several names, and made-up names that would hide the guesses from the log
// and the audit report.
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
#include <set>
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

// Wrong-password logons naming the administrator's own account, whose
// password PAM hashes with yescrypt (about 16 MiB a check), from 256
// connections at once, each from an address never seen before: norvamgr
// checks only a few at once, so its memory stays under 400 MB at its peak,
// and the administrator's console, from the address it logged on from
// before, still logs on at least 9 times in 10.
TEST_F(NorvamgrService, WrongPasswordsForTheAdministratorFromEverNewAddressesLeaveItsConsoleItsLogons) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgrh", "norvamgrh", "YESCRYPT");
  ASSERT_EQ(admin.account().hash().rfind("$y$", 0), 0u) << "not a yescrypt hash: " << admin.account().hash();
  ASSERT_NO_FATAL_FAILURE(MakeAdministrator(admin));
  // The attackers write to connections norvamgr has closed.
  ::signal(SIGPIPE, SIG_IGN);
  if (platform::testing::kAddressSanitizer) {
    // The sanitizer's allocator keeps up to 256 MiB of freed blocks for
    // itself; norvamgr's memory is measured with it keeping little.
    const char* options = std::getenv("ASAN_OPTIONS");
    service_.environment()["ASAN_OPTIONS"] =
        std::string(options && *options ? std::string(options) + ":" : "") + "quarantine_size_mb=16";
  }
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  const std::string name = admin.account().name();
  std::shared_ptr<com::Connection> console;
  ASSERT_TRUE(Eventually([&] {
    return com::ConnectRemote("127.0.0.1", port, cert, name, RemoteAccount::kPassword, console) == 0;
  })) << "the administrator does not log on";
  console.reset();
  ASSERT_TRUE(platform::testing::ResetPeakResident(manager_.pid()));

  using Flood = platform::com::testing::Flood;
  constexpr int kAttackers = 256;
  Flood flood(port, "127.3.0.1", std::vector<Flood::Kind>(kAttackers, Flood::kRefused), 20000, name);
  // The attack at its full: each of its connections has had its logon
  // refused at least once.
  ASSERT_TRUE(Eventually([&] { return flood.refused() >= kAttackers; }, std::chrono::seconds(120)))
      << flood.connections() << " connections, " << flood.refused() << " refused";
  int logged_on = 0;
  std::string failures;
  for (int i = 0; i < 10; ++i) {
    const auto hr = com::ConnectRemote("127.0.0.1", port, cert, name, RemoteAccount::kPassword, console);
    console.reset();
    if (hr == 0) {
      ++logged_on;
    } else {
      char text[16];
      std::snprintf(text, sizeof text, " %08x", static_cast<unsigned>(hr));
      failures += text;
    }
  }
  const long long peak = platform::testing::PeakResident(manager_.pid());
  EXPECT_GE(logged_on, 9) << "the console's logons failed:" << failures;
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 400ll << 20) << "norvamgr's peak: " << (peak >> 20) << " MiB";
  EXPECT_GT(flood.refused(), kAttackers) << "the attacker's logons were not refused";
}

// A guesser at one account that hangs up 0.15 s after each logon, each
// from an address never seen before, so that it never waits for a refusal:
// each guess PAM checks is still charged to the account until its refusal's
// time is over (PAM's delay, then a second for each of the account's
// failures, at most four), 8 at a time; the others are answered at once as
// too busy. So over 10 s the account's guesses are checked at the stated
// rate, 8 every 6 s (the first ones sooner), not at PAM's speed.
TEST_F(NorvamgrService, AGuesserThatHangsUpEarlyIsHeldToTheStatedRate) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // A fast hash: PAM's check itself holds the guesses up for no time.
  const platform::testing::LocalAccount account("mgrg", RemoteAccount::kPassword, "MD5");
  ::signal(SIGPIPE, SIG_IGN);  // the guesser writes to connections norvamgr closed
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, account.name()));
  constexpr auto kAttack = std::chrono::seconds(10);
  std::atomic<int> tried{0}, busy{0};
  std::atomic<std::uint32_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int t = 0; t < 16; ++t) {
    guessers.emplace_back([&] {
      while (std::chrono::steady_clock::now() - start < kAttack) {
        const std::uint32_t n = next++;
        const std::string source = "127.7." + std::to_string(n / 250 + 1) + "." + std::to_string(n % 250 + 1);
        com::HResult answer = 0;
        if (!GuessAndHangUp(port, cert, source, account.name(), &answer)) continue;
        ++tried;
        if (TooBusy(answer)) ++busy;
      }
    });
  }
  for (auto& g : guessers) g.join();
  // Every guess not answered at once as too busy was checked: 8 at first,
  // then 8 more each time their refusals' times (3 s and more) are over.
  const int checked = tried.load() - busy.load();
  const int stated = 8 * (1 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kAttack).count() / 3));
  std::printf("guesses %d, checked %d (%.1f a second), answered as too busy %d\n", tried.load(), checked,
              checked / 10.0, busy.load());
  EXPECT_GT(tried.load(), 2 * stated) << "the guesser made too few guesses to measure";
  EXPECT_LE(checked, stated) << "guesses checked in 10 s, of " << tried.load();
}

// Guesses at one account come under two of its names (an alias of the same
// uid in the account database, as a domain's directory gives one account
// several spellings), each from an address never seen before: the
// account's 8 are one share, whatever the name. Its failures before are
// counted, so that each refusal's time runs 4 s past PAM's delay.
TEST_F(NorvamgrService, TwoNamesOfOneAccountShareItsGuessesFromAddressesNotKnown) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // A fast hash: PAM's check itself holds the guesses up for no time.
  const platform::testing::LocalAccount account("mgru", RemoteAccount::kPassword, "MD5");
  const AccountAlias alias(account, "mgrv", RemoteAccount::kPassword, "MD5");
  const platform::testing::LocalAccount other("mgrw", RemoteAccount::kPassword, "MD5");
  ASSERT_TRUE(account.made() && alias.made() && other.made());
  ASSERT_EQ(alias.uid(), account.uid()) << "not one account";
  ::signal(SIGPIPE, SIG_IGN);  // the guessers write to connections norvamgr closed
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, "norva-no-such-account"));
  std::atomic<std::uint32_t> next{0};
  const auto source = [&] {
    const std::uint32_t n = next++;
    return "127.16." + std::to_string(n / 250 + 1) + "." + std::to_string(n % 250 + 1);
  };
  // `count` guesses naming `name` at once, each from a new address: how many
  // were answered as too busy.
  const auto guesses = [&](const std::string& name, int count) {
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&] {
        com::HResult answer = 0;
        while (!GuessAndHangUp(port, cert, source(), name, &answer)) {
        }
        if (TooBusy(answer)) ++busy;
      });
    }
    for (auto& t : threads) t.join();
    return busy.load();
  };
  // Four failures of the account, waited for: it has failed 4 times.
  std::vector<std::thread> first;
  for (int i = 0; i < 4; ++i) {
    first.emplace_back([&] {
      EXPECT_EQ(LogOnFrom(port, cert, source(), account.name(), "not the password"), com::hr::kLogonFailure);
    });
  }
  for (auto& t : first) t.join();
  const int first_name = guesses(account.name(), 9);
  const int other_name = guesses(alias.name(), 8);
  std::printf("answered as too busy: %d of 9 under the first name, then %d of 8 under the other\n", first_name,
              other_name);
  EXPECT_GE(first_name, 1) << "nine guesses at once under the account's name fit its share";
  EXPECT_EQ(other_name, 8) << "guesses under the other name, checked beside the account's 8";
  EXPECT_EQ(guesses(other.name(), 1), 0) << "another account's guess, held up";
}

// Log lines of norvamgr's (the text of `log`) that tell of failed logons
// from `address` naming `account`, and how many logons they stand for.
int ToldFailures(const std::string& log, const std::string& address, const std::string& account) {
  int logons = 0;
  const std::string about = ": address " + address + ", account '" + account + "'";
  std::size_t at = 0;
  while ((at = log.find(about, at)) != std::string::npos) {
    const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::string head = log.substr(line, at - line);
    int count = 0;
    if (head.find("remote logon failed") != std::string::npos) {
      logons += 1;
    } else if (std::sscanf(head.c_str() + std::min(head.size(), head.find("remote logons failed (")),
                           "remote logons failed (%d)", &count) == 1) {
      logons += count;
    }
    at += about.size();
  }
  return logons;
}

// 32 addresses name 8 made-up names each, again and again (their first
// failures are checked, then each address is refused and its logons are
// answered at once), so that the names of no account fill all norvamgr
// counts of them. Then three wrong logons naming an account from another
// address are in norvamgr's log and the audit report with that address and
// that account, the first at once, the two others counted in one.
TEST_F(NorvamgrService, WrongLogonsNamingAnAccountKeepTheirAddressInTheLogAndTheAuditPastMadeUpNames) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const platform::testing::LocalAccount account("mgrb", RemoteAccount::kPassword, "MD5");
  ::signal(SIGPIPE, SIG_IGN);  // the flood writes to connections norvamgr closed
  const fs::path trace = root_.path() / "trace";
  ASSERT_NO_FATAL_FAILURE(TraceManagerInto(trace, L"warning"));
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  // norvamgr writes its log: the listener's first answer is in it. One that
  // could not read its trace settings (the main service writing the
  // registry file as it started) is started again.
  const auto logging = [&] {
    return Eventually([&] { return ToldFailures(ManagerLog(trace), "127.0.0.1", "norva-no-such-account") > 0; },
                      std::chrono::seconds(20));
  };
  ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, "norva-no-such-account"));
  for (int start = 1; !logging(); ++start) {
    ASSERT_LT(start, 3) << "norvamgr writes no log into " << trace
                        << "; it said: " << platform::testing::ReadWholeFile(root_.path() / "norvamgr.log");
    StopManager();
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, "norva-no-such-account"));
  }
  constexpr int kAddresses = 32, kNames = 8;
  const auto address = [](int a) { return "127.12.0." + std::to_string(a + 1); };
  const auto name = [](int n) { return "norva-made-up-" + std::to_string(n); };
  // Its threads, stopped and joined however the test ends.
  struct Flood {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    void Stop() {
      stop = true;
      for (auto& t : threads) t.join();
      threads.clear();
    }
    ~Flood() { Stop(); }
  } flood;
  std::atomic<int> sent{0};
  const auto flood_began = std::chrono::steady_clock::now();
  // The names each address was refused for (answered at once, unchecked,
  // once the address failed 5 times): logons told of or counted.
  std::mutex mu;
  std::vector<std::set<int>> refused(kAddresses);
  for (int a = 0; a < kAddresses; ++a) {
    flood.threads.emplace_back([&, a] {
      for (int n = 0; !flood.stop.load(); n = (n + 1) % kNames) {
        com::HResult answer = 0;
        // An address whose four are held tries again a moment later.
        while (!flood.stop.load() && !GuessAndHangUp(port, cert, address(a), name(n), &answer)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ++sent;
        if (answer == com::hr::kLogonFailure) {
          std::lock_guard<std::mutex> lock(mu);
          refused[a].insert(n);
        }
      }
    });
  }
  const auto every_name_refused = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::all_of(refused.begin(), refused.end(),
                       [](const std::set<int>& names) { return names.size() == static_cast<std::size_t>(kNames); });
  };
  ASSERT_TRUE(Eventually(every_name_refused, std::chrono::seconds(120))) << "after " << sent.load() << " logons";
  const std::string made_up = ManagerLog(trace);
  int pairs = 0;
  for (int a = 0; a < kAddresses; ++a) {
    for (int n = 0; n < kNames; ++n) pairs += ToldFailures(made_up, address(a), name(n)) > 0 ? 1 : 0;
  }
  std::printf("%d addresses and made-up names told of in %d logons\n", pairs, sent.load());
  const std::string from = "127.13.0.1";
  std::vector<std::thread> wrong;
  for (int i = 0; i < 3; ++i) {
    wrong.emplace_back(
        [&] { EXPECT_EQ(LogOnFrom(port, cert, from, account.name(), "not the password"), com::hr::kLogonFailure); });
  }
  for (auto& t : wrong) t.join();
  flood.Stop();
  std::printf("%d logons of the made-up names in %.1f s\n", sent.load(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count());
  // The failures counted are told as norvamgr stops.
  StopManager();
  EXPECT_EQ(ToldFailures(ManagerLog(trace), from, account.name()), 3)
      << "norvamgr's log does not tell the three failures with their address and account";
  const std::wstring host = platform::text::FromUtf8(from), user = platform::text::FromUtf8(account.name());
  int audited = 0;
  EXPECT_TRUE(Eventually([&] {
    std::vector<Tarsk::Rpt::AuditRecord> rows;
    if (service_.Proxy().GetAuditReportRows(0, 1000, L"(host == s'" + host + L"')", rows) != 0) return false;
    audited = 0;
    for (const auto& row : rows) {
      if (row.host != host || row.username != user) continue;
      audited += row.evttype == 4193 ? 1 : row.evttype == 4194 ? row.reason : 0;
    }
    return audited == 3;
  })) << audited
      << " failures in the audit report's rows with the address and account";
}

}  // namespace
