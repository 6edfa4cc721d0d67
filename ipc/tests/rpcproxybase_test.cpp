/*
 * Drives the proxy base class against a small server in the same process, reached through a local
 * endpoint in a temporary folder. One proxy sets its authentication when the binding is prepared;
 * the other sets none and is refused unless the binding it copies already carries it. Calls go
 * through Invoke, whose failures surface as RpcError with the source name and number passed in.
 * Rows arrive in wire form and are copied into the caller's records. Tests that need the server
 * start it themselves, and a counter under a mutex records the rundowns.
 */
#include "ipc/rpcproxybase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "ipc/rowlist.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace rpc = platform::rpc;
namespace st = platform::status;
using namespace std::chrono_literals;

// Wire form of a row: two numbers, a counted text, two more numbers.
struct WireRow {
  std::int32_t first = 0;
  std::int32_t second = 0;
  std::wstring text;
  std::int32_t third = 0;
  std::int32_t fourth = 0;
  // Lists the members for the code that marshals the row; a new field must be added here as well,
  // in its place on the wire.
  static constexpr auto kFields = std::make_tuple(&WireRow::first, &WireRow::second, &WireRow::text,
                                                  &WireRow::third, &WireRow::fourth);
};

// The caller's row record; a new one holds -1, -1, an empty text, 0 and 0.
struct TestRow {
  std::int32_t first = -1;
  std::int32_t second = -1;
  std::wstring text;
  std::int32_t third = 0;
  std::int32_t fourth = 0;
  friend bool operator==(const TestRow&, const TestRow&) = default;
};

// Procedure numbers run from 0 and must stay below kProcedureCount, so adding a procedure means
// raising the count too.
struct IRows {
  static constexpr platform::Uuid kId{0x3e9d0c21, 0x7b44, 0x4a0e, {0x8f, 0x12, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}};
  static constexpr std::uint16_t kMajor = 1;
  static constexpr std::uint16_t kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 3;
  using Register = rpc::Procedure<IRows, 0, std::int16_t, rpc::In<std::wstring>, rpc::Out<rpc::ContextHandle>>;
  using Unregister = rpc::Procedure<IRows, 1, void, rpc::In<rpc::ContextHandle>, rpc::Out<rpc::ContextHandle>>;
  using GetRows = rpc::Procedure<IRows, 2, std::int16_t, rpc::In<std::int32_t>, rpc::Out<std::vector<WireRow>>>;
};

// Passed with each Invoke and expected back from the error record as its file.
constexpr char kTestSource[] = "ipc/tests/rowsproxy";

class RowsProxy : public Tarsk::RpcProxyBase {
 public:
  // Level and service are only stored here. The base is constructed before them, and a virtual
  // call from its constructor would not reach the override, so authentication has to wait for
  // CheckedCall.
  RowsProxy(const wchar_t* endpoint, std::uint32_t level, std::uint32_t service)
      : RpcProxyBase(nullptr, L"ncalrpc", nullptr, endpoint, nullptr), level_(level), service_(service) {}
  // Drops the client's side of the session without calling Unregister; the server learns of it
  // through its rundown.
  ~RowsProxy() override {
    if (context_) rpc::DestroyClientContext(context_);
  }

  void Register() {
    // Has to come before the call, because it applies the authentication through PrepareBinding.
    // GetRows does not do this itself, so its callers run CheckedCall or Register first.
    CheckedCall();
    const std::int16_t s = Invoke<IRows::Register>(kTestSource, 10, std::wstring(L"endpoint"), context_);
    // A failed call throws from Invoke with number 10, while a status the server returned is
    // thrown here with 11, so the record tells the two apart.
    if (s != 0) Tarsk::ThrowRpcError(s, kTestSource, 11);
  }

  // ReceiveRows decides from the status what becomes of the caller's vector: filled on success,
  // and on failure kept or cleared as on_failure says.
  std::int16_t GetRows(std::int32_t count, std::vector<TestRow>& rows, Tarsk::RowListOnFailure on_failure) {
    std::vector<WireRow> wire;
    const std::int16_t s = Invoke<IRows::GetRows>(kTestSource, 20, count, wire);
    return Tarsk::ReceiveRows(s, wire, rows,
                              [](TestRow& r, const WireRow& w) {
                                r.first = w.first;
                                r.second = w.second;
                                r.text = w.text;
                                r.third = w.third;
                                r.fourth = w.fourth;
                              },
                              on_failure);
  }

