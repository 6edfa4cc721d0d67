// norvamgr against hostile or careless callers: a start beside a socket
// another process serves, attackers that hold the places before logon, a
// console that adds sinks without end, TLS clients that close before the
// answer to their ClientHello, accounts without rights that hold all they
// can of its memory, and an account without rights that tries to signal or
// limit it through the thread that speaks for its console.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pwd.h>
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

#include "norvamgr_fixture.h"
#include "platform/com/testing/flood.h"
#include "platform/com/testing/raw_tls.h"
#include "platform/com/remote.h"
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

// A Unix stream socket listening at `path`, as systemd holds the one of
// norvamgr.socket; -1 when it cannot be made.
int HoldSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool Connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return connected;
}

// A plain start of norvamgr beside a live socket at its endpoint ends as a
// failure and says why on its standard error (`error_log`).
void ExpectRefusedStart(pp::Process& plain, const fs::path& error_log) {
  pp::ExitStatus status;
  ASSERT_TRUE(plain.Wait(30000, &status)) << "norvamgr serves beside a live socket";
  EXPECT_FALSE(status.exited && status.code == 0) << "a start that serves nothing ends as a failure";
  const std::string said = platform::testing::ReadWholeFile(error_log);
  EXPECT_NE(said.find("norvamgr: the endpoint com.norvamgr is served by another process"), std::string::npos)
      << "standard error: " << said;
}

// What a socket-activated norvamgr killed with SIGKILL leaves: the socket
// systemd still holds and serves, and the lock file marked as adopted. A
// plain start (no inherited sockets) refuses to serve, says why and ends;
// the socket is neither removed nor replaced and still takes connections.
TEST_F(NorvamgrService, APlainStartLeavesTheSocketSystemdHoldsAlone) {
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  std::string path;
  ASSERT_EQ(platform::rpc::EndpointPath(L"com.norvamgr", path), 0);
  fs::create_directories(fs::path(path).parent_path());
  const int held = HoldSocket(path);
  ASSERT_GE(held, 0) << std::strerror(errno);
  { std::ofstream(path + ".lock") << "adopted\n"; }
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  pp::Process plain = SpawnManager({"--foreground"}, "plain.log", "plain.err");
  ASSERT_NO_FATAL_FAILURE(ExpectRefusedStart(plain, root_.path() / "plain.err"));
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the held socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the held socket was replaced";
  EXPECT_TRUE(Connects(path)) << "the held socket no longer takes connections";
  ::close(held);
  ::unlink(path.c_str());
  ::unlink((path + ".lock").c_str());
}

// Another norvamgr serves the endpoint: a second, plain start ends, says why,
// and leaves the first serving.
TEST_F(NorvamgrService, APlainStartBesideAServingNorvamgrSaysWhyAndEnds) {
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  pp::Process plain = SpawnManager({"--foreground"}, "plain.log", "plain.err");
  ASSERT_NO_FATAL_FAILURE(ExpectRefusedStart(plain, root_.path() / "plain.err"));
  platform::rpc::PeerIdentity who;
  EXPECT_EQ(platform::rpc::QueryServerIdentity(L"com.norvamgr", who), 0) << "the first no longer serves";
}

// While norvamgr is stopped (registered as a plain local server, outside its
// systemd socket), another account holds its abstract name and takes no
// connection: its backlog is full with its own. A local console learns from
// the kernel who holds the name and connects to nothing there: a user's
// console gets the answer it gets without the holder, in less than a second
// more; root's starts the registered norvamgr and gets the task list.
TEST_F(NorvamgrService, AHeldNameThatTakesNoConnectionKeepsNoConsoleWaiting) {
  ASSERT_EQ(RunManager({"-regserver"}), 0);
  using Clock = std::chrono::steady_clock;
  // The console's answer, and how long it took.
  auto console = [](const std::string& uid, Clock::duration& took) {
    const auto start = Clock::now();
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {uid, "tasks"});
    std::string line = client.Line();
    took = Clock::now() - start;
    if (line.empty()) client.Kill();
    client.Wait();
    return line;
  };
  // A run's time varies on a busy machine: the longer of two runs without
  // the holder against the shorter of two with it.
  Clock::duration unheld{}, held = std::chrono::hours(1), took{};
  const std::string user = std::to_string(kNobody);
  std::string answer;
  for (int run = 0; run < 2; ++run) {
    answer = console(user, took);
    unheld = std::max(unheld, took);
  }
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer, "00000000") << "a user without rights";
  std::string address;
  ASSERT_EQ(platform::rpc::AbstractAddress(L"com.norvamgr", address), 0);
  platform::testing::AbstractNameHolder holder(address, kNobody - 1,
                                               platform::testing::AbstractNameHolder::Mode::kTakesNothing);
  ASSERT_TRUE(holder.holding());
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(console(user, took), answer) << "a user's console";
    held = std::min(held, took);
  }
  EXPECT_LT(held, unheld + std::chrono::seconds(1)) << "a user's console";
  Clock::duration rooted{};
  EXPECT_EQ(console("0", rooted), "00000000") << "root's console";
  // The norvamgr root's console started ends with its last object.
  EXPECT_TRUE(Eventually([] {
    platform::rpc::PeerIdentity who;
    return platform::rpc::QueryServerIdentity(L"com.norvamgr", who) != 0;
  })) << "the started norvamgr does not end";
}

