/*
 * Tests string bindings, binding handles and generated endpoint names through the public functions
 * and the status each returns. Tables of cases run texts through composing and parsing, or pair a
 * bad input with the status it must give. The tests of handles also check what happens to the
 * caller's variable, on failure as well as on success. NORVA_RPC_DIR is set for the whole process,
 * so a test that depends on the folder sets it first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/rpc/endpoint_name.h"
#include "platform/rpc/runtime.h"

namespace {

using namespace platform::rpc;
namespace st = platform::status;

TEST(BindingTest, ComposesAndParsesStringBindings) {
  struct Case {
    const wchar_t* object;
    const wchar_t* protseq;
    const wchar_t* address;
    const wchar_t* endpoint;
    const wchar_t* options;
    const wchar_t* text;
  };
  // The rows cover an absent part given as null or as an empty string, options that follow the
  // endpoint after a comma, and a comma and a bracket inside a name, which are escaped with a
  // backslash. With neither endpoint nor options the brackets are left out.
  const Case cases[] = {
      {nullptr, L"ncalrpc", nullptr, L"norva_tarsk_bl", nullptr, L"ncalrpc:[norva_tarsk_bl]"},
      {nullptr, L"ncalrpc", nullptr, L"norva_tarsk_wp:1234", nullptr, L"ncalrpc:[norva_tarsk_wp:1234]"},
      {L"6a1c5b7e-2f0d-4c3b-9e41-102233445566", L"ncalrpc", L"", L"ep", L"opt=1",
       L"6a1c5b7e-2f0d-4c3b-9e41-102233445566@ncalrpc:[ep,opt=1]"},
      {nullptr, L"ncalrpc", L"host", nullptr, nullptr, L"ncalrpc:host"},
      {nullptr, L"ncalrpc", nullptr, L"odd,name]x", nullptr, L"ncalrpc:[odd\\,name\\]x]"},
      {nullptr, L"ncalrpc", nullptr, nullptr, nullptr, L"ncalrpc:"},
  };
  for (const auto& c : cases) {
    std::wstring text;
    ASSERT_EQ(StringBindingCompose(c.object, c.protseq, c.address, c.endpoint, c.options, text), 0);
    EXPECT_EQ(text, c.text);
    StringBindingParts parts;
    // Parsing the composed text must give back the parts, with the escapes removed.
    ASSERT_EQ(StringBindingParse(text, parts), 0) << text;
    // Parsing cannot tell null from empty, so both are expected as an empty string.
    auto str = [](const wchar_t* s) { return std::wstring(s ? s : L""); };
    EXPECT_EQ(parts.object_uuid, str(c.object)) << text;
    EXPECT_EQ(parts.protseq, str(c.protseq)) << text;
    EXPECT_EQ(parts.network_address, str(c.address)) << text;
    EXPECT_EQ(parts.endpoint, str(c.endpoint)) << text;
    EXPECT_EQ(parts.options, str(c.options)) << text;
  }
}

TEST(BindingTest, RefusesBadBindingsWithTheirStatus) {
  struct Case {
    const wchar_t* text;
    platform::Status status;
  };
  const Case cases[] = {
      {nullptr, st::kRpcInvalidStringBinding},
      {L"", st::kRpcInvalidStringBinding},
      {L"ncalrpc", st::kRpcInvalidStringBinding},
      {L"ncalrpc:[ep", st::kRpcInvalidStringBinding},
      {L"ncalrpc:[ep]tail", st::kRpcInvalidStringBinding},
      {L"ncacn_ip_tcp:[80]", st::kRpcProtseqNotSupported},
      {L"not-a-uuid@ncalrpc:[ep]", st::kRpcInvalidStringUuid},
      // Endpoint names become socket paths: nothing may leave the folder.
      {L"ncalrpc:[../etc/x]", st::kRpcInvalidEndpointFormat},
      {L"ncalrpc:[a/b]", st::kRpcInvalidEndpointFormat},
      {L"ncalrpc:[..]", st::kRpcInvalidEndpointFormat},
      {L"ncalrpc:[.]", st::kRpcInvalidEndpointFormat},
  };
  for (const auto& c : cases) {
    // Starts from a non-null value that is never used as a handle, so the check for null below
    // shows that a failure clears the caller's variable.
    BindingHandle b = reinterpret_cast<BindingHandle>(0x1);
    EXPECT_EQ(BindingFromStringBinding(c.text, b), c.status) << (c.text ? c.text : L"(null)");
    EXPECT_EQ(b, nullptr);
  }
  BindingHandle b = nullptr;
  // 200 plain letters hold no dot or slash, so only the length can be the reason for refusal.
  EXPECT_EQ(BindingFromStringBinding((L"ncalrpc:[" + std::wstring(200, L'e') + L"]").c_str(), b),
            st::kRpcInvalidEndpointFormat);
}

// A name for the abstract namespace: the prefix, the pid and 26 letters of
// 128 random bits, the same for every name of the process, however long the
// run-time folder's path (its address holds no path); none for a prefix that
// leaves it no room.
TEST(EndpointNameTest, UnpredictableNamesCarryThePidAndTheProcesssRandomPart) {
  ::setenv("NORVA_RPC_DIR", "/run/norva", 1);
  std::wstring shell, tray;
  ASSERT_EQ(UnpredictableEndpointName(L"norva_tarsk_shell:", shell), 0);
  ASSERT_EQ(UnpredictableEndpointName(L"norva_tarsk_trayapp:", tray), 0);
  const std::wstring start = L"norva_tarsk_shell:" + std::to_wstring(::getpid()) + L"_";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(shell.rfind(start, 0), 0u);
  const std::wstring random = shell.substr(start.size());
  // Each letter is one of 32 and carries 5 bits; 128 bits need 26 letters, as 25 hold only 125.
  EXPECT_EQ(random.size(), 26u);
  EXPECT_EQ(random.find_first_not_of(L"abcdefghijklmnopqrstuvwxyz234567"), std::wstring::npos);
  // Looks for a letter that differs from the first; npos would mean they are all alike.
  EXPECT_NE(random.find_first_not_of(random[0]), std::wstring::npos) << "not one letter repeated";
  // Built from the first name's random part: a different prefix must not bring a new draw.
  EXPECT_EQ(tray, L"norva_tarsk_trayapp:" + std::to_wstring(::getpid()) + L"_" + random);
  std::wstring again;
  ASSERT_EQ(UnpredictableEndpointName(L"norva_tarsk_shell:", again), 0);
  EXPECT_EQ(again, shell) << "drawn once per process";

  // The folders run from one that would fit in a socket address to ones that could not.
  for (const std::size_t length : {60u, 80u, 200u, 4000u}) {
    ::setenv("NORVA_RPC_DIR", ("/run/" + std::string(length, 'x')).c_str(), 1);
    std::wstring far;
    EXPECT_EQ(UnpredictableEndpointName(L"norva_tarsk_trayapp:", far), 0) << length;
    EXPECT_EQ(far, tray) << length;
    std::string address;
    // The name must also turn into an address, not only be produced.
    EXPECT_EQ(AbstractAddress(far, address), 0) << length;
  }
  std::wstring none = L"kept";
  // 60 letters, at least one digit of pid, the underscore and 26 letters make 88 or more
  // characters. The refusal must leave the output as it was.
  EXPECT_EQ(UnpredictableEndpointName(std::wstring(60, L'p'), none), st::kRpcInvalidEndpointFormat);
  EXPECT_EQ(none, L"kept");
  ::unsetenv("NORVA_RPC_DIR");
}

TEST(BindingTest, BuildingCopyingAndFreeingNeverContactTheServer) {
  ::setenv("NORVA_RPC_DIR", "/nonexistent-norva-rpc-dir", 1);
  BindingHandle b = nullptr;
  // The folder does not exist and nobody listens, so success here shows that no connection was
  // tried.
  ASSERT_EQ(BindingFromStringBinding(L"ncalrpc:[nobody_listens]", b), 0);
  ASSERT_NE(b, nullptr);
  BindingHandle copy = nullptr;
  ASSERT_EQ(BindingCopy(b, copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, b);
  EXPECT_EQ(BindingFree(b), 0);
  EXPECT_EQ(b, nullptr);
  // The first free set the variable to null, so a second one is reported as an invalid binding and
  // does not free twice.
  EXPECT_EQ(BindingFree(b), st::kRpcInvalidBinding);
  BindingHandle none = nullptr;
  EXPECT_EQ(BindingCopy(nullptr, none), st::kRpcInvalidBinding);
  // The copy is still valid after the original was freed: each handle is freed on its own.
  EXPECT_EQ(BindingFree(copy), 0);
}

TEST(BindingTest, ChecksAuthInfo) {
  BindingHandle b = nullptr;
  ASSERT_EQ(BindingFromStringBinding(L"ncalrpc:[ep]", b), 0);
  const SecurityQos qos;
  struct Case {
    std::uint32_t level;
    std::uint32_t service;
    const void* identity;
    platform::Status status;
  };
  // Only its address is used, as an identity that is not null.
  int some_identity = 0;
  // Each refused row has one bad argument, so the status points to that argument. The rows share
  // one binding, and a refusal follows accepted settings.
  const Case cases[] = {
      {authn::kLevelPktPrivacy, authn::kServiceWinNt, nullptr, 0},
      {authn::kLevelDefault, authn::kServiceDefault, nullptr, 0},
      {authn::kLevelPktPrivacy, authn::kServiceKerberos, nullptr, 0},
      {7, authn::kServiceWinNt, nullptr, kUnknownAuthnLevel},
      {authn::kLevelPktPrivacy, 99, nullptr, st::kRpcUnknownAuthnService},
      // Other credentials cannot be claimed over a local socket.
      {authn::kLevelPktPrivacy, authn::kServiceWinNt, &some_identity, st::kRpcInvalidAuthIdentity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BindingSetAuthInfo(b, nullptr, c.level, c.service, c.identity, 0, &qos), c.status)
        << c.level << " " << c.service;
  }
  EXPECT_EQ(BindingSetAuthInfo(nullptr, nullptr, 6, 10, nullptr, 0, &qos), st::kRpcInvalidBinding);
  BindingFree(b);
}

}  // namespace
