// The object layer end to end in one process and across a child process:
// activation through the registry file, dispatch with inputs and outputs,
// objects handed out and passed in, rundown when a client goes, and the
// bounded decoding of call arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "norva/testing/temp_dir.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/rpc/wire.h"
#include "../src/internal.h"

namespace com = platform::com;
namespace hresult = platform::hresult;
using com::Bstr;
using com::Ref;
using com::Variant;
using platform::Uuid;

namespace {

constexpr Uuid kClsid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Uuid kIidCalc{0x44444444, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Uuid kIidSink{0x55555555, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
enum : std::int32_t { kAdd = 1, kConcat = 2, kChild = 3, kCallSink = 4, kWho = 5, kOptional = 6 };

std::atomic<int> g_live{0};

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
                                  .Method(kOptional, &Calc::Optional);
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

class ComLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", root_.path().c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", root_.path().c_str(), 1);
    server_.AddClass(kClsid, [](Ref& out) {
      out = std::make_shared<Calc>();
      return hresult::kOk;
    });
    ASSERT_EQ(com::RegisterClass(Registration()), 0);
    ASSERT_EQ(server_.Start(com::ServerEndpoint(L"/opt/x/comtestd")), 0);
  }
  void TearDown() override { server_.Stop(); }

  static com::ClassRegistration Registration() {
    com::ClassRegistration r;
    r.clsid = kClsid;
    r.description = L"Calc Class";
    r.prog_id = L"TEST.Calc.1";
    r.version_independent_prog_id = L"TEST.Calc";
    r.local_server = L"/opt/x/comtestd";
    return r;
  }

  norva::testing::TempDir root_{"com"};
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
  EXPECT_EQ(com::Invoke(*calc, kIidCalc, kAdd, Variant::Bstr(L"x"), std::int32_t{1}, &sum),
            hresult::kDispTypeMismatch);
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

TEST_F(ComLayer, UnknownClassesAndServersThatDoNotRunFail) {
  Ref object;
  EXPECT_EQ(com::CreateInstance(Uuid::Create(), kIidCalc, object), com::hr::kClassNotRegistered);
  EXPECT_EQ(com::CreateInstance(kClsid, kIidSink, object), hresult::kNoInterface);
  server_.Stop();
  EXPECT_EQ(com::CreateInstance(kClsid, kIidCalc, object), com::hr::kServerExecFailure);
  ASSERT_EQ(com::UnregisterClass(Registration()), 0);
  EXPECT_EQ(com::CreateInstance(kClsid, kIidCalc, object), com::hr::kClassNotRegistered);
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

TEST_F(ComLayer, AClientThatGoesAwayHasItsObjectsRunDown) {
  g_live = 0;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Ref calc, more;
    const bool ok = com::CreateInstance(kClsid, kIidCalc, calc) == hresult::kOk &&
                    com::Invoke(*calc, kIidCalc, kChild, &more) == hresult::kOk;
    ::_exit(ok ? 0 : 1);  // without releasing anything
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_live.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(server_.ObjectCount(), 0u);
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
      {"trailing bytes", [&] {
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

}  // namespace