// A remote console logs on while an attacker with more connections than
// norvamgr has places before logon holds them, each connection from an
// address never seen before (as a network prefix gives): silent, stalled
// after its ClientHello, or trickling a byte at a time; or, four times as
// many as the places, each doing its whole handshake at once and logging on
// with an account that does not exist, whose refusal waits PAM's delay and
// norvamgr's own.
TEST_F(NorvamgrService, ARemoteConsoleLogsOnPastAttackersFromEverNewAddresses) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const platform::testing::LocalAccount account("mgra", RemoteAccount::kPassword);
  // The attackers write to connections norvamgr has closed.
  ::signal(SIGPIPE, SIG_IGN);
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, account.name()));
  std::shared_ptr<com::Connection> connection;
  using Flood = platform::com::testing::Flood;
  const int places = static_cast<int>(com::RemoteSettings{}.max_pending);
  const struct {
    const char* what;
    Flood::Kind kind;
    int attackers;
    const char* first_address;  // of a range the cases before have not marked
  } cases[] = {
      {"silent", Flood::kSilent, 2 * places, "127.1.0.1"},
      {"trickling a byte at a time", Flood::kTrickled, 2 * places, "127.1.0.1"},
      {"stalled after the ClientHello", Flood::kStalled, 2 * places, "127.1.0.1"},
      {"logging on with a wrong password", Flood::kRefused, 4 * places, "127.2.0.1"},
  };
  for (const auto& c : cases) {
    Flood flood(port, c.first_address, std::vector<Flood::Kind>(c.attackers, c.kind), 20000);
    // The attack at its full: it holds more connections than there are
    // places and has had as many closed as it keeps.
    const auto at_full = [&] { return flood.connections() - flood.closed() > places && flood.closed() >= c.attackers; };
    ASSERT_TRUE(Eventually(at_full)) << c.what << ": " << flood.connections() << " connections, " << flood.closed()
                                     << " closed";
    int logged_on = 0;
    for (int i = 0; i < 10; ++i) {
      if (com::ConnectRemote("127.0.0.1", port, cert, account.name(), RemoteAccount::kPassword, connection) == 0) {
        ++logged_on;
      }
      connection.reset();
    }
    EXPECT_GE(logged_on, 9) << c.what;
    if (c.kind == Flood::kRefused) {
      EXPECT_GE(flood.refused(), c.attackers) << "the attacker's logons were not refused";
    }
  }
}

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
  admin.Join();
  ASSERT_TRUE(service_.SetAdministratorsGroup(admin.group()));
  service_.Stop();
  ASSERT_TRUE(service_.Start("service2.log"));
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

// A logon from `source` (a loopback address of the test's, IPv4 or IPv6):
// its HRESULT, E_UNEXPECTED when the connection was closed before an answer.
com::HResult LogOnFrom(std::uint16_t port, const std::string& cert, const std::string& source,
                       const std::string& account, const std::string& password) {
  platform::com::testing::RawTls client(port, cert, 0, source.c_str());
  if (!client.ok()) return platform::hresult::kUnexpected;
  client.Frame(1, platform::com::testing::LogonBody(account, password));
  const auto reply = client.ReadFrame();
  if (reply.first != 2 || reply.second.size() != 4) return platform::hresult::kUnexpected;
  platform::rpc::Reader r(reply.second);
  return static_cast<com::HResult>(r.GetU32());
}

