// The object layer end to end in one process and across a child process:
// activation through the registry file, dispatch with inputs and outputs,
// objects handed out and passed in, rundown when a client goes, and the
// bounded decoding of call arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "../src/internal.h"
#include "../src/remote_internal.h"
#include "platform/com.h"
#include "platform/com/remote.h"
#include "platform/com/testing/flood.h"
#include "platform/com/testing/raw_client.h"
#include "platform/com/testing/raw_tls.h"
#include "platform/registry.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/memory_budget.h"
#include "platform/rpc/wire.h"
#include "platform/testing/eventually.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/local_account.h"
#include "platform/testing/name_holder.h"
#include "platform/testing/peak_resident.h"
#include "platform/testing/run_alone.h"
#include "platform/testing/sanitizer.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/thread_count.h"
#include "platform/text.h"
#include "test_certificate.h"

namespace com = platform::com;
namespace hresult = platform::hresult;
using com::Bstr;
using com::Ref;
using com::Variant;
using platform::Uuid;
using platform::com::testing::LogonBody;
using platform::com::testing::RawTls;
using platform::com::testing::ResponseResult;

namespace {

constexpr Uuid kClsid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Uuid kIidCalc{0x44444444, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Uuid kIidSink{0x55555555, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
enum : std::int32_t {
  kAdd = 1,
  kConcat = 2,
  kChild = 3,
  kCallSink = 4,
  kWho = 5,
  kOptional = 6,
  kHold = 7,
  kRaise = 8
};

std::atomic<int> g_live{0};

// Calls of kHold wait, holding their argument, until the gate opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool open = false;
  bool WaitForHolding(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    holding = 0;
    open = false;
  }
} g_gate;

// The process's memory budget for calls in flight set for a test, and the
// default back at its end.
class BudgetScope {
 public:
  explicit BudgetScope(const platform::rpc::MemoryBudget::Limits& limits) {
    platform::rpc::MemoryBudget::Process().SetLimits(limits);
  }
  ~BudgetScope() { platform::rpc::MemoryBudget::Process().SetLimits({}); }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
};

// A caller of `uid`, as the kernel would name it.
platform::rpc::PeerIdentity Caller(std::uint32_t uid) {
  platform::rpc::PeerIdentity who;
  who.uid = uid;
  who.gid = uid;
  return who;
}

class Calc : public com::Unknown {
 public:
  Calc() { ++g_live; }
  ~Calc() override { --g_live; }
  bool Supports(const Uuid& iid) const override { return iid == com::kIidUnknown || iid == kIidCalc; }
  com::HResult Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) override {
    static const auto table = com::DispatchTable<Calc>()
                                  .Method(kAdd, &Calc::Add)
                                  .Method(kConcat, &Calc::Concat)
                                  .Method(kChild, &Calc::Child)
                                  .Method(kCallSink, &Calc::CallSink)
                                  .Method(kWho, &Calc::Who)
                                  .Method(kOptional, &Calc::Optional)
                                  .Method(kHold, &Calc::Hold)
                                  .Method(kRaise, &Calc::Raise);
    return table.Invoke(*this, method, args);
  }
  com::HResult Add(std::int32_t a, std::int32_t b, std::int32_t* sum) {
    *sum = a + b;
    return hresult::kOk;
  }
  com::HResult Concat(const Bstr& a, const Bstr& b, Bstr* out) {
    if (!a) return hresult::kInvalidArg;
    *out = *a + b.value_or(L"<null>");
    return hresult::kOk;
  }
  com::HResult Child(Ref* out) {
    *out = std::make_shared<Calc>();
    return hresult::kOk;
  }
  com::HResult CallSink(const Ref& sink, std::int32_t value) {
    if (!sink) return hresult::kPointer;
    return com::Invoke(*sink, kIidSink, 3, value);
  }
  com::HResult Who(std::uint32_t* uid) {
    const auto* caller = com::Caller();
    if (!caller) return hresult::kFail;
    *uid = caller->uid;
    return hresult::kOk;
  }
  com::HResult Optional(std::int32_t a, std::int32_t b, std::int32_t* out) {
    *out = a * 100 + b;
    return hresult::kOk;
  }
  // Raises an exception of the kind asked for.
  com::HResult Raise(std::int32_t kind) {
    switch (kind) {
      case 1:
        throw std::runtime_error("failed");
      case 2:
        throw std::bad_alloc();
      case 3:
        throw platform::oleaut::ComError(hresult::kAccessDenied);
      default:
        throw kind;
    }
  }
  com::HResult Hold(const Variant&) {
    std::unique_lock<std::mutex> lock(g_gate.mu);
    ++g_gate.holding;
    g_gate.cv.notify_all();
    g_gate.cv.wait(lock, [] { return g_gate.open; });
    return hresult::kOk;
  }
};

class Sink : public com::Unknown {
 public:
  bool Supports(const Uuid& iid) const override { return iid == com::kIidUnknown || iid == kIidSink; }
  com::HResult Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) override {
    if (method != 3 || args.size() != 1) return com::hr::kMemberNotFound;
    std::lock_guard<std::mutex> lock(mu);
    values.push_back(args[0].value.i4());
    return hresult::kOk;
  }
  std::mutex mu;
  std::vector<std::int32_t> values;
};

// The class the test server program serves (its method 1 gives its pid).
constexpr Uuid kServerClsid{0x66666666, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Uuid kServerIid{0x77777777, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class ComLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // One run-time folder for the whole run (a case that moves it says so).
    static const platform::testing::TempDir rpc_dir("comrpc");
    ::setenv("NORVA_RPC_DIR", rpc_dir.path().c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", root_.path().c_str(), 1);
    server_.AddClass(kClsid, [](Ref& out) {
      out = std::make_shared<Calc>();
      return hresult::kOk;
    });
    ASSERT_EQ(com::RegisterClass(Registration()), 0);
    ASSERT_EQ(server_.Start(com::ServerEndpoint(L"/opt/x/comtestd")), 0);
  }
  void TearDown() override { server_.Stop(); }

  // Whether the test goes on here: in a new copy of this program, which
  // this call runs it in otherwise. A test that forks clients needs one: the
  // callback servers of earlier tests live as long as the process, and their
  // threads would run at the fork.
  bool Alone() {
    if (platform::testing::RunningAlone()) return true;
    std::string output;
    EXPECT_TRUE(platform::testing::RunAlone({}, output)) << output;
    return false;
  }

  // `count` children that each run `body` as a client of the server. They go
  // on running this program's code, so they are forked while the server is
  // stopped (no other thread may hold a lock at the fork) and let go once it
  // serves again.
  std::vector<std::unique_ptr<platform::testing::ForkedChild>> ForkClients(int count,
                                                                           const std::function<int()>& body) {
    server_.Stop();
    std::vector<std::unique_ptr<platform::testing::ForkedChild>> children;
    for (int i = 0; i < count; ++i) {
      children.push_back(std::make_unique<platform::testing::ForkedChild>(body));
      if (!children.back()->forked()) {
        ADD_FAILURE() << children.back()->why();
        children.clear();
        break;
      }
    }
    EXPECT_EQ(server_.Start(com::ServerEndpoint(L"/opt/x/comtestd")), 0);
    for (const auto& child : children) child->Start();
    return children;
  }

  static com::ClassRegistration Registration() {
    com::ClassRegistration r;
    r.clsid = kClsid;
    r.description = L"Calc Class";
    r.prog_id = L"TEST.Calc.1";
    r.version_independent_prog_id = L"TEST.Calc";
    r.local_server = L"/opt/x/comtestd";
    return r;
  }

  // The test server program copied to `program` (a file and folder of root's
  // that nobody else may change) and registered as the server of
  // kServerClsid; `endpoint` is the one it serves.
  static void RegisterTestServer(const std::filesystem::path& program, std::wstring& endpoint) {
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(COM_TEST_SERVER, program);
    ::chmod(program.parent_path().c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    com::ClassRegistration r = Registration();
    r.clsid = kServerClsid;
    r.prog_id = L"TEST.Pid.1";
    r.version_independent_prog_id = L"TEST.Pid";
    r.local_server = platform::text::FromUtf8(program.string());
    ASSERT_EQ(com::RegisterClass(r), 0);
    endpoint = com::ServerEndpoint(r.local_server);
  }

  platform::testing::TempDir root_{"com"};
  com::ObjectServer server_;
};

TEST_F(ComLayer, ActivatesThroughTheRegistryAndDispatchesInputsAndOutputs) {
  Uuid from_prog;
  ASSERT_EQ(com::ClassFromProgId(L"TEST.Calc", from_prog), hresult::kOk);
  EXPECT_EQ(from_prog, kClsid);
  Ref calc;
  ASSERT_EQ(com::CreateInstance(kClsid, kIidCalc, calc), hresult::kOk);
  std::int32_t sum = 0;
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kAdd, std::int32_t{40}, std::int32_t{2}, &sum), hresult::kOk);
  EXPECT_EQ(sum, 42);
  // Texts: a null BSTR stays null across; a string given for a number is coerced.
  Bstr text;
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kConcat, Bstr(L"a"), Bstr(), &text), hresult::kOk);
  EXPECT_EQ(text, Bstr(L"a<null>"));
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kConcat, Bstr(), Bstr(L"b"), &text), hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kAdd, Variant::Bstr(L"12"), std::int32_t{1}, &sum), hresult::kOk);
  EXPECT_EQ(sum, 13);
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kAdd, Variant::Bstr(L"x"), std::int32_t{1}, &sum), hresult::kDispTypeMismatch);
  // An optional input left out takes 0; unknown members and surplus arguments fail.
  std::int32_t out = -1;
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kOptional, std::int32_t{7}, com::MissingArgument(), &out), hresult::kOk);
  EXPECT_EQ(out, 700);
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, 99, &out), com::hr::kMemberNotFound);
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kAdd, std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4}),
            com::hr::kBadParamCount);
  // The caller is the kernel's identity of this process.
  std::uint32_t uid = 12345;
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kWho, &uid), hresult::kOk);
  EXPECT_EQ(uid, ::geteuid());
  EXPECT_TRUE(calc->Supports(com::kIidUnknown));
  EXPECT_FALSE(calc->Supports(kIidSink));
}

// What an object raises reaches its caller as the object's result, whatever
// the exception: never as a failure of the call itself.
TEST_F(ComLayer, ExceptionsOfAnObjectBecomeItsResult) {
  Ref calc;
  ASSERT_EQ(com::CreateInstance(kClsid, kIidCalc, calc), hresult::kOk);
  const std::pair<std::int32_t, com::HResult> cases[] = {
      {1, hresult::kFail}, {2, hresult::kOutOfMemory}, {3, hresult::kAccessDenied}, {4, hresult::kFail}};
  for (const auto& [kind, result] : cases) {
    EXPECT_EQ(com::Invoke(*calc, kIidCalc, kRaise, kind), result) << "kind " << kind;
  }
  std::int32_t sum = 0;
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kAdd, std::int32_t{1}, std::int32_t{2}, &sum), hresult::kOk) << "still serves";
}

TEST_F(ComLayer, UnknownClassesAndServersThatDoNotRunFail) {
  Ref object;
  EXPECT_EQ(com::CreateInstance(Uuid::Create(), kIidCalc, object), com::hr::kClassNotRegistered);
  EXPECT_EQ(com::CreateInstance(kClsid, kIidSink, object), hresult::kNoInterface);
  server_.Stop();
  EXPECT_EQ(com::CreateInstance(kClsid, kIidCalc, object), com::hr::kServerExecFailure);
  ASSERT_EQ(com::UnregisterClass(Registration()), 0);
  EXPECT_EQ(com::CreateInstance(kClsid, kIidCalc, object), com::hr::kClassNotRegistered);
}

