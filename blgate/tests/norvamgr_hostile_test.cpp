// norvamgr against hostile or careless callers: a start beside a socket
// another process serves, attackers that hold the places before logon, and
// a console that adds sinks without end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "norvamgr_fixture.h"
#include "platform/com/testing/flood.h"
#include "platform/testing/child_process.h"
#include "platform/rpc/runtime.h"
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

// The number of threads of process `pid`.
int Threads(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A remote console logs on while an attacker with more connections than
// norvamgr has places before logon holds them, each connection from an
// address never seen before (as a network prefix gives): silent, stalled
// after its ClientHello, or trickling a byte at a time.
TEST_F(NorvamgrService, ARemoteConsoleLogsOnPastAttackersFromEverNewAddresses) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const platform::testing::LocalAccount account("mgra", RemoteAccount::kPassword);
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, account.name()));
  std::shared_ptr<com::Connection> connection;
  using Flood = platform::com::testing::Flood;
  const struct {
    const char* what;
    Flood::Kind kind;
  } cases[] = {
      {"silent", Flood::kSilent},
      {"trickling a byte at a time", Flood::kTrickled},
      {"stalled after the ClientHello", Flood::kStalled},
  };
  const int places = static_cast<int>(com::RemoteSettings{}.max_pending);
  const int attackers = 2 * places;
  for (const auto& c : cases) {
    Flood flood(port, "127.1.0.1", std::vector<Flood::Kind>(attackers, c.kind), 20000);
    // The attack at its full: it holds more connections than there are
    // places and has had as many closed as it keeps.
    ASSERT_TRUE(Eventually([&] {
      return flood.connections() - flood.closed() > places && flood.closed() >= attackers;
    })) << c.what << ": " << flood.connections() << " connections, " << flood.closed() << " closed";
    int logged_on = 0;
    for (int i = 0; i < 10; ++i) {
      if (com::ConnectRemote("127.0.0.1", port, cert, account.name(), RemoteAccount::kPassword, connection) == 0) {
        ++logged_on;
      }
      connection.reset();
    }
    EXPECT_GE(logged_on, 9) << c.what;
  }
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
  const int threads = Threads(manager_.pid());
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
      EXPECT_LE(Threads(manager_.pid()), threads + static_cast<int>(BLGateServer::kMaxSinksPerSession) + 64);
    }
  }
  platform::testing::ChildProcess beyond(NORVAMGR_TEST_CLIENT, {"0", "sinks"});
  EXPECT_EQ(beyond.Line(), "0 " + refused) << "beyond the account's share";
  for (auto& console : consoles) console->WriteLine("");
  beyond.WriteLine("");
}

}  // namespace