// A wrong-password logon from `source` whose client hangs up 0.15 s after
// it unless answered by then (it stops sending; what the server still sends
// is read): whether it was sent (false: the connection was closed first).
// `busy`, when given, is set when it was answered as too busy.
bool GuessAndHangUp(std::uint16_t port, const std::string& cert, const std::string& source,
                    const std::string& account, bool* busy = nullptr) {
  platform::com::testing::RawTls guess(port, cert, 0, source.c_str());
  if (!guess.ok()) return false;
  guess.Frame(1, platform::com::testing::LogonBody(account, "not the password"));
  auto reply = guess.ReadFrameWithin(150);
  if (reply.first == 0) {
    guess.HangUp();
    reply = guess.ReadFrame();
  }
  if (busy) {
    platform::rpc::Reader r(reply.second);
    *busy = reply.first == 2 && reply.second.size() == 4 &&
            static_cast<com::HResult>(r.GetU32()) == com::hr::FromStatus(platform::status::kRpcServerTooBusy);
  }
  return true;
}

// Ten logons of the administrator from `source`: how many succeeded, and
// the HRESULTs of the others.
int TenLogons(std::uint16_t port, const std::string& cert, const std::string& source, const std::string& account,
              std::string& failures) {
  int logged_on = 0;
  for (int i = 0; i < 10; ++i) {
    const com::HResult hr = LogOnFrom(port, cert, source, account, RemoteAccount::kPassword);
    if (hr == 0) {
      ++logged_on;
      continue;
    }
    char text[16];
    std::snprintf(text, sizeof text, " %08x", static_cast<unsigned>(hr));
    failures += text;
  }
  return logged_on;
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
        bool answered_busy = false;
        if (!GuessAndHangUp(port, cert, source, account.name(), &answered_busy)) continue;
        ++tried;
        if (answered_busy) ++busy;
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

// An account with a password and no product right logs on from 4,100
// addresses, more than the known addresses kept; then, while guesses at the
// administrator's account come from ever-new addresses, it holds
// connections from 200 of them (four each, stalled after the ClientHello). Its logons
// make no address known: its connections take no place beyond the 64 (no
// thread of norvamgr for them beyond), and the administrator's console,
// from the address it logged on from before, keeps its logons.
TEST_F(NorvamgrService, AnAccountWithoutRightsFromManyAddressesTakesNoPlaceOrAddressFromTheAdministrator) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgrk", "norvamgrk");
  admin.Join();
  ASSERT_TRUE(service_.SetAdministratorsGroup(admin.group()));
  service_.Stop();
  ASSERT_TRUE(service_.Start("service2.log"));
  // A fast hash: the account's logons cost PAM little.
  const platform::testing::LocalAccount user("mgrn", RemoteAccount::kPassword, "MD5");
  ::signal(SIGPIPE, SIG_IGN);
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  const std::string name = admin.account().name();
  ASSERT_TRUE(Eventually([&] { return LogOnFrom(port, cert, "127.0.0.1", name, RemoteAccount::kPassword) == 0; }))
      << "the administrator does not log on";

  constexpr int kAddresses = 4100;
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
  Flood held(port, address(0), std::vector<Flood::Kind>(800, Flood::kStalled), 200);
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
      ASSERT_TRUE(registry.SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\" +
                                        kManagementKey,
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

// A console (root's) that adds sinks without end: beyond its session's
// share they are refused with E_OUTOFMEMORY, through any listener of the
// session, and norvamgr makes no thread for them; sessions of their own
// (consoles in processes of their own) take more, up to the account's
// share.
TEST_F(NorvamgrService, SinksBeyondTheSessionsAndTheAccountsShareAreRefused) {
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const std::string refused = "8007000e";
  const std::string share = std::to_string(BLGateServer::kMaxSinksPerSession);
  const int threads = platform::testing::ThreadCount(manager_.pid());
  std::vector<std::unique_ptr<platform::testing::ChildProcess>> consoles;
  for (std::size_t n = 0; n < BLGateServer::kMaxSinksPerAccount; n += BLGateServer::kMaxSinksPerSession) {
    consoles.push_back(std::make_unique<platform::testing::ChildProcess>(NORVAMGR_TEST_CLIENT,
                                                                         std::vector<std::string>{"0", "sinks"}));
    auto& console = *consoles.back();
    EXPECT_EQ(console.Line(), share + " " + refused) << "console " << consoles.size();
    EXPECT_EQ(console.Line(), refused) << "another listener of the session";
    ASSERT_EQ(console.Line(), "ready");
    if (consoles.size() == 1) {
      // Each sink has its thread: no more than the session's share came
      // (beside the threads of the session's calls, far fewer than the
      // 1000 sinks asked for).
      EXPECT_LE(platform::testing::ThreadCount(manager_.pid()),
                threads + static_cast<int>(BLGateServer::kMaxSinksPerSession) + 64);
    }
  }
  platform::testing::ChildProcess beyond(NORVAMGR_TEST_CLIENT, {"0", "sinks"});
  EXPECT_EQ(beyond.Line(), "0 " + refused) << "beyond the account's share";
  for (auto& console : consoles) console->WriteLine("");
  beyond.WriteLine("");
}

// An account without rights runs its own console again and again while it
// sends signal 0 and SIGSTOP to every thread of norvamgr, and sets
// norvamgr's open-file limit through each (to what it is). The thread that
// speaks to the main service for that account (it is there: its effective
// uid is the account's) takes only the account's effective identity, so
// every attempt is refused; the account's console gets its refusal as
// before, and root's its task list.
TEST_F(NorvamgrService, AnAccountWithoutRightsCanNeitherSignalNorLimitAnyThreadOfNorvamgr) {
  // Registered as the service, so that it stays when the last console goes.
  ASSERT_EQ(RunManager({"-Service"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const std::string nobody = std::to_string(kNobody);
  auto console = [](const std::string& uid) {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {uid, "tasks"});
    return client.Line();
  };
  const std::string refused = "80040009";  // no right to the task list
  EXPECT_EQ(console(nobody), refused) << "the account's console";
  rlimit files{};
  ASSERT_EQ(::prlimit(manager_.pid(), RLIMIT_NOFILE, nullptr, &files), 0);
  platform::testing::ChildProcess attacker(
      NORVAMGR_TEST_CLIENT, {nobody, "probe", std::to_string(manager_.pid()), "40", std::to_string(files.rlim_cur),
                             std::to_string(files.rlim_max)});
  const std::string said = attacker.Line();
  char answers[128] = {};
  int consoles = 0;
  long probed = 0, acting = 0, signalled = 0, stopped = 0, limited = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "%127s %d %ld %ld %ld %ld %ld", answers, &consoles, &probed, &acting, &signalled,
                        &stopped, &limited),
            7)
      << "the attacker said: " << said;
  EXPECT_EQ(std::string(answers), refused) << "the answers of the account's consoles";
  EXPECT_GE(consoles, 2);
  EXPECT_GT(probed, 40) << "threads probed";
  EXPECT_GT(acting, 0) << "no thread of norvamgr acted for the account while it probed";
  EXPECT_EQ(signalled, 0) << "signals 0 that went through, of " << probed;
  EXPECT_EQ(stopped, 0) << "SIGSTOPs that went through, of " << probed;
  EXPECT_EQ(limited, 0) << "limits set, of " << probed;
  pp::ExitStatus status;
  ASSERT_FALSE(manager_.Wait(0, &status)) << "norvamgr ended";
  EXPECT_EQ(console(nobody), refused) << "the account's console, after";
  EXPECT_EQ(console("0"), "00000000") << "root's console, after";
}

// The signals process `pid` ignores (SigIgn of its status), one bit each
// from bit 0 for signal 1; 0 when it cannot be read.
std::uint64_t IgnoredSignals(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

bool IgnoresSigpipe(int pid) { return (IgnoredSignals(pid) >> (SIGPIPE - 1)) & 1; }

// The processes whose parent is `parent`.
std::vector<int> Children(int parent) {
  std::vector<int> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    int ppid = 0;
    char state = 0;
    if (name_end != std::string::npos &&
        std::sscanf(text.c_str() + name_end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(pid);
    }
  }
  ::closedir(proc);
  return children;
}

// Clients with no account that connect to the remote listener, send a TLS
// ClientHello and close at once, `count` in all over a few threads, from
// 127.0.0.1 only. norvamgr's answer then goes to a peer that has gone.
void HelloAndClose(std::uint16_t port, int count) {
  // A listener that closed first makes the ClientHello's write fail here:
  // this process must not end for it either (its children still start with
  // the default disposition, Spawn gives them every signal's).
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          SSL_connect(ssl);  // sends the ClientHello; the answer is never read
          SSL_free(ssl);
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  SSL_CTX_free(ctx);
}

// norvamgr started with SIGPIPE at its default disposition (Spawn gives
// every signal its default, as a shell or a script may): clients that send
// their ClientHello and close before the answer neither kill it nor stop it
// serving, and a remote console and a local one still reach it. It and the
// main service ignore SIGPIPE themselves.
TEST_F(NorvamgrService, ClientsThatCloseBeforeTheTlsAnswerNeitherKillNorStopIt) {
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  auto remote_console_answered = [&] {
    std::shared_ptr<com::Connection> connection;
    return com::ConnectRemote("127.0.0.1", port, cert, "norva-nobody", "not it", connection) ==
           com::hr::kLogonFailure;
  };
  ASSERT_TRUE(Eventually(remote_console_answered)) << "the remote listener does not answer";

  // Enough that norvamgr writes to closed peers again and again: one that
  // did not ignore SIGPIPE was seen to die within a hundred.
  HelloAndClose(port, 600);
  pp::ExitStatus status;
  ASSERT_FALSE(manager_.Wait(0, &status)) << "norvamgr ended: "
                                          << (status.signalled ? "signal " + std::to_string(status.signal)
                                                               : "exit code " + std::to_string(status.code));
  EXPECT_TRUE(Eventually(remote_console_answered, std::chrono::seconds(60))) << "no remote console reaches the logon";
  com::Ref controller;
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
  Variant info;
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info), 0);

  EXPECT_TRUE(IgnoresSigpipe(manager_.pid())) << "norvamgr";
  EXPECT_TRUE(IgnoresSigpipe(service_.process().pid())) << "norvasrv";
  for (const int child : Children(service_.process().pid())) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "norvawp") {
      EXPECT_TRUE(IgnoresSigpipe(child)) << "the worker " << child;
    }
  }
}