// Something at a server's endpoint that takes connections and serves none:
// it refuses each connection with a status, or accepts it and refuses its
// first call, or closes it without a word.
class RefusingListener {
 public:
  enum Answer { kRefuseConnection, kRefuseFirstCall, kCloseAtOnce };
  RefusingListener(const std::string& path, Answer answer, platform::Status status) : answer_(answer), status_(status) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        Serve(c);
        ::close(c);
      }
    });
  }
  ~RefusingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return thread_.joinable(); }

 private:
  void Serve(int c) const {
    namespace rpc = platform::rpc;
    if (answer_ == kCloseAtOnce) return;
    if (answer_ == kRefuseConnection) {
      Send(c, rpc::FrameType::kBindAck, 0, status_);
      return;
    }
    std::uint32_t call_id = 0;
    if (!Receive(c, call_id)) return;
    Send(c, rpc::FrameType::kBindAck, 0, 0);
    if (Receive(c, call_id)) Send(c, rpc::FrameType::kResponse, call_id, status_);
  }
  static bool Receive(int c, std::uint32_t& call_id) {
    std::uint8_t head[platform::rpc::kFrameHeaderSize];
    if (::recv(c, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) return false;
    const auto header = platform::rpc::DecodeFrameHeader(head);
    if (!header) return false;
    std::vector<std::uint8_t> body(header->length);
    if (!body.empty() && ::recv(c, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) {
      return false;
    }
    call_id = header->call_id;
    return true;
  }
  static void Send(int c, platform::rpc::FrameType type, std::uint32_t call_id, platform::Status status) {
    platform::rpc::Writer w;
    platform::rpc::Encode(w, platform::rpc::ResponseHead{status});
    const auto body = w.Take();
    const auto head = platform::rpc::EncodeFrameHeader(type, static_cast<std::uint32_t>(body.size()), call_id);
    std::vector<std::uint8_t> frame(head.begin(), head.end());
    frame.insert(frame.end(), body.begin(), body.end());
    ::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  Answer answer_;
  platform::Status status_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Activation tells a server that is not there (nothing at its endpoint,
// nothing listening, and the program cannot be started) from one that took
// the connection and then refused it or its first call, or closed it: the
// second is there, and whatever it answered is never read as its absence.
TEST_F(ComLayer, AServerThatTookTheConnectionIsThereWhateverItAnswered) {
  server_.Stop();
  std::string path;
  ASSERT_EQ(platform::rpc::EndpointPath(com::ServerEndpoint(L"/opt/x/comtestd"), path), 0);
  Ref object;
  ::unlink(path.c_str());
  EXPECT_EQ(com::CreateInstance(kClsid, kIidCalc, object), com::hr::kServerExecFailure) << "no socket";
  {
    // A socket nothing listens on, as a server that ended leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(com::CreateInstance(kClsid, kIidCalc, object), com::hr::kServerExecFailure) << "a socket nobody serves";
    ::close(fd);
  }
  EXPECT_TRUE(com::NoServerThere(com::hr::kServerExecFailure));
  EXPECT_TRUE(com::NoServerThere(com::hr::kClassNotRegistered));

  const struct {
    const char* name;
    RefusingListener::Answer answer;
    platform::Status status;
    com::HResult expected;  // 0: any failure that is not absence
  } cases[] = {
      {"the connection refused: out of memory", RefusingListener::kRefuseConnection, platform::status::kOutOfMemory,
       com::hr::FromStatus(platform::status::kOutOfMemory)},
      {"the connection refused: too busy", RefusingListener::kRefuseConnection, platform::status::kRpcServerTooBusy,
       com::hr::FromStatus(platform::status::kRpcServerTooBusy)},
      {"the first call refused: out of memory", RefusingListener::kRefuseFirstCall, platform::status::kOutOfMemory,
       com::hr::FromStatus(platform::status::kOutOfMemory)},
      {"closed without a word", RefusingListener::kCloseAtOnce, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingListener listener(path, c.answer, c.status);
    ASSERT_TRUE(listener.listening());
    const com::HResult r = com::CreateInstance(kClsid, kIidCalc, object);
    EXPECT_TRUE(hresult::Failed(r));
    EXPECT_FALSE(com::NoServerThere(r)) << std::hex << r;
    if (c.expected != 0) {
      EXPECT_EQ(r, c.expected);
    }
  }
  ::unlink(path.c_str());
}

// Activation starts the registered server when nothing serves its endpoint:
// callers that come at once start one server between them, which serves
// them all; a program others may change is not started.
TEST_F(ComLayer, ActivationStartsTheRegisteredServerOnce) {
  const std::filesystem::path program = root_.path() / "bin" / "com_test_server";
  std::wstring endpoint;
  ASSERT_NO_FATAL_FAILURE(RegisterTestServer(program, endpoint));
  auto served = [&] {
    platform::rpc::PeerIdentity who;
    return platform::rpc::QueryServerIdentity(endpoint, who) == 0;
  };
  ASSERT_FALSE(served());
  const std::string starts = (root_.path() / "starts").string();
  ::setenv("NORVA_COM_TEST_SERVER_STARTS", starts.c_str(), 1);

  constexpr int kCallers = 4;
  std::vector<Ref> objects(kCallers);
  std::vector<com::HResult> created(kCallers, hresult::kFail);
  std::vector<std::int32_t> pids(kCallers, 0);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        created[i] = com::CreateInstance(kServerClsid, kServerIid, objects[i]);
        if (created[i] == hresult::kOk) com::Invoke(*objects[i], kServerIid, 1, &pids[i]);
      });
    }
    for (auto& t : callers) t.join();
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(created[i], hresult::kOk) << i;
    EXPECT_NE(pids[i], 0) << i;
    EXPECT_EQ(pids[i], pids[0]) << "one server for every caller";
  }
  {
    std::ifstream in(starts);
    std::string first, second;
    EXPECT_TRUE(std::getline(in, first));
    EXPECT_FALSE(std::getline(in, second)) << "a second server was started: " << second;
  }
  objects.clear();
  EXPECT_TRUE(platform::testing::Eventually([&] { return !served(); }, std::chrono::seconds(30)))
      << "the server ends with its last object";

  ::chmod(program.c_str(), 0775);
  Ref object;
  EXPECT_EQ(com::CreateInstance(kServerClsid, kServerIid, object), com::hr::kServerExecFailure);
  EXPECT_FALSE(served()) << "a program others may change is not started";
  // Nor one in a folder others may write to, sticky or not: the program's
  // folder passes the check of the folders the service writes in.
  ::chmod(program.c_str(), 0755);
  for (const mode_t mode : {0777, 01777, 0775}) {
    ::chmod(program.parent_path().c_str(), mode);
    EXPECT_EQ(com::CreateInstance(kServerClsid, kServerIid, object), com::hr::kServerExecFailure) << std::oct << mode;
    EXPECT_FALSE(served()) << std::oct << mode;
  }
  ::chmod(program.parent_path().c_str(), 0755);
}

// A server that activation starts takes nothing of its caller's place, as a
// service: it runs in the root folder (not the caller's, where a core dump
// would go), with umask 022, the system's PATH and none of the caller's
// variables but the product's own settings.
TEST_F(ComLayer, AServerActivationStartsRunsFromTheRootFolderWithAServicesEnvironment) {
  std::wstring endpoint;
  ASSERT_NO_FATAL_FAILURE(RegisterTestServer(root_.path() / "bin" / "com_test_server", endpoint));
  const std::filesystem::path callers_folder = root_.path() / "callers-folder";
  std::filesystem::create_directories(callers_folder);
  const std::filesystem::path before = std::filesystem::current_path();
  const char* path = std::getenv("PATH");
  const std::string path_before = path ? path : "";
  const mode_t umask_before = ::umask(077);
  ::setenv("COM_TEST_CALLERS_OWN", "the caller's", 1);
  ::setenv("NORVA_COM_TEST_SETTING", "kept", 1);
  ::setenv("PATH", (callers_folder.string() + ":" + path_before).c_str(), 1);
  std::filesystem::current_path(callers_folder);
  Ref object;
  const com::HResult created = com::CreateInstance(kServerClsid, kServerIid, object);
  std::filesystem::current_path(before);
  ::setenv("PATH", path_before.c_str(), 1);
  ::unsetenv("COM_TEST_CALLERS_OWN");
  ::unsetenv("NORVA_COM_TEST_SETTING");
  ::umask(umask_before);
  ASSERT_EQ(created, hresult::kOk);
  std::int32_t pid = 0;
  ASSERT_EQ(com::Invoke(*object, kServerIid, 1, &pid), hresult::kOk);

  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd", error), std::filesystem::path("/")) << error.message();
  std::ifstream environment_file(proc + "/environ", std::ios::binary);
  std::map<std::string, std::string> environment;
  for (std::string entry; std::getline(environment_file, entry, '\0');) {
    const auto equals = entry.find('=');
    environment[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  EXPECT_FALSE(environment.empty());
  EXPECT_EQ(environment.count("COM_TEST_CALLERS_OWN"), 0u);
  EXPECT_EQ(environment["NORVA_COM_TEST_SETTING"], "kept");
  EXPECT_EQ(environment["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [name, value] : environment) {
    const bool expected =
        name == "PATH" || name.rfind("NORVA", 0) == 0 || name.find("SAN_OPTIONS") != std::string::npos;
    EXPECT_TRUE(expected) << name << "=" << value;
  }
  std::ifstream status(proc + "/status");
  std::string line, umask_line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) umask_line = line;
  }
  EXPECT_EQ(umask_line, "Umask:\t0022");
  object.reset();
  EXPECT_TRUE(platform::testing::Eventually([&] {
    platform::rpc::PeerIdentity who;
    return platform::rpc::QueryServerIdentity(endpoint, who) != 0;
  })) << "the server ends with its last object";
}

// Another account holds the abstract name of a registered server's endpoint
// while nothing serves it (anyone may take a free one): a session is not
// opened with it, and activation starts the registered program, whose socket
// then serves. The holder is sent nothing. A server there that takes the
// connection and never answers gives up the caller after its bound.
TEST_F(ComLayer, ANameAnotherAccountHoldsIsNoServerAndASilentOneIsGivenUpInTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "the holder runs as another account";
  std::wstring endpoint;
  ASSERT_NO_FATAL_FAILURE(RegisterTestServer(root_.path() / "bin" / "com_test_server", endpoint));
  std::string path, address;
  ASSERT_EQ(platform::rpc::EndpointAddresses(endpoint, path, address), 0);
  platform::testing::AbstractNameHolder holder(address, 65533);
  ASSERT_TRUE(holder.holding());

  std::shared_ptr<com::Connection> connection;
  EXPECT_EQ(com::ConnectLocal(endpoint, connection), com::hr::FromStatus(platform::status::kRpcServerUnavailable));
  {
    Ref object;
    ASSERT_EQ(com::CreateInstance(kServerClsid, kServerIid, object), hresult::kOk);
    std::int32_t pid = 0;
    EXPECT_EQ(com::Invoke(*object, kServerIid, 1, &pid), hresult::kOk);
    platform::rpc::PeerIdentity who;
    ASSERT_EQ(platform::rpc::QueryServerIdentity(endpoint, who), 0) << "the program serves its socket";
    EXPECT_EQ(who.pid, pid);
  }
  EXPECT_EQ(holder.Sent(), 0u);
  EXPECT_TRUE(platform::testing::Eventually([&] {
    platform::rpc::PeerIdentity who;
    return platform::rpc::QueryServerIdentity(endpoint, who) != 0;
  })) << "the server ends with its last object";

  // A listener that takes connections and answers none.
  ::unlink(path.c_str());
  const platform::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 16), 0);
  const auto start = std::chrono::steady_clock::now();
  Ref object;
  const com::HResult given_up = com::CreateInstance(kServerClsid, kServerIid, object, nullptr,
                                                    {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  EXPECT_EQ(given_up, com::hr::kDisconnected);
  EXPECT_FALSE(com::NoServerThere(given_up)) << "a server is there";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::unlink(path.c_str());

  // A listener that takes no connection at all (its backlog full with one
  // nobody accepts): a server that is there and does not answer in time,
  // never one that is not there (whose program would be started).
  const platform::UniqueFd full(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(full.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  const platform::UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto full_start = std::chrono::steady_clock::now();
  const com::HResult not_taken = com::CreateInstance(kServerClsid, kServerIid, object, nullptr,
                                                     {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  EXPECT_EQ(not_taken, com::hr::kDisconnected);
  EXPECT_FALSE(com::NoServerThere(not_taken)) << "a server is there";
  EXPECT_LT(std::chrono::steady_clock::now() - full_start, std::chrono::seconds(10));
  ::unlink(path.c_str());
}

TEST_F(ComLayer, ObjectsHandedOutLiveWhileTheClientHoldsThem) {
  g_live = 0;
  {
    Ref calc, child;
    ASSERT_EQ(com::CreateInstance(kClsid, kIidCalc, calc), hresult::kOk);
    ASSERT_EQ(com::Invoke(*calc, kIidCalc, kChild, &child), hresult::kOk);
    ASSERT_TRUE(child);
    EXPECT_EQ(g_live.load(), 2);
    EXPECT_EQ(server_.ObjectCount(), 2u);
    std::int32_t sum = 0;
    EXPECT_EQ(com::Invoke(*child, kIidCalc, kAdd, std::int32_t{1}, std::int32_t{1}, &sum), hresult::kOk);
    EXPECT_EQ(sum, 2);
    calc.reset();
    EXPECT_EQ(g_live.load(), 1);
  }
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(server_.ObjectCount(), 0u);
}

TEST_F(ComLayer, TheServerCallsBackAnObjectTheClientPassedIn) {
  Ref calc;
  ASSERT_EQ(com::CreateInstance(kClsid, kIidCalc, calc), hresult::kOk);
  auto sink = std::make_shared<Sink>();
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kCallSink, Ref(sink), std::int32_t{5}), hresult::kOk);
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kCallSink, Ref(sink), std::int32_t{6}), hresult::kOk);
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kCallSink, Ref(), std::int32_t{6}), hresult::kPointer);
  std::lock_guard<std::mutex> lock(sink->mu);
  EXPECT_EQ(sink->values, (std::vector<std::int32_t>{5, 6}));
}

