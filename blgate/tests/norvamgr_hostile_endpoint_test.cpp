// norvamgr against hostile or careless callers of its endpoints and its
// process: a start beside a socket another process serves, a console that
// adds sinks without end, TLS clients that close before the answer to their
// ClientHello, and an account without rights that tries to signal or limit it
// through the thread that speaks for its console.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Eight accounts holding one right each (reading the statistics, or the
// settings) fill the sinks from consoles (4 sessions each) whose sinks never
// answer, all subscribed to the task states: the accounts take their shares
// until only the part kept for the administrators is left, and the last
// account gets none. Those who administer the product then add their sinks
// (an account in the administrators group, its console its own process with
// its groups, and an account the access list lets change the list, which
// can grant itself every right), and the first follows a scan to its end
// while every other sink hangs on its first event.
TEST_F(NorvamgrService, AccountsWithOneRightFillingTheSinksLeaveTheAdministratorsTheirsAndHoldUpNoEvent) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgrsnk", "norvasnk");
  ASSERT_NO_FATAL_FAILURE(MakeAdministrator(admin));
  const passwd* pw = ::getpwnam(admin.account().name().c_str());
  ASSERT_NE(pw, nullptr);
  const std::string admin_uid = std::to_string(pw->pw_uid), admin_gid = std::to_string(pw->pw_gid);
  const group* admins = ::getgrnam(platform::text::ToUtf8(admin.group()).c_str());
  ASSERT_NE(admins, nullptr);
  // The administrators' group keeps its rights; each attacker (a uid no
  // account has) holds one right.
  constexpr int kAccounts = 8;
  std::ostringstream sddl;
  sddl << "D:(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-" << admins->gr_gid << ")";
  std::vector<std::uint32_t> attackers;
  std::uint32_t lister = 0;  // reads the status and the access list, and may replace it
  for (std::uint32_t uid = 61000; lister == 0; ++uid) {
    if (::getpwuid(uid) != nullptr) continue;
    if (attackers.size() == kAccounts) {
      lister = uid;
      sddl << "(A;;0x60200;;;S-1-22-1-" << uid << ")";
      break;
    }
    attackers.push_back(uid);
    sddl << "(A;;0x" << std::hex << (attackers.size() % 2 ? 0x200 : 0x8) << std::dec << ";;;S-1-22-1-" << uid << ")";
  }
  const std::string text = sddl.str();
  ASSERT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
  service_.DropProxy();
  ASSERT_EQ(RunManager({"-Service"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());

  const std::string refused = "8007000e";
  const std::size_t others = BLGateServer::kMaxSinks - BLGateServer::kSinksForAdministrators;
  std::size_t taken = 0;
  std::vector<std::unique_ptr<platform::testing::ChildProcess>> consoles;
  for (const std::uint32_t uid : attackers) {
    for (std::size_t n = 0; n < BLGateServer::kMaxSinksPerAccount; n += BLGateServer::kMaxSinksPerSession) {
      consoles.push_back(std::make_unique<platform::testing::ChildProcess>(
          NORVAMGR_TEST_CLIENT, std::vector<std::string>{std::to_string(uid), "stalled"}));
      auto& console = *consoles.back();
      const std::size_t share = std::min(BLGateServer::kMaxSinksPerSession, others - taken);
      EXPECT_EQ(console.Line(), std::to_string(share) + " " + refused) << "uid " << uid << ", session " << n;
      ASSERT_EQ(console.Line(), "ready");
      taken += share;
    }
  }
  ASSERT_EQ(taken, others);

  platform::testing::ChildProcess watcher(
      "/usr/bin/setpriv", {"/usr/bin/setpriv", "--reuid=" + admin_uid, "--regid=" + admin_gid, "--init-groups",
                           NORVAMGR_TEST_CLIENT, admin_uid, "watch"});
  ASSERT_EQ(watcher.Line(), "ready 00000000") << "the administrator's sink";
  // Before, only root and the group took the kept sinks in norvamgr, while
  // the main service took any right beyond reading for an administrator's.
  platform::testing::ChildProcess listChanger(NORVAMGR_TEST_CLIENT, {std::to_string(lister), "watch"});
  EXPECT_EQ(listChanger.Line(), "ready 00000000") << "the sink of an account that may change the access list";
  listChanger.WriteLine("done");
  com::Ref controller;
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
  const fs::path area = root_.path() / "area";
  fs::create_directories(area);
  pet::WriteFile(area / "f", "clean");
  const com::Bstr rtid = Prepare(*controller, area);
  ASSERT_TRUE(rtid);
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, rtid), 0);
  // Its end comes while the hanging sinks are still held: nothing waited
  // for them to be dropped.
  const auto started = std::chrono::steady_clock::now();
  const std::string completed = platform::text::ToUtf8(*rtid) + " " + std::to_string(Tarsk::kTaskStateCompleted);
  for (std::string line = watcher.Line(); line != completed; line = watcher.Line()) {
    ASSERT_FALSE(line.empty()) << "the scan's end never reached the administrator's console";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, SinkDelivery::kDeadline)
      << "the administrator's events waited for the hanging sinks";
  watcher.WriteLine("done");
  for (auto& console : consoles) console->WriteLine("");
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
    if (name_end != std::string::npos && std::sscanf(text.c_str() + name_end + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == parent) {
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
    return com::ConnectRemote("127.0.0.1", port, cert, "norva-nobody", "not it", connection) == com::hr::kLogonFailure;
  };
  ASSERT_TRUE(Eventually(remote_console_answered)) << "the remote listener does not answer";

  // Enough that norvamgr writes to closed peers again and again: one that
  // did not ignore SIGPIPE was seen to die within a hundred.
  HelloAndClose(port, 600);
  pp::ExitStatus status;
  ASSERT_FALSE(manager_.Wait(0, &status))
      << "norvamgr ended: "
      << (status.signalled ? "signal " + std::to_string(status.signal) : "exit code " + std::to_string(status.code));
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

}  // namespace
