#include "ipc/wire_types.h"

#include <gtest/gtest.h>

#include "ipc/control_interface.h"
#include "ipc/wp_interfaces.h"

namespace {

using namespace Tarsk::Rpc;
namespace rpc = platform::rpc;

template <typename T>
rpc::Bytes EncodeOne(const T& v) {
  rpc::Writer w;
  rpc::Encode(w, v);
  return w.Take();
}

template <typename T>
T DecodeOne(const rpc::Bytes& b) {
  rpc::Reader r(b);
  T v{};
  rpc::Decode(r, v);
  r.ExpectEnd();
  return v;
}

TEST(WireTypes, ShortCountsTravelInSixteenBits) {
  // An event filter: i32 severity, u16 custom flag, u16 count, i32 types.
  const WPEventFilter filter{3, 1, ShortList<std::int32_t>{4097, -1}};
  const rpc::Bytes expected = {3, 0, 0, 0, 1, 0, 2, 0, 0x01, 0x10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(EncodeOne(filter), expected);
  EXPECT_EQ(DecodeOne<WPEventFilter>(expected), filter);

  // A text counts UTF-16 units: a character beyond the basic plane takes two.
  const ShortText text(L"a\U0001F600");
  const rpc::Bytes units = {3, 0, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(EncodeOne(text), units);
  EXPECT_EQ(DecodeOne<ShortText>(units), text);
  EXPECT_EQ(DecodeOne<ShortText>(rpc::Bytes{0, 0}), ShortText());
}

TEST(WireTypes, ValuesBeyondTheirCountNeverTravel) {
  const std::wstring longest(65535, L'x'), too_long(65536, L'x'), too_many_units(40000, L'\U0001F600');
  EXPECT_NO_THROW(EncodeOne(ShortText(longest)));
  EXPECT_THROW(EncodeOne(ShortText(too_long)), std::length_error);
  EXPECT_THROW(EncodeOne(ShortText(too_many_units)), std::length_error);
  EXPECT_THROW(EncodeOne(ShortList<std::int32_t>(std::vector<std::int32_t>(65536))), std::length_error);
  // A client call whose input cannot travel fails before anything is sent
  // (nobody listens on this binding: a call that went out would get 1722).
  rpc::BindingHandle b = nullptr;
  ASSERT_EQ(rpc::BindingFromStringBinding(L"ncalrpc:[norva_nobody_listens]", b), 0);
  try {
    rpc::Call<IRpcBLControl::SubscribeMultipleEvents>(b, rpc::ContextHandle{},
                                                      ShortList<std::int32_t>(std::vector<std::int32_t>(70000)));
    ADD_FAILURE() << "the call went out";
  } catch (const rpc::Exception& e) {
    EXPECT_EQ(e.status(), platform::status::kInvalidParameter);
  }
  rpc::BindingFree(b);
}

TEST(WireTypes, ForgedOrTruncatedCountsFailTheDecoding) {
  const rpc::Bytes cases[] = {
      {},                           // no count
      {0x05},                       // half a count
      {0x02, 0x00, 'a', 0x00},      // two units announced, one sent
      {0xFF, 0xFF, 'a', 0x00},      // a forged count
  };
  for (const auto& b : cases) {
    EXPECT_THROW(DecodeOne<ShortText>(b), rpc::DecodeError);
    EXPECT_THROW(DecodeOne<ShortList<std::int32_t>>(b), rpc::DecodeError);
  }
  // An environment cut anywhere is refused.
  WPEnvironmentInfo env;
  env.basesFolder = L"/b";
  env.fileMonitorEvents.eventTypes = {1, 2, 3};
  env.settingsKey = {1, 2, 3};
  const rpc::Bytes whole = EncodeOne(env);
  EXPECT_EQ(DecodeOne<WPEnvironmentInfo>(whole), env);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const rpc::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(DecodeOne<WPEnvironmentInfo>(cut), rpc::DecodeError) << n;
  }
}

TEST(WireTypes, QueryConditionIsAFixedTerminatedArray) {
  QBObjectQuery q;
  q.condition.fill(0x4141);
  SetQueryCondition(q, L"status=104");
  EXPECT_EQ(QueryCondition(q), L"status=104");
  EXPECT_EQ(q.condition[10], 0);
  EXPECT_EQ(q.condition[1023], 0);

  // A longer condition is cut to 1024 units and read back without a terminator.
  std::wstring longer(1030, L'c');
  longer[1023] = L'z';
  SetQueryCondition(q, longer);
  EXPECT_EQ(QueryCondition(q), longer.substr(0, 1024));

  SetQueryCondition(q, L"\U0001F600");
  EXPECT_EQ(q.condition[0], 0xD83D);
  EXPECT_EQ(q.condition[1], 0xDE00);
  EXPECT_EQ(QueryCondition(q), L"\U0001F600");

  // Always 4 + 2048 bytes on the wire.
  EXPECT_EQ(EncodeOne(q).size(), 2052u);
}

}  // namespace