// A process whose run-time folder changes (a test program that gives each of
// its cases a folder of its own) serves the objects it passes in where its
// peers look for them now.
TEST_F(ComLayer, AnObjectPassedInAfterTheRunTimeFolderChangedIsCalledBack) {
  Ref calc;
  ASSERT_EQ(com::CreateInstance(kClsid, kIidCalc, calc), hresult::kOk);
  auto sink = std::make_shared<Sink>();
  ASSERT_EQ(com::Invoke(*calc, kIidCalc, kCallSink, Ref(sink), std::int32_t{5}), hresult::kOk);

  const platform::testing::TempDir moved("comrpc-moved");
  ::setenv("NORVA_RPC_DIR", moved.path().c_str(), 1);
  com::ObjectServer there;
  there.AddClass(kClsid, [](Ref& out) {
    out = std::make_shared<Calc>();
    return hresult::kOk;
  });
  ASSERT_EQ(there.Start(com::ServerEndpoint(L"/opt/x/comtestd")), 0);
  {
    std::shared_ptr<com::Connection> connection;
    ASSERT_EQ(com::ConnectLocal(there.endpoint(), connection), hresult::kOk);
    Ref moved_calc;
    ASSERT_EQ(connection->CreateInstance(kClsid, kIidCalc, moved_calc), hresult::kOk);
    EXPECT_EQ(com::Invoke(*moved_calc, kIidCalc, kCallSink, Ref(sink), std::int32_t{6}), hresult::kOk);
  }
  there.Stop();
  std::lock_guard<std::mutex> lock(sink->mu);
  EXPECT_EQ(sink->values, (std::vector<std::int32_t>{5, 6}));
}

// A sink that takes its call and does not answer until it is let go.
class HangingSink : public com::Unknown {
 public:
  bool Supports(const Uuid& iid) const override { return iid == com::kIidUnknown || iid == kIidSink; }
  com::HResult Invoke(const Uuid&, std::int32_t, std::vector<com::Param>&) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    return hresult::kOk;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A client whose sink never answers: the server abandons the call at its
// time-out, and runs the client's session down (the client sees it
// disconnected); another client's calls and sink go on.
TEST_F(ComLayer, ASinkThatNeverAnswersIsAbandonedAndItsClientDisconnected) {
  // The other client's sink answers under the same limit: room for two
  // loaded processors, while the hung one is abandoned only at the limit.
  server_.SetCallbackTimeout(std::chrono::seconds(5));
  std::shared_ptr<com::Connection> hung, other;
  ASSERT_EQ(com::ConnectLocal(server_.endpoint(), hung), hresult::kOk);
  ASSERT_EQ(com::ConnectLocal(server_.endpoint(), other), hresult::kOk);
  Ref hung_calc, other_calc;
  ASSERT_EQ(hung->CreateInstance(kClsid, kIidCalc, hung_calc), hresult::kOk);
  ASSERT_EQ(other->CreateInstance(kClsid, kIidCalc, other_calc), hresult::kOk);
  auto stuck = std::make_shared<HangingSink>();
  EXPECT_EQ(com::Invoke(*hung_calc, kIidCalc, kCallSink, Ref(stuck), std::int32_t{1}), com::hr::kDisconnected);
  std::int32_t sum = 0;
  EXPECT_EQ(com::Invoke(*hung_calc, kIidCalc, kAdd, std::int32_t{2}, std::int32_t{3}, &sum), com::hr::kDisconnected)
      << "the session of the client whose sink did not answer is run down";
  EXPECT_EQ(g_live.load(), 1) << "its objects are released";
  auto sink = std::make_shared<Sink>();
  EXPECT_EQ(com::Invoke(*other_calc, kIidCalc, kCallSink, Ref(sink), std::int32_t{7}), hresult::kOk);
  EXPECT_EQ(com::Invoke(*other_calc, kIidCalc, kAdd, std::int32_t{2}, std::int32_t{3}, &sum), hresult::kOk);
  EXPECT_EQ(sum, 5);
  stuck->Release();
}

TEST_F(ComLayer, AClientThatGoesAwayHasItsObjectsRunDown) {
  if (!Alone()) return;
  g_live = 0;
  auto children = ForkClients(1, []() -> int {
    Ref calc, more;
    const bool ok = com::CreateInstance(kClsid, kIidCalc, calc) == hresult::kOk &&
                    com::Invoke(*calc, kIidCalc, kChild, &more) == hresult::kOk;
    ::_exit(ok ? 0 : 1);  // without releasing anything
  });
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(children[0]->Wait(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_live.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(server_.ObjectCount(), 0u);
}

// A local client that sends whatever argument bytes a test gives it, to a
// Calc of its own session.
class RawLocalClient : public com::testing::RawObjectClient {
 public:
  explicit RawLocalClient(const std::wstring& endpoint) : RawObjectClient(endpoint, kClsid, kIidCalc) {}
};

// The encoded arguments of one call: a single VARIANT array that announces
// `announced` VARIANTs, followed by `bytes` zero bytes (VT_EMPTY each two).
std::vector<std::uint8_t> ArrayOfEmpties(std::uint32_t announced, std::size_t bytes) {
  platform::rpc::Writer w;
  w.PutU32(1);
  w.PutU8(0);
  w.PutU16(platform::oleaut::VT_ARRAY | platform::oleaut::VT_VARIANT);
  w.PutU8(1);
  w.PutU32(announced);
  w.PutU32(0);
  w.buf().resize(w.buf().size() + bytes, 0);
  return w.Take();
}

// A local client sends calls whose arguments would decode to far more than
// they carry: each is refused before the server allocates for it, and the
// session goes on. A quarter of the limits a process has unless set, and 2 MiB
// calls: the same proportions as 8 MiB calls against the full limits, and
// bytes that a loaded machine sends well within the transport's frame time.
TEST_F(ComLayer, CallsThatWouldDecodeToMoreThanTheyCarryAreRefused) {
  if (!Alone()) return;
  constexpr std::size_t kBytes = 2u * 1024u * 1024u;
  const BudgetScope budget(platform::rpc::MemoryBudget::Limits::OfTotal(64u << 20));
  g_gate.Reset();
  g_gate.Open();  // a call that got through would not wait
  const bool measured = platform::testing::ResetPeakResident();
  const long long before = platform::testing::PeakResident();
  const std::wstring endpoint = server_.endpoint();
  auto children = ForkClients(1, [&] {
    RawLocalClient client(endpoint);
    if (!client.ok()) return 1;
    // A million VARIANTs, all there: within what they carry, beyond the
    // memory a session's calls may hold.
    if (client.Invoke(kHold, ArrayOfEmpties(kBytes / 2, kBytes)) != hresult::kOutOfMemory) return 2;
    // One element announced per byte that follows.
    if (client.Invoke(kHold, ArrayOfEmpties(kBytes, kBytes)) != hresult::kInvalidArg) return 3;
    const auto sum = com::internal::EncodeParams({Variant::I4(2), Variant::I4(3), com::Param()},
                                                 [](const Ref&) { return com::ObjectRefWire{}; });
    if (client.Invoke(kAdd, sum) != hresult::kOk) return 4;
    return 0;
  });
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]->Wait(), 0) << "the hostile client's first unexpected answer";
  EXPECT_EQ(g_gate.holding, 0) << "no refused call reached its method";
  if (measured && before > 0) {
    // The calls' bytes pass through the transport a few times; what they
    // would have decoded to (a million VARIANTs, ~75 MB) never exists.
    EXPECT_LT(platform::testing::PeakResident() - before, 20ll * static_cast<long long>(kBytes));
  }
}

// Four local clients call at once with 1.5 MiB each of nested arrays (an
// array object with its bounds for every 11 bytes, 30 MB built if all were
// decoded): each call is refused with E_OUTOFMEMORY once what decoding built
// reaches its session's share (16 MiB) or its account's (32 MiB), and the
// server's memory never grows by more than the calls in flight may hold
// (64 MiB, and the allocator's own slack), measured as the process's peak.
TEST_F(ComLayer, NestedArraysAreChargedForWhatTheyBuild) {
  // The sanitizer's allocator adds red zones to every block and keeps freed
  // blocks in quarantine: a process's resident memory measures it, not us.
  if (platform::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  if (!Alone()) return;
  constexpr int kClients = 4;
  // A quarter of the limits a process has unless set, and of the calls: the
  // same shares, less work on a loaded machine.
  const auto limits = platform::rpc::MemoryBudget::Limits::OfTotal(64u << 20);
  const BudgetScope budget(limits);
  g_gate.Reset();
  g_gate.Open();  // a call that got through would not wait
  const std::vector<std::uint8_t> call = com::testing::NestedArrays(3u * 512u * 1024u);
  const bool measured = platform::testing::ResetPeakResident();
  const long long before = platform::testing::PeakResident();
  const std::wstring endpoint = server_.endpoint();
  // The clients connect, then call together when the pipe closes.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  auto children = ForkClients(kClients, [&] {
    ::close(go[1]);
    RawLocalClient client(endpoint);
    if (!client.ok()) return 1;
    char byte = 0;
    if (::read(go[0], &byte, 1) != 0) return 2;
    if (client.Invoke(kHold, call) != hresult::kOutOfMemory) return 3;
    // The session goes on.
    const auto sum = com::internal::EncodeParams({Variant::I4(2), Variant::I4(3), com::Param()},
                                                 [](const Ref&) { return com::ObjectRefWire{}; });
    if (client.Invoke(kAdd, sum) != hresult::kOk) return 4;
    return 0;
  });
  ::close(go[0]);
  ::close(go[1]);
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kClients));
  for (const auto& child : children) {
    EXPECT_EQ(child->Wait(), 0) << "a hostile client's first unexpected answer";
  }
  EXPECT_EQ(g_gate.holding, 0) << "no refused call reached its method";
  if (measured && before > 0) {
    // What the calls were charged is what they built (the shapes above);
    // the allocator's arenas add a little of their own (pages they keep
    // after a free, their top margins).
    EXPECT_LT(platform::testing::PeakResident() - before, static_cast<long long>(limits.total) + (16ll << 20));
  }
}

// Calls that fit their session's share reach their method with the VARIANT
// they decoded to, not a copy of it: four sessions' calls of 640 KiB of
// nested arrays each (about 14 MiB counted, their session's 16 MiB nearly
// full), held in their method together, grow the server by less than the
// 64 MiB the calls in flight may hold (the clients' account may hold all of
// it here).
TEST_F(ComLayer, CallsHeldInTheirMethodHoldNoMoreThanTheyWereCharged) {
  // The sanitizer's allocator adds red zones to every block and keeps freed
  // blocks in quarantine: a process's resident memory measures it, not us.
  if (platform::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  if (!Alone()) return;
  constexpr int kClients = 4;
  const platform::rpc::MemoryBudget::Limits limits{
      .total = 64u << 20, .per_account = 64u << 20, .per_session = 16u << 20};
  const BudgetScope budget(limits);
  g_gate.Reset();
  struct OpenAtEnd {
    ~OpenAtEnd() { g_gate.Open(); }
  } open_at_end;
  const std::vector<std::uint8_t> call = com::testing::NestedArrays(5u * 128u * 1024u);
  const bool measured = platform::testing::ResetPeakResident();
  const long long before = platform::testing::PeakResident();
  const std::wstring endpoint = server_.endpoint();
  auto children = ForkClients(kClients, [&] {
    RawLocalClient client(endpoint);
    if (!client.ok()) return 1;
    return client.Invoke(kHold, call) == hresult::kOk ? 0 : 2;
  });
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kClients));
  EXPECT_TRUE(g_gate.WaitForHolding(kClients));
  const long long held = platform::testing::PeakResident() - before;
  g_gate.Open();
  for (const auto& child : children) {
    EXPECT_EQ(child->Wait(), 0) << "a call that fits was refused";
  }
  if (measured && before > 0) {
    EXPECT_LT(held, static_cast<long long>(limits.total));
  }
}