// A remote console of an account without rights that holds all it can of
// norvamgr's memory, again and again: it logs on, makes a controller (so
// that no idle close comes) and starts a request of the largest size whose
// body never comes; when norvamgr closes the connection, it starts over.
// It comes from a loopback address of its own (`source`), so that its
// logons take no place before the logon from another's address.
class StalledRequests {
 public:
  StalledRequests(std::uint16_t port, std::string cert, std::string account, std::string source)
      : port_(port), cert_(std::move(cert)), account_(std::move(account)), source_(std::move(source)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StalledRequests() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      if (current_) current_->Shutdown();
    }
    cv_.notify_all();
    thread_.join();
  }
  StalledRequests(const StalledRequests&) = delete;
  StalledRequests& operator=(const StalledRequests&) = delete;

  // Requests started and held; connections norvamgr closed while one was
  // held.
  int started() const { return started_.load(); }
  int closed_by_server() const { return closed_.load(); }

 private:
  void Run() {
    namespace ct = platform::com::testing;
    for (;;) {
      auto raw = std::make_unique<ct::RawTls>(port_, cert_, 0, source_.c_str());
      bool held = false;
      if (raw->ok()) {
        raw->Frame(1, ct::LogonBody(account_, RemoteAccount::kPassword));
        const auto logon = raw->ReadFrame();
        platform::rpc::Writer create;
        create.PutU32(1);
        create.PutU8(1);  // CreateInstance
        platform::rpc::Encode(create, kClsidController);
        platform::rpc::Encode(create, IController2::kIid);
        if (logon.first == 2 && logon.second == std::vector<std::uint8_t>(4, 0)) {
          raw->Frame(3, create.Take());
          held = ct::ResponseResult(raw->ReadFrame()) == 0;
        }
      }
      if (held) {
        raw->Frame(3, std::vector<std::uint8_t>(8, 0), com::kMaxFrame);
        ++started_;
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_) return;
        if (!held) {
          // Its places are not free yet: it tries again a moment later.
          cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; });
          continue;
        }
        current_ = raw.get();
      }
      // Held for as long as norvamgr keeps the connection.
      bool closed = false;
      while (!closed && !Stopping()) closed = raw->ClosedByServer();
      std::lock_guard<std::mutex> lock(mu_);
      current_ = nullptr;
      if (stop_) return;
      if (closed) ++closed_;
    }
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  const std::uint16_t port_;
  const std::string cert_;
  const std::string account_;
  const std::string source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  platform::com::testing::RawTls* current_ = nullptr;
  std::atomic<int> started_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Two accounts without any product right each hold all their 8 remote