  bool registered() const { return static_cast<bool>(context_); }

 protected:
  // Returns the status and does not throw; CheckedCall turns a nonzero one into an RpcError.
  platform::Status PrepareBinding(rpc::BindingHandle binding) override {
    rpc::SecurityQos qos{1, 0, 1, 3};
    return rpc::BindingSetAuthInfo(binding, nullptr, level_, service_, nullptr, 0, &qos);
  }

 private:
  std::uint32_t level_;
  std::uint32_t service_;
  rpc::ContextHandle context_;
};

// A proxy whose authentication is never set.
class BareProxy : public Tarsk::RpcProxyBase {
 public:
  using RpcProxyBase::RpcProxyBase;
  // Returns the number of rows received, not the procedure's status. The narrowing to 16 bits
  // suits the small counts used here.
  std::int16_t Count(std::int32_t n) {
    std::vector<WireRow> wire;
    Invoke<IRows::GetRows>(kTestSource, 30, n, wire);
    return static_cast<std::int16_t>(wire.size());
  }

 protected:
  platform::Status PrepareBinding(rpc::BindingHandle) override { return 0; }
};

class RpcProxyBaseTest : public ::testing::Test {
 protected:
  // The folder is set before a test creates its server or a proxy, so that both ends look for the
  // endpoint in the same place.
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", dir_.File("run").c_str(), 1);
  }
  void TearDown() override {
    // The server must go first: its rundown handler uses mu_, cv_ and rundowns_, which are
    // declared after server_ and would otherwise be destroyed before it.
    server_.reset();
  }

  void StartServer() {
    rpc::Implementation<IRows> impl;
    impl.On<IRows::Register>([this](const std::wstring&, rpc::ServerContext& out) {
          // The session's user pointer is the fixture itself, not an allocation, so the rundown
          // handler ignores it and deletes nothing.
          out.user = this;
          return std::int16_t{0};
        })
        .On<IRows::Unregister>([](const rpc::ServerContext& in, rpc::ServerContext& out) {
          out = in;
          rpc::ReleaseContext(out);
        })
        .On<IRows::GetRows>([](std::int32_t count, std::vector<WireRow>& rows) -> std::int16_t {
          // A negative count gives the tests a failure reported by the server, with no rows, as
          // opposed to a call that breaks.
          if (count < 0) return 102;
          // Row 1 carries a text with a zero inside and row 2 an empty one; row 2 is thus {2, -2,
          // "", 20, 7}.
          for (std::int32_t i = 0; i < count; ++i) {
            std::wstring text = L"row " + std::to_wstring(i);
            if (i == 1) text = std::wstring(L"a\0b", 3);  // exactly that many characters
            if (i == 2) text.clear();
            rows.push_back(WireRow{i, -i, text, i * 10, 7});
          }
          return 0;
        })
        .Rundown([this](void*) {
          // May run on a thread of the server, hence the lock and the notification for
          // WaitForRundowns.
          std::lock_guard lock(mu_);
          ++rundowns_;
          cv_.notify_all();
        });
    server_ = std::make_unique<rpc::Server>();
    ASSERT_EQ(server_->UseEndpoint(L"norva_ipc_test"), 0);
    // The control service's rule: packet privacy with NTLM or Kerberos, or nothing.
    ASSERT_EQ(server_->RegisterInterface(impl.Table(), 1234,
                                         [](const rpc::CallAttributes& a) -> platform::Status {
                                           // Both halves must hold; the right level with another
                                           // service is still refused. The client sees the
                                           // returned status as the code of its RpcError.
                                           const bool ok = a.authn_level == rpc::authn::kLevelPktPrivacy &&
                                                           (a.authn_service == rpc::authn::kServiceWinNt ||
                                                            a.authn_service == rpc::authn::kServiceKerberos);
                                           return ok ? 0 : st::kAccessDenied;
                                         }),
              0);
    ASSERT_EQ(server_->Listen(1234), 0);
  }

  bool WaitForRundowns(int n) {
    std::unique_lock lock(mu_);
    // Waits for exactly n, so a surplus rundown counted before the check makes the wait fail.
    return cv_.wait_for(lock, 60s, [&] { return rundowns_ == n; });
  }

  platform::testing::TempDir dir_{"ipc"};
  std::unique_ptr<rpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int rundowns_ = 0;
};