// Calls on sessions of the server as a transport makes them (the received
// frame taken first, without a run-time charge). A held call (kHold with
// `frame`) waits at the gate on a thread of its own until Release.
class SessionCalls {
 public:
  struct Session {
    std::shared_ptr<com::ObjectServer::Session> session;
    Uuid calc;
  };
  explicit SessionCalls(com::ObjectServer& server) : server_(server) { g_gate.Reset(); }
  ~SessionCalls() { Release(); }
  SessionCalls(const SessionCalls&) = delete;
  SessionCalls& operator=(const SessionCalls&) = delete;

  // A session of `account` holding a Calc, kept as long as the calls.
  Session& Open(std::uint32_t account) {
    Session& s = sessions_.emplace_back(Session{server_.OpenSession(Caller(account)), {}});
    EXPECT_EQ(server_.CreateInstance(*s.session, kClsid, kIidCalc, s.calc), hresult::kOk);
    return s;
  }
  com::HResult Call(Session& s, std::int32_t method, const std::vector<std::uint8_t>& args) {
    if (!server_.TakeCallMemory(*s.session, args.size())) return hresult::kOutOfMemory;
    std::vector<std::uint8_t> outs;
    const com::HResult r = server_.Invoke(*s.session, s.calc, kIidCalc, method, args, outs, {});
    server_.ReturnCallMemory(*s.session, args.size());
    return r;
  }
  // Starts a held call on `s`; true once it holds.
  bool Hold(Session& s) {
    if (released_) {
      g_gate.Reset();
      holding_ = 0;
      released_ = false;
    }
    threads_.emplace_back([this, &s] {
      if (Call(s, kHold, frame) != hresult::kOk) ++failures_;
    });
    return g_gate.WaitForHolding(++holding_);
  }
  // Lets the held calls end and waits for them; how many failed. The gate
  // stays open until the next Hold.
  int Release() {
    g_gate.Open();
    for (auto& t : threads_) t.join();
    threads_.clear();
    released_ = true;
    return failures_.exchange(0);
  }

  const std::vector<std::uint8_t> frame = com::testing::Arguments({com::Param(
      Variant::FromArray(platform::oleaut::SafeArray::CreateVector(platform::oleaut::VT_UI1, 300 * 1024)))});
  const std::vector<std::uint8_t> sum = com::testing::Arguments({Variant::I4(2), Variant::I4(3), com::Param()});

 private:
  com::ObjectServer& server_;
  std::deque<Session> sessions_;
  std::vector<std::thread> threads_;
  std::atomic<int> failures_{0};
  int holding_ = 0;
  bool released_ = false;
};

// Calls in flight hold memory up to their session's share, their account's
// and the process's total: a call beyond any of them is refused, the others
// go on, and the memory comes back when the calls end. Sessions of three
// accounts call as a transport does (the received frame taken first); each
// call costs about c (its frame, the array it decodes to and the working
// memory of a call), the shares are 1.5 c a session, 2.5 c an account and
// 3.5 c in all.
TEST_F(ComLayer, CallsInFlightHoldNoMoreThanTheirSessionsAccountsAndTheProcesssShare) {
  auto& budget = platform::rpc::MemoryBudget::Process();
  const BudgetScope scope(platform::rpc::MemoryBudget::Limits::OfTotal(256u << 20));
  SessionCalls calls(server_);
  // What one call holds, measured.
  ASSERT_TRUE(calls.Hold(calls.Open(1001)));
  const std::uint64_t c = budget.Held();
  ASSERT_GT(c, 2 * calls.frame.size());
  calls.Release();
  budget.SetLimits({.total = c * 7 / 2, .per_account = c * 5 / 2, .per_session = c * 3 / 2});
  SessionCalls::Session &first = calls.Open(1001), &second = calls.Open(1001), &third = calls.Open(1001),
                        &other = calls.Open(1002), &last = calls.Open(1003);
  ASSERT_TRUE(calls.Hold(first));
  EXPECT_EQ(calls.Call(first, kHold, calls.frame), hresult::kOutOfMemory) << "beyond the session's share";
  ASSERT_TRUE(calls.Hold(second));
  EXPECT_EQ(calls.Call(third, kHold, calls.frame), hresult::kOutOfMemory) << "beyond the account's share";
  ASSERT_TRUE(calls.Hold(other));
  EXPECT_EQ(budget.Held(), 3 * c);
  EXPECT_EQ(calls.Call(last, kHold, calls.frame), hresult::kOutOfMemory) << "beyond the total";
  EXPECT_EQ(calls.Call(last, kAdd, calls.sum), hresult::kOk) << "a small call of the same session";
  EXPECT_EQ(calls.Release(), 0);
  EXPECT_EQ(budget.Held(), 0u);
  // With the held calls ended, the same calls fit again.
  EXPECT_EQ(calls.Call(last, kHold, calls.frame), hresult::kOk);
  EXPECT_EQ(calls.Call(third, kHold, calls.frame), hresult::kOk);
}

// The budget's callers named as holding the product's rights for a test, and
// everyone again at its end.
class PrivilegedScope {
 public:
  explicit PrivilegedScope(platform::rpc::MemoryBudget::Privileged privileged) {
    platform::rpc::MemoryBudget::Process().SetPrivileged(std::move(privileged));
  }
  ~PrivilegedScope() { platform::rpc::MemoryBudget::Process().SetPrivileged({}); }
  PrivilegedScope(const PrivilegedScope&) = delete;
  PrivilegedScope& operator=(const PrivilegedScope&) = delete;
};

// Accounts without the product's rights that hold all they can hold no
// more, together, than the part of the total left beside the one kept for
// the rights: an administrator's large call and root's calls, large and
// small, still run. Each call costs about c; the shares are 1.5 c a
// session, 2 c an account, 3 c for the callers without rights and 5 c in
// all.
TEST_F(ComLayer, AccountsWithoutRightsLeaveThePartKeptForAdministratorsAndRoot) {
  auto& budget = platform::rpc::MemoryBudget::Process();
  const BudgetScope scope(platform::rpc::MemoryBudget::Limits::OfTotal(256u << 20));
  constexpr std::uint32_t kAdministrator = 1003;
  const PrivilegedScope privileged([](const platform::rpc::PeerIdentity& who) { return who.uid == kAdministrator; });
  SessionCalls calls(server_);
  ASSERT_TRUE(calls.Hold(calls.Open(1001)));
  const std::uint64_t c = budget.Held();
  EXPECT_EQ(budget.HeldUnprivileged(), c);
  calls.Release();
  budget.SetLimits({.total = c * 5, .per_account = c * 2, .per_session = c * 3 / 2, .unprivileged = c * 3});

  // Two accounts without rights, two sessions each: the fourth call is
  // beyond what they may hold together, though its account and the total
  // have room.
  ASSERT_TRUE(calls.Hold(calls.Open(1001)));
  ASSERT_TRUE(calls.Hold(calls.Open(1001)));
  ASSERT_TRUE(calls.Hold(calls.Open(1002)));
  SessionCalls::Session& b2 = calls.Open(1002);
  EXPECT_EQ(calls.Call(b2, kHold, calls.frame), hresult::kOutOfMemory)
      << "beyond what accounts without rights hold together";
  EXPECT_EQ(budget.HeldUnprivileged(), 3 * c);

  struct Case {
    const char* who;
    std::uint32_t uid;
    bool holds;  // a large call that stays until the end, or a small one
  };
  const Case cases[] = {
      {"an administrator's small call", kAdministrator, false},
      {"root's small call", 0, false},
      {"an administrator's large call", kAdministrator, true},
      {"root's large call", 0, true},
  };
  for (const Case& k : cases) {
    SessionCalls::Session& s = calls.Open(k.uid);
    if (k.holds) {
      EXPECT_TRUE(calls.Hold(s)) << k.who;
    } else {
      EXPECT_EQ(calls.Call(s, kAdd, calls.sum), hresult::kOk) << k.who;
    }
  }
  EXPECT_EQ(budget.Held(), 5 * c);
  EXPECT_EQ(budget.HeldUnprivileged(), 3 * c) << "the kept part was charged to callers without rights";
  EXPECT_EQ(calls.Release(), 0);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_EQ(budget.HeldUnprivileged(), 0u);
  EXPECT_EQ(calls.Call(b2, kHold, calls.frame), hresult::kOk) << "with the calls ended";
}

