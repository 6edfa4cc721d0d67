// Clients that misbehave on purpose, against a server in another process:
// whatever they do, a well-behaved client is served (or, where the server is
// full, refused) within a second, and the server's memory stays bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/sanitizer.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/interface.h"
#include "platform/text.h"
#include "test_interface.h"
#include "test_support.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;
using platform::Status;
namespace st = platform::status;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

constexpr bool kSanitized = platform::testing::kAddressSanitizer;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs an attack in a child process, which keeps its connections open until
// the attacker is released. When the tests run as root the child turns
// into the user nobody, so that the limits of an ordinary user apply to it.
class Attacker {
 public:
  // `attack` returns the report the test reads; `after` (optional) runs once
  // the report is out, and returns a second one.
  Attacker(std::function<std::string()> attack, std::function<std::string()> after = {}) {
    // The child goes on running this program's code: no other thread (of a
    // server an earlier test stopped) may hold a lock at the fork.
    if (!platform::testing::WaitForTestThreadsToEnd()) {
      ADD_FAILURE() << "threads of tests still run: " << platform::testing::TestThreadCount();
      return;
    }
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
      auto write_line = [&](const std::string& s) {
        const std::string line = s + "\n";
        [[maybe_unused]] auto n = ::write(report[1], line.data(), line.size());
      };
      // The child is a copy of the test process: nothing may escape into
      // the test framework's copy.
      try {
        write_line(attack());
        if (after) write_line(after());
      } catch (const std::exception& e) {
        write_line(std::string("failed: ") + e.what());
      }
      char c;
      [[maybe_unused]] auto n = ::read(release[0], &c, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    report_ = ::fdopen(report[0], "r");
    release_ = release[1];
  }

  ~Attacker() { Release(); }

  // The next report line; empty when the child ended without one.
  std::string Report() {
    char buf[256] = {};
    if (!report_ || !std::fgets(buf, sizeof buf, report_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Ends the child, and with it every connection it holds.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (report_) std::fclose(report_);
    report_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* report_ = nullptr;
  int release_ = -1;
};

// Waits until the server has closed every connection, or the time is up;
// returns how many it closed.
std::size_t WaitUntilClosed(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  while (count < fds.size() && Clock::now() < end) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      pollfd p{fds[i], POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        closed[i] = true;
        ++count;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return count;
}

// How many of `fds` the server closed within five seconds, and how long that
// took: as the attacker reports it, and as the test reads the report.
std::string ReportClosing(const std::vector<int>& fds) {
  const auto start = Clock::now();
  const std::size_t closed = WaitUntilClosed(fds, 5000ms);
  return std::to_string(closed) + " " + std::to_string(MsSince(start));
}
struct Closing {
  std::size_t count = 0;
  long long ms = 0;
};
Closing ReadClosing(const std::string& report) {
  Closing c;
  std::istringstream(report) >> c.count >> c.ms;
  return c;
}

// The status in a BindAck or Response frame; -1 for anything else.
Status StatusIn(const std::optional<platform::rpc::Frame>& f) {
  if (!f || f->body.size() < 4) return -1;
  Reader r(f->body);
  ResponseHead head;
  Decode(r, head);
  return head.status;
}

// Sends what the socket takes without waiting; returns the bytes sent.
std::size_t SendWhatFits(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

class HostileClientTest : public RunFolderTest {
 protected:
  void SetUp() override {
    RunFolderTest::SetUp();
    endpoint_ = "norva_hostile_" + std::to_string(::getpid());
  }

  // Starts the server in its own process, with limits as test_peer takes them.
  void StartServer(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"serve", endpoint_});
    server_ = std::make_unique<Peer>(options);
    ASSERT_EQ(server_->Line(), "listening");
    if (::geteuid() == 0) {
      // The attackers run as another user: let them reach the socket.
      ASSERT_EQ(::chmod(root_.str().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);
    }
  }

  std::string SocketPath() const { return RunFolderTest::SocketPath(endpoint_); }
  long ServerKb() const { return ResidentKb(server_->pid()); }

  // A well-behaved client's call, made by a process of its own so that a
  // server that never answers cannot hold up the test: its status, and how
  // long it took, connecting included.
  struct Outcome {
    Status status = -1;
    long long ms = 0;
  };
  Outcome WellBehavedCall() {
    const auto start = Clock::now();
    Peer client({"nop", endpoint_});
    const std::string line = client.Line();
    Outcome o;
    o.ms = MsSince(start);
    if (line.rfind("status ", 0) == 0) {
      // "status <code> <ms>": the client's own timing of its call, which
      // leaves out the start of the client process.
      char* end = nullptr;
      o.status = static_cast<int>(std::strtol(line.c_str() + 7, &end, 10));
      if (end != nullptr && *end == ' ') o.ms = std::atoll(end + 1);
    }
    return o;
  }

  void ExpectServed(const char* during) {
    const Outcome o = WellBehavedCall();
    EXPECT_EQ(o.status, 0) << during;
    EXPECT_LT(o.ms, served_within_ms_) << during;
  }

  // Connections that the attacker opened and bound; -1 for those refused.
  std::vector<int> BoundConnections(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectRaw(SocketPath());
      if (fd >= 0 && SendRaw(fd, BindFrame()) && StatusIn(ReadRaw(fd)) == 0) {
        fds.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    return fds;
  }

  // Users, in turn, each starting `requests` of `request` and keeping them
  // arriving (all but their last byte sent), as the test's server charges
  // them. The body runs while they hold them; the result: each user's
  // requests answered kOutOfMemory once their last bytes passed, -1 for a
  // user that failed.
  std::vector<int> HoldRequestsOfUsers(const std::vector<uid_t>& uids, int requests, const Bytes& request,
                                        const std::function<void()>& while_held) {
    int go[2];
    if (::pipe(go) != 0) return {};
    std::vector<std::unique_ptr<platform::testing::ForkedChild>> children;
    std::vector<int> reports;
    for (const uid_t uid : uids) {
      int report[2];
      if (::pipe(report) != 0) return {};
      children.push_back(std::make_unique<platform::testing::ForkedChild>([&, uid, report] {
        ::close(go[1]);
        ::close(report[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 1;
        const std::vector<int> fds = BoundConnections(requests);
        if (fds.size() != static_cast<std::size_t>(requests)) return 2;
        const Bytes head(request.begin(), request.end() - 1);
        const Bytes last(request.end() - 1, request.end());
        for (int fd : fds) {
          if (!SendRaw(fd, head)) return 3;
        }
        ::close(report[1]);  // all but the last bytes are there
        char byte = 0;
        if (::read(go[0], &byte, 1) != 0) return 4;
        int refused = 0;
        for (int fd : fds) {
          if (!SendRaw(fd, last)) return 5;
          if (StatusIn(ReadRaw(fd)) == st::kOutOfMemory) ++refused;
        }
        return 10 + refused;
      }));
      EXPECT_TRUE(children.back()->forked()) << children.back()->why();
      ::close(report[1]);
      reports.push_back(report[0]);
    }
    ::close(go[0]);
    for (std::size_t i = 0; i < children.size(); ++i) {
      children[i]->Start();
      char byte = 0;
      EXPECT_EQ(::read(reports[i], &byte, 1), 0);
      ::close(reports[i]);
    }
    while_held();
    ::close(go[1]);
    std::vector<int> refused;
    for (auto& child : children) {
      const int status = child->Wait();
      refused.push_back(status >= 10 ? status - 10 : -1);
    }
    return refused;
  }

  std::string endpoint_;
  std::unique_ptr<Peer> server_;
  // How long a call served "at once" may take.
  long long served_within_ms_ = 1000;
};

// Tests of what is told "at once" give the server a minute to wait for a
// connection's first frame and for the rest of a frame: what waits for a
// deadline takes that minute, and anything under a third of it was told at
// once, however slow the machine.
constexpr long long kAtOnceMs = 20000;
const std::vector<std::string> kMinuteDeadlines{"handshake_ms=60000", "frame_ms=60000"};

TEST_F(HostileClientTest, FramesBeyondWhatTheConnectionMayTakeAreNeverStored) {
  constexpr std::uint32_t kRequestLimit = 4u << 20;
  std::vector<std::string> options = kMinuteDeadlines;
  options.push_back("max_request_body=" + std::to_string(kRequestLimit));
  options.push_back("receiving_per_user=" + std::to_string(8u << 20));
  StartServer(options);
  const long before = ServerKb();
  ASSERT_GT(before, 0);
  // Unbound connections announcing the largest bind a header can name, and
  // bound ones each sending most of the largest request they may, slowly.
  constexpr int kConnections = 40;
  Attacker attacker([&] {
    const Bytes huge_bind = FrameClaiming(FrameType::kBind, Bytes(1 << 20, 1), kMaxFrameBody);
    std::vector<int> unbound;
    for (int i = 0; i < kConnections; ++i) {
      unbound.push_back(ConnectRaw(SocketPath()));
      SendWhatFits(unbound.back(), huge_bind);
    }
    // Dropped at once, long before the minute their deadlines give them.
    const std::size_t dropped = WaitUntilClosed(unbound, std::chrono::milliseconds(kAtOnceMs));
    const Bytes part = FrameClaiming(FrameType::kRequest, Bytes(3u << 20, 2), kRequestLimit);
    int sent = 0;
    for (int fd : BoundConnections(kConnections)) {
      if (SendRaw(fd, part)) ++sent;
    }
    return std::to_string(dropped) + " " + std::to_string(sent);
  });
  EXPECT_EQ(attacker.Report(), std::to_string(kConnections) + " " + std::to_string(kConnections));
  const long during = ServerKb();
  ExpectServed("while the large frames arrive");
  // What the connections may hold at once: a bind each, the user's share of
  // large requests, and what one read brings in.
  EXPECT_LT(during - before, 40 * 1024) << "kB more than before the attack";
  attacker.Release();
  std::this_thread::sleep_for(500ms);
  // The sanitizers' allocator keeps freed memory in quarantine: only the
  // system allocator can show what the server gives back.
  if (!kSanitized) {
    EXPECT_LT(ServerKb() - before, 16 * 1024) << "kB kept after the connections went";
  }
  ExpectServed("after the attack");
}

TEST_F(HostileClientTest, SilentAndHalfWrittenConnectionsAreClosedInTime) {
  StartServer({"handshake_ms=300", "frame_ms=300", "connections_per_user=100000"});
  std::vector<int> fds;
  Attacker attacker(
      [&] {
        const Bytes bind = BindFrame();
        const Bytes request = RequestFrame(ITest::Nop::kNumber);
        for (int i = 0; i < 300; ++i) {
          const int fd = ConnectRaw(SocketPath());
          if (fd < 0) continue;
          fds.push_back(fd);
          if (i % 3 == 1) SendRaw(fd, Bytes(bind.begin(), bind.begin() + 8));  // half a header
          if (i % 3 == 2) {
            // Bound, then half a request.
            SendRaw(fd, bind);
            ReadRaw(fd);
            SendRaw(fd, Bytes(request.begin(), request.begin() + 26));
          }
        }
        return std::to_string(fds.size());
      },
      [&] { return ReportClosing(fds); });
  ASSERT_EQ(attacker.Report(), "300");
  ExpectServed("while 300 connections say nothing");
  const Closing closed = ReadClosing(attacker.Report());
  EXPECT_EQ(closed.count, 300u);
  EXPECT_LT(closed.ms, 2000);
}

TEST_F(HostileClientTest, ConnectionsBeyondTheFileLimitAreRefusedAtOnce) {
  // 256 files: the server keeps some for itself and takes about 190
  // connections; beyond them every client is told "too busy" at once rather
  // than left waiting or reset.
  std::vector<std::string> options = kMinuteDeadlines;
  options.insert(options.end(), {"files=256", "connections_per_user=100000"});
  StartServer(options);
  served_within_ms_ = kAtOnceMs;
  Attacker attacker([&] {
    int bound = 0, refused = 0, other = 0;
    long long slowest = 0;
    for (int i = 0; i < 300 && other == 0; ++i) {
      const auto start = Clock::now();
      const int fd = ConnectRaw(SocketPath());
      if (fd < 0) {
        ++other;
        continue;
      }
      const timeval patience{40, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      SendRaw(fd, BindFrame());  // may fail: a refused connection is closed at once
      const Status s = StatusIn(ReadRaw(fd));
      slowest = std::max(slowest, MsSince(start));
      if (s == 0) {
        ++bound;  // kept open
      } else {
        ++(s == st::kRpcServerTooBusy ? refused : other);
        ::close(fd);
      }
    }
    return std::to_string(bound) + " " + std::to_string(refused) + " " + std::to_string(other) + " " +
           std::to_string(slowest);
  });
  std::istringstream report(attacker.Report());
  int bound = 0, refused = 0, other = 0;
  long long slowest = 0;
  report >> bound >> refused >> other >> slowest;
  EXPECT_GT(bound, 100);
  EXPECT_LT(bound, 256);
  EXPECT_EQ(bound + refused, 300);
  EXPECT_EQ(other, 0);
  EXPECT_LT(slowest, kAtOnceMs);
  const Outcome full = WellBehavedCall();
  EXPECT_EQ(full.status, st::kRpcServerTooBusy);
  EXPECT_LT(full.ms, kAtOnceMs);
  attacker.Release();
  // Served again once the server has seen the connections go.
  EXPECT_TRUE(platform::testing::Eventually([&] { return WellBehavedCall().status == 0; }));
  ExpectServed("once the connections went");
}

TEST_F(HostileClientTest, OneUserCannotTakeEveryConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to attack as another user";
  std::vector<std::string> options = kMinuteDeadlines;
  options.push_back("connections_per_user=20");
  StartServer(options);
  served_within_ms_ = kAtOnceMs;
  Attacker attacker([&] {
    const auto start = Clock::now();
    const std::size_t bound = BoundConnections(30).size();
    return std::to_string(bound) + " " + std::to_string(MsSince(start));
  });
  std::istringstream report(attacker.Report());
  std::size_t bound = 0;
  long long ms = 0;
  report >> bound >> ms;
  EXPECT_EQ(bound, 20u);
  EXPECT_LT(ms, kAtOnceMs) << "the ten refused were told at once";
  ExpectServed("while one user holds all it may");
}

TEST_F(HostileClientTest, ClientsThatNeverReadTheirRepliesHoldUpNobody) {
  StartServer({"max_calls=16", "reply_ms=500", "queued_reply_bytes=65536"});
  const long before = ServerKb();
  std::vector<int> fds;
  Attacker attacker(
      [&] {
        // One call streaming a pipe nobody reads, and more connections than
        // calls may run, each sending requests and reading nothing.
        Writer ids;
        Encode(ids, std::uint32_t{50'000'000});
        Encode(ids, std::uint32_t{128});
        fds = BoundConnections(21);
        if (!fds.empty()) SendRaw(fds[0], RequestFrame(ITest::Ids::kNumber, ids.buf()));
        Bytes requests;
        for (int i = 0; i < 20000; ++i) requests = Concat(std::move(requests), RequestFrame(ITest::Nop::kNumber));
        for (std::size_t i = 1; i < fds.size(); ++i) SendWhatFits(fds[i], requests);
        return std::to_string(fds.size());
      },
      [&] { return ReportClosing(fds); });
  ASSERT_EQ(attacker.Report(), "21");
  std::this_thread::sleep_for(200ms);  // the server answers until their buffers are full
  ExpectServed("while 21 clients read nothing");
  EXPECT_LT(ServerKb() - before, 32 * 1024) << "kB more than before the attack";
  const Closing closed = ReadClosing(attacker.Report());
  EXPECT_EQ(closed.count, 21u) << "the server lets go of clients that take nothing";
  EXPECT_LT(closed.ms, 3000);
  ExpectServed("after the attack");
}

// Users that each start more large requests than the process may hold, and
// keep them arriving (all but their last byte sent): what they hold comes
// from the process's one budget, each user's share half of it. A request
// beyond the user's share or beyond the total is never stored (answered
// kOutOfMemory once its bytes have passed), so however many users send, the
// server's memory grows by no more than the total.
TEST_F(HostileClientTest, RequestsOfManyUsersTakeFromOneBudgetOfTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to attack as several users";
  constexpr std::uint32_t kTotal = 16u << 20;                                   // a user 8 MiB
  const Bytes request = RequestFrame(ITest::Nop::kNumber, Bytes(3u << 20, 7));  // a little over 3 MiB
  StartServer({"memory_budget=" + std::to_string(kTotal), "max_request_body=" + std::to_string(4u << 20),
               "receiving_per_user=" + std::to_string(64u << 20), "frame_ms=60000"});
  const long before = ServerKb();
  ASSERT_GT(before, 0);
  // Each user sends three requests, in turn: the first two of the first
  // user and of the second are stored (a third is beyond a user's share),
  // and one of the third user's (a second is beyond the total).
  long during = 0;
  const std::vector<int> refused = HoldRequestsOfUsers({kNobody, kNobody - 1, kNobody - 2}, 3, request, [&] {
    during = ServerKb();
    ExpectServed("while the users hold what they may");
  });
  EXPECT_EQ(refused, (std::vector<int>{1, 1, 2}));
  // Five requests of 3 MiB stored, and what one read brings in.
  EXPECT_LT(during - before, static_cast<long>(kTotal / 1024) + 4 * 1024) << "kB more than before the attack";
  ExpectServed("after the attack");
}

// Users without the product's rights that hold all they can hold no more,
// together, than the part of the budget left beside the one kept for the
// rights (three quarters of it): the requests of a user with rights, as the
// server names them, still fit, where without that part they would not.
TEST_F(HostileClientTest, UsersWithoutRightsLeaveThePartOfTheBudgetKeptForThoseWithThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to attack as several users";
  constexpr std::uint32_t kTotal = 16u << 20;  // a user 8 MiB, users without rights 12 MiB
  const Bytes request = RequestFrame(ITest::Nop::kNumber, Bytes(3u << 20, 7));
  StartServer({"memory_budget=" + std::to_string(kTotal), "max_request_body=" + std::to_string(4u << 20),
               "receiving_per_user=" + std::to_string(64u << 20), "frame_ms=60000",
               "privileged_uid=" + std::to_string(kNobody - 3)});
  // Without rights: two of the first user's, one of the second's, none of
  // the third's (9 MiB and more held, a next one beyond 12 MiB). With them:
  // two more, beside the others' 9 MiB.
  const std::vector<int> refused =
      HoldRequestsOfUsers({kNobody, kNobody - 1, kNobody - 2, kNobody - 3}, 3, request, [] {});
  EXPECT_EQ(refused, (std::vector<int>{1, 2, 3, 1}));
}

}  // namespace
