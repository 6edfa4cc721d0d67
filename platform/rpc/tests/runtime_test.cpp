#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/rpc/frame.h"
#include "platform/testing/name_holder.h"
#include "platform/rpc/interface.h"
#include "platform/rpc/memory_budget.h"
#include "platform/security.h"
#include "platform/text.h"
#include "test_interface.h"
#include "test_support.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;
using platform::Status;
namespace st = platform::status;
using namespace std::chrono_literals;

// What the test server's procedures record.
struct ServerState {
  std::mutex mu;
  std::condition_variable cv;
  int rundowns = 0;
  int entered = 0;  // calls inside Sleep
  int delayed = 0;  // calls of Delayed that have run
  bool gate_open = false;
  CallAttributes last_attributes;
  PeerIdentity last_identity;

  int Rundowns() {
    std::lock_guard lock(mu);
    return rundowns;
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

Implementation<ITest> MakeImplementation(ServerState& s) {
  Implementation<ITest> impl;
  impl.On<ITest::Nop>([] {})
      .On<ITest::Add>([](std::int32_t a, std::int32_t b, std::int64_t& sum) {
        sum = static_cast<std::int64_t>(a) + b;
        return static_cast<std::int32_t>(static_cast<std::int64_t>(a) * b);
      })
      .On<ITest::Echo>([](const std::wstring& t, const Bytes& bytes, const std::vector<Row>& rows, std::wstring& ot,
                          Bytes& ob, std::vector<Row>& orows) {
        ot = t;
        ob = bytes;
        orows = rows;
        return static_cast<std::int16_t>(rows.size());
      })
      .On<ITest::Open>([](std::int32_t value, ServerContext& out) {
        out.user = new std::int32_t(value);
        return std::int16_t{0};
      })
      .On<ITest::Read>([](const ServerContext& in) {
        if (!in.user) throw Exception(st::kInvalidParameter);
        return *static_cast<std::int32_t*>(in.user);
      })
      .On<ITest::Close>([](const ServerContext& in, ServerContext& out) {
        ServerContext h = in;
        auto* value = static_cast<std::int32_t*>(h.user);
        const Status s = ReleaseContext(h);
        if (s == 0) delete value;
        out = h;
        return static_cast<std::int16_t>(s);
      })
      .On<ITest::WhoAmI>([](std::uint32_t& uid, std::uint32_t& gid, std::uint32_t& pid) {
        if (ImpersonatedCaller()) return -2;  // nothing leaks in from an earlier call
        {
          ImpersonationScope scope;
          if (scope.status()) return scope.status();
          const PeerIdentity* who = ImpersonatedCaller();
          if (!who) return -3;
          uid = who->uid;
          gid = who->gid;
          pid = static_cast<std::uint32_t>(who->pid);
        }
        return ImpersonatedCaller() ? -4 : 0;
      })
      .On<ITest::Sleep>([&s](std::uint32_t ms) {
        std::unique_lock lock(s.mu);
        ++s.entered;
        s.cv.notify_all();
        s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.gate_open; });
        --s.entered;
      })
      .On<ITest::Ids>(&PushIds)
      .On<ITest::Replace>([](const ServerContext& in, std::int32_t mode, std::int32_t value, ServerContext& out) {
        out = in;
        if (mode == 0) {
          delete static_cast<std::int32_t*>(in.user);
          out.user = new std::int32_t(value);
        } else if (mode == 1) {
          ServerContext released = in;
          if (ReleaseContext(released) != 0) return std::int16_t{-1};
          delete static_cast<std::int32_t*>(in.user);
          // `out` still names the context that is gone.
        }
        return std::int16_t{0};
      })
      .On<ITest::Describe>([](std::int32_t keep, Bytes& head) {
        if (keep) return std::int32_t{0};
        const platform::UniqueFd fd = TakeCallDescriptor();
        if (!fd) return std::int32_t{-1};
        head.resize(64);
        const ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return std::int32_t{0};
      })
      .On<ITest::Delayed>([&s](std::uint32_t ms) {
        DelayReply(std::chrono::milliseconds(ms));
        std::lock_guard lock(s.mu);
        ++s.delayed;
        s.cv.notify_all();
      })
      .Rundown([&s](void* user) {
        delete static_cast<std::int32_t*>(user);
        std::lock_guard lock(s.mu);
        ++s.rundowns;
        s.cv.notify_all();
      });
  return impl;
}

class RuntimeTest : public RunFolderTest {
 protected:
  void SetUp() override {
    RunFolderTest::SetUp();
    endpoint_ = L"norva_test_" + std::to_wstring(::getpid());
  }
  void TearDown() override {
    server_.reset();
  }

  void StartServer(std::uint32_t max_calls = 16, SecurityCallback callback = {}, std::uint32_t if_max = 1234,
                   const ServerLimits& limits = {}) {
    server_ = std::make_unique<Server>();
    ASSERT_EQ(server_->SetLimits(limits), 0);
    ASSERT_EQ(server_->UseEndpoint(endpoint_), 0);
    ASSERT_EQ(server_->RegisterInterface(MakeImplementation(state_).Table(), if_max, std::move(callback)), 0);
    ASSERT_EQ(server_->Listen(max_calls), 0);
  }

  BindingHandle Bind(const std::wstring& endpoint = {}) {
    BindingHandle b = nullptr;
    const std::wstring text = L"ncalrpc:[" + (endpoint.empty() ? endpoint_ : endpoint) + L"]";
    EXPECT_EQ(BindingFromStringBinding(text.c_str(), b), 0);
    return b;
  }

  std::string SocketPath() const { return RunFolderTest::SocketPath(platform::text::ToUtf8(endpoint_)); }
  void StartAdopted(int fd) {
    server_ = std::make_unique<Server>();
    ASSERT_EQ(server_->AdoptEndpoint(endpoint_, fd), 0);
    ASSERT_EQ(server_->RegisterInterface(MakeImplementation(state_).Table(), 16), 0);
    ASSERT_EQ(server_->Listen(16), 0);
  }

  template <typename Proc, typename... Args>
  Status StatusOf(BindingHandle b, Args&&... args) {
    try {
      Call<Proc>(b, std::forward<Args>(args)...);
      return 0;
    } catch (const Exception& e) {
      return e.status();
    }
  }

  std::wstring endpoint_;
  ServerState state_;
  std::unique_ptr<Server> server_;
};

// A reply held back (DelayReply, for a caller made to wait) leaves after its
// delay and holds no thread or call meanwhile: with more such calls waiting
// for their replies, each on a connection of its own, than the server runs
// calls at once, another client's calls are answered at once.
TEST_F(RuntimeTest, AReplyHeldBackLeavesAfterItsDelayAndHoldsNoThread) {
  StartServer(2);
  constexpr int kHeld = 6;
  static constexpr auto kDelay = 8000ms;
  std::vector<BindingHandle> held;
  std::vector<std::future<std::chrono::steady_clock::duration>> answers;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(Bind());
    answers.push_back(std::async(std::launch::async, [this, b = held.back()] {
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_EQ(StatusOf<ITest::Delayed>(b, static_cast<std::uint32_t>(kDelay.count())), 0);
      return std::chrono::steady_clock::now() - begun;
    }));
    // One at a time: a call that finds both threads busy may be refused as
    // too busy, which is not what this case is about.
    ASSERT_TRUE(state_.WaitFor([&] { return state_.delayed == i + 1; }));
  }
  BindingHandle other = Bind();
  std::int64_t sum = 0;
  EXPECT_EQ(Call<ITest::Add>(other, 2, 3, sum), 6);
  EXPECT_EQ(sum, 5);
  for (auto& answer : answers) {
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "a reply left before its delay";
  }
  for (auto& answer : answers) EXPECT_GE(answer.get(), kDelay - 10ms);
  // The connections are read again afterwards.
  for (BindingHandle b : held) EXPECT_EQ(Call<ITest::Add>(b, 1, 1, sum), 1);
  for (BindingHandle b : held) BindingFree(b);
  BindingFree(other);
}

TEST_F(RuntimeTest, CallsCarryTypedArgumentsBothWays) {
  StartServer();
  BindingHandle b = Bind();
  std::int64_t sum = 0;
  EXPECT_EQ(Call<ITest::Add>(b, 6, 7, sum), 42);
  EXPECT_EQ(sum, 13);
  EXPECT_EQ(Call<ITest::Add>(b, -2147483647 - 1, -1, sum), static_cast<std::int32_t>(0x80000000u));
  EXPECT_EQ(sum, -2147483649LL);

  const std::vector<Row> rows = {Row{}, Row{1, 2, L"quarantined \U0001F600", 1LL << 40, "virus"}};
  const Bytes block(100000, 0x5A);
  std::wstring text;
  Bytes bytes;
  std::vector<Row> back;
  EXPECT_EQ(Call<ITest::Echo>(b, std::wstring(L"w\u00e9de"), block, rows, text, bytes, back), 2);
  EXPECT_EQ(text, L"w\u00e9de");
  EXPECT_EQ(bytes, block);
  EXPECT_EQ(back, rows);
  Call<ITest::Nop>(b);
  BindingFree(b);
}

TEST_F(RuntimeTest, FailuresReachTheCallerAsStatusNumbers) {
  StartServer();
  BindingHandle b = Bind();
  BindingHandle nobody = Bind(L"nobody_listens_here");
  ContextHandle forged{platform::Uuid::Create()};
  EXPECT_EQ(StatusOf<ITest::Missing>(b), st::kRpcProcnumOutOfRange);
  EXPECT_EQ(StatusOf<rpctest::ITestV3::Nop>(b), st::kRpcUnknownIf);
  EXPECT_EQ(StatusOf<rpctest::ITestNewer::Nop>(b), st::kRpcUnknownIf);
  EXPECT_EQ(StatusOf<ITest::Read>(b, forged), kContextMismatch);
  EXPECT_EQ(StatusOf<ITest::Read>(b, ContextHandle{}), st::kInvalidParameter);  // thrown by the procedure
  EXPECT_EQ(StatusOf<ITest::Nop>(nobody), st::kRpcServerUnavailable);
  EXPECT_EQ(StatusOf<ITest::Nop>(nullptr), st::kRpcInvalidBinding);
  // The connection survives faults.
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  ASSERT_EQ(server_->UnregisterInterface(ITest::kId), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kRpcUnknownIf);
  BindingFree(b);
  BindingFree(nobody);
}