// Hostile argument bytes: refused with an error, nothing allocated beyond
// what the bytes can hold, never a crash.
TEST(ComParams, MalformedArgumentBytesAreRefused) {
  auto encode = [](const std::vector<com::Param>& params) {
    return com::internal::EncodeParams(params, [](const Ref&) { return com::ObjectRefWire{}; });
  };
  std::vector<std::uint8_t> nested = encode({com::Param(Variant::I4(1))});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"count beyond the bytes", {0xFF, 0xFF, 0xFF, 0x0F}},
      {"unknown parameter kind", {1, 0, 0, 0, 7}},
      {"unknown VARIANT type", {1, 0, 0, 0, 0, 0x99, 0x00}},
      {"array of a million elements in ten bytes", {1, 0, 0, 0, 0, 0x11, 0x20, 1, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}},
      {"array with no dimension", {1, 0, 0, 0, 0, 0x0C, 0x20, 0}},
      {"reference VARIANT", {1, 0, 0, 0, 0, 0x03, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"trailing bytes",
       [&] {
         auto b = nested;
         b.push_back(0);
         return b;
       }()},
      {"object reference of an unknown kind", {1, 0, 0, 0, 1, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(com::internal::DecodeParams(c.bytes, {}), platform::rpc::DecodeError) << c.what;
  }
  // Arrays nested deeper than the limit.
  Variant v = Variant::I4(1);
  for (int i = 0; i <= com::kMaxDepth + 1; ++i) {
    auto array = platform::oleaut::SafeArray::CreateVector(platform::oleaut::VT_VARIANT, 1);
    array->variants()[0] = v;
    v = Variant::FromArray(std::move(array));
  }
  EXPECT_THROW(encode({com::Param(v)}), std::invalid_argument);
  // A well-formed round trip keeps types and values.
  auto bytes = platform::oleaut::SafeArray::CreateVector(platform::oleaut::VT_UI1, 3);
  bytes->bytes()[2] = 9;
  const std::vector<com::Param> params{com::Param(Variant::FromArray(std::move(bytes))),
                                       com::Param(Variant::NullBstr()), com::Param(Variant::Bstr(L"")),
                                       com::Param(Variant::R8(1.5)), com::Param(Ref())};
  const auto decoded = com::internal::DecodeParams(encode(params), {});
  ASSERT_EQ(decoded.size(), params.size());
  for (std::size_t i = 0; i + 1 < params.size(); ++i) EXPECT_TRUE(decoded[i].value == params[i].value) << i;
  EXPECT_TRUE(decoded[4].is_object && !decoded[4].object);
}

// What one decoding asks of its allowance, all of it granted.
class CountingAllowance : public com::DecodeAllowance {
 public:
  bool Take(std::uint64_t bytes) override {
    taken += bytes;
    return true;
  }
  std::uint64_t taken = 0;
};

// Heap bytes this process holds now, with the allocator's own share.
std::uint64_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whatever shape the arguments have, decoding asks its allowance for at
// least what it leaves built (every array object, its bounds and elements,
// every text), before it builds it.
TEST(ComParams, DecodingChargesEveryBlockItBuilds) {
  if (platform::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  namespace oleaut = platform::oleaut;
  auto encode = [](const std::vector<com::Param>& params) {
    return com::internal::EncodeParams(params, [](const Ref&) { return com::ObjectRefWire{}; });
  };
  auto vector_of = [](std::uint32_t n, const std::function<Variant()>& element) {
    auto array = oleaut::SafeArray::CreateVector(oleaut::VT_VARIANT, n);
    for (Variant& e : array->variants()) e = element();
    return Variant::FromArray(std::move(array));
  };
  auto nested = [&](int levels) {
    Variant v = Variant::FromArray(oleaut::SafeArray::CreateVector(oleaut::VT_VARIANT, 0));
    for (int i = 1; i < levels; ++i) v = vector_of(1, [&] { return v; });
    return v;
  };
  constexpr std::uint32_t kMany = 20000;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty VARIANTs", encode({vector_of(kMany, [] { return Variant(); })})},
      {"empty arrays", encode({vector_of(kMany, [&] { return nested(1); })})},
      {"arrays nested as deep as allowed", encode({vector_of(kMany / 8, [&] { return nested(com::kMaxDepth); })})},
      {"arrays of eight dimensions",
       encode({vector_of(kMany,
                         [] {
                           const std::vector<oleaut::SafeArrayBound> bounds(8, oleaut::SafeArrayBound{1, 0});
                           return Variant::FromArray(oleaut::SafeArray::Create(oleaut::VT_UI1, bounds));
                         })})},
      {"short texts", encode({vector_of(kMany, [] { return Variant::Bstr(L"four"); })})},
      {"empty texts", encode({vector_of(kMany, [] { return Variant::Bstr(L""); })})},
      {"one long text", encode({Variant::Bstr(std::wstring(1u << 20, L'x'))})},
      {"many parameters", encode(std::vector<com::Param>(com::internal::kMaxParams, com::Param(Variant::I4(1))))},
  };
  for (const Case& c : cases) {
    CountingAllowance allowance;
    const std::uint64_t before = HeapInUse();
    const std::vector<com::Param> decoded = com::internal::DecodeParams(c.bytes, {}, &allowance);
    const std::uint64_t built = HeapInUse() - before;
    // Large blocks are whole pages of their own: a few pages of slack.
    EXPECT_GE(allowance.taken + 16 * 1024, built) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Remote sessions.

// A call of `method` on `object` with the given encoded arguments.
std::vector<std::uint8_t> InvokeRequest(std::uint32_t id, const Uuid& object, std::int32_t method,
                                        const std::vector<std::uint8_t>& args) {
  platform::rpc::Writer w;
  w.PutU32(id);
  w.PutU8(3);
  platform::rpc::Encode(w, object);
  platform::rpc::Encode(w, kIidCalc);
  w.PutU32(static_cast<std::uint32_t>(method));
  platform::rpc::Encode(w, args);
  return w.Take();
}

std::vector<std::uint8_t> CreateRequest() {
  platform::rpc::Writer w;
  w.PutU32(1);
  w.PutU8(1);
  platform::rpc::Encode(w, kClsid);
  platform::rpc::Encode(w, kIidCalc);
  return w.Take();
}

// Makes a Calc over a logged-on connection: its id, nil when refused.
Uuid MakeCalc(RawTls& raw) {
  raw.Frame(3, CreateRequest());
  const auto created = raw.ReadFrame();
  Uuid object;
  if (ResponseResult(created) != hresult::kOk) return object;
  platform::rpc::Reader r(created.second.data() + 8, created.second.size() - 8);
  platform::rpc::Decode(r, object);
  return object;
}

// The limits of a source address count an IPv6 peer by its /64, so that
// the addresses of one network are one source however many it uses; an
// IPv4 peer, mapped into IPv6 or not, counts by its own address.
TEST(RemoteSources, AnIpv6PeerCountsByItsNetworkAndAnIpv4PeerByItsAddress) {
  const struct {
    const char* address;
    const char* source;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"127.3.0.17", "127.3.0.17"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1:2", "fe80::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(com::internal::SourceOf(c.address), c.source) << c.address;
}

// In a network namespace of the test's own, where addresses of two IPv6
// networks are this machine's: four silent connections from four addresses
// of one /64 are all that network holds, and a fifth from a fifth address
// is closed at once, while one from the other network waits as they do.
TEST(RemoteSources, ConnectionsFromOneIpv6NetworkCountAsOneAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  std::thread([] {
    // The namespace is this thread's alone: the listener's socket, the
    // clients' and the commands run here are in it, the rest of the
    // process is not.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    std::string command = "ip link set lo up";
    for (const char* address : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3", "2001:db8:1:2::4",
                                "2001:db8:1:2::5", "2001:db8:1:3::1"}) {
      command += std::string(" && ip -6 addr add ") + address + "/128 dev lo nodad";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    platform::testing::TempDir root("comsources");
    const std::string cert = (root.path() / "cert.pem").string(), key = (root.path() / "key.pem").string();
    platform::com::testing::MakeCertificate(cert, key);
    com::ObjectServer server;
    com::RemoteSettings settings;
    settings.address = "::";
    settings.certificate_file = cert;
    settings.key_file = key;
    settings.first_byte_timeout = std::chrono::milliseconds(120000);  // silence closes none here
    com::RemoteListener listener;
    ASSERT_EQ(listener.Start(server, settings), 0);
    std::vector<platform::UniqueFd> held;
    const auto connect_from = [&](const char* from) {
      platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in6 source{}, to{};
      source.sin6_family = to.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from, &source.sin6_addr);
      to.sin6_addr = in6addr_loopback;
      to.sin6_port = htons(listener.port());
      EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof(source)), 0) << from;
      EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << from;
      held.push_back(std::move(fd));
    };
    const auto closed = [&](std::size_t i) {
      pollfd p{held[i].get(), POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 1;
    };
    for (const char* from : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3", "2001:db8:1:2::4"}) {
      connect_from(from);
    }
    ASSERT_TRUE(platform::testing::Eventually([&] { return listener.connections() == 4; }));
    connect_from("2001:db8:1:2::5");
    EXPECT_TRUE(platform::testing::Eventually([&] { return closed(4); }, std::chrono::seconds(10)))
        << "a fifth address of the network was not refused";
    connect_from("2001:db8:1:3::1");
    EXPECT_TRUE(platform::testing::Eventually([&] { return listener.connections() == 5; }));
    for (const std::size_t i : {0, 1, 2, 3, 5}) EXPECT_FALSE(closed(i)) << "connection " << i;
    listener.Stop();
  }).join();
}

class RemoteSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = platform::testing::LocalAccount::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    account_ = std::make_unique<platform::testing::LocalAccount>("com", kPassword);
    cert_ = (root_.path() / "cert.pem").string();
    key_ = (root_.path() / "key.pem").string();
    platform::com::testing::MakeCertificate(cert_, key_);
    server_.AddClass(kClsid, [](Ref& out) {
      out = std::make_shared<Calc>();
      return hresult::kOk;
    });
    settings_.address = "127.0.0.1";
    settings_.certificate_file = cert_;
    settings_.key_file = key_;
    // A handshake and a logon take far less, but on a loaded machine a PAM
    // logon may take seconds: the tests that a deadline ends a connection
    // wait for it, those that log on must not meet it.
    settings_.logon_timeout = std::chrono::milliseconds(20000);
    // A peer the server closed on is written to by the tests' raw clients.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(listener_.Start(server_, settings_), 0);
    g_live = 0;
  }
  void TearDown() override { listener_.Stop(); }

  bool NoObjectsLeft() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((server_.ObjectCount() != 0 || g_live.load() != 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_.ObjectCount() == 0 && g_live.load() == 0;
  }

  static constexpr const char* kPassword = "Corr3ct-horse";
  platform::testing::TempDir root_{"comremote"};
  std::unique_ptr<platform::testing::LocalAccount> account_;
  std::string cert_, key_;
  // Listens again with settings_.
  void Restart() {
    listener_.Stop();
    ASSERT_EQ(listener_.Start(server_, settings_), 0);
  }
  // A logon of the test's account on a connection of its own: the logon's
  // HRESULT; the connection is kept in `out` when it succeeded.
  com::HResult LogOn(std::unique_ptr<RawTls>& out, const std::string& password = kPassword, int receive_buffer = 0,
                     const char* source = "127.0.0.1", const std::string& account = {}) {
    out = std::make_unique<RawTls>(listener_.port(), cert_, receive_buffer, source);
    if (!out->ok()) return hresult::kUnexpected;
    out->Frame(1, LogonBody(account.empty() ? account_->name() : account, password));
    const auto reply = out->ReadFrame();
    if (reply.first != 2 || reply.second.size() != 4) return hresult::kUnexpected;
    platform::rpc::Reader r(reply.second);
    return static_cast<com::HResult>(r.GetU32());
  }

  // The logons the listener tells of, by source, account and success: the
  // counts of their reports in order, kept in `told` under `mu`.
  using Told = std::map<std::tuple<std::string, std::string, bool>, std::vector<std::uint32_t>>;
  void HearLogons(std::mutex& mu, Told& told) {
    settings_.on_logon = [&mu, &told](const std::string& source, const std::string& account, bool success,
                                      std::uint32_t count, bool) {
      std::lock_guard<std::mutex> lock(mu);
      told[{source, account, success}].push_back(count);
    };
  }

  com::RemoteSettings settings_;
  com::ObjectServer server_;
  com::RemoteListener listener_;
};

TEST_F(RemoteSessions, ALoggedOnConsoleCallsAsItsAccountAndIsCalledBack) {
  std::shared_ptr<com::Connection> connection;
  ASSERT_EQ(com::ConnectRemote("127.0.0.1", listener_.port(), cert_, account_->name(), kPassword, connection),
            hresult::kOk);
  Ref calc, child;
  ASSERT_EQ(connection->CreateInstance(kClsid, kIidCalc, calc), hresult::kOk);
  std::uint32_t uid = 0;
  ASSERT_EQ(com::Invoke(*calc, kIidCalc, kWho, &uid), hresult::kOk);
  EXPECT_EQ(uid, account_->uid());
  std::int32_t sum = 0;
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kAdd, std::int32_t{2}, std::int32_t{3}, &sum), hresult::kOk);
  EXPECT_EQ(sum, 5);
  ASSERT_EQ(com::Invoke(*calc, kIidCalc, kChild, &child), hresult::kOk);
  EXPECT_EQ(g_live.load(), 2);
  auto sink = std::make_shared<Sink>();
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kCallSink, Ref(sink), std::int32_t{9}), hresult::kOk);
  {
    std::lock_guard<std::mutex> lock(sink->mu);
    EXPECT_EQ(sink->values, std::vector<std::int32_t>{9});
  }
  child.reset();
  EXPECT_EQ(g_live.load(), 1);
  calc.reset();
  connection.reset();
  EXPECT_TRUE(NoObjectsLeft());
}

// A logged-on console's calls hold no more memory than its connection may:
// a frame beyond it is answered with E_OUTOFMEMORY before it is decoded,
// and the connection goes on.
TEST_F(RemoteSessions, CallsBeyondTheConnectionsMemoryAreRefusedAndItGoesOn) {
  const BudgetScope budget(platform::rpc::MemoryBudget::Limits::OfTotal(4u << 20));
  g_gate.Reset();
  g_gate.Open();  // a call that got through would not wait
  std::unique_ptr<RawTls> connection;
  ASSERT_EQ(LogOn(connection), hresult::kOk);
  RawTls& raw = *connection;
  const Uuid object = MakeCalc(raw);
  ASSERT_FALSE(object.IsNil());
  // 2 MiB of VARIANTs, well formed, over a 1 MiB connection.
  raw.Frame(3, InvokeRequest(2, object, kHold, ArrayOfEmpties(1024 * 1024, 2 * 1024 * 1024)));
  EXPECT_EQ(ResponseResult(raw.ReadFrame()), hresult::kOutOfMemory);
  // 512 KiB of them: the frame fits, what it decodes to (18 MB) does not.
  raw.Frame(3, InvokeRequest(3, object, kHold, ArrayOfEmpties(256 * 1024, 512 * 1024)));
  EXPECT_EQ(ResponseResult(raw.ReadFrame()), hresult::kOutOfMemory);
  raw.Frame(3, InvokeRequest(4, object, kAdd,
                             com::internal::EncodeParams({Variant::I4(2), Variant::I4(3), com::Param()},
                                                         [](const Ref&) { return com::ObjectRefWire{}; })));
  EXPECT_EQ(ResponseResult(raw.ReadFrame()), hresult::kOk);
}

