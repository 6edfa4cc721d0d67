/*
 * Checks how values turn into bytes and back: their exact layout, round trips, the refusal of bad
 * input, and the memory a decode asks for. The larger tests are tables whose cases run through one
 * loop and are named when they fail. EncodeOne and DecodeAll wrap a Writer and a Reader around a
 * single value, while CountingAllowance is handed to a Reader to record or limit what it takes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/rpc/wire.h"
#include "test_interface.h"

namespace {

using platform::Uuid;
using platform::rpc::AllowanceRefused;
using platform::rpc::Bytes;
using platform::rpc::Decode;
using platform::rpc::DecodeError;
using platform::rpc::Encode;
using platform::rpc::Reader;
using platform::rpc::Writer;
using rpctest::Row;

template <typename T>
Bytes EncodeOne(const T& v) {
  Writer w;
  Encode(w, v);
  return w.Take();
}

// Bytes left over after the value make ExpectEnd throw, so a round trip also shows that decoding
// used up exactly what encoding wrote.
template <typename T>
T DecodeAll(const Bytes& b) {
  Reader r(b);
  T v{};
  Decode(r, v);
  r.ExpectEnd();
  return v;
}

// The exact bytes each kind of value takes: both ends and stored captures rely on them.
TEST(WireTest, EncodesFixedLittleEndianLayouts) {
  const Uuid u{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  struct Case {
    const char* name;
    Bytes encoded;
    Bytes expected;
  };
  // Counts are four bytes and count elements, which for wide text are UTF-16 units: "A" and
  // U+1F600 make 3 units, 0x0041, 0xD83D and 0xDE00. A uuid reverses the bytes of its first three
  // fields only. A record is its fields in kFields order without padding, so the Row below takes 4
  // + 4 + (4 + 2) + 8 + (4 + 1) = 27 bytes.
  const Case cases[] = {
      {"int16", EncodeOne<std::int16_t>(-2), {0xFE, 0xFF}},
      {"uint32", EncodeOne<std::uint32_t>(0x11223344u), {0x44, 0x33, 0x22, 0x11}},
      {"int64", EncodeOne<std::int64_t>(-1), Bytes(8, 0xFF)},
      {"bool", EncodeOne(true), {1}},
      {"wide text as counted UTF-16", EncodeOne(std::wstring(L"A\U0001F600")),
       {3, 0, 0, 0, 0x41, 0, 0x3D, 0xD8, 0x00, 0xDE}},
      {"empty wide text", EncodeOne(std::wstring()), {0, 0, 0, 0}},
      {"narrow text", EncodeOne(std::string("ab")), {2, 0, 0, 0, 'a', 'b'}},
      {"byte block", EncodeOne(Bytes{7, 8}), {2, 0, 0, 0, 7, 8}},
      {"uuid", EncodeOne(u), {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"absent optional", EncodeOne(std::optional<std::int32_t>()), {0}},
      {"present optional", EncodeOne(std::optional<std::int16_t>(1)), {1, 1, 0}},
      {"array of numbers", EncodeOne(std::vector<std::uint16_t>{1, 2}), {2, 0, 0, 0, 1, 0, 2, 0}},
      {"record", EncodeOne(Row{1, -1, L"x", 2, "n"}),
       {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'x', 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'n'}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(WireTest, RoundTripsValues) {
  const std::vector<Row> rows = {Row{}, Row{5, 6, L"t\u00e9xt", -9, "narrow"}, Row{0, 0, std::wstring(1000, L'z'), 1, ""}};
  EXPECT_EQ(DecodeAll<std::vector<Row>>(EncodeOne(rows)), rows);
  // A lone surrogate travels unchanged.
  const std::wstring lone(1, static_cast<wchar_t>(0xD800));
  EXPECT_EQ(DecodeAll<std::wstring>(EncodeOne(lone)), lone);
  EXPECT_EQ(DecodeAll<std::int64_t>(EncodeOne(std::numeric_limits<std::int64_t>::min())),
            std::numeric_limits<std::int64_t>::min());
  const Uuid u = Uuid::Create();
  EXPECT_EQ(DecodeAll<Uuid>(EncodeOne(u)), u);
  EXPECT_EQ(DecodeAll<std::optional<std::wstring>>(EncodeOne(std::optional<std::wstring>(L"q"))), L"q");
  EXPECT_EQ(DecodeAll<double>(EncodeOne(2.5)), 2.5);
}

// Forged or cut input raises DecodeError instead of reading past the data or
// allocating what a count claims.
TEST(WireTest, RefusesMalformedInput) {
  struct Case {
    const char* name;
    Bytes data;
    std::function<void(Reader&)> read;
  };
  // The argument only picks the type to decode. The lambda keeps its own copy as the target, hence
  // mutable, and ExpectEnd turns leftover bytes into an error, which the "trailing bytes" case
  // relies on.
  auto as = [](auto v) {
    return [v](Reader& r) mutable {
      Decode(r, v);
      r.ExpectEnd();
    };
  };
  // Each case breaks one rule. For example, a text count of 5 needs 10 bytes where 2 follow, and
  // an array count of 2 needs 8 bytes where 4 follow. The cut record has both its numbers, then a
  // text count of 9 with nothing behind it.
  const Case cases[] = {
      {"truncated number", {1, 2, 3}, as(std::uint32_t{})},
      {"boolean above 1", {2}, as(false)},
      {"text count beyond data", {5, 0, 0, 0, 'a', 0}, as(std::wstring())},
      {"text with odd byte count", {1, 0, 0, 0, 'a'}, as(std::wstring())},
      {"huge text count", {0xFF, 0xFF, 0xFF, 0xFF}, as(std::wstring())},
      {"huge block count", {0xFF, 0xFF, 0xFF, 0x7F, 1}, as(Bytes())},
      {"huge array count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, as(std::vector<Row>())},
      {"array count above its records", {2, 0, 0, 0, 1, 0, 0, 0}, as(std::vector<std::uint32_t>())},
      {"truncated uuid", Bytes(15, 0), as(Uuid())},
      {"optional flag above 1", {3, 0}, as(std::optional<std::uint8_t>())},
      {"trailing bytes", {1, 0, 9}, as(std::uint16_t{})},
      {"record cut inside a text", {1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0}, as(Row())},
  };
  for (const auto& c : cases) {
    Reader r(c.data);
    EXPECT_THROW(c.read(r), DecodeError) << c.name;
  }
}

TEST(WireTest, FailedArrayDecodeLeavesTargetAlone) {
  std::vector<std::uint32_t> v = {42};
  // A count of 2, one whole element, then three of the four bytes of the second. The target must
  // still hold 42 afterwards, not a partial result.
  const Bytes data = {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};
  Reader r(data);
  EXPECT_THROW(Decode(r, v), DecodeError);
  EXPECT_EQ(v, std::vector<std::uint32_t>{42});
}

TEST(WireTest, RefusesTextThatCannotTravel) {
  Writer w;
  // One above the last Unicode code point, 0x10FFFF, so it has no UTF-16 form. A lone surrogate
  // differs in that it fits a single unit.
  const std::wstring bad(1, static_cast<wchar_t>(0x110000));
  EXPECT_ANY_THROW(Encode(w, bad));
}

// An allowance that grants what it is asked for, up to `limit`, and counts
// what it granted.
class CountingAllowance : public platform::DecodeAllowance {
 public:
  explicit CountingAllowance(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) : limit_(limit) {}
  bool Take(std::uint64_t bytes) override {
    // taken_ never exceeds limit_, so the subtraction cannot wrap, whereas taken_ + bytes could. A
    // refused request leaves the count unchanged.
    if (bytes > limit_ - taken_) return false;
    taken_ += bytes;
    return true;
  }
  std::uint64_t taken() const { return taken_; }

 private:
  std::uint64_t limit_;
  std::uint64_t taken_ = 0;
};

// What a string's heap block holds; nothing while the text lives inside it.
template <typename S>
std::uint64_t HeapOf(const S& s) {
  // An empty string's capacity is what fits inside the object, so an equal capacity means no heap
  // block. Otherwise the block also holds a terminator: a capacity of 40 with four-byte characters
  // gives 41 * 4 = 164 bytes.
  return s.capacity() == S().capacity() ? 0 : (s.capacity() + 1) * sizeof(typename S::value_type);
}

// Every value that allocates as it decodes takes at least what it allocates
// from its reader's allowance first; one byte short of that, the decoding
// stops with AllowanceRefused. A reader without an allowance takes nothing.
TEST(WireTest, DecodedValuesTakeWhatTheyAllocateFromTheReadersAllowance) {
  const std::wstring wide(100000, L'w');
  const std::string narrow(100000, 'n');
  std::vector<Row> rows(500);
  // Forty characters are too long for the usual in-object buffers, so both texts of every record
  // need heap blocks of their own.
  for (auto& row : rows) {
    row.text = std::wstring(40, L't');
    row.narrow = std::string(40, 'n');
  }
  struct Case {
    const char* name;
    Bytes data;
    // Decodes from the reader and answers the bytes the value holds.
    std::function<std::uint64_t(Reader&)> decode;
  };
  const Case cases[] = {
      {"wide text", EncodeOne(wide),
       [](Reader& r) {
         std::wstring v;
         Decode(r, v);
         return HeapOf(v);
       }},
      {"narrow text", EncodeOne(narrow),
       [](Reader& r) {
         std::string v;
         Decode(r, v);
         return HeapOf(v);
       }},
      {"bytes", EncodeOne(Bytes(100000, 7)),
       [](Reader& r) {
         Bytes v;
         Decode(r, v);
         return static_cast<std::uint64_t>(v.capacity());
       }},
      {"records with texts", EncodeOne(rows),
       [](Reader& r) {
         std::vector<Row> v;
         Decode(r, v);
         std::uint64_t held = v.capacity() * sizeof(Row);
         for (const Row& row : v) held += HeapOf(row.text) + HeapOf(row.narrow);
         return held;
       }},
      {"numbers", EncodeOne(std::vector<std::uint64_t>(20000, 9)),
       [](Reader& r) {
         std::vector<std::uint64_t> v;
         Decode(r, v);
         return static_cast<std::uint64_t>(v.capacity() * sizeof(std::uint64_t));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAllowance counted;
    Reader r(c.data.data(), c.data.size(), &counted);
    const std::uint64_t held = c.decode(r);
    // Taking more than the value ends up holding is allowed; taking less is not.
    EXPECT_GE(counted.taken(), held);
    // Decoding the same data again asks for the same total, so a limit one byte lower must make
    // one of the requests fail.
    CountingAllowance short_of_it(counted.taken() - 1);
    Reader refused(c.data.data(), c.data.size(), &short_of_it);
    EXPECT_THROW(c.decode(refused), AllowanceRefused);
    Reader free_reader(c.data);
    EXPECT_NO_THROW(c.decode(free_reader));
  }
}

}  // namespace