TEST_F(RuntimeTest, ServerStartedAfterTheBindingIsReachedByTheFirstCall) {
  BindingHandle b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kRpcServerUnavailable);
  StartServer();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  // A restarted server is reached again through the same binding.
  server_.reset();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kRpcServerUnavailable);
  StartServer();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
}

TEST_F(RuntimeTest, SecurityCallbackSeesKernelIdentityAndRequestedLevel) {
  StartServer(16, [this](const CallAttributes& a) {
    std::lock_guard lock(state_.mu);
    state_.last_attributes = a;
    state_.last_identity = *a.identity;
    const bool strong = a.authn_level == authn::kLevelPktPrivacy &&
                        (a.authn_service == authn::kServiceWinNt || a.authn_service == authn::kServiceKerberos);
    return strong ? 0 : st::kAccessDenied;
  });
  const platform::Uuid object{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
  BindingHandle b = nullptr;
  const std::wstring text = platform::text::UuidToWString(object) + L"@ncalrpc:[" + endpoint_ + L"]";
  ASSERT_EQ(BindingFromStringBinding(text.c_str(), b), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kAccessDenied);
  ASSERT_EQ(BindingSetAuthInfo(b, nullptr, authn::kLevelPktPrivacy, authn::kServiceWinNt, nullptr, 0, nullptr), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  {
    std::lock_guard lock(state_.mu);
    EXPECT_EQ(state_.last_attributes.object, object);
    EXPECT_EQ(state_.last_identity.uid, ::getuid());
    EXPECT_EQ(state_.last_identity.gid, ::getgid());
    EXPECT_EQ(state_.last_identity.pid, ::getpid());
    EXPECT_EQ(state_.last_attributes.procnum, 0u);
    EXPECT_EQ(state_.last_attributes.interface_id, ITest::kId);
  }
  // A copy keeps the auth info; a lower level is refused again.
  BindingHandle copy = nullptr;
  ASSERT_EQ(BindingCopy(b, copy), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(copy), 0);
  ASSERT_EQ(BindingSetAuthInfo(b, nullptr, authn::kLevelConnect, authn::kServiceWinNt, nullptr, 0, nullptr), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kAccessDenied);
  BindingFree(b);
  BindingFree(copy);

  // Another process asking for packet privacy is let in, and seen as itself.
  Peer peer({"add", platform::text::ToUtf8(endpoint_)});
  EXPECT_EQ(peer.Line(), "result 6 5");
  const pid_t pid = peer.pid();
  PeerIdentity seen;
  {
    std::lock_guard lock(state_.mu);
    seen = state_.last_identity;
  }
  EXPECT_EQ(seen.pid, pid);
  // The connection names that very process: its pid is its own while it
  // lives, and no longer once it is gone.
  EXPECT_NE(seen.start_time, 0u);
  EXPECT_EQ(seen.start_time, ProcessStartTime(pid));
  {
    // The 22nd field of /proc/<pid>/stat, as a shell would read it.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;
    std::uint64_t start = 0;
    fields >> start;
    EXPECT_EQ(seen.start_time, start);
  }
  EXPECT_TRUE(PeerHoldsItsPid(seen));
  peer.Wait();
  EXPECT_FALSE(PeerHoldsItsPid(seen));
  PeerIdentity later = seen;
  later.start_time += 1;  // another process that was given the pid
  EXPECT_FALSE(PeerHoldsItsPid(later));
  later.start_time = 0;
  EXPECT_FALSE(PeerHoldsItsPid(later));
}

// A connection handed on by a process that has ended since still names that
// process's pid, which no longer names the process that connected.
TEST_F(RuntimeTest, AConnectionHandedOnByAnEndedProcessNoLongerHoldsItsPid) {
  std::mutex mu;
  std::vector<std::pair<std::int32_t, bool>> seen;
  StartServer(16, [&](const CallAttributes& a) -> Status {
    std::lock_guard lock(mu);
    seen.emplace_back(a.identity->pid, PeerHoldsItsPid(*a.identity));
    return 0;
  });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = SocketPath();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The maker connects and hands the connection over with system calls
  // only: this process runs threads.
  const pid_t maker = ::fork();
  if (maker == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 1);
  }
  ASSERT_GT(maker, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);  // its pid is free from here
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::recvmsg(pair[0], &msg, 0), 1);
  ::close(pair[0]);
  ::close(pair[1]);
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(c, nullptr);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ASSERT_TRUE(SendRaw(fd, Concat(BindFrame(), RequestFrame(0))));  // Nop
  const auto ack = ReadRaw(fd);
  const auto reply = ReadRaw(fd);
  ::close(fd);
  ASSERT_TRUE(ack && reply);
  EXPECT_EQ(reply->header.type, FrameType::kResponse);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, bool>>{{maker, false}}));
}