// A logged-on console's requests take their bytes from the memory calls in
// flight may hold from the moment their header is in, while they arrive:
// sessions of one account that each start a request of 700 KiB (a session
// may hold 1 MiB, an account 2 MiB) hold them from the start; a third beyond
// the account's share is refused at its header, read past without being
// stored and answered with E_OUTOFMEMORY; what a connection that ends in
// the middle of a request held comes back.
TEST_F(RemoteSessions, RequestsHoldTheirBytesFromTheirHeaderWhileTheyArrive) {
  const BudgetScope budget(platform::rpc::MemoryBudget::Limits::OfTotal(4u << 20));
  auto& process = platform::rpc::MemoryBudget::Process();
  const std::uint32_t uid = account_->uid();
  g_gate.Reset();
  g_gate.Open();  // a call that got through would not wait
  std::unique_ptr<RawTls> first, second, third;
  for (auto* connection : {&first, &second, &third}) ASSERT_EQ(LogOn(*connection), hresult::kOk);
  std::vector<std::vector<std::uint8_t>> requests;
  for (RawTls* raw : {first.get(), second.get(), third.get()}) {
    const Uuid object = MakeCalc(*raw);
    ASSERT_FALSE(object.IsNil());
    requests.push_back(
        InvokeRequest(2, object, kHold,
                      com::testing::Arguments({com::Param(Variant::FromArray(
                          platform::oleaut::SafeArray::CreateVector(platform::oleaut::VT_UI1, 700 * 1024 - 64)))})));
  }
  const std::uint32_t size = static_cast<std::uint32_t>(requests[0].size());
  const std::vector<std::uint8_t> start(requests[0].begin(), requests[0].begin() + 64 * 1024);
  first->Frame(3, start, size);
  second->Frame(3, std::vector<std::uint8_t>(requests[1].begin(), requests[1].begin() + 64 * 1024), size);
  EXPECT_TRUE(platform::testing::Eventually([&] { return process.Held(uid) == 2ull * size; }))
      << "held while arriving: " << process.Held(uid);
  third->Frame(3, requests[2]);
  EXPECT_EQ(ResponseResult(third->ReadFrame()), hresult::kOutOfMemory) << "beyond the account's share";
  EXPECT_EQ(process.Held(uid), 2ull * size) << "the refused request was stored";
  second.reset();  // in the middle of its request
  EXPECT_TRUE(platform::testing::Eventually([&] { return process.Held(uid) == size; }))
      << "what the ended connection held did not come back: " << process.Held(uid);
  ASSERT_TRUE(first->WriteWithin1s(std::vector<std::uint8_t>(requests[0].begin() + 64 * 1024, requests[0].end())));
  EXPECT_NE(first->ReadFrame().first, 0) << "the request that fit is answered";
  EXPECT_TRUE(platform::testing::Eventually([&] { return process.Held(uid) == 0; })) << process.Held(uid);
}

// A logged-on console's request whose body stops coming, or comes a byte at
// a time, holds its bytes from its header for the frame time-out of its
// first byte at most: then its connection ends, and what it held comes
// back. (The console holds an object, so the idle time-out never comes.)
TEST_F(RemoteSessions, ARequestNotWholeWithinTheFrameTimeOutEndsItsConnectionAndGivesItsBytesBack) {
  settings_.frame_timeout = std::chrono::milliseconds(3000);
  Restart();
  auto& process = platform::rpc::MemoryBudget::Process();
  const std::uint32_t uid = account_->uid();
  constexpr std::uint32_t kClaimed = 4u << 20;
  struct Case {
    const char* what;
    bool trickles;
  };
  for (const Case& c : {Case{"stops", false}, Case{"trickles", true}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RawTls> raw;
    ASSERT_EQ(LogOn(raw), hresult::kOk);
    ASSERT_FALSE(MakeCalc(*raw).IsNil());
    const auto began = std::chrono::steady_clock::now();
    raw->Frame(3, std::vector<std::uint8_t>(8, 0), kClaimed);
    ASSERT_TRUE(platform::testing::Eventually([&] { return process.Held(uid) == kClaimed; }))
        << "held from the header: " << process.Held(uid);
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread trickle;
    if (c.trickles) {
      trickle = std::thread([&] {
        std::unique_lock<std::mutex> lock(mu);
        while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) {
          if (!raw->WriteWithin1s({0})) return;
        }
      });
    }
    const bool given_back = platform::testing::Eventually([&] { return process.Held(uid) == 0; });
    const auto took = std::chrono::steady_clock::now() - began;
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (trickle.joinable()) trickle.join();
    EXPECT_TRUE(given_back) << "still held: " << process.Held(uid);
    // The frame time-out, a look at the connection (1 s) and a loaded
    // machine's slack.
    EXPECT_LT(took, settings_.frame_timeout + std::chrono::seconds(10));
    EXPECT_TRUE(raw->ClosedByServer()) << "the connection goes on";
  }
}

// Peers that trickle their TLS handshake a byte at a time lose their
// connection at the logon deadline, however steadily they send; a console
// logs on meanwhile, its place apart from theirs.
TEST_F(RemoteSessions, TrickledHandshakesEndAtTheLogonDeadline) {
  settings_.max_pending = 4;
  Restart();
  struct Trickler {
    int fd = -1;
    bool closed = false;
  };
  std::vector<Trickler> peers(3);
  for (Trickler& p : peers) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener_.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  std::unique_ptr<RawTls> console;
  EXPECT_EQ(LogOn(console), hresult::kOk) << "a console logs on beside the tricklers";
  // The start of a ClientHello, a byte every 300 ms, for up to a minute (the
  // deadline is 20 s).
  const std::uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
    bool all_closed = true;
    for (Trickler& p : peers) {
      if (p.closed) continue;
      pollfd pf{p.fd, POLLIN, 0};
      std::uint8_t byte = 0;
      if (::poll(&pf, 1, 0) > 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        p.closed = true;
        continue;
      }
      ::send(p.fd, &hello[i % sizeof(hello)], 1, MSG_NOSIGNAL);
      all_closed = false;
    }
    if (all_closed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (Trickler& p : peers) {
    EXPECT_TRUE(p.closed) << "a trickled handshake outlived the logon deadline";
    ::close(p.fd);
  }
}

// Logged-on sessions: an account holds no more than its share, the last
// places are an administrator's, and a session without objects or calls
// ends once idle while one that holds an object stays.
TEST_F(RemoteSessions, SessionsAreCappedPerAccountAndIdleOnesEnd) {
  std::atomic<bool> administrator{false};
  settings_.max_connections = 3;
  settings_.reserved_for_administrators = 1;
  settings_.max_sessions_per_account = 3;
  settings_.is_administrator = [&](const platform::rpc::PeerIdentity&) { return administrator.load(); };
  Restart();
  const com::HResult too_busy = com::hr::FromStatus(platform::status::kRpcServerTooBusy);
  std::unique_ptr<RawTls> first, second, third;
  ASSERT_EQ(LogOn(first), hresult::kOk);
  ASSERT_EQ(LogOn(second), hresult::kOk);
  EXPECT_EQ(LogOn(third), too_busy) << "the last place is an administrator's";
  EXPECT_TRUE(third->ClosedByServer());
  administrator = true;
  EXPECT_EQ(LogOn(third), hresult::kOk);

  settings_.max_sessions_per_account = 1;
  administrator = false;
  Restart();
  ASSERT_EQ(LogOn(first), hresult::kOk);
  EXPECT_EQ(LogOn(second), too_busy) << "one session per account";

  // The idle session ends; the one with an object goes on.
  settings_.max_sessions_per_account = 3;
  settings_.idle_timeout = std::chrono::milliseconds(5000);
  Restart();
  ASSERT_EQ(LogOn(first), hresult::kOk);
  first->Frame(3, CreateRequest());
  ASSERT_EQ(ResponseResult(first->ReadFrame()), hresult::kOk);
  ASSERT_EQ(LogOn(second), hresult::kOk);
  EXPECT_TRUE(second->ClosedByServer());
  first->Frame(3, CreateRequest());
  EXPECT_EQ(ResponseResult(first->ReadFrame()), hresult::kOk);
}

// Wrong passwords: after a few from a source, its logons are refused for a
// while, the right password too, then taken again. Logons are told with
// their address and account, never their password: a success and the first
// failure at once, the later failures together with their count.
TEST_F(RemoteSessions, FailedLogonsAreThrottledAndEveryLogonIsTold) {
  struct Told {
    std::string source, account;
    bool success;
    std::uint32_t count;
  };
  std::mutex mu;
  std::vector<Told> told;
  settings_.max_failed_logons = 3;
  settings_.logon_delay_step = std::chrono::milliseconds(50);
  settings_.refusal_time = std::chrono::milliseconds(20000);  // longer than the four logons take under load
  settings_.failure_report_interval = std::chrono::hours(1);
  settings_.logon_timeout = std::chrono::milliseconds(30000);
  settings_.on_logon = [&](const std::string& source, const std::string& account, bool success, std::uint32_t count,
                           bool) {
    std::lock_guard<std::mutex> lock(mu);
    told.push_back({source, account, success, count});
  };
  Restart();
  std::unique_ptr<RawTls> raw;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LogOn(raw, "wrong"), com::hr::kLogonFailure);
  EXPECT_EQ(LogOn(raw), com::hr::kLogonFailure) << "the right password while logons are refused";
  EXPECT_TRUE(raw->ClosedByServer());
  int refused = 0;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] {
        if (LogOn(raw) == hresult::kOk) return true;
        ++refused;
        return false;
      },
      std::chrono::seconds(90)))
      << "the refusal ends";
  listener_.Stop();  // tells what it counted
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(told.size(), 3u);
  for (const Told& t : told) {
    EXPECT_EQ(t.source, "127.0.0.1");
    EXPECT_EQ(t.account, account_->name());
  }
  EXPECT_TRUE(!told[0].success && told[0].count == 1) << "the first failure";
  EXPECT_TRUE(told[1].success && told[1].count == 1);
  EXPECT_FALSE(told[2].success);
  EXPECT_EQ(told[2].count, static_cast<std::uint32_t>(3 + refused)) << "the later failures, refused ones too";
}

// A console that sends calls beyond its connection's limit and never reads
// their refusals: the reader sends no refusal for long into a full socket,
// it ends the connection instead, and the session is run down soon after
// its calls return (not at the 30 s a reply may take).
TEST_F(RemoteSessions, APeerThatNeverReadsItsRefusalsLosesItsConnection) {
  settings_.max_calls_per_connection = 2;
  Restart();
  g_gate.Reset();
  std::unique_ptr<RawTls> connection;
  ASSERT_EQ(LogOn(connection, kPassword, 4096), hresult::kOk);
  RawTls& raw = *connection;
  const Uuid object = MakeCalc(raw);
  ASSERT_FALSE(object.IsNil());
  // Both of the connection's calls wait at the gate.
  const auto empty = com::internal::EncodeParams({Variant()}, [](const Ref&) { return com::ObjectRefWire{}; });
  raw.Frame(3, InvokeRequest(2, object, kHold, empty));
  raw.Frame(3, InvokeRequest(3, object, kHold, empty));
  ASSERT_TRUE(g_gate.WaitForHolding(2));
  // Calls, each refused as too many, until the server takes no more bytes.
  std::vector<std::uint8_t> batch;
  const auto add = InvokeRequest(4, object, kAdd,
                                 com::internal::EncodeParams({Variant::I4(2), Variant::I4(3), com::Param()},
                                                             [](const Ref&) { return com::ObjectRefWire{}; }));
  for (int i = 0; i < 256; ++i) {
    const auto n = static_cast<std::uint32_t>(add.size());
    batch.insert(batch.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24), 3});
    batch.insert(batch.end(), add.begin(), add.end());
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (raw.WriteWithin1s(batch) && std::chrono::steady_clock::now() < give_up) {
  }
  g_gate.Open();
  EXPECT_TRUE(platform::testing::Eventually([&] { return listener_.connections() == 0; }, std::chrono::seconds(60)))
      << "the reader still waits on the peer that does not read";
}

// A console whose sink never answers the server's call loses its
// connection once the call's time is up, and the call ends with it.
TEST_F(RemoteSessions, ASinkThatNeverAnswersEndsItsConnection) {
  settings_.callback_timeout = std::chrono::milliseconds(1000);
  Restart();
  std::unique_ptr<RawTls> raw;
  ASSERT_EQ(LogOn(raw), hresult::kOk);
  const Uuid calc = MakeCalc(*raw);
  ASSERT_FALSE(calc.IsNil());
  com::ObjectRefWire sink;
  sink.kind = com::ObjectRefWire::kConnection;
  sink.id = Uuid::Create();
  const auto args = com::internal::EncodeParams({com::Param(Ref(std::make_shared<Sink>())), Variant::I4(7)},
                                                [&](const Ref&) { return sink; });
  raw->Frame(3, InvokeRequest(2, calc, kCallSink, args));
  EXPECT_EQ(raw->ReadFrame().first, 5) << "the server calls the sink";
  EXPECT_TRUE(raw->ClosedByServer());
}