// Returns the error by value, so it can be examined after the proxy that threw it is gone. If
// nothing is thrown the test is marked failed and a zero error lets the caller carry on.
template <typename F>
Tarsk::RpcError Catch(F f) {
  try {
    f();
  } catch (const Tarsk::RpcError& e) {
    return e;
  }
  ADD_FAILURE() << "no RpcError";
  return Tarsk::RpcError(0, "", 0);
}

TEST_F(RpcProxyBaseTest, ConstructionNeverContactsTheServer) {
  RowsProxy proxy(L"norva_ipc_test", rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt);
  // The binding exists although no server is listening yet; connecting is left to the first call.
  ASSERT_NE(proxy.binding(), nullptr);
  const Tarsk::RpcError e = Catch([&] { proxy.Register(); });
  EXPECT_EQ(e.code(), static_cast<std::uint32_t>(st::kRpcServerUnavailable));
  EXPECT_EQ(e.subsystem(), 2);
  EXPECT_STREQ(e.record()->file(), kTestSource);
  // Number 10 belongs to Invoke in Register, so CheckedCall before it succeeded without a server.
  EXPECT_EQ(e.record()->line(), 10u);

  // Once the server is there, the same proxy gets through.
  StartServer();
  proxy.Register();
  EXPECT_TRUE(proxy.registered());
}

TEST_F(RpcProxyBaseTest, FailuresCarryTheSourceAndLine) {
  struct Case {
    const char* name;
    // Construction itself can throw, so it is wrapped in a function that Catch runs.
    std::function<void()> build;
    platform::Status status;
    // The number the base class records: 12, 20 and 47 for its constructors (copied handle,
    // string, separate parts) and 59 for CheckedCall.
    std::uint32_t line;
  };
  const Case cases[] = {
      {"copy of a null binding", [] { BareProxy p(static_cast<rpc::BindingHandle>(nullptr)); },
       st::kRpcInvalidBinding, 12},
      {"malformed string binding", [] { BareProxy p(L"ncalrpc"); }, st::kRpcInvalidStringBinding, 20},
      {"null string binding", [] { BareProxy p(static_cast<const wchar_t*>(nullptr)); }, st::kRpcInvalidStringBinding,
       20},
      {"unsupported protocol sequence", [] { BareProxy p(nullptr, L"ncacn_np", nullptr, L"x", nullptr); },
       st::kRpcProtseqNotSupported, 47},
      {"endpoint outside the folder", [] { BareProxy p(nullptr, L"ncalrpc", nullptr, L"../x", nullptr); },
       st::kRpcInvalidEndpointFormat, 47},
      {"bad object uuid", [] { BareProxy p(L"zz", L"ncalrpc", nullptr, L"x", nullptr); },
       st::kRpcInvalidStringUuid, 47},
      {"authentication that cannot be set",
       [] {
         // Construction accepts the bad level; it is only rejected when CheckedCall applies it.
         RowsProxy p(L"x", 7, rpc::authn::kServiceWinNt);
         p.CheckedCall();
       },
       rpc::kUnknownAuthnLevel, 59},
      {"unknown authentication service",
       [] {
         RowsProxy p(L"x", rpc::authn::kLevelPktPrivacy, 77);
         p.CheckedCall();
       },
       st::kRpcUnknownAuthnService, 59},
  };
  for (const auto& c : cases) {
    const Tarsk::RpcError e = Catch(c.build);
    // The record is dereferenced below, so a missing one must end the test here.
    ASSERT_NE(e.record(), nullptr) << c.name;
    EXPECT_EQ(e.code(), static_cast<std::uint32_t>(c.status)) << c.name;
    EXPECT_EQ(e.record()->line(), c.line) << c.name;
    char expected[200];
    // Checks the whole message, with the number in decimal and the code in hex.
    std::snprintf(expected, sizeof expected, "RpcError occured at ipc/rpcproxybase(%u). Subsystem: 0x2. Code: 0x%x.",
                  c.line, static_cast<unsigned>(c.status));
    EXPECT_EQ(std::string(e.what()), expected) << c.name;
  }
}