// An endpoint for all local users can be reached by a process of another
// user, which its server still sees as that user; the default endpoint
// cannot.
TEST_F(RuntimeTest, AnEndpointForAllUsersIsReachedByAnotherUserSeenAsItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::filesystem::permissions(root_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
  const std::wstring open = endpoint_ + L"_all";
  auto server = std::make_unique<Server>();
  ASSERT_EQ(server->UseEndpoint(endpoint_), 0);
  ASSERT_EQ(server->UseEndpoint(open, EndpointKind::kFolderAllUsers), 0);
  std::mutex mu;
  std::vector<std::uint32_t> callers;
  ASSERT_EQ(server->RegisterInterface(MakeImplementation(state_).Table(), 16,
                                      [&](const CallAttributes& a) -> Status {
                                        std::lock_guard lock(mu);
                                        callers.push_back(a.identity->uid);
                                        return a.identity->uid == 0 ? 0 : st::kAccessDenied;
                                      }),
            0);
  ASSERT_EQ(server->Listen(16), 0);
  struct stat st{};
  ASSERT_EQ(::stat(RunFolderTest::SocketPath(platform::text::ToUtf8(open)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  auto asNobody = [](const std::wstring& endpoint) {
    platform::testing::ChildProcess peer("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                           NORVA_RPC_TEST_PEER, "add", platform::text::ToUtf8(endpoint)});
    std::string line = peer.Line();
    peer.Wait();
    return line;
  };
  // The socket's mode keeps it out of the default endpoint; the server's
  // check decides on the open one.
  EXPECT_EQ(asNobody(endpoint_), "status " + std::to_string(st::kAccessDenied));
  EXPECT_EQ(asNobody(open), "status " + std::to_string(st::kAccessDenied));
  std::lock_guard lock(mu);
  EXPECT_EQ(callers, std::vector<std::uint32_t>{65534u});
}

// A process that gave up root for another user keeps its binding: a call
// that needs a new connection while another runs joins the binding's
// association as the same process, under its new user.
TEST_F(RuntimeTest, AProcessThatTookAnotherUserStillOpensConnectionsOfItsBinding) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user";
  std::filesystem::permissions(root_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
  std::mutex mu;
  std::vector<std::uint32_t> callers;
  server_ = std::make_unique<Server>();
  ASSERT_EQ(server_->UseEndpoint(endpoint_, EndpointKind::kFolderAllUsers), 0);
  ASSERT_EQ(server_->RegisterInterface(MakeImplementation(state_).Table(), 16,
                                       [&](const CallAttributes& a) -> Status {
                                         std::lock_guard lock(mu);
                                         callers.push_back(a.identity->uid);
                                         return 0;
                                       }),
            0);
  ASSERT_EQ(server_->Listen(16), 0);
  Peer peer({"become", platform::text::ToUtf8(endpoint_), "65534"});
  EXPECT_EQ(peer.Line(), "result 6 5");
  EXPECT_EQ(peer.Line(), "status 0");
  peer.Wait();
  // The Sleep went on the connection opened as root; the Add on a new one.
  std::lock_guard lock(mu);
  EXPECT_EQ(callers, (std::vector<std::uint32_t>{0u, 0u, 65534u}));
}

TEST_F(RuntimeTest, ClientCanInsistOnTheServerUser) {
  StartServer();
  struct Case {
    std::uint32_t uid;
    Status status;
  };
  const Case cases[] = {{::getuid(), 0}, {::getuid() + 1, st::kAccessDenied}};
  for (const auto& c : cases) {
    BindingHandle b = Bind();
    EXPECT_EQ(StatusOf<ITest::Nop>(b), 0) << "an open connection is dropped by the new rule";
    ASSERT_EQ(BindingRequireServerUid(b, c.uid), 0);
    EXPECT_EQ(StatusOf<ITest::Nop>(b), c.status) << c.uid;
    BindingHandle copy = nullptr;
    ASSERT_EQ(BindingCopy(b, copy), 0);
    EXPECT_EQ(StatusOf<ITest::Nop>(copy), c.status) << "copied rule, uid " << c.uid;
    BindingFree(copy);
    BindingFree(b);
  }
  EXPECT_EQ(BindingRequireServerUid(nullptr, 0), st::kRpcInvalidBinding);
}

TEST_F(RuntimeTest, ProceduresImpersonateTheirCallerOnlyInsideTheScope) {
  StartServer();
  BindingHandle b = Bind();
  std::uint32_t uid = 0, gid = 0, pid = 0;
  EXPECT_EQ(Call<ITest::WhoAmI>(b, uid, gid, pid), 0);
  EXPECT_EQ(uid, ::getuid());
  EXPECT_EQ(gid, ::getgid());
  EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(Call<ITest::WhoAmI>(b, uid, gid, pid), 0);
  ImpersonationScope outside;
  EXPECT_EQ(outside.status(), kNoCallActive);
  EXPECT_EQ(ImpersonatedCaller(), nullptr);
  EXPECT_EQ(CurrentCall(), nullptr);
  BindingFree(b);
}

// Procedures that answer what their caller's share of the process's budget
// held while they ran: Take first takes `bytes` from its call's allowance
// (0, 1 refused, -1 no allowance); Text takes a text, which the run-time
// has decoded by then.
struct IAllowance {
  static constexpr platform::Uuid kId{0x1d0e7a52, 0x6b3c, 0x4f19, {0x8a, 0x07, 0x5e, 0x61, 0x2c, 0x9d, 0x40, 0x13}};
  static constexpr std::uint16_t kMajor = 1, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 2;
  using Take = Procedure<IAllowance, 0, std::int32_t, In<std::uint64_t>, Out<std::uint64_t>>;
  using Text = Procedure<IAllowance, 1, std::int32_t, In<std::wstring>, Out<std::uint64_t>>;
};

// Serves IAllowance on `endpoint`; `ran` counts the runs of its procedures.
::testing::AssertionResult ServeAllowance(Server& server, const std::wstring& endpoint, std::atomic<int>& ran) {
  auto held = [] { return MemoryBudget::Process().Held(CurrentCall()->identity->uid); };
  Implementation<IAllowance> impl;
  impl.On<IAllowance::Take>([&ran, held](std::uint64_t bytes, std::uint64_t& out) {
        ++ran;
        platform::DecodeAllowance* allowance = CallAllowance();
        if (!allowance) return -1;
        if (!allowance->Take(bytes)) return 1;
        out = held();
        return 0;
      })
      .On<IAllowance::Text>([&ran, held](const std::wstring&, std::uint64_t& out) {
        ++ran;
        out = held();
        return 0;
      });
  if (server.UseEndpoint(endpoint) != 0 || server.RegisterInterface(impl.Table(), 4) != 0 || server.Listen(4) != 0)
    return ::testing::AssertionFailure() << "the server did not start";
  return ::testing::AssertionSuccess();
}

// What a procedure decodes is charged to its caller's share of the process's
// budget, root's as everyone's, until the call ends; beyond the share the
// allowance refuses and nothing stays held.
TEST_F(RuntimeTest, ACallsAllowanceTakesFromItsCallersShareUntilTheCallEnds) {
  EXPECT_EQ(CallAllowance(), nullptr) << "no call, no allowance";
  Server server;
  std::atomic<int> ran{0};
  ASSERT_TRUE(ServeAllowance(server, endpoint_, ran));
  BindingHandle b = Bind();
  const std::uint64_t share = MemoryBudget::Process().limits().per_account;
  const struct {
    std::uint64_t bytes;
    std::int32_t status;
  } cases[] = {{1u << 20, 0}, {share / 2, 0}, {share + 1, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    const std::uint64_t before = MemoryBudget::Process().Held(::getuid());
    std::uint64_t held = 0;
    EXPECT_EQ(Call<IAllowance::Take>(b, tc.bytes, held), tc.status);
    if (tc.status == 0) {
      EXPECT_GE(held, before + tc.bytes);
    }
    EXPECT_EQ(MemoryBudget::Process().Held(::getuid()), before) << "given back when the call ended";
  }
  BindingFree(b);
}

// What the run-time decodes from a call's arguments (a text to three times
// its bytes: its units, then its characters) is taken from the caller's
// share of the process's budget before it is allocated and before the
// procedure runs, root's calls too, and held until the call ends: a text
// whose decoded form is beyond the share fails its call with kOutOfMemory
// and its procedure never runs.
TEST_F(RuntimeTest, WhatTheRunTimeDecodesIsTakenFromTheCallersShareBeforeTheProcedureRuns) {
  MemoryBudget& budget = MemoryBudget::Process();
  const MemoryBudget::Limits limits = budget.limits();
  budget.SetLimits(MemoryBudget::Limits::OfTotal(16u << 20));  // an account 8 MiB
  struct Restore {
    MemoryBudget& budget;
    MemoryBudget::Limits limits;
    ~Restore() { budget.SetLimits(limits); }
  } restore{budget, limits};
  Server server;
  std::atomic<int> ran{0};
  ASSERT_TRUE(ServeAllowance(server, endpoint_, ran));
  BindingHandle b = Bind();
  const struct {
    std::size_t units;
    bool fits;
  } cases[] = {{256u << 10, true}, {1536u << 10, false}};  // 1.5 MiB decoded; 9 MiB
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.units);
    const std::uint64_t before = budget.Held(::getuid());
    const int runs = ran;
    std::uint64_t held = 0;
    const std::wstring text(tc.units, L'x');
    if (tc.fits) {
      EXPECT_EQ(Call<IAllowance::Text>(b, text, held), 0);
      EXPECT_GE(held, before + 6 * tc.units) << "the units and the characters, taken before the procedure ran";
    } else {
      EXPECT_EQ(StatusOf<IAllowance::Text>(b, text, held), st::kOutOfMemory);
      EXPECT_EQ(ran, runs) << "the procedure ran";
    }
    // The request's own bytes (a caller other than root's) come back once
    // its reply has left.
    EXPECT_TRUE(platform::testing::Eventually([&] { return budget.Held(::getuid()) == before; }))
        << "given back when the call ended";
  }
  BindingFree(b);
}

TEST_F(RuntimeTest, ContextHandlesLiveUntilReleasedOrRunDown) {
  StartServer();
  BindingHandle b = Bind();
  ContextHandle h;
  ASSERT_EQ(Call<ITest::Open>(b, 41, h), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(Call<ITest::Read>(b, h), 41);

  // Released by a procedure: the client gets a null handle and no rundown runs.
  ContextHandle in = h;
  EXPECT_EQ(Call<ITest::Close>(b, in, h), 0);
  EXPECT_FALSE(h);
  EXPECT_EQ(StatusOf<ITest::Read>(b, in), kContextMismatch);

  // A context belongs to the binding that opened it.
  ASSERT_EQ(Call<ITest::Open>(b, 42, h), 0);
  BindingHandle other = Bind();
  EXPECT_EQ(StatusOf<ITest::Read>(other, h), kContextMismatch);
  BindingFree(other);
  EXPECT_EQ(Call<ITest::Read>(b, h), 42);

  // Freeing the binding drops its connections: the server runs the context down.
  DestroyClientContext(h);
  EXPECT_FALSE(h);
  BindingFree(b);
  EXPECT_TRUE(state_.WaitFor([&] { return state_.rundowns == 1; }));
}

TEST_F(RuntimeTest, ProcedureCanReplaceOrReleaseAContextItHandsBack) {
  StartServer();
  BindingHandle b = Bind();
  struct Case {
    const char* name;
    std::int32_t mode;
    bool handle_kept;
    std::int32_t read_back;  // through the handle the client holds afterwards
  };
  const Case cases[] = {
      {"new value", 0, true, 99},
      {"released, then handed back", 1, false, 0},
      {"unchanged", 2, true, 5},
  };
  for (const auto& c : cases) {
    ContextHandle h;
    ASSERT_EQ(Call<ITest::Open>(b, 5, h), 0) << c.name;
    const ContextHandle original = h;
    EXPECT_EQ(Call<ITest::Replace>(b, original, c.mode, 99, h), 0) << c.name;
    EXPECT_EQ(static_cast<bool>(h), c.handle_kept) << c.name;
    if (c.handle_kept) {
      EXPECT_EQ(h.id, original.id) << c.name;
      EXPECT_EQ(Call<ITest::Read>(b, h), c.read_back) << c.name;
      ContextHandle in = h;
      EXPECT_EQ(Call<ITest::Close>(b, in, h), 0) << c.name;
    } else {
      EXPECT_EQ(StatusOf<ITest::Read>(b, original), kContextMismatch) << c.name;
    }
  }
  BindingFree(b);
  // Every context was closed or released: nothing is left to run down.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state_.Rundowns(), 0);
}

TEST_F(RuntimeTest, ChangingAuthInfoKeepsTheBindingsContexts) {
  StartServer(16, [this](const CallAttributes& a) {
    std::lock_guard lock(state_.mu);
    state_.last_attributes = a;
    return a.authn_level == authn::kLevelNone ? st::kAccessDenied : 0;
  });
  BindingHandle b = Bind();
  ASSERT_EQ(BindingSetAuthInfo(b, nullptr, authn::kLevelConnect, authn::kServiceWinNt, nullptr, 0, nullptr), 0);
  ContextHandle h;
  ASSERT_EQ(Call<ITest::Open>(b, 7, h), 0);
  // Setting the auth info again, as a proxy does before it registers anew,
  // must neither run the context down nor keep the old level on the wire.
  struct Case {
    std::uint32_t level;
    std::uint32_t service;
    Status status;
    std::uint32_t seen_level;  // what the security callback is told
  };
  const Case cases[] = {
      {authn::kLevelPktPrivacy, authn::kServiceWinNt, 0, authn::kLevelPktPrivacy},
      {authn::kLevelPktIntegrity, authn::kServiceKerberos, 0, authn::kLevelPktIntegrity},
      {authn::kLevelNone, authn::kServiceNone, st::kAccessDenied, authn::kLevelNone},
      // A level without a service authenticates nothing.
      {authn::kLevelPktPrivacy, authn::kServiceNone, st::kAccessDenied, authn::kLevelNone},
      {authn::kLevelPktPrivacy, authn::kServiceNegotiate, 0, authn::kLevelPktPrivacy},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(BindingSetAuthInfo(b, nullptr, c.level, c.service, nullptr, 0, nullptr), 0);
    EXPECT_EQ(StatusOf<ITest::Read>(b, h), c.status) << c.level;
    std::lock_guard lock(state_.mu);
    EXPECT_EQ(state_.last_attributes.authn_level, c.seen_level);
    EXPECT_EQ(state_.last_attributes.authn_service, c.service);
    EXPECT_EQ(state_.rundowns, 0) << c.level;
  }
  EXPECT_EQ(Call<ITest::Read>(b, h), 7);
  BindingFree(b);
  EXPECT_TRUE(state_.WaitFor([&] { return state_.rundowns == 1; }));
}

TEST_F(RuntimeTest, RundownRunsWhenTheClientProcessIsKilled) {
  StartServer();
  Peer peer({"open", platform::text::ToUtf8(endpoint_)});
  ASSERT_EQ(peer.Line(), "ready 0");
  EXPECT_EQ(state_.Rundowns(), 0);
  peer.Kill();
  peer.Wait();
  EXPECT_TRUE(state_.WaitFor([&] { return state_.rundowns == 1; }));
  BindingHandle b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
}

TEST_F(RuntimeTest, StoppingTheServerRunsDownOpenContexts) {
  StartServer();
  BindingHandle b = Bind();
  ContextHandle h;
  ASSERT_EQ(Call<ITest::Open>(b, 1, h), 0);
  ASSERT_EQ(Call<ITest::Open>(b, 2, h), 0);
  server_.reset();
  EXPECT_EQ(state_.Rundowns(), 2);
  BindingFree(b);
}

TEST_F(RuntimeTest, MaxCallsLimitIsEnforced) {
  for (bool per_interface : {false, true}) {
    SCOPED_TRACE(per_interface ? "interface limit" : "listen limit");
    {
      std::lock_guard lock(state_.mu);
      state_.gate_open = false;
    }
    if (per_interface) {
      StartServer(16, {}, 2);
    } else {
      StartServer(2);
    }
    std::vector<std::thread> sleepers;
    std::vector<Status> results(2, -1);
    for (int i = 0; i < 2; ++i) {
      sleepers.emplace_back([&, i] {
        BindingHandle b = Bind();
        results[i] = StatusOf<ITest::Sleep>(b, 20000u);
        BindingFree(b);
      });
    }
    ASSERT_TRUE(state_.WaitFor([&] { return state_.entered == 2; }));
    BindingHandle b = Bind();
    EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kRpcServerTooBusy);
    {
      std::lock_guard lock(state_.mu);
      state_.gate_open = true;
    }
    state_.cv.notify_all();
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(results, std::vector<Status>(2, 0));
    EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
    BindingFree(b);
    server_.reset();
  }
}

TEST_F(RuntimeTest, EndpointIsOwnedByOneLiveServer) {
  StartServer();
  struct stat st{};
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  Server second;
  EXPECT_EQ(second.UseEndpoint(endpoint_), kDuplicateEndpoint);
  EXPECT_EQ(server_->UseEndpoint(endpoint_), kDuplicateEndpoint);
  EXPECT_EQ(second.Listen(4), 1714);  // no endpoint
  server_.reset();

  // A socket left behind by a dead server is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, SocketPath().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  StartServer();
  BindingHandle b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
  server_.reset();

  // Something that is not a socket is never removed.
  const int fd = ::open(SocketPath().c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Server third;
  EXPECT_EQ(third.UseEndpoint(endpoint_), st::kAccessDenied);
  EXPECT_TRUE(std::filesystem::is_regular_file(SocketPath()));
}

// A server takes its socket and lock file with it; what a killed server
// left is cleared by RemoveStaleEndpoints, which never touches the files of
// a live server.
TEST_F(RuntimeTest, EndpointFilesGoWithTheServerOrAreClearedOnceItIsGone) {
  const std::string lock = SocketPath() + ".lock";
  StartServer();
  EXPECT_TRUE(std::filesystem::exists(lock));
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock file stays behind";

  const std::wstring dead = endpoint_ + L"_dead";
  const std::string dead_socket = RunFolderTest::SocketPath(platform::text::ToUtf8(dead));
  {
    Peer killed({"serve", platform::text::ToUtf8(dead)});
    ASSERT_EQ(killed.Line(), "listening");
    killed.Kill();
    killed.Wait();
  }
  ASSERT_TRUE(std::filesystem::exists(dead_socket + ".lock"));
  StartServer();  // a live server of the same prefix
  std::vector<std::wstring> removed;
  ASSERT_EQ(RemoveStaleEndpoints(endpoint_, &removed), 0);
  EXPECT_EQ(removed, std::vector<std::wstring>{dead});
  EXPECT_FALSE(std::filesystem::exists(dead_socket));
  EXPECT_FALSE(std::filesystem::exists(dead_socket + ".lock"));
  EXPECT_TRUE(std::filesystem::exists(lock));
  BindingHandle b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
  // The live server still owns its endpoint.
  Server second;
  EXPECT_EQ(second.UseEndpoint(endpoint_), kDuplicateEndpoint);
}

// A listening socket bound to `path` (made the way systemd makes those of
// a socket unit), or -1.
int ListeningUnixSocket(const std::string& path, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A socket the process inherited (socket activation) is served; its file is
// its owner's: neither the server that ends nor the clean-up of a server
// that died removes it, and the owner's socket keeps taking connections.
TEST_F(RuntimeTest, AnAdoptedSocketIsServedAndItsFileStaysWithItsOwner) {
  std::filesystem::create_directories(dir_);
  const int owned = ListeningUnixSocket(SocketPath());
  ASSERT_GE(owned, 0);
  StartAdopted(owned);
  BindingHandle b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
  // A second server of the endpoint is refused while this one lives.
  Server second;
  EXPECT_EQ(second.UseEndpoint(endpoint_), kDuplicateEndpoint);
  server_.reset();
  EXPECT_TRUE(std::filesystem::is_socket(SocketPath())) << "the owner's socket was removed";
  EXPECT_FALSE(std::filesystem::exists(SocketPath() + ".lock"));

  // What a server serving an adopted socket leaves when it is killed: its
  // lock file (0600, as the server makes it), marked. The clean-up takes the
  // lock file only.
  { std::ofstream(SocketPath() + ".lock") << "adopted\n"; }
  ASSERT_EQ(::chmod((SocketPath() + ".lock").c_str(), 0600), 0);
  std::vector<std::wstring> removed;
  ASSERT_EQ(RemoveStaleEndpoints(L"norva_test_", &removed), 0);
  EXPECT_EQ(removed, std::vector<std::wstring>{endpoint_});
  EXPECT_TRUE(std::filesystem::is_socket(SocketPath()));
  EXPECT_FALSE(std::filesystem::exists(SocketPath() + ".lock"));
  // A server started without the descriptor, with or without the killed
  // server's lock file there: the owner's socket is live, so it is neither
  // removed nor replaced, and the endpoint is refused.
  struct stat before {};
  ASSERT_EQ(::lstat(SocketPath().c_str(), &before), 0);
  for (const bool marked : {true, false}) {
    if (marked) {
      std::ofstream(SocketPath() + ".lock") << "adopted\n";
    }
    Server plain;
    EXPECT_EQ(plain.UseEndpoint(endpoint_), kDuplicateEndpoint) << marked;
    struct stat after {};
    ASSERT_EQ(::lstat(SocketPath().c_str(), &after), 0) << "the owner's socket was removed";
    EXPECT_EQ(after.st_ino, before.st_ino) << "the owner's socket was replaced";
  }
  // The owner's socket still takes connections: a server adopting it again
  // serves them.
  StartAdopted(owned);
  b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
  server_.reset();
  // Once its owner has closed it, the socket left is stale: a server
  // replaces it.
  ::close(owned);
  StartServer();
  b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
}

// Only a listening Unix stream socket bound to the endpoint's path is taken;
// anything else is refused and leaves the endpoint free.
TEST_F(RuntimeTest, ADescriptorThatIsNotTheEndpointsListeningSocketIsRefused) {
  std::filesystem::create_directories(dir_);
  const std::string other = RunFolderTest::SocketPath(platform::text::ToUtf8(endpoint_) + "_other");
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  ASSERT_EQ(::listen(tcp, 4), 0);  // bound to an ephemeral port
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const struct {
    const char* what;
    int fd;
  } cases[] = {
      {"a connected socket", pair[0]},
      {"a datagram socket at the path", ListeningUnixSocket(SocketPath(), SOCK_DGRAM)},
      {"a listening socket at another path", ListeningUnixSocket(other)},
      {"a listening TCP socket", tcp},
      {"a file", file},
      {"no descriptor", -1},
  };
  for (const auto& c : cases) {
    if (c.what != std::string("no descriptor")) {
      ASSERT_GE(c.fd, 0) << c.what;
    }
    Server server;
    EXPECT_EQ(server.AdoptEndpoint(endpoint_, c.fd), st::kInvalidParameter) << c.what;
    EXPECT_FALSE(std::filesystem::exists(SocketPath() + ".lock")) << c.what;
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(pair[1]);
}

TEST_F(RuntimeTest, EndpointAddedWhileListeningIsServed) {
  StartServer();
  const std::wstring later = endpoint_ + L"_later";
  ASSERT_EQ(server_->UseEndpoint(later), 0);
  for (const std::wstring& ep : {endpoint_, later}) {
    BindingHandle b = Bind(ep);
    std::int64_t sum = 0;
    EXPECT_EQ(Call<ITest::Add>(b, 2, 3, sum), 6);
    BindingFree(b);
  }
}

TEST_F(RuntimeTest, AbstractEndpointIsReachedOnlyThroughABindingThatNamesTheServersUser) {
  server_ = std::make_unique<Server>();
  ASSERT_EQ(server_->UseEndpoint(endpoint_, EndpointKind::kAbstract), 0);
  ASSERT_EQ(server_->RegisterInterface(MakeImplementation(state_).Table(), 16), 0);
  ASSERT_EQ(server_->Listen(16), 0);
  EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "no file in the run-time folder";

  Server second;
  EXPECT_EQ(second.UseEndpoint(endpoint_, EndpointKind::kAbstract), kDuplicateEndpoint);
  EXPECT_EQ(server_->UseEndpoint(endpoint_, EndpointKind::kAbstract), kDuplicateEndpoint);

  struct Case {
    const char* what;
    std::optional<std::uint32_t> uid;
    Status status;
  };
  const Case cases[] = {{"unpinned", std::nullopt, st::kRpcServerUnavailable},
                        {"own uid", ::getuid(), 0},
                        {"another uid", ::getuid() + 1, st::kAccessDenied}};
  for (const auto& c : cases) {
    BindingHandle b = Bind();
    if (c.uid) {
      ASSERT_EQ(BindingRequireServerUid(b, *c.uid), 0);
    }
    EXPECT_EQ(StatusOf<ITest::Nop>(b), c.status) << c.what;
    BindingFree(b);
  }

  // The name goes with the server; a folder endpoint of the same name is
  // preferred by a pinned binding.
  server_.reset();
  EXPECT_EQ(second.UseEndpoint(endpoint_, EndpointKind::kAbstract), 0);
  StartServer();
  BindingHandle b = Bind();
  ASSERT_EQ(BindingRequireServerUid(b, ::getuid()), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
}

// A callback endpoint's abstract address names the run-time folder's
// instance, not its path: a client and its server meet under a folder of any
// length (a checkout at a long path), and an instance under another folder,
// however long, neither finds the name nor is kept from serving it. Socket
// files keep the limit of a socket's path.
TEST_F(RuntimeTest, AnAbstractEndpointIsServedUnderAFolderOfAnyLengthAndOnlyThere) {
  const std::wstring name = L"norva_tarsk_trayapp:" + std::to_wstring(::getpid()) + L"_" + std::wstring(26, L'k');
  const std::string far = dir_ + "/" + std::string(120, 'f') + "/" + std::string(120, 'g') + "/var/run/norva";
  const std::string other = dir_ + "/" + std::string(120, 'f') + "/" + std::string(120, 'h') + "/var/run/norva";
  ::setenv("NORVA_RPC_DIR", far.c_str(), 1);
  server_ = std::make_unique<Server>();
  ASSERT_EQ(server_->UseEndpoint(name, EndpointKind::kAbstract), 0);
  ASSERT_EQ(server_->RegisterInterface(MakeImplementation(state_).Table(), 16), 0);
  ASSERT_EQ(server_->Listen(16), 0);
  Server file;
  EXPECT_EQ(file.UseEndpoint(L"norva_tarsk_bl"), st::kRpcInvalidEndpointFormat) << "a socket file has 107 bytes";

  // Reached from its own folder, as the main service reaches a controller.
  auto call = [&] {
    BindingHandle b = Bind(name);
    EXPECT_EQ(BindingRequireServerUid(b, ::geteuid()), 0);
    const Status s = StatusOf<ITest::Nop>(b);
    BindingFree(b);
    return s;
  };
  auto listed = [&] {
    std::vector<std::wstring> names;
    EXPECT_EQ(ListEndpoints(L"norva_tarsk_trayapp:", names), 0);
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  PeerIdentity who;
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(QueryServerIdentity(name, who, ServerAccounts::Only(::geteuid())), 0);
  EXPECT_EQ(who.pid, ::getpid());
  EXPECT_TRUE(listed());

  // Another instance: nothing there, and the name is free to serve.
  ::setenv("NORVA_RPC_DIR", other.c_str(), 1);
  EXPECT_EQ(call(), st::kRpcServerUnavailable);
  EXPECT_EQ(QueryServerIdentity(name, who, ServerAccounts::Only(::geteuid())), st::kRpcServerUnavailable);
  EXPECT_FALSE(listed());
  Server second;
  EXPECT_EQ(second.UseEndpoint(name, EndpointKind::kAbstract), 0);
  ::setenv("NORVA_RPC_DIR", dir_.c_str(), 1);
}

TEST_F(RuntimeTest, ServerInAnotherProcessOwnsTheEndpointUntilItDies) {
  Peer server({"serve", platform::text::ToUtf8(endpoint_)});
  ASSERT_EQ(server.Line(), "listening");
  Server second;
  EXPECT_EQ(second.UseEndpoint(endpoint_), kDuplicateEndpoint);
  Peer third({"serve", platform::text::ToUtf8(endpoint_)});
  EXPECT_EQ(third.Line(), "status " + std::to_string(kDuplicateEndpoint));

  BindingHandle b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  // The server dies in the middle of a call.
  Status result = -1;
  std::thread caller([&] {
    BindingHandle own = Bind();
    result = StatusOf<ITest::Sleep>(own, 30000u);
    BindingFree(own);
  });
  EXPECT_EQ(server.Line(), "sleeping");
  server.Kill();
  server.Wait();
  caller.join();
  EXPECT_EQ(result, st::kRpcCallFailed);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kRpcServerUnavailable);

  // Its socket is left behind; the next server takes the endpoint over.
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(second.UseEndpoint(endpoint_), 0);
  BindingFree(b);
}

TEST_F(RuntimeTest, AProcedureThatStopsTheServerStillAnswers) {
  Server server;
  Implementation<ITest> impl;
  impl.On<ITest::Nop>([&] { server.StopListening(); });
  ASSERT_EQ(server.UseEndpoint(endpoint_), 0);
  ASSERT_EQ(server.RegisterInterface(impl.Table(), 16), 0);
  ASSERT_EQ(server.Listen(16), 0);
  BindingHandle b = Bind();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  server.WaitForStop();
  BindingFree(b);
}

TEST_F(RuntimeTest, ServerOfAnEndpointIsNamedByTheKernel) {
  PeerIdentity who;
  EXPECT_EQ(QueryServerIdentity(endpoint_, who), st::kRpcServerUnavailable);
  EXPECT_EQ(QueryServerIdentity(L"../x", who), st::kRpcInvalidEndpointFormat);
  Peer server({"serve", platform::text::ToUtf8(endpoint_)});
  ASSERT_EQ(server.Line(), "listening");
  ASSERT_EQ(QueryServerIdentity(endpoint_, who), 0);
  EXPECT_EQ(who.pid, server.pid());
  EXPECT_EQ(who.uid, ::getuid());
  EXPECT_EQ(who.gid, ::getgid());
  server.Kill();
  server.Wait();
  EXPECT_EQ(QueryServerIdentity(endpoint_, who), st::kRpcServerUnavailable);
  StartServer();
  ASSERT_EQ(QueryServerIdentity(endpoint_, who), 0);
  EXPECT_EQ(who.pid, ::getpid());
}

// Without a socket file, the abstract endpoint of the name is named only to
// a caller that takes its server's account: anyone may hold a free abstract
// name, and one held by any other account is not there.
TEST_F(RuntimeTest, AnAbstractEndpointIsNamedOnlyForTheAccountsTheCallerTakes) {
  constexpr std::uint32_t kOther = 65534;
  struct Case {
    const char* what;
    std::optional<ServerAccounts> accepted;
    std::optional<std::uint32_t> named;        // the uid named when this process holds the name
    std::optional<std::uint32_t> other_named;  // and when the other account holds it
  };
  const Case cases[] = {
      {"no accounts named: the socket file only", std::nullopt, std::nullopt, std::nullopt},
      {"root or self", ServerAccounts::RootOrSelf(), ::geteuid(), std::nullopt},
      {"the other account alone", ServerAccounts::Only(kOther), std::nullopt, kOther},
      {"any account", ServerAccounts::Any(), ::geteuid(), kOther},
  };
  auto query = [&](const Case& c, PeerIdentity& who) {
    return c.accepted ? QueryServerIdentity(endpoint_, who, *c.accepted, 200) : QueryServerIdentity(endpoint_, who, 200);
  };
  {
    Server abstract;
    ASSERT_EQ(abstract.UseEndpoint(endpoint_, EndpointKind::kAbstract), 0);
    ASSERT_EQ(abstract.Listen(4), 0);
    for (const Case& c : cases) {
      PeerIdentity who;
      EXPECT_EQ(query(c, who), c.named ? 0 : st::kRpcServerUnavailable) << c.what;
      if (c.named) {
        EXPECT_EQ(who.uid, *c.named) << c.what;
      }
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "an abstract name of another account needs root";
  std::string address;
  ASSERT_EQ(AbstractAddress(endpoint_, address), 0);
  platform::testing::AbstractNameHolder holder(address, kOther);
  ASSERT_TRUE(holder.holding());
  for (const Case& c : cases) {
    PeerIdentity who;
    EXPECT_EQ(query(c, who), c.other_named ? 0 : st::kRpcServerUnavailable) << c.what;
    if (c.other_named) {
      EXPECT_EQ(who.uid, *c.other_named) << c.what;
    }
  }
  // The socket file of the run-time folder wins over the name.
  StartServer();
  for (const Case& c : cases) {
    PeerIdentity who;
    EXPECT_EQ(query(c, who), c.accepted && !c.accepted->Accepts(::geteuid()) ? st::kRpcServerUnavailable : 0)
        << c.what;
    if (query(c, who) == 0) {
      EXPECT_EQ(who.pid, ::getpid()) << c.what;
    }
  }
}

// "Root or this process's account" is the process's account on every thread:
// a thread that acts for the account holding the name (as a console's calls
// in the management service do) does not take that account's server.
TEST_F(RuntimeTest, AThreadActingForAnAccountTakesOnlyRootOrTheProcessAsServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "an abstract name of another account needs root";
  constexpr std::uint32_t kOther = 65534;
  std::string address;
  ASSERT_EQ(AbstractAddress(endpoint_, address), 0);
  platform::testing::AbstractNameHolder holder(address, kOther);
  ASSERT_TRUE(holder.holding());
  // The account may look for the socket file: there is none.
  ::chmod(root_.str().c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);
  std::thread([&] {
    ASSERT_EQ(platform::security::ActAsOnThisThread({kOther, kOther, {kOther}}), 0);
    EXPECT_FALSE(ServerAccounts::RootOrSelf().Accepts(kOther));
    EXPECT_TRUE(ServerAccounts::RootOrSelf().Accepts(0));
    PeerIdentity who;
    EXPECT_EQ(QueryServerIdentity(endpoint_, who, ServerAccounts::RootOrSelf(), 200), st::kRpcServerUnavailable)
        << "named uid " << who.uid;
  }).join();
}

// Another account holds the abstract name of an endpoint and never takes a
// connection (its backlog is full with its own). A client that asks who
// serves the name, or calls through a binding that names its server's
// account, learns from the kernel who holds it: it is not kept waiting, and
// connects to nothing. Each asks on a thread of its own, so that one kept
// waiting is let go when the holder ends.
TEST_F(RuntimeTest, AHolderThatTakesNoConnectionKeepsNoClientWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "an abstract name of another account needs root";
  constexpr std::uint32_t kOther = 65534;
  std::string address;
  ASSERT_EQ(AbstractAddress(endpoint_, address), 0);
  auto holder = std::make_unique<platform::testing::AbstractNameHolder>(
      address, kOther, platform::testing::AbstractNameHolder::Mode::kTakesNothing);
  ASSERT_TRUE(holder->holding());
  struct Case {
    const char* what;
    std::function<Status()> ask;
    Status expected;
  };
  const Case cases[] = {
      {"who serves, for root or this account",
       [&] {
         PeerIdentity who;
         return QueryServerIdentity(endpoint_, who, ServerAccounts::RootOrSelf());
       },
       st::kRpcServerUnavailable},
      {"a call bound to this account's server",
       [&] {
         BindingHandle b = Bind();
         BindingRequireServerUid(b, ::geteuid());
         const Status s = StatusOf<ITest::Nop>(b);
         BindingFree(b);
         return s;
       },
       st::kAccessDenied},
  };
  struct Answer {
    std::mutex mu;
    std::condition_variable told;
    std::optional<Status> status;
  };
  std::vector<std::shared_ptr<Answer>> answers;
  std::vector<std::thread> askers;
  for (const Case& c : cases) {
    auto answer = std::make_shared<Answer>();
    answers.push_back(answer);
    askers.emplace_back([answer, ask = c.ask] {
      const Status s = ask();
      std::lock_guard lock(answer->mu);
      answer->status = s;
      answer->told.notify_all();
    });
  }
  const auto limit = std::chrono::steady_clock::now() + 1s;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::unique_lock lock(answers[i]->mu);
    answers[i]->told.wait_until(lock, limit, [&] { return answers[i]->status.has_value(); });
    if (!answers[i]->status) {
      ADD_FAILURE() << cases[i].what << ": still waiting after a second";
      continue;
    }
    EXPECT_EQ(*answers[i]->status, cases[i].expected) << cases[i].what;
  }
  holder.reset();
  for (std::thread& t : askers) t.join();
}

TEST_F(RuntimeTest, RefusesAWorldWritableFolder) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  Server s;
  EXPECT_EQ(s.UseEndpoint(endpoint_), st::kAccessDenied);
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_EQ(s.UseEndpoint(endpoint_), 0);
  EXPECT_EQ(s.UseEndpoint(L"../escape"), st::kRpcInvalidEndpointFormat);
}

// Sends raw bytes on a fresh connection; returns true when the server then
// closed the connection.
bool ServerDrops(const std::string& path, const Bytes& bytes, bool half_close) {
  const int fd = ConnectRaw(path);
  if (fd < 0) return false;
  SendRaw(fd, bytes);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::uint8_t buf[256];
  ssize_t r;
  // Skip any reply frames until the end of the stream.
  while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  ::close(fd);
  return r == 0;
}

TEST_F(RuntimeTest, MalformedFramesDropOnlyTheirConnection) {
  StartServer();
  BindingHandle b = Bind();
  ContextHandle h;
  ASSERT_EQ(Call<ITest::Open>(b, 5, h), 0);
  Writer bad_head;
  bad_head.PutU32(1);
  struct Case {
    const char* name;
    Bytes bytes;
    bool half_close;
  };
  const Case cases[] = {
      {"garbage", Bytes(64, 0xEE), false},
      {"oversized frame", FrameClaiming(FrameType::kBind, {}, kMaxFrameBody + 1), false},
      {"bind claiming more than a bind needs", FrameClaiming(FrameType::kBind, Bytes(26, 0), kMaxBindBody + 1), false},
      {"request before bind", FrameBytes(FrameType::kRequest, Bytes(40, 0)), false},
      {"bind with a short body", FrameBytes(FrameType::kBind, Bytes(3, 0)), false},
      {"bind with a nil association", FrameBytes(FrameType::kBind, Bytes(26, 0)), false},
      {"second bind", Concat(BindFrame(), BindFrame()), false},
      {"request with a cut head", Concat(BindFrame(), FrameBytes(FrameType::kRequest, bad_head.buf())), false},
      {"response sent by a client", Concat(BindFrame(), FrameBytes(FrameType::kResponse, {0, 0, 0, 0})), false},
      {"truncated frame then close", Concat(BindFrame(), FrameClaiming(FrameType::kRequest, Bytes(10, 0), 500)), true},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ServerDrops(SocketPath(), c.bytes, c.half_close)) << c.name;
    EXPECT_EQ(StatusOf<ITest::Nop>(b), 0) << c.name;
  }
  // Bad arguments inside a well-formed frame fail the call, not the connection.
  EXPECT_EQ(Call<ITest::Read>(b, h), 5);
  EXPECT_EQ(state_.Rundowns(), 0);
  BindingFree(b);
}

// True when everything written to `pipe_read`'s pipe has been read and
// every write end is closed, within 10 s.
bool WriteEndsClosed(int pipe_read) {
  pollfd p{pipe_read, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char c;
  return ::read(pipe_read, &c, 1) == 0;
}

TEST_F(RuntimeTest, ARequestCarriesItsDescriptorToItsCallOnly) {
  StartServer();
  BindingHandle b = Bind();
  const platform::UniqueFd memory(::memfd_create("script", MFD_CLOEXEC));
  ASSERT_TRUE(memory);
  const std::string text = "WScript.Echo(1)";
  ASSERT_EQ(::write(memory.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  Bytes head;
  EXPECT_EQ(CallWithDescriptor<ITest::Describe>(b, memory.get(), 0, head), 0);
  EXPECT_EQ(std::string(head.begin(), head.end()), text);
  EXPECT_GE(::fcntl(memory.get(), F_GETFD), 0);  // the caller keeps its own
  // The next call on the same connection carries nothing.
  EXPECT_EQ(Call<ITest::Describe>(b, 0, head), -1);
  // One the procedure leaves is closed when the call ends.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const platform::UniqueFd pipe_read(ends[0]);
  platform::UniqueFd pipe_write(ends[1]);
  EXPECT_EQ(CallWithDescriptor<ITest::Describe>(b, pipe_write.get(), 1, head), 0);
  pipe_write.reset();
  EXPECT_TRUE(WriteEndsClosed(pipe_read.get()));
  try {
    CallWithDescriptor<ITest::Describe>(b, -1, 0, head);
    ADD_FAILURE() << "a call without its descriptor went out";
  } catch (const Exception& e) {
    EXPECT_EQ(e.status(), st::kInvalidParameter);
  }
  BindingFree(b);
}

TEST_F(RuntimeTest, DescriptorsAClientMayNotSendDropItsConnectionAndAreClosed) {
  StartServer();
  BindingHandle b = Bind();
  Writer args;
  Encode(args, std::int32_t{0});
  const Bytes plain = RequestFrame(ITest::Describe::kNumber, args.buf());
  Bytes carrying = plain;
  carrying[5] = static_cast<std::uint8_t>(FrameType::kRequestWithDescriptor);
  struct Case {
    const char* name;
    Bytes before;  // sent first, without descriptors
    Bytes with;    // sent with `count` descriptors
    int count;
  };
  const Case cases[] = {
      {"a request that says it carries one, without it", Concat(BindFrame(), carrying), {}, 0},
      {"one sent with a plain request", BindFrame(), plain, 1},
      {"one sent with a bind", {}, BindFrame(), 1},
      {"two with one request", BindFrame(), carrying, 2},
      {"more than a receive takes", BindFrame(), carrying, 6},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const platform::UniqueFd pipe_read(ends[0]);
    platform::UniqueFd pipe_write(ends[1]);
    const int fd = ConnectRaw(SocketPath());
    ASSERT_GE(fd, 0);
    if (!c.before.empty()) {
      EXPECT_TRUE(SendRaw(fd, c.before)) << c.name;
    }
    if (!c.with.empty()) {
      EXPECT_TRUE(SendRawWithDescriptors(fd, c.with, std::vector<int>(c.count, pipe_write.get()))) << c.name;
    }
    pipe_write.reset();
    std::uint8_t buf[256];
    ssize_t r;
    while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    ::close(fd);
    EXPECT_EQ(r, 0) << c.name << ": the connection stayed";
    EXPECT_TRUE(WriteEndsClosed(pipe_read.get())) << c.name << ": a descriptor stayed open";
    EXPECT_EQ(StatusOf<ITest::Nop>(b), 0) << c.name;
  }
  BindingFree(b);
}

TEST_F(RuntimeTest, ServerTakesNoClaimedLevelWithoutAService) {
  StartServer(16, [this](const CallAttributes& a) {
    std::lock_guard lock(state_.mu);
    state_.last_attributes = a;
    return Status{0};
  });
  struct Case {
    std::uint32_t level;
    std::uint32_t service;
    std::uint32_t seen_level;
  };
  // Written by hand, as a client that skips the binding's own checks would.
  const Case cases[] = {
      {authn::kLevelPktPrivacy, authn::kServiceNone, authn::kLevelNone},
      {authn::kLevelConnect, authn::kServiceNone, authn::kLevelNone},
      {authn::kLevelPktPrivacy, authn::kServiceWinNt, authn::kLevelPktPrivacy},
  };
  for (const auto& c : cases) {
    Writer bind;
    Encode(bind, BindBody{kProtocolVersion, platform::Uuid::Create(), c.level, c.service});
    const Bytes stream = Concat(FrameBytes(FrameType::kBind, bind.buf()), RequestFrame(ITest::Nop::kNumber));
    const int fd = ConnectRaw(SocketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendRaw(fd, stream));
    std::optional<platform::rpc::Frame> response;
    while (auto f = ReadRaw(fd)) {
      if (f->header.type == FrameType::kResponse) {
        response = std::move(f);
        break;
      }
    }
    ::close(fd);
    ASSERT_TRUE(response) << c.level << " " << c.service;
    EXPECT_EQ(response->body, (Bytes{0, 0, 0, 0}));
    std::lock_guard lock(state_.mu);
    EXPECT_EQ(state_.last_attributes.authn_level, c.seen_level) << c.level << " " << c.service;
  }
}

TEST_F(RuntimeTest, PipelinedRequestsOnOneConnectionAreAllAnswered) {
  StartServer();
  Bytes stream = BindFrame();
  constexpr int kRequests = 3000;  // far more than one read takes in
  for (int i = 0; i < kRequests; ++i) stream = Concat(std::move(stream), RequestFrame(ITest::Nop::kNumber));
  const int fd = ConnectRaw(SocketPath());
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < stream.size()) {
      const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  FrameDecoder replies;
  int responses = 0;
  std::uint8_t buf[4096];
  while (responses < kRequests) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    ASSERT_TRUE(replies.Feed(buf, static_cast<std::size_t>(n)));
    while (auto f = replies.Next()) {
      if (f->header.type == FrameType::kResponse) {
        EXPECT_EQ(f->body, (Bytes{0, 0, 0, 0}));
        ++responses;
      }
    }
  }
  writer.join();
  ::close(fd);
  EXPECT_EQ(responses, kRequests);
}

TEST_F(RuntimeTest, SilentOrDyingClientsDoNotHoldUpOthers) {
  StartServer(4);
  // A client that sends half a header and then nothing.
  const int stuck = ConnectRaw(SocketPath());
  ASSERT_GE(stuck, 0);
  const Bytes bind = BindFrame();
  ASSERT_TRUE(SendRaw(stuck, Bytes(bind.begin(), bind.begin() + 8)));

  // A client process killed in the middle of a call.
  Peer dying({"sleep", platform::text::ToUtf8(endpoint_), "20000"});
  ASSERT_TRUE(state_.WaitFor([&] { return state_.entered == 1; }));
  dying.Kill();
  dying.Wait();

  BindingHandle b = Bind();
  std::int64_t sum = 0;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call<ITest::Add>(b, i, 1, sum), i);
  {
    std::lock_guard lock(state_.mu);
    state_.gate_open = true;
  }
  state_.cv.notify_all();
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  ::close(stuck);
  BindingFree(b);
}

TEST_F(RuntimeTest, CallBrokenByTheServerGoingAwayReportsCallFailed) {
  StartServer();
  BindingHandle b = Bind();
  Status result = -1;
  std::thread caller([&] { result = StatusOf<ITest::Sleep>(b, 20000u); });
  ASSERT_TRUE(state_.WaitFor([&] { return state_.entered == 1; }));
  EXPECT_EQ(server_->StopListening(), 0);
  EXPECT_EQ(server_->StopListening(), st::kRpcNotListening);
  caller.join();
  EXPECT_EQ(result, st::kRpcCallFailed);
  {
    std::lock_guard lock(state_.mu);
    state_.gate_open = true;
  }
  state_.cv.notify_all();
  server_->WaitForStop();
  // The same server can listen again.
  ASSERT_EQ(server_->Listen(4), 0);
  EXPECT_EQ(server_->Listen(4), st::kRpcAlreadyListening);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  BindingFree(b);
}

TEST_F(RuntimeTest, OutputPipeDeliversChunksInOrder) {
  StartServer();
  BindingHandle b = Bind();
  struct Case {
    std::uint32_t count;
    std::uint32_t chunk;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {300, 128, {128, 128, 44, 0}},
      {0, 128, {0}},
      {256, 128, {128, 128, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> ids;
    Pipe<std::uint64_t> pipe;
    pipe.push = [&](const std::vector<std::uint64_t>& chunk) {
      sizes.push_back(chunk.size());
      ids.insert(ids.end(), chunk.begin(), chunk.end());
    };
    EXPECT_EQ(Call<ITest::Ids>(b, c.count, c.chunk, pipe), 0);
    EXPECT_EQ(sizes, c.sizes) << c.count;
    ASSERT_EQ(ids.size(), c.count);
    for (std::uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(ids[i], i + 1u);
    EXPECT_TRUE(pipe.push) << "the caller's sink is kept";
  }
  // A sink that gives up ends that call only.
  Pipe<std::uint64_t> failing;
  failing.push = [](const std::vector<std::uint64_t>&) { throw std::runtime_error("full"); };
  EXPECT_THROW(Call<ITest::Ids>(b, 1000u, 10u, failing), std::runtime_error);
  Pipe<std::uint64_t> ignore;
  EXPECT_EQ(Call<ITest::Ids>(b, 5u, 2u, ignore), 0);
  BindingFree(b);
}

// Connections idle, refused at the bind or dropped with a failed call, a
// refused endpoint, and the server's own sockets, epoll sets and lock files:
// none is left open once the bindings and the server are gone.
TEST_F(RuntimeTest, NoDescriptorOutlivesTheBindingsAndTheServer) {
  auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  auto cycle = [&] {
    StartServer();
    Server second;
    EXPECT_EQ(second.UseEndpoint(endpoint_), kDuplicateEndpoint);
    BindingHandle b = Bind();
    EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
    BindingHandle pinned = Bind();
    ASSERT_EQ(BindingRequireServerUid(pinned, ::getuid() + 1), 0);
    EXPECT_EQ(StatusOf<ITest::Nop>(pinned), st::kAccessDenied);
    Pipe<std::uint64_t> failing;
    failing.push = [](const std::vector<std::uint64_t>&) { throw std::runtime_error("full"); };
    EXPECT_THROW(Call<ITest::Ids>(b, 1000u, 10u, failing), std::runtime_error);
    EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
    BindingFree(pinned);
    BindingFree(b);
    server_.reset();
  };
  cycle();  // whatever the first use opens for good (logs, thread pools) is opened here
  const std::size_t before = open_descriptors();
  cycle();
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(RuntimeTest, ManyThreadsShareOneBinding) {
  StartServer(64);
  BindingHandle b = Bind();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::int64_t sum = 0;
        try {
          if (Call<ITest::Add>(b, t, i, sum) != t * i || sum != t + i) ++failures;
        } catch (const Exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  BindingFree(b);
}


TEST_F(RuntimeTest, LimitsAreCheckedAndFixedWhileListening) {
  Server s;
  const ServerLimits defaults;
  EXPECT_EQ(s.Limits().max_request_body, defaults.max_request_body);
  struct Case {
    const char* name;
    void (*change)(ServerLimits&);
  };
  const Case zeros[] = {
      {"request body", [](ServerLimits& l) { l.max_request_body = 0; }},
      {"receiving bytes", [](ServerLimits& l) { l.max_receiving_bytes_per_user = 0; }},
      {"connections", [](ServerLimits& l) { l.max_connections = 0; }},
      {"connections per user", [](ServerLimits& l) { l.max_connections_per_user = 0; }},
      {"handshake time-out", [](ServerLimits& l) { l.handshake_timeout = std::chrono::milliseconds(0); }},
      {"frame time-out", [](ServerLimits& l) { l.frame_timeout = std::chrono::milliseconds(-1); }},
      {"reply queue", [](ServerLimits& l) { l.max_queued_reply_bytes = 0; }},
      {"reply time-out", [](ServerLimits& l) { l.reply_timeout = std::chrono::milliseconds(0); }},
  };
  for (const auto& c : zeros) {
    ServerLimits l;
    c.change(l);
    EXPECT_EQ(s.SetLimits(l), st::kInvalidParameter) << c.name;
  }
  ServerLimits mine;
  mine.max_connections_per_user = 3;
  ASSERT_EQ(s.SetLimits(mine), 0);
  EXPECT_EQ(s.Limits().max_connections_per_user, 3u);

  // Listening takes the process's file limit up to its hard limit.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max > 1024) {
    rlimit lowered{1024, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ASSERT_EQ(s.UseEndpoint(endpoint_), 0);
  ASSERT_EQ(s.Listen(4), 0);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(s.SetLimits(ServerLimits{}), st::kRpcAlreadyListening);
}

TEST_F(RuntimeTest, RequestsBeyondTheSizeLimitsFailAloneAndTheConnectionStays) {
  ServerLimits limits;
  limits.max_request_body = 1u << 20;
  StartServer(16, {}, 1234, limits);
  const std::wstring text(L"t");
  const std::vector<Row> rows;
  auto echo_args = [&](std::size_t bytes) {
    Writer w;
    Encode(w, text);
    Encode(w, Bytes(bytes, 0x42));
    Encode(w, rows);
    return w.Take();
  };
  const int fd = ConnectRaw(SocketPath());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendRaw(fd, BindFrame()));
  ASSERT_TRUE(ReadRaw(fd));
  auto status_of = [](const std::optional<platform::rpc::Frame>& f) -> Status {
    if (!f || f->header.type != FrameType::kResponse || f->body.size() < 4) return -1;
    Reader r(f->body);
    ResponseHead head;
    Decode(r, head);
    return head.status;
  };
  // Larger than any request may be: answered once it has passed, unread,
  // and the requests after it are served as ever.
  ASSERT_TRUE(SendRaw(fd, RequestFrame(ITest::Echo::kNumber, echo_args(limits.max_request_body), 5)));
  EXPECT_EQ(status_of(ReadRaw(fd)), st::kRpcOutOfResources);
  ASSERT_TRUE(SendRaw(fd, RequestFrame(ITest::Echo::kNumber, echo_args((1u << 20) - 100), 6)));
  EXPECT_EQ(status_of(ReadRaw(fd)), 0);
  ASSERT_TRUE(SendRaw(fd, RequestFrame(ITest::Nop::kNumber)));
  EXPECT_EQ(status_of(ReadRaw(fd)), 0);
  ::close(fd);

  // Through a binding, the caller sees the status and keeps its connection.
  BindingHandle b = Bind();
  ContextHandle h;
  ASSERT_EQ(Call<ITest::Open>(b, 3, h), 0);
  std::wstring t;
  Bytes back;
  std::vector<Row> rows_back;
  EXPECT_EQ(StatusOf<ITest::Echo>(b, text, Bytes(2u << 20, 1), rows, t, back, rows_back), st::kRpcOutOfResources);
  EXPECT_EQ(Call<ITest::Read>(b, h), 3);
  BindingFree(b);
}


TEST_F(RuntimeTest, SlowPipeReaderGetsEveryChunk) {
  // The client stops reading for a while: the procedure waits for room in
  // the connection's small queue instead of dropping a reader that is only
  // slow.
  ServerLimits limits;
  limits.max_queued_reply_bytes = 4096;
  limits.reply_timeout = std::chrono::milliseconds(2000);
  StartServer(16, {}, 1234, limits);
  BindingHandle b = Bind();
  constexpr std::uint32_t kCount = 300000;
  std::uint64_t expected = 1;
  bool in_order = true;
  Pipe<std::uint64_t> pipe;
  pipe.push = [&](const std::vector<std::uint64_t>& chunk) {
    if (expected == 1) std::this_thread::sleep_for(300ms);
    for (std::uint64_t id : chunk) in_order = in_order && id == expected++;
  };
  EXPECT_EQ(Call<ITest::Ids>(b, kCount, 128u, pipe), 0);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expected, kCount + 1u);
  BindingFree(b);
}


TEST_F(RuntimeTest, UnregisteringWaitsForTheInterfacesRunningCalls) {
  StartServer();
  BindingHandle b = Bind();
  Status slept = -1;
  std::thread sleeper([&] {
    BindingHandle own = Bind();
    slept = StatusOf<ITest::Sleep>(own, 20000u);
    BindingFree(own);
  });
  ASSERT_TRUE(state_.WaitFor([&] { return state_.entered == 1; }));
  auto unregistered = std::async(std::launch::async, [&] { return server_->UnregisterInterface(ITest::kId); });
  EXPECT_EQ(unregistered.wait_for(200ms), std::future_status::timeout) << "returned while a call ran";
  EXPECT_EQ(StatusOf<ITest::Nop>(b), st::kRpcUnknownIf) << "new calls are refused meanwhile";
  {
    std::lock_guard lock(state_.mu);
    state_.gate_open = true;
  }
  state_.cv.notify_all();
  EXPECT_EQ(unregistered.get(), 0);
  sleeper.join();
  EXPECT_EQ(slept, 0);
  BindingFree(b);
}

}  // namespace

namespace {

TEST_F(RuntimeTest, CallTimeOutCancelsTheCallWhereverTheServerStalls) {
  StartServer();
  BindingHandle b = Bind();
  ASSERT_EQ(BindingSetCallTimeout(b, 200), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  // A procedure that takes longer than the bound: cancelled, and the late
  // reply does not answer the next call.
  EXPECT_EQ(StatusOf<ITest::Sleep>(b, 1000u), st::kRpcCallCancelled);
  std::int64_t sum = 0;
  EXPECT_EQ(Call<ITest::Add>(b, 6, 7, sum), 42);
  EXPECT_EQ(sum, 13);
  // A copy keeps the bound; 0 lifts it.
  BindingHandle copy = nullptr;
  ASSERT_EQ(BindingCopy(b, copy), 0);
  EXPECT_EQ(StatusOf<ITest::Sleep>(copy, 1000u), st::kRpcCallCancelled);
  ASSERT_EQ(BindingSetCallTimeout(copy, 0), 0);
  EXPECT_EQ(StatusOf<ITest::Sleep>(copy, 300u), 0);
  BindingFree(copy);
  BindingFree(b);

  // Listeners that never answer the bind, or never even take the connection.
  for (const bool accepting : {true, false}) {
    SCOPED_TRACE(accepting ? "silent server" : "full backlog");
    const std::wstring name = endpoint_ + (accepting ? L"_silent" : L"_full");
    const std::string path = dir_ + "/" + platform::text::ToUtf8(name);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    if (!accepting) {
      // Connections nobody accepts until the backlog is full.
      for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          break;
        }
        fillers.push_back(fd);
      }
    }
    BindingHandle stalled = Bind(name);
    ASSERT_EQ(BindingSetCallTimeout(stalled, 200), 0);
    EXPECT_EQ(StatusOf<ITest::Nop>(stalled), st::kRpcCallCancelled);
    BindingFree(stalled);
    if (!accepting) {
      // Naming the server waits no longer than asked, either.
      PeerIdentity who;
      // A socket there that takes no connection is busy, not absent.
      EXPECT_EQ(QueryServerIdentity(name, who, 0), st::kRpcServerTooBusy);
      EXPECT_EQ(QueryServerIdentity(name, who, 200), st::kRpcServerTooBusy);
      EXPECT_EQ(QueryServerIdentity(name, who, ServerAccounts::RootOrSelf(), 200), st::kRpcServerTooBusy);
    }
    for (const int fd : fillers) ::close(fd);
    ::close(listener);
  }
}

// A call without a bound sends a request larger than a connection holds to
// a server that reads it slowly (its head, then nothing for 1 s, then the
// rest): the call waits for the server and gets its answer on the
// connection a call with a bound of 200 ms opened before, as a session's
// opening is. The server takes that one connection only, so a call that
// gave up on it would find no other. (A new connection's connect has the
// bound kConnectBoundMs, which the calls without a bound on it must not
// keep either.)
TEST_F(RuntimeTest, ACallWithoutABoundWaitsForAServerThatReadsSlowly) {
  std::filesystem::create_directories(dir_);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const Bytes large(4u << 20, 7);
  std::atomic<bool> whole{false};
  std::thread server([&] {
    const platform::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);  // no other connection
    Writer ok;
    Encode(ok, ResponseHead{0});
    auto answer = [&](FrameType type, std::uint32_t call_id) {
      return SendRaw(connection.get(), FrameBytes(type, ok.buf(), call_id));
    };
    const auto bind = ReadRaw(connection.get());
    if (!bind || bind->header.type != FrameType::kBind || !answer(FrameType::kBindAck, bind->header.call_id)) return;
    const auto first = ReadRaw(connection.get());
    if (!first || !answer(FrameType::kResponse, first->header.call_id)) return;
    std::uint8_t head[kFrameHeaderSize];
    if (::recv(connection.get(), head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) return;
    const auto header = DecodeFrameHeader(head);
    if (!header) return;
    std::this_thread::sleep_for(1s);
    Bytes body(header->length);
    if (::recv(connection.get(), body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return;
    whole = body.size() >= large.size() && std::equal(large.begin(), large.end(), body.end() - large.size());
    answer(FrameType::kResponse, header->call_id);
  });
  BindingHandle b = Bind();
  ASSERT_EQ(BindingSetCallTimeout(b, 200), 0);
  EXPECT_EQ(StatusOf<ITest::Nop>(b), 0);
  ASSERT_EQ(BindingSetCallTimeout(b, 0), 0);
  Status s = 0;
  try {
    detail::Invoke(b, ITest::kId, ITest::kMajor, ITest::kMinor, 0, large);
  } catch (const Exception& e) {
    s = e.status();
  }
  EXPECT_EQ(s, 0);
  server.join();
  EXPECT_TRUE(whole) << "the server did not get the whole request";
  BindingFree(b);
}

TEST_F(RuntimeTest, ListsTheEndpointsServedNow) {
  std::vector<std::wstring> names{L"left over"};
  ASSERT_EQ(ListEndpoints(endpoint_, names), 0);
  EXPECT_TRUE(names.empty());

  StartServer();
  auto abstract = std::make_unique<Server>();
  ASSERT_EQ(abstract->UseEndpoint(endpoint_ + L":7", EndpointKind::kAbstract), 0);
  ASSERT_EQ(abstract->RegisterInterface(MakeImplementation(state_).Table(), 4), 0);
  ASSERT_EQ(abstract->Listen(4), 0);
  Server other;
  ASSERT_EQ(other.UseEndpoint(L"other_" + endpoint_, EndpointKind::kAbstract), 0);
  ASSERT_EQ(other.Listen(4), 0);

  ASSERT_EQ(ListEndpoints(endpoint_, names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{endpoint_, endpoint_ + L":7"}));
  ASSERT_EQ(ListEndpoints(endpoint_ + L":", names), 0);
  EXPECT_EQ(names, std::vector<std::wstring>{endpoint_ + L":7"});

  abstract.reset();
  ASSERT_EQ(ListEndpoints(endpoint_ + L":", names), 0);
  EXPECT_TRUE(names.empty());
}

}  // namespace
