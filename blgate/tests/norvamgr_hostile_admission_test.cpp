// norvamgr's remote listener against attackers that hold its connections
// before logon from ever-new addresses.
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
    std::string failures;
    for (int i = 0; i < 10; ++i) {
      const com::HResult hr =
          com::ConnectRemote("127.0.0.1", port, cert, account.name(), RemoteAccount::kPassword, connection);
      if (hr == 0) {
        ++logged_on;
      } else {
        AppendFailure(failures, hr);
      }
      connection.reset();
    }
    EXPECT_GE(logged_on, 9) << c.what << ", the console's logons failed:" << failures;
    if (c.kind == Flood::kRefused) {
      EXPECT_GE(flood.refused(), c.attackers) << "the attacker's logons were not refused";
    }
  }
}

}  // namespace