TEST_F(RpcProxyBaseTest, ProxyThatSetsNoAuthenticationIsRefused) {
  StartServer();
  BareProxy bare(L"ncalrpc:[norva_ipc_test]");
  const Tarsk::RpcError e = Catch([&] { bare.Count(1); });
  EXPECT_EQ(e.code(), static_cast<std::uint32_t>(st::kAccessDenied));
  // Number 30 is the one Count passes, so the refusal came from the call and not from building the
  // proxy.
  EXPECT_EQ(e.record()->line(), 30u);

  // Kerberos is the second service the server's rule allows; the other tests with RowsProxy and a
  // running server use NTLM.
  RowsProxy proxy(L"norva_ipc_test", rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceKerberos);
  EXPECT_EQ(proxy.CheckedCall(), 0);
  std::vector<TestRow> rows;
  EXPECT_EQ(proxy.GetRows(2, rows, Tarsk::RowListOnFailure::kKeep), 0);
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(RpcProxyBaseTest, CopiedBindingOutlivesTheOriginal) {
  StartServer();
  rpc::BindingHandle original = nullptr;
  ASSERT_EQ(rpc::BindingFromStringBinding(L"ncalrpc:[norva_ipc_test]", original), 0);
  // Set on the original before it is copied. BareProxy adds no authentication, so the call below
  // only passes the server's rule if the copy carried it over.
  ASSERT_EQ(rpc::BindingSetAuthInfo(original, nullptr, 6, 10, nullptr, 0, nullptr), 0);
  BareProxy proxy(original);
  EXPECT_NE(proxy.binding(), original);
  // Freed before the proxy makes its call, which shows that the copy does not depend on it.
  rpc::BindingFree(original);
  EXPECT_EQ(proxy.Count(3), 3);
  proxy.FreeBinding();
  EXPECT_EQ(proxy.binding(), nullptr);
  proxy.FreeBinding();  // nothing held: nothing happens
}

TEST_F(RpcProxyBaseTest, RowListsBecomeVectorsOfRecords) {
  StartServer();
  RowsProxy proxy(L"norva_ipc_test", rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt);
  proxy.CheckedCall();
  // Each case starts from this row, so kept, cleared and replaced contents can be told apart.
  const std::vector<TestRow> old = {TestRow{9, 9, L"old", 9, 9}};
  struct Case {
    const char* name;
    std::int32_t count;
    Tarsk::RowListOnFailure on_failure;
    std::int16_t status;
    std::vector<TestRow> expected;
  };
  // Count -1 makes the server return 102: with kKeep the old row is still there, with kClear the
  // vector is empty. On success the old row must be gone even when no rows arrive.
  const Case cases[] = {
      {"no rows", 0, Tarsk::RowListOnFailure::kKeep, 0, {}},
      {"three rows", 3, Tarsk::RowListOnFailure::kKeep, 0,
       {TestRow{0, 0, L"row 0", 0, 7}, TestRow{1, -1, std::wstring(L"a\0b", 3), 10, 7}, TestRow{2, -2, L"", 20, 7}}},
      {"failure keeps the caller's rows", -1, Tarsk::RowListOnFailure::kKeep, 102, old},
      {"failure after clearing leaves none", -1, Tarsk::RowListOnFailure::kClear, 102, {}},
  };
  for (const auto& c : cases) {
    std::vector<TestRow> rows = old;
    EXPECT_EQ(proxy.GetRows(c.count, rows, c.on_failure), c.status) << c.name;
    EXPECT_EQ(rows, c.expected) << c.name;
  }
  // A default row record is what a new element holds.
  EXPECT_EQ(TestRow{}, (TestRow{-1, -1, L"", 0, 0}));
}

TEST_F(RpcProxyBaseTest, ContextHandleGoesWithTheProxy) {
  StartServer();
  {
    RowsProxy proxy(L"norva_ipc_test", rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt);
    proxy.Register();
    ASSERT_TRUE(proxy.registered());
  }
  // The proxy was destroyed at the end of the block without Unregister, so the rundown is the only
  // way the server hears of it.
  EXPECT_TRUE(WaitForRundowns(1));
}

TEST(MidlAllocatorTest, AllocatesUsableBlocks) {
  // Size 0 must also give a pointer that is not null, which plain malloc does not promise.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    void* p = midl_user_allocate(size);
    ASSERT_NE(p, nullptr) << size;
    // Writes the full size asked for, to show that the block can be used to its end; for 0 it
    // writes nothing.
    std::memset(p, 0xAB, size);
    midl_user_free(p);
  }
  // Freeing null must be accepted and do nothing.
  midl_user_free(nullptr);
}

}  // namespace