TEST_F(RemoteSessions, WrongPasswordsAndUntrustedServersAreRefused) {
  std::shared_ptr<com::Connection> connection;
  EXPECT_EQ(com::ConnectRemote("127.0.0.1", listener_.port(), cert_, account_->name(), "wrong", connection),
            com::hr::kLogonFailure);
  EXPECT_EQ(com::ConnectRemote("127.0.0.1", listener_.port(), cert_, "no-such-user-here", kPassword, connection),
            com::hr::kLogonFailure);
  // A client that trusts another certificate does not talk to this server.
  const std::string other_cert = (root_.path() / "other.pem").string();
  platform::com::testing::MakeCertificate(other_cert, (root_.path() / "other.key").string());
  EXPECT_EQ(com::ConnectRemote("127.0.0.1", listener_.port(), other_cert, account_->name(), kPassword, connection),
            com::hr::FromStatus(platform::status::kAccessDenied));
  EXPECT_FALSE(connection);
  EXPECT_EQ(g_live.load(), 0);
}

// Hostile peers: nothing runs before the logon, frames beyond the limits end
// the connection before their bodies are taken, and a connection that drops
// has its objects run down.
TEST_F(RemoteSessions, HostileFramesAreRefusedAndDroppedSessionsRunDown) {
  {
    RawTls raw(listener_.port(), cert_);
    ASSERT_TRUE(raw.ok());
    raw.Frame(3, CreateRequest());  // a call before the logon
    EXPECT_TRUE(raw.ClosedByServer());
  }
  {
    RawTls raw(listener_.port(), cert_);
    ASSERT_TRUE(raw.ok());
    raw.Frame(1, {}, 64u * 1024u * 1024u);  // a logon frame claiming 64 MiB
    EXPECT_TRUE(raw.ClosedByServer());
  }
  {
    RawTls raw(listener_.port(), cert_);
    ASSERT_TRUE(raw.ok());
    raw.Frame(1, {0xFF, 0xFF, 0xFF, 0x7F});  // a logon whose user name claims 2 GiB
    EXPECT_TRUE(raw.ClosedByServer());
  }
  {
    RawTls raw(listener_.port(), cert_);
    ASSERT_TRUE(raw.ok());  // and then says nothing: the logon time runs out
    EXPECT_TRUE(raw.ClosedByServer());
  }
  {
    // A failed logon is answered, and the connection ends with it.
    RawTls raw(listener_.port(), cert_);
    ASSERT_TRUE(raw.ok());
    raw.Frame(1, LogonBody(account_->name(), "wrong"));
    EXPECT_EQ(raw.ReadFrame().first, 2);
    EXPECT_TRUE(raw.ClosedByServer());
  }
  EXPECT_EQ(g_live.load(), 0) << "no call ran before a logon";
  {
    // After the logon: an object is made, then a frame beyond the limit.
    RawTls raw(listener_.port(), cert_);
    ASSERT_TRUE(raw.ok());
    raw.Frame(1, LogonBody(account_->name(), kPassword));
    EXPECT_FALSE(raw.ReadSome().empty());
    raw.Frame(3, CreateRequest());
    EXPECT_FALSE(raw.ReadSome().empty());
    EXPECT_EQ(g_live.load(), 1);
    raw.Frame(3, {}, com::kMaxFrame + 1);
    EXPECT_TRUE(raw.ClosedByServer());
  }
  EXPECT_TRUE(NoObjectsLeft());
  {
    // A connection that simply drops after making an object.
    RawTls raw(listener_.port(), cert_);
    ASSERT_TRUE(raw.ok());
    raw.Frame(1, LogonBody(account_->name(), kPassword));
    EXPECT_FALSE(raw.ReadSome().empty());
    raw.Frame(3, CreateRequest());
    EXPECT_FALSE(raw.ReadSome().empty());
  }
  EXPECT_TRUE(NoObjectsLeft());
}

// ---------------------------------------------------------------------------
// Remote sessions: hostile peers before the logon.

using platform::com::testing::Flood;

// Floods of connections that send nothing, from one address or from several
// that together take every waiting place, never keep a console at another
// address from logging on: a source holds only its share of the places, and
// one that sent nothing gives its place up.
TEST_F(RemoteSessions, AFloodOfSilentConnectionsKeepsNoConsoleFromLoggingOn) {
  settings_.logon_timeout = std::chrono::milliseconds(30000);
  settings_.max_pending = 16;
  Restart();
  const struct {
    const char* what;
    std::vector<const char*> sources;
    int threads_per_source;
  } cases[] = {
      {"one source", {"127.0.0.2"}, 24},
      {"sources that take every place", {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}, 6},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Flood>> floods;
    for (const char* source : c.sources) {
      floods.push_back(std::make_unique<Flood>(listener_.port(), source,
                                               std::vector<Flood::Kind>(c.threads_per_source, Flood::kSilent)));
    }
    ASSERT_TRUE(platform::testing::Eventually([&] {
      int n = 0;
      for (const auto& f : floods) n += f->connections();
      return n >= 16;
    })) << c.what;
    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<RawTls> console;
      EXPECT_EQ(LogOn(console, kPassword, 0, "127.0.0.3"), hresult::kOk) << c.what << ", logon " << i;
    }
  }
}

// Many addresses, each holding one or two waiting places that make no
// progress (silent, or stalled in the middle of the handshake) and taking a
// place again as soon as the listener closes one, keep no console that logs
// on promptly from another address out: a place that waits on its peer gives
// way to a newcomer, and addresses whose connections stall take none back.
TEST_F(RemoteSessions, ManyAddressesHoldingStalledPlacesKeepNoConsoleOut) {
  // The shipped places; shorter times, so that each attack runs through its
  // closes and its reconnections before the console comes.
  settings_.first_byte_timeout = std::chrono::milliseconds(1000);
  settings_.logon_timeout = std::chrono::milliseconds(5000);
  const std::uint32_t shipped_places = settings_.max_pending;
  using K = Flood::Kind;
  const struct {
    const char* what;
    int addresses;
    std::vector<K> each;
    std::uint32_t places;
  } cases[] = {
      {"16 addresses, a silent connection each", 16, {K::kSilent}, shipped_places},
      {"32 addresses, a silent and a stalled one each", 32, {K::kSilent, K::kStalled}, shipped_places},
      {"32 addresses, two stalled ones each", 32, {K::kStalled, K::kStalled}, shipped_places},
      {"16 addresses, a stalled one each, in 16 places", 16, {K::kStalled}, 16},
  };
  for (const auto& c : cases) {
    settings_.max_pending = c.places;
    Restart();
    std::vector<std::unique_ptr<Flood>> floods;
    for (int i = 0; i < c.addresses; ++i) {
      floods.push_back(std::make_unique<Flood>(listener_.port(), "127.0.0." + std::to_string(10 + i), c.each));
    }
    // The attack at its full: every address has had a connection closed and
    // has come back.
    ASSERT_TRUE(platform::testing::Eventually([&] {
      for (const auto& f : floods) {
        if (f->closed() == 0 || f->connections() <= f->closed()) return false;
      }
      return true;
    })) << c.what;
    int logged_on = 0;
    for (int i = 0; i < 10; ++i) {
      std::unique_ptr<RawTls> console;
      if (LogOn(console, kPassword, 0, "127.0.0.3") == hresult::kOk) ++logged_on;
    }
    EXPECT_GE(logged_on, 9) << c.what;
  }
}

// An attacker whose every connection comes from an address the listener has
// not seen (20,000 of them, as a network prefix gives), with more connections
// than there are places, each silent, stalled after its ClientHello or
// trickling a byte at a time and made again as soon as it is closed, keeps
// no console out: a console that goes through its handshake and logon
// promptly is never closed to make room for the attacker's newcomers, and
// the attacker's own connections give way once they stop making progress.
TEST_F(RemoteSessions, AttackersFromEverNewAddressesKeepNoConsoleOut) {
  using K = Flood::Kind;
  const struct {
    const char* what;
    K kind;
  } cases[] = {
      {"silent", K::kSilent},
      {"stalled after the ClientHello", K::kStalled},
      {"trickling a byte at a time", K::kTrickled},
  };
  const int attackers = static_cast<int>(settings_.max_pending * 2);
  for (const auto& c : cases) {
    Restart();
    Flood flood(listener_.port(), "127.1.0.1", std::vector<K>(attackers, c.kind), 20000);
    // The attack at its full: as many connections as the attacker keeps are
    // held, and it has had as many closed and made again.
    ASSERT_TRUE(platform::testing::Eventually([&] {
      return listener_.connections() >= settings_.max_pending && flood.closed() >= attackers;
    })) << c.what;
    int logged_on = 0;
    for (int i = 0; i < 10; ++i) {
      std::shared_ptr<com::Connection> console;
      if (com::ConnectRemote("127.0.0.1", listener_.port(), cert_, account_->name(), kPassword, console) ==
          hresult::kOk) {
        ++logged_on;
      }
    }
    EXPECT_GE(logged_on, 9) << c.what;
  }
}

// A refused logon's answer waits PAM's delay and then the throttle's with
// no place and no thread: with a single place, a console logs on while four
// refusals wait, and each comes no sooner than its delay. At most
// max_delayed_refusals wait, beyond them the one due first is answered at
// once; and they count among their address's connections, so that while
// four of one address wait its next connection is closed at once.
TEST_F(RemoteSessions, RefusedLogonsWaitTheirDelayWithNoPlaceAndNoThread) {
  settings_.max_pending = 1;
  settings_.logon_delay_step = std::chrono::milliseconds(10000);
  const struct {
    const char* what;
    std::uint32_t bound;
    bool one_address;
    int answered_early;
  } cases[] = {
      {"four addresses", 8, false, 0},
      {"beyond the bound of waiting refusals", 3, false, 1},
      {"one address", 8, true, 0},
  };
  int accounts = 0;  // each refusal names an account of its own: one step of delay each
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.max_delayed_refusals = c.bound;
    Restart();
    const int threads = platform::testing::ThreadCount();
    std::vector<std::unique_ptr<RawTls>> refused;
    std::vector<std::chrono::steady_clock::time_point> sent;
    for (int i = 0; i < 4; ++i) {
      const std::string source = "127.0.0." + std::to_string(c.one_address ? 10 : 10 + i);
      refused.push_back(std::make_unique<RawTls>(listener_.port(), cert_, 0, source.c_str()));
      ASSERT_TRUE(refused.back()->ok()) << "refusal " << i << " found no place";
      refused.back()->Frame(1, LogonBody("norva-no-such-" + std::to_string(++accounts), "wrong"));
      sent.push_back(std::chrono::steady_clock::now());
    }
    // Each answer is timed as it comes.
    std::atomic<int> answered{0};
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> answers(refused.size());
    std::vector<std::chrono::steady_clock::duration> took(refused.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; !c.one_address && i < refused.size(); ++i) {
      readers.emplace_back([&, i] {
        answers[i] = refused[i]->ReadFrame();
        took[i] = std::chrono::steady_clock::now() - sent[i];
        ++answered;
      });
    }
    // Once they are checked the refusals hold no thread, and they still wait.
    const int expected = threads + static_cast<int>(readers.size());
    EXPECT_TRUE(platform::testing::Eventually([&] { return platform::testing::ThreadCount() <= expected; }))
        << "waiting refusals hold threads: " << platform::testing::ThreadCount() - expected;
    EXPECT_LE(answered.load(), c.answered_early) << "refusals were answered before their threads ended";
    std::unique_ptr<RawTls> console;
    EXPECT_EQ(LogOn(console, kPassword, 0, "127.0.0.3"), hresult::kOk) << "a console while the refusals wait";
    EXPECT_LE(answered.load(), c.answered_early) << "the console logged on only once refusals were answered";
    if (c.one_address) {
      RawTls fifth(listener_.port(), cert_, 0, "127.0.0.10");
      EXPECT_FALSE(fifth.ok()) << "a fifth connection of the address was served";
      continue;
    }
    for (auto& r : readers) r.join();
    int early = 0;
    for (std::size_t i = 0; i < refused.size(); ++i) {
      ASSERT_EQ(answers[i].first, 2) << "refusal " << i << " was not answered";
      platform::rpc::Reader r(answers[i].second);
      EXPECT_EQ(static_cast<com::HResult>(r.GetU32()), com::hr::kLogonFailure);
      EXPECT_TRUE(refused[i]->ClosedByServer());
      if (took[i] < settings_.logon_delay_step) ++early;
    }
    EXPECT_EQ(early, c.answered_early);
  }
}