// sessions may, each session with a request of 16 MiB whose body stops
// after 8 bytes, started again whenever norvamgr closes it: together they
// claim the whole of norvamgr's memory budget. Meanwhile an administrator's
// console, over TLS and local, and root's local console still get their
// calls through, at least 9 times in 10; and norvamgr closes every stalled
// request within its frame time-out, giving back what it held.
TEST_F(NorvamgrService, AccountsWithoutRightsHoldingAllTheyCanLeaveAdministratorsAndRootTheirCalls) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgradm", "norvamgra");
  admin.Join();
  ASSERT_TRUE(service_.SetAdministratorsGroup(admin.group()));
  service_.Stop();
  ASSERT_TRUE(service_.Start("service2.log"));
  const platform::testing::LocalAccount first("mgrx", RemoteAccount::kPassword);
  const platform::testing::LocalAccount second("mgry", RemoteAccount::kPassword);
  const passwd* pw = ::getpwnam(admin.account().name().c_str());
  ASSERT_NE(pw, nullptr);
  const std::string admin_uid = std::to_string(pw->pw_uid), admin_gid = std::to_string(pw->pw_gid);
  // The attackers write to connections norvamgr has closed.
  ::signal(SIGPIPE, SIG_IGN);

  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  std::shared_ptr<com::Connection> connection;
  ASSERT_TRUE(Eventually([&] {
    return com::ConnectRemote("127.0.0.1", port, cert, admin.account().name(), "not it", connection) ==
           com::hr::kLogonFailure;
  })) << "the remote listener does not answer";

  constexpr int kSessions = 8;  // what one account may hold
  std::vector<std::unique_ptr<StalledRequests>> attackers;
  for (const auto* account : {&first, &second}) {
    for (int i = 0; i < kSessions; ++i) {
      const std::string source = "127.0.1." + std::to_string(attackers.size() + 1);
      attackers.push_back(std::make_unique<StalledRequests>(port, cert, account->name(), source));
    }
  }
  auto all = [&attackers](int (StalledRequests::*count)() const) {
    return std::all_of(attackers.begin(), attackers.end(), [count](const auto& a) { return ((*a).*count)() > 0; });
  };
  ASSERT_TRUE(Eventually([&] { return all(&StalledRequests::started); }, std::chrono::seconds(120)))
      << "the attackers' requests were not all started";

  constexpr int kTries = 10;
  int remote = 0, local = 0, root = 0;
  std::string failures;  // the steps that failed, with their HRESULTs
  auto failed = [&failures](const char* step, platform::HResult hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    failures += std::string(" ") + step + " " + text + ";";
  };
  for (int i = 0; i < kTries; ++i) {
    {
      std::shared_ptr<com::Connection> console;
      com::Ref controller;
      Variant info;
      platform::HResult hr =
          com::ConnectRemote("127.0.0.1", port, cert, admin.account().name(), RemoteAccount::kPassword, console);
      if (hr != 0) {
        failed("remote logon", hr);
      } else if ((hr = console->CreateInstance(kClsidController, IController2::kIid, controller)) != 0) {
        failed("remote CreateInstance", hr);
      } else if ((hr = com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info)) != 0) {
        failed("remote Invoke", hr);
      } else {
        ++remote;
      }
    }
    {
      // The administrator's own process, with its groups.
      platform::testing::ChildProcess console(
          "/usr/bin/setpriv", {"/usr/bin/setpriv", "--reuid=" + admin_uid, "--regid=" + admin_gid, "--init-groups",
                               NORVAMGR_TEST_CLIENT, admin_uid, "tasks"});
      const std::string said = console.Line();
      if (said == "00000000") {
        ++local;
      } else {
        failures += " local console " + said + ";";
      }
    }
    {
      com::Ref controller;
      Variant info;
      platform::HResult hr = com::CreateInstance(kClsidController, IController2::kIid, controller);
      if (hr != 0) {
        failed("root's CreateInstance", hr);
      } else if ((hr = com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info)) != 0) {
        failed("root's Invoke", hr);
      } else {
        ++root;
      }
    }
  }
  EXPECT_GE(remote, kTries * 9 / 10) << "an administrator's remote console:" << failures;
  EXPECT_GE(local, kTries * 9 / 10) << "an administrator's local console:" << failures;
  EXPECT_GE(root, kTries * 9 / 10) << "root's local console:" << failures;

  EXPECT_TRUE(Eventually([&] { return all(&StalledRequests::closed_by_server); }, std::chrono::seconds(120)))
      << "stalled requests were not all closed";
}

}  // namespace