// Logons that come together while the lookups of names are at their most
// wait for their turns among them, within the lookup's time, rather than
// being answered too busy: with one lookup at once, a burst of wrong logons
// from addresses of their own is refused as wrong, each of them.
TEST_F(RemoteSessions, LogonsThatFindTheLookupsAtTheirMostWaitForATurn) {
  settings_.max_lookups = 1;
  settings_.reserved_lookups = 0;
  Restart();
  std::vector<std::unique_ptr<RawTls>> clients;
  for (int i = 0; i < 24; ++i) {
    const std::string source = "127.0.8." + std::to_string(10 + i);
    clients.push_back(std::make_unique<RawTls>(listener_.port(), cert_, 0, source.c_str()));
    ASSERT_TRUE(clients.back()->ok()) << "client " << i << " found no place";
  }
  for (auto& client : clients) client->Frame(1, LogonBody("norva-no-such-account", "wrong"));
  std::map<com::HResult, int> answers;
  for (auto& client : clients) {
    const auto reply = client->ReadFrame();
    com::HResult hr = hresult::kUnexpected;
    if (reply.first == 2 && reply.second.size() == 4) {
      platform::rpc::Reader r(reply.second);
      hr = static_cast<com::HResult>(r.GetU32());
    }
    ++answers[hr];
  }
  std::string seen;
  for (const auto& [hr, n] : answers) {
    char text[32];
    std::snprintf(text, sizeof text, " %d x %08x", n, static_cast<unsigned>(hr));
    seen += text;
  }
  EXPECT_EQ(answers[com::hr::kLogonFailure], 24) << "answers:" << seen;
}

// Clients that have done their handshakes promptly keep their places while
// newcomers from addresses never seen before come to the full table: the
// newcomers wait, and the clients log on.
TEST_F(RemoteSessions, ConnectionsThatProgressKeepTheirPlacesAgainstNewcomers) {
  settings_.max_pending = 2;
  settings_.progress_time = std::chrono::milliseconds(30000);
  Restart();
  RawTls first(listener_.port(), cert_, 0, "127.0.0.3");
  RawTls second(listener_.port(), cert_, 0, "127.0.0.4");
  ASSERT_TRUE(first.ok() && second.ok());
  Flood newcomers(listener_.port(), "127.1.0.1", std::vector<Flood::Kind>(8, Flood::kStalled), 20000);
  ASSERT_TRUE(platform::testing::Eventually([&] { return listener_.connections() >= 2u + 8u; }));
  for (RawTls* client : {&first, &second}) {
    client->Frame(1, LogonBody(account_->name(), kPassword));
    const auto reply = client->ReadFrame();
    ASSERT_EQ(reply.first, 2) << "the client's connection was closed";
    platform::rpc::Reader r(reply.second);
    EXPECT_EQ(static_cast<com::HResult>(r.GetU32()), hresult::kOk);
  }
}

// A connection that gave its place up to a newcomer (it had stopped making
// progress) does not mark its address: the next connection from there waits
// for a place at a full table like any other, and logs on.
TEST_F(RemoteSessions, AnAddressWhoseConnectionGaveWayIsNotRefused) {
  settings_.max_pending = 1;
  settings_.progress_time = std::chrono::milliseconds(200);
  Restart();
  RawTls idle(listener_.port(), cert_, 0, "127.0.0.3");
  ASSERT_TRUE(idle.ok());
  Flood newcomer(listener_.port(), "127.0.0.40", {Flood::kStalled});
  EXPECT_TRUE(idle.ClosedByServer()) << "the idle connection kept its place";
  ASSERT_TRUE(platform::testing::Eventually([&] { return newcomer.answered() > 0; }));
  std::unique_ptr<RawTls> console;
  EXPECT_EQ(LogOn(console, kPassword, 0, "127.0.0.3"), hresult::kOk);
}

// When every place is taken, a client that has just connected and not yet
// spoken (a slow network) is not taken for a silent one: newcomers that say
// nothing either take no place and no turn from it, and once it speaks it
// takes the place of a connection that has waited long in its handshake,
// and logs on.
TEST_F(RemoteSessions, AClientSlowToSpeakKeepsItsPlaceWhenNewcomersComeToAFullTable) {
  settings_.first_byte_timeout = std::chrono::milliseconds(20000);
  settings_.logon_timeout = std::chrono::milliseconds(60000);
  settings_.max_pending = 15;
  Restart();
  std::vector<std::unique_ptr<Flood>> stalled;
  for (int i = 0; i < 15; ++i) {
    stalled.push_back(
        std::make_unique<Flood>(listener_.port(), "127.0.0." + std::to_string(10 + i), std::vector{Flood::kStalled}));
  }
  ASSERT_TRUE(platform::testing::Eventually([&] {
    for (const auto& f : stalled) {
      if (f->answered() == 0) return false;
    }
    return true;
  }));
  const auto evicted = [&] {
    int n = 0;
    for (const auto& f : stalled) n += f->closed();
    return n;
  };
  // While the client has not spoken, five newcomers from other addresses
  // come one by one and wait beside it.
  std::vector<std::unique_ptr<Flood>> newcomers;
  RawTls console(listener_.port(), cert_, 0, "127.0.0.3", [&] {
    for (int k = 1; k <= 5; ++k) {
      newcomers.push_back(
          std::make_unique<Flood>(listener_.port(), "127.0.0." + std::to_string(100 + k), std::vector{Flood::kSilent}));
      ASSERT_TRUE(platform::testing::Eventually([&] { return listener_.connections() == 15u + 1u + k; }))
          << "newcomer " << k;
    }
    EXPECT_EQ(evicted(), 0) << "a newcomer that said nothing took a place";
  });
  ASSERT_TRUE(console.ok()) << "the console's connection was closed";
  console.Frame(1, LogonBody(account_->name(), kPassword));
  const auto reply = console.ReadFrame();
  ASSERT_EQ(reply.first, 2);
  ASSERT_EQ(reply.second.size(), 4u);
  platform::rpc::Reader r(reply.second);
  EXPECT_EQ(static_cast<com::HResult>(r.GetU32()), hresult::kOk);
  EXPECT_GE(evicted(), 1) << "the client took a stalled connection's place";
}

// A connection that sends nothing loses its place long before the logon
// deadline.
TEST_F(RemoteSessions, AConnectionThatSendsNothingIsClosedSoon) {
  settings_.logon_timeout = std::chrono::milliseconds(30000);
  settings_.first_byte_timeout = std::chrono::milliseconds(1000);
  Restart();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener_.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "still open after 20 s";
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ::close(fd);
}

// Wrong passwords from one address refuse that address a while, never the
// account's owner at another: the account's failures only slow answers down.
TEST_F(RemoteSessions, WrongPasswordsFromOneAddressLockNoAccountOut) {
  settings_.logon_delay_step = std::chrono::milliseconds(100);
  settings_.logon_timeout = std::chrono::milliseconds(30000);
  Restart();
  std::unique_ptr<RawTls> raw;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LogOn(raw, "wrong", 0, "127.0.0.2"), com::hr::kLogonFailure) << i;
  EXPECT_EQ(LogOn(raw, kPassword, 0, "127.0.0.2"), com::hr::kLogonFailure) << "the guessing address is refused";
  EXPECT_EQ(LogOn(raw, kPassword, 0, "127.0.0.3"), hresult::kOk) << "the owner at another address";
}

// A good logon clears only its own account's failures from its address:
// guesses at another account from there go on counting to the refusal, which
// then holds there for every account and nowhere else. The audit is told of
// every logon as before: successes and first failures at once, the rest,
// refused ones too, counted.
TEST_F(RemoteSessions, AGoodLogonClearsOnlyItsOwnAccountsFailuresFromItsAddress) {
  const std::string kAdminPassword = "Adm1n-battery";
  platform::testing::LocalAccount admin("comadm", kAdminPassword);
  std::mutex mu;
  Told told;
  settings_.logon_delay_step = std::chrono::milliseconds(10);
  settings_.refusal_time = std::chrono::hours(1);
  settings_.failure_report_interval = std::chrono::hours(1);
  settings_.logon_timeout = std::chrono::milliseconds(30000);
  HearLogons(mu, told);
  Restart();
  const std::string& plain = account_->name();
  const com::HResult ok = hresult::kOk, failed = com::hr::kLogonFailure;
  const struct {
    const char* source;
    const std::string& account;
    bool right;
    com::HResult expected;
    const char* what;
  } steps[] = {
      // Guesses at an administrator's password between good logons of a
      // plain account, from one address.
      {"127.0.0.2", plain, false, failed, "the plain account's failure"},
      {"127.0.0.2", admin.name(), false, failed, "guess 1"},
      {"127.0.0.2", admin.name(), false, failed, "guess 2"},
      {"127.0.0.2", admin.name(), false, failed, "guess 3"},
      {"127.0.0.2", plain, true, ok, "takes out the plain account's failure, not the guesses"},
      {"127.0.0.2", admin.name(), false, failed, "guess 4, the fourth failure counted"},
      {"127.0.0.2", plain, true, ok, "not refused at four failures"},
      {"127.0.0.2", admin.name(), false, failed, "guess 5, the fifth failure of the address"},
      {"127.0.0.2", admin.name(), true, failed, "the address refused: the administrator's password"},
      {"127.0.0.2", plain, true, failed, "the address refused: the plain account too"},
      {"127.0.0.3", admin.name(), true, ok, "the administrator from elsewhere"},
  };
  for (const auto& step : steps) {
    std::unique_ptr<RawTls> raw;
    const std::string password = step.right ? (&step.account == &plain ? kPassword : kAdminPassword) : "wrong";
    EXPECT_EQ(LogOn(raw, password, 0, step.source, step.account), step.expected) << step.source << ": " << step.what;
  }
  listener_.Stop();  // tells what it counted
  std::lock_guard<std::mutex> lock(mu);
  const Told expected{
      {{"127.0.0.2", admin.name(), false}, {1, 5}},  // the first at once, then 4 failures and 1 refused
      {{"127.0.0.2", plain, false}, {1, 1}},         // the first at once, then 1 refused
      // An account without rights: its first success at once, the next
      // counted, from any of its addresses.
      {{"127.0.0.2", plain, true}, {1}},
      {{"*", plain, true}, {1}},
      {{"127.0.0.3", admin.name(), true}, {1}},
  };
  EXPECT_EQ(told, expected);
}

// Failed logons are told once per source, account and interval with their
// count, beside the first failure; a source naming many accounts has its
// failures beyond a few counted under no account.
TEST_F(RemoteSessions, FailedLogonsAreToldOncePerSourceAccountAndInterval) {
  std::mutex mu;
  Told told;
  settings_.logon_delay_step = std::chrono::milliseconds(0);
  settings_.failure_report_interval = std::chrono::hours(1);
  settings_.logon_timeout = std::chrono::milliseconds(30000);
  HearLogons(mu, told);
  Restart();
  std::unique_ptr<RawTls> raw;
  for (int i = 0; i < 12; ++i) LogOn(raw, "wrong", 0, "127.0.0.2", "norva-no-such-1");
  for (int i = 0; i < 10; ++i) LogOn(raw, "wrong", 0, "127.0.0.5", "norva-no-such-" + std::to_string(i));
  EXPECT_EQ(LogOn(raw, kPassword, 0, "127.0.0.3"), hresult::kOk);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(told[std::make_tuple("127.0.0.2", "norva-no-such-1", false)], std::vector<std::uint32_t>{1})
        << "the first failure at once, the others counted";
    EXPECT_EQ(told[std::make_tuple("127.0.0.3", account_->name(), true)], std::vector<std::uint32_t>{1});
  }
  listener_.Stop();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(told[std::make_tuple("127.0.0.2", "norva-no-such-1", false)], (std::vector<std::uint32_t>{1, 11}));
  std::size_t rows = 0;
  std::uint32_t failures = 0;
  for (const auto& [key, counts] : told) {
    if (std::get<0>(key) != "127.0.0.5") continue;
    rows += counts.size();
    for (std::uint32_t n : counts) failures += n;
  }
  EXPECT_EQ(failures, 10u);
  EXPECT_EQ(told[std::make_tuple("127.0.0.5", "", false)], std::vector<std::uint32_t>{2}) << "beyond 8 accounts";
  EXPECT_EQ(rows, 9u);
}

}  // namespace
