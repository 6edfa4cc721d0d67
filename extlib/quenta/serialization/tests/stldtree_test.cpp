/*
 * Exercises the in-memory tree through its container and array handles, its binary form and its
 * loader. The form tests compare saved bytes with hex literals, load them again and feed the
 * loader malformed input, which has to end in InvalidDataError. The container and array tests pin
 * the reason codes of failed access and the way handles share nodes. The load tests measure
 * memory, once in a child process with a limited address space and once with an allowance that
 * compares its grants with the heap. Small helpers turn hex into bytes and exceptions into reason
 * codes, so that cases fit in tables.
 */
#include "quenta/serialization/stldtree.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/sanitizer.h"
#include "quenta/serialization/errors.h"

namespace qs = Quenta::Serialization;
namespace tree = Quenta::Serialization::StlDTree;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Splits at white space and reads each piece as a base 16 number, so literals may be joined from
// several strings as long as a space remains between the bytes. An empty text gives no bytes.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string out;
  // Two digits, the space and the terminating zero fill the four characters exactly.
  char buf[4];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  // Drops the space after the last byte, so the result can be compared with a literal written by
  // hand; without bytes there is nothing to drop.
  if (!out.empty()) out.pop_back();
  return out;
}

// Saves with append off, so the result is the form alone. The cast to a reference throws
// std::bad_cast for a container without binary support, which fails the test rather than passing a
// null on.
Bytes Save(qs::IContainer& c) {
  Bytes bytes;
  EXPECT_TRUE(dynamic_cast<qs::IGetBinarySupport&>(c).GetBinary(bytes, false));
  return bytes;
}

// Runs `fn` and turns a container element error into its reason code. 0 means that nothing was
// thrown; an exception of another type passes through and fails the test.
template <typename Fn>
int ContainerReason(Fn&& fn) {
  try {
    fn();
  } catch (const qs::ContainerElementAccessError& e) {
    return e.reason();
  }
  return 0;
}

// The counterpart for array slots. `index` is written only when the error is caught, so a caller
// can preset it to a value that shows whether an error came.
template <typename Fn>
int ArrayReason(Fn&& fn, std::uint32_t* index = nullptr) {
  try {
    fn();
  } catch (const qs::ArrayElementAccessError& e) {
    if (index) *index = e.index();
    return e.reason();
  }
  return 0;
}

// The names serve error texts alone: the binary form stores just the id, which is why a loaded
// container can be read with a tag of another name.
constexpr qs::Tag T1{1, L"1"};
constexpr qs::Tag T2{2, L"2"};
constexpr qs::Tag T3{3, L"3"};
constexpr qs::Tag T7{7, L"7"};

struct ExampleCase {
  const char* name;
  std::function<void(qs::IContainer&)> fill;
  const char* hex;
};

// The form is big-endian: an 8-byte element count, then for each element a 4-byte id, a 4-byte
// type code and the value. For "ushort 5 at 1" that is count 1, id 1, type 4 and the value 00 05,
// 18 bytes together. Array slots have a type code and no id.
TEST(StlDTreeBinary, WorkedExamplesByteForByte) {
  const ExampleCase cases[] = {
      {"empty", [](qs::IContainer&) {}, "00 00 00 00 00 00 00 00"},
      {"ushort 5 at 1", [](qs::IContainer& c) { c.Write(T1, std::uint16_t{5}); },
       "00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 04 00 05"},
      {"version 1.0", [](qs::IContainer& c) { qs::WriteVersion(c, qs::kVersionTag, 1, 0); },
       "00 00 00 00 00 00 00 01 00 00 FF 00 00 00 00 0D 00 00 00 00 00 00 00 02 00 00 00 04 00 01 00 00 00 04 00 00"},
      {"version member", [](qs::IContainer& c) { c.WriteVersion(qs::kVersionTag, qs::Version{1, 0}); },
       "00 00 00 00 00 00 00 01 00 00 FF 00 00 00 00 0D 00 00 00 00 00 00 00 02 00 00 00 04 00 01 00 00 00 04 00 00"},
      {"wide ab at 2", [](qs::IContainer& c) { c.Write(T2, std::wstring(L"ab")); },
       "00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 0A 00 00 00 00 00 00 00 02 00 61 00 62"},
      {"int64 -2 at 3", [](qs::IContainer& c) { c.Write(T3, std::int64_t{-2}); },
       "00 00 00 00 00 00 00 01 00 00 00 03 00 00 00 07 FF FF FF FF FF FF FF FE"},
      {"true at 7", [](qs::IContainer& c) { c.Write(T7, true); },
       "00 00 00 00 00 00 00 01 00 00 00 07 00 00 00 0B 01"},
      {"empty narrow string", [](qs::IContainer& c) { c.Write(T1, std::string()); },
       "00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 09 00 00 00 00 00 00 00 00"},
      {"empty byte block", [](qs::IContainer& c) { c.Write(T1, Bytes{}); },
       "00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0C 00 00 00 00 00 00 00 00"},
      {"narrow and block",
       [](qs::IContainer& c) {
         // A text or block is an 8-byte length followed by its bytes, without a terminator: "hi"
         // is length 2, then 68 69.
         c.Write(T1, std::string("hi"));
         c.Write(T2, Bytes{0xDE, 0xAD});
       },
       "00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 09 00 00 00 00 00 00 00 02 68 69 "
       "00 00 00 02 00 00 00 0C 00 00 00 00 00 00 00 02 DE AD"},
      {"every scalar width",
       [](qs::IContainer& c) {
         // Negative values keep their own width in two's complement: the char -1 is FF, the 16-bit
         // -2 is FF FE and the 32-bit -3 is FF FF FF FD.
         c.Write(qs::Tag{1, L"a"}, char{-1});
         c.Write(qs::Tag{2, L"b"}, std::uint8_t{0x80});
         c.Write(qs::Tag{3, L"c"}, std::int16_t{-2});
         c.Write(qs::Tag{4, L"d"}, std::int32_t{-3});
         c.Write(qs::Tag{5, L"e"}, std::uint32_t{0x01020304});
         c.Write(qs::Tag{6, L"f"}, std::uint64_t{0x0102030405060708});
         c.Write(qs::Tag{7, L"g"}, false);
       },
       "00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 01 FF 00 00 00 02 00 00 00 02 80 "
       "00 00 00 03 00 00 00 03 FF FE 00 00 00 04 00 00 00 05 FF FF FF FD "
       "00 00 00 05 00 00 00 06 01 02 03 04 00 00 00 06 00 00 00 08 01 02 03 04 05 06 07 08 "
       "00 00 00 07 00 00 00 0B 00"},
      {"wide beyond the basic plane", [](qs::IContainer& c) { c.Write(T1, std::wstring(L"\U0001F600")); },
       "00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0A 00 00 00 00 00 00 00 02 D8 3D DE 00"},
      {"nested container in array",
       [](qs::IContainer& c) {
         // The slot holds type 0E, and the form of the inner container follows at once with its
         // own count, so nesting needs no length or end mark.
         auto a = c.CreateArray(T1, 1);
         a->CreateContainer(0)->Write(T2, std::uint8_t{9});
       },
       "00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0D 00 00 00 00 00 00 00 01 00 00 00 0E "
       "00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 02 09"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = tree::CreateContainer();
    tc.fill(*c);
    Bytes bytes = Save(*c);
    // Passing the literal through Hex and back evens out its spacing, and a mismatch prints as
    // readable hex.
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(tc.hex)));
    // The announced size must equal the bytes really written, since a caller may reserve room by
    // it.
    EXPECT_EQ(dynamic_cast<tree::ContainerImpl&>(*c).GetSize(), bytes.size());
    // The loaded form saves to the same bytes.
    auto loaded = tree::CreateContainer(bytes);
    EXPECT_EQ(ToHex(tree::ToBinary(*loaded)), ToHex(bytes));
  }
}

TEST(StlDTreeBinary, KeysSavedInAscendingUnsignedIdOrder) {
  auto c = tree::CreateContainer();
  c->Write(qs::Tag{300, L"a"}, std::uint8_t{1});
  // As a signed number this id would be negative and come first. Compared unsigned it comes last,
  // after 2, 300 (01 2C) and FF00, whatever the order of writing.
  c->Write(qs::Tag{0x80000000u, L"big"}, std::uint8_t{4});
  c->Write(qs::Tag{2, L"b"}, std::uint8_t{2});
  c->Write(qs::Tag{0xFF00, L"c"}, std::uint8_t{3});
  EXPECT_EQ(ToHex(Save(*c)), ToHex(Hex("00 00 00 00 00 00 00 04 "
                                       "00 00 00 02 00 00 00 02 02 "
                                       "00 00 01 2C 00 00 00 02 01 "
                                       "00 00 FF 00 00 00 00 02 03 "
                                       "80 00 00 00 00 00 00 02 04")));
}

// A tree with every value type, arrays of containers and containers of arrays.
void FillEverything(qs::IContainer& c) {
  c.Write(qs::Tag{1, L"c"}, char{'x'});
  c.Write(qs::Tag{2, L"uc"}, std::uint8_t{200});
  c.Write(qs::Tag{3, L"s"}, std::int16_t{-30000});
  c.Write(qs::Tag{4, L"us"}, std::uint16_t{60000});
  c.Write(qs::Tag{5, L"l"}, std::int32_t{-2000000000});
  c.Write(qs::Tag{6, L"ul"}, std::uint32_t{4000000000u});
  c.Write(qs::Tag{7, L"i64"}, std::numeric_limits<std::int64_t>::min());
  c.Write(qs::Tag{8, L"u64"}, std::numeric_limits<std::uint64_t>::max());
  // The length 11 is 6 + 1 + 4 and has to be given: without it the string would end at the
  // embedded zero and the test would not show that texts are stored by length.
  c.Write(qs::Tag{9, L"str"}, std::string("narrow\0text", 11));
  // With 32-bit wide characters these are 8 characters but 9 UTF-16 units, because the last one
  // becomes a surrogate pair in the form.
  c.Write(qs::Tag{10, L"wstr"}, std::wstring(L"wide \u00e9\u4e2d\U0001F600"));
  c.Write(qs::Tag{11, L"b"}, true);
  c.Write(qs::Tag{12, L"bin"}, Bytes{0, 1, 2, 255});
  auto arr = c.CreateArray(qs::Tag{13, L"arr"}, 3);
  arr->Set(0, std::wstring(L"slot"));
  auto inner = arr->CreateContainer(1);
  inner->Write(qs::Tag{1, L"x"}, std::int32_t{42});
  auto innerArr = inner->CreateArray(qs::Tag{2, L"y"}, 2);
  innerArr->Set(0, false);
  // An array of no slots is a set slot of its parent, unlike a slot that was never written, so the
  // tree can still be saved.
  innerArr->CreateArray(1, 0);
  arr->CreateArray(2, 1)->CreateContainer(0);
  auto sub = c.CreateContainer(qs::Tag{14, L"sub"});
  sub->CreateArray(qs::Tag{1, L"a"}, 1)->Set(0, std::uint64_t{7});
}

TEST(StlDTreeBinary, EveryTypeRoundTripsAndSavesToTheSameBytes) {
  auto c = tree::CreateContainer();
  FillEverything(*c);
  Bytes first = Save(*c);
  auto loaded = tree::CreateContainer(first);
  // Equal bytes show that loading and saving agree with each other. The typed reads below are
  // still needed, because a value misread and miswritten in the same way would pass this
  // comparison.
  EXPECT_EQ(tree::ToBinary(*loaded), first);

  char ch = 0;
  std::uint8_t uc = 0;
  std::int16_t s = 0;
  std::uint16_t us = 0;
  std::int32_t l = 0;
  std::uint32_t ul = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::string str;
  std::wstring wstr;
  bool b = false;
  Bytes bin;
  loaded->Read(qs::Tag{1, L"c"}, ch);
  loaded->Read(qs::Tag{2, L"uc"}, uc);
  loaded->Read(qs::Tag{3, L"s"}, s);
  loaded->Read(qs::Tag{4, L"us"}, us);
  loaded->Read(qs::Tag{5, L"l"}, l);
  loaded->Read(qs::Tag{6, L"ul"}, ul);
  loaded->Read(qs::Tag{7, L"i64"}, i64);
  loaded->Read(qs::Tag{8, L"u64"}, u64);
  loaded->Read(qs::Tag{9, L"str"}, str);
  loaded->Read(qs::Tag{10, L"wstr"}, wstr);
  loaded->Read(qs::Tag{11, L"b"}, b);
  loaded->Read(qs::Tag{12, L"bin"}, bin);
  EXPECT_EQ(ch, 'x');
  EXPECT_EQ(uc, 200);
  EXPECT_EQ(s, -30000);
  EXPECT_EQ(us, 60000);
  EXPECT_EQ(l, -2000000000);
  EXPECT_EQ(ul, 4000000000u);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(str, std::string("narrow\0text", 11));
  EXPECT_EQ(wstr, L"wide \u00e9\u4e2d\U0001F600");
  EXPECT_TRUE(b);
  EXPECT_EQ(bin, (Bytes{0, 1, 2, 255}));

  auto arr = loaded->GetArray(qs::Tag{13, L"arr"});
  ASSERT_EQ(arr->Size(), 3u);
  arr->Get(0, wstr);
  EXPECT_EQ(wstr, L"slot");
  auto inner = arr->GetContainer(1);
  inner->Read(qs::Tag{1, L"x"}, l);
  EXPECT_EQ(l, 42);
  auto innerArr = inner->GetArray(qs::Tag{2, L"y"});
  ASSERT_EQ(innerArr->Size(), 2u);
  innerArr->Get(0, b);
  EXPECT_FALSE(b);
  EXPECT_EQ(innerArr->GetArray(1)->Size(), 0u);
  // The handle returned by GetArray is a temporary; the container in its slot is empty, so
  // reaching it without an error is the whole check.
  EXPECT_NO_THROW(arr->GetArray(2)->GetContainer(0));
  loaded->GetContainer(qs::Tag{14, L"sub"})->GetArray(qs::Tag{1, L"a"})->Get(0, u64);
  EXPECT_EQ(u64, 7u);
}

// Both elements have id 1: first the ushort 5, then the one-character text 41. Reading a ushort
// afterwards reports a wrong type, not a missing element, so the later one has replaced the first,
// type included.
TEST(StlDTreeBinary, LaterDuplicateIdWinsOnLoad) {
  auto c = tree::CreateContainer(Hex("00 00 00 00 00 00 00 02 "
                                     "00 00 00 01 00 00 00 04 00 05 "
                                     "00 00 00 01 00 00 00 09 00 00 00 00 00 00 00 01 41"));
  std::string text;
  c->Read(T1, text);
  EXPECT_EQ(text, "A");
  EXPECT_EQ(ContainerReason([&] {
              std::uint16_t v;
              c->Read(T1, v);
            }),
            qs::reason::kInvalidType);
}

TEST(StlDTreeBinary, ElementsOutOfOrderLoadSortedAndTheLastOfAnIdWins) {
  auto c = tree::CreateContainer(Hex("00 00 00 00 00 00 00 04 "
                                     "00 00 00 03 00 00 00 02 0A "
                                     "00 00 00 01 00 00 00 02 0B "
                                     "00 00 00 03 00 00 00 02 0C "
                                     "00 00 00 02 00 00 00 02 0D"));
  const std::pair<qs::Tag, std::uint8_t> expected[] = {{T1, 0x0B}, {T2, 0x0D}, {T3, 0x0C}};
  for (const auto& [tag, value] : expected) {
    std::uint8_t v = 0;
    c->Read(tag, v);
    EXPECT_EQ(v, value) << tag.id;
  }
  // Four elements went in and three come out: the count is that of the unique ids, and id 3 keeps
  // 0C, its later value, instead of 0A.
  EXPECT_EQ(ToHex(tree::ToBinary(*c)), "00 00 00 00 00 00 00 03 00 00 00 01 00 00 00 02 0B "
                                       "00 00 00 02 00 00 00 02 0D 00 00 00 03 00 00 00 02 0C");
}

TEST(StlDTreeBinary, BoolLoadsAnyNonZeroByteAsTrueAndTrailingBytesAreIgnored) {
  // The value byte is 7F, and DE AD lies beyond the single declared element, where the loader has
  // already stopped.
  auto c = tree::CreateContainer(Hex("00 00 00 00 00 00 00 01 00 00 00 07 00 00 00 0B 7F DE AD"));
  bool b = false;
  c->Read(T7, b);
  EXPECT_TRUE(b);
}

// A chain of `levels` containers, the root included.
Bytes NestedForm(int levels) {
  // Each outer container takes 16 bytes: count 1, id 1 and type 0E. The last is an empty container
  // of 8 zero bytes, so 64 levels make 63 * 16 + 8 = 1016 bytes.
  Bytes out;
  for (int i = 1; i < levels; ++i) {
    auto part = Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0E");
    out.insert(out.end(), part.begin(), part.end());
  }
  auto last = Hex("00 00 00 00 00 00 00 00");
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

// Arrays nested in arrays below the root.
Bytes NestedArrays(int levels) {
  // The root counts as a level here too: for 2 the loop adds nothing and the result is a root with
  // one empty array. Further arrays take 12 bytes each, not 16, since a slot has no id.
  Bytes out = Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0D");
  for (int i = 2; i < levels; ++i) {
    auto part = Hex("00 00 00 00 00 00 00 01 00 00 00 0D");
    out.insert(out.end(), part.begin(), part.end());
  }
  auto last = Hex("00 00 00 00 00 00 00 00");
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

TEST(StlDTreeBinary, HostileInputRaisesInvalidData) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Several counts are chosen so that careless arithmetic would accept them. An element count of
  // 2^32 cut to 32 bits is 0, an empty container. The wide count 0x8000000000000001 doubled to
  // bytes wraps around to 2, just what the data holds. The type code 01 00 00 04 would be a ushort
  // if its high bits were dropped.
  const Case cases[] = {
      {"no bytes", {}},
      {"fewer than 8 bytes", Hex("00 00 00 00 00 00 00")},
      {"one byte short", Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 04 00")},
      {"element header cut", Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00")},
      {"type code 0", Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00")},
      {"type code 15", Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0F 00")},
      {"type code with high bits", Hex("00 00 00 00 00 00 00 01 00 00 00 01 01 00 00 04 00 05")},
      {"array slot type 15",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0D 00 00 00 00 00 00 00 01 00 00 00 0F 00")},
      {"element count 2^32", Hex("00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 02 01")},
      {"element count max", Hex("FF FF FF FF FF FF FF FF 00 00 00 01 00 00 00 02 01")},
      {"narrow count 2^32",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 09 00 00 00 01 00 00 00 00 41 42")},
      {"narrow count max",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 09 FF FF FF FF FF FF FF FF 41 42")},
      {"wide count 2^32",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0A 00 00 00 01 00 00 00 00 00 41")},
      {"wide count overflowing twice",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0A 80 00 00 00 00 00 00 01 00 41")},
      {"wide odd byte", Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0A 00 00 00 00 00 00 00 01 00")},
      // Only the low 32 bits would give 2, which the data holds: still refused.
      {"block length high bits",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0C 00 00 00 01 00 00 00 02 AA BB")},
      {"block length past end",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0C 00 00 00 00 00 00 00 03 AA BB")},
      {"array count 2^32",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0D 00 00 00 01 00 00 00 00 00 00 00 02 01")},
      {"array count max",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0D FF FF FF FF FF FF FF FF 00 00 00 02 01")},
      {"array slot cut", Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0D 00 00 00 00 00 00 00 02 00 00 00 "
                             "02 01 00 00 00 02")},
      {"nested container count max",
       Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0E FF FF FF FF FF FF FF FF")},
      {"containers 65 deep", NestedForm(65)},
      {"containers 1000 deep", NestedForm(1000)},
      {"arrays 65 deep", NestedArrays(65)},
      {"arrays 100000 deep", NestedArrays(100000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The type matters as much as the refusal: a huge count must not surface as bad_alloc, nor
    // deep nesting exhaust the stack.
    EXPECT_THROW(tree::CreateContainer(tc.bytes), qs::InvalidDataError);
  }
}

TEST(StlDTreeBinary, NestingUpToTheLimitLoadsAndSaves) {
  // 64 levels with the root included is the deepest form accepted; the malformed cases above hold
  // the other side of the border, 65.
  EXPECT_NO_THROW(tree::CreateContainer(NestedForm(64)));
  EXPECT_NO_THROW(tree::CreateContainer(NestedArrays(64)));

  auto root = tree::CreateContainer();
  std::shared_ptr<qs::IContainer> level = root;
  // Starting at 1 counts the root, so 63 containers are added and `level` ends at the innermost of
  // 64.
  for (int i = 1; i < 64; ++i) level = level->CreateContainer(T1);
  Bytes bytes = Save(*root);
  EXPECT_EQ(bytes, NestedForm(64));
  // One level more has no form that the loader accepts: refused on save.
  level->CreateContainer(T1);
  // Filled beforehand to show that a refused save leaves the buffer as it was, when replacing as
  // well as when appending.
  Bytes untouched{1, 2, 3};
  EXPECT_FALSE(root->GetBinary(untouched, true));
  EXPECT_FALSE(root->GetBinary(untouched, false));
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

TEST(StlDTreeBinary, ArrayWithUnsetSlotIsRefusedOnSave) {
  auto c = tree::CreateContainer();
  c->Write(T1, std::int32_t{1});
  // The gap sits two levels down and in the middle of the array, so the check has to walk the
  // whole tree before a byte is written, even though the element at T1 is fine.
  auto arr = c->CreateContainer(T2)->CreateArray(T3, 3);
  arr->Set(0, std::int32_t{1});
  arr->Set(2, std::int32_t{3});
  Bytes bytes{9, 9};
  EXPECT_FALSE(c->GetBinary(bytes, true));
  EXPECT_EQ(bytes, (Bytes{9, 9}));
  EXPECT_FALSE(c->GetBinary(bytes, false));
  EXPECT_EQ(bytes, (Bytes{9, 9}));
  // GetBinary reports the missing slot by returning false; ToBinary returns the bytes themselves
  // and so has to throw.
  EXPECT_THROW(tree::ToBinary(*c), qs::InvalidDataError);
  // Filling the gap is enough to make the same tree savable: the refused attempts left no lasting
  // mark on it.
  arr->Set(1, std::int32_t{2});
  EXPECT_TRUE(c->GetBinary(bytes, false));
}

TEST(StlDTreeBinary, WideCharacterBeyondUnicodeIsRefusedOnSave) {
  auto c = tree::CreateContainer();
  // One above U+10FFFF, the last value that a surrogate pair can express. This needs a wchar_t of
  // 32 bits.
  c->Write(T1, std::wstring(1, static_cast<wchar_t>(0x110000)));
  Bytes bytes;
  EXPECT_FALSE(c->GetBinary(bytes, false));
  EXPECT_TRUE(bytes.empty());
}

TEST(StlDTreeBinary, LoneSurrogatesRoundTrip) {
  // The low half DC00 stands before the high half D800, so the two form no pair. Each has to be
  // kept as a character of its own and written back unchanged.
  auto loaded = tree::CreateContainer(
      Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0A 00 00 00 00 00 00 00 02 DC 00 D8 00"));
  EXPECT_EQ(ToHex(tree::ToBinary(*loaded)),
            "00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0A 00 00 00 00 00 00 00 02 DC 00 D8 00");
}

TEST(StlDTreeBinary, AppendKeepsThePrefixAndReplaceDropsIt) {
  auto first = tree::CreateContainer();
  first->Write(T1, std::uint16_t{5});
  auto second = tree::CreateContainer();
  second->Write(T7, true);
  Bytes bytes;
  ASSERT_TRUE(first->GetBinary(bytes, true));
  // Copied before the second call, because appending changes `bytes`, and the copy is what the
  // prefix is compared with.
  Bytes firstForm = bytes;
  ASSERT_TRUE(second->GetBinary(bytes, true));
  ASSERT_EQ(bytes.size(), firstForm.size() + dynamic_cast<tree::ContainerImpl&>(*second).GetSize());
  EXPECT_TRUE(std::equal(firstForm.begin(), firstForm.end(), bytes.begin()));
  // The appended part is a complete form by itself, with its own count and nothing that depends on
  // its offset.
  EXPECT_EQ(Bytes(bytes.begin() + firstForm.size(), bytes.end()), Save(*second));

  ASSERT_TRUE(second->GetBinary(bytes, false));
  EXPECT_EQ(bytes, Save(*second));
}

TEST(StlDTreeBinary, ChildHandleSavesItsOwnSubtree) {
  auto c = tree::CreateContainer();
  // A child handle acts as the root of its own save: the result starts with the child's count and
  // holds neither T1 nor the parent's count.
  auto child = c->CreateContainer(T1);
  child->Write(T2, std::uint8_t{1});
  Bytes bytes;
  ASSERT_TRUE(dynamic_cast<qs::IGetBinarySupport&>(*child).GetBinary(bytes, false));
  EXPECT_EQ(ToHex(bytes), "00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 02 01");
}

TEST(StlDTreeContainer, ReadingAnotherTypeRaisesReasonTwo) {
  // (what is written, what is read): never converted, not even across signedness.
  struct Case {
    const char* name;
    std::function<void(qs::IContainer&)> write;
    std::function<void(const qs::IContainer&)> read;
  };
  // The value 1 would fit each of the other scalar types, so these reads can fail on the stored
  // type alone, not on range.
  const Case cases[] = {
      {"ushort as short", [](auto& c) { c.Write(T1, std::uint16_t{1}); },
       [](const auto& c) { std::int16_t v; c.Read(T1, v); }},
      {"ulong as long", [](auto& c) { c.Write(T1, std::uint32_t{1}); },
       [](const auto& c) { std::int32_t v; c.Read(T1, v); }},
      {"long as ulong", [](auto& c) { c.Write(T1, std::int32_t{1}); },
       [](const auto& c) { std::uint32_t v; c.Read(T1, v); }},
      {"int64 as uint64", [](auto& c) { c.Write(T1, std::int64_t{1}); },
       [](const auto& c) { std::uint64_t v; c.Read(T1, v); }},
      {"uchar as char", [](auto& c) { c.Write(T1, std::uint8_t{1}); },
       [](const auto& c) { char v; c.Read(T1, v); }},
      {"char as uchar", [](auto& c) { c.Write(T1, char{1}); },
       [](const auto& c) { std::uint8_t v; c.Read(T1, v); }},
      {"long as int64", [](auto& c) { c.Write(T1, std::int32_t{1}); },
       [](const auto& c) { std::int64_t v; c.Read(T1, v); }},
      {"bool as uchar", [](auto& c) { c.Write(T1, true); },
       [](const auto& c) { std::uint8_t v; c.Read(T1, v); }},
      {"string as wstring", [](auto& c) { c.Write(T1, std::string("a")); },
       [](const auto& c) { std::wstring v; c.Read(T1, v); }},
      {"bytes as string", [](auto& c) { c.Write(T1, Bytes{1}); },
       [](const auto& c) { std::string v; c.Read(T1, v); }},
      {"array as container", [](auto& c) { c.CreateArray(T1, 0); },
       [](const auto& c) { c.GetContainer(T1); }},
      {"container as array", [](auto& c) { c.CreateContainer(T1); },
       [](const auto& c) { c.GetArray(T1); }},
      {"scalar as array", [](auto& c) { c.Write(T1, std::uint16_t{1}); },
       [](const auto& c) { c.GetArray(T1); }},
      {"array as scalar", [](auto& c) { c.CreateArray(T1, 0); },
       [](const auto& c) { std::uint16_t v; c.Read(T1, v); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = tree::CreateContainer();
    tc.write(*c);
    // Reason 2 rather than 1: the element is found and then refused for its type. Loading must
    // keep the exact type code, or the second check would differ.
    EXPECT_EQ(ContainerReason([&] { tc.read(*c); }), qs::reason::kInvalidType);
    // The same after a save and load.
    auto loaded = tree::CreateContainer(Save(*c));
    EXPECT_EQ(ContainerReason([&] { tc.read(*loaded); }), qs::reason::kInvalidType);
  }
}

TEST(StlDTreeContainer, AbsentKeyRaisesReasonOneWithTagInText) {
  auto c = tree::CreateContainer();
  c->Write(T1, std::int32_t{1});
  // The preset 77 must survive, as a failed read may not write to its target.
  std::int32_t v = 77;
  try {
    c->Read(qs::Tag{5, L"Name"}, v);
    FAIL() << "no error";
  } catch (const qs::ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), 1);
    EXPECT_EQ(e.tag_id(), 5u);
    EXPECT_EQ(e.tag_name(), L"Name");
    // This text is the place where the tag's name appears; it comes from the tag passed to Read,
    // since the container has no element with id 5.
    EXPECT_EQ(e.record()->description(), "container element not found, tag-id=5, tag-name=Name");
    EXPECT_STREQ(e.record()->category(), "ContainerElementAccessError");
  }
  EXPECT_EQ(v, 77);
  EXPECT_EQ(ContainerReason([&] { c->GetArray(T2); }), 1);
  EXPECT_EQ(ContainerReason([&] { c->GetContainer(T2); }), 1);
  // Through the const reference the const overloads of GetArray and GetContainer are chosen, so
  // both pairs are covered.
  const qs::IContainer& cc = *c;
  EXPECT_EQ(ContainerReason([&] { cc.GetArray(T2); }), 1);
  EXPECT_EQ(ContainerReason([&] { cc.GetContainer(T2); }), 1);
  EXPECT_FALSE(c->Contains(T2));
  EXPECT_TRUE(c->Contains(T1));
}

TEST(StlDTreeContainer, WritingAKeyTwiceKeepsTheSecondValueOfAnyType) {
  auto c = tree::CreateContainer();
  c->Write(T1, std::uint16_t{1});
  c->Write(T1, std::wstring(L"second"));
  std::wstring w;
  c->Read(T1, w);
  EXPECT_EQ(w, L"second");
  // Creating an array or container on a used id replaces the old element just as Write does; it
  // neither fails nor returns what was there.
  c->CreateArray(T1, 1)->Set(0, true);
  EXPECT_EQ(c->GetArray(T1)->Size(), 1u);
  c->CreateContainer(T1);
  EXPECT_EQ(ContainerReason([&] { c->GetArray(T1); }), 2);
  // One element is left after four writes to the same id, and what it replaced leaves no trace in
  // the form.
  EXPECT_EQ(ToHex(Save(*c)), "00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0E 00 00 00 00 00 00 00 00");
}

TEST(StlDTreeContainer, ElementKindIsTheStoredType) {
  auto c = tree::CreateContainer();
  c->Write(T1, std::wstring(L"x"));
  c->CreateArray(T2, 0);
  c->CreateContainer(T3);
  const auto loaded = tree::CreateContainer(Save(*c));
  // The cast gives both pointers the same type, without which the braced list would not compile.
  // The live tree and the loaded one then go through the same checks.
  for (const qs::IContainer* view : {static_cast<const qs::IContainer*>(c.get()), loaded.get()}) {
    EXPECT_EQ(qs::GetElementKind(*view, T1), qs::ElementKind::kValue);
    EXPECT_EQ(qs::GetElementKind(*view, T2), qs::ElementKind::kArray);
    EXPECT_EQ(qs::GetElementKind(*view, T3), qs::ElementKind::kContainer);
    EXPECT_EQ(qs::GetElementKind(*view, T7), qs::ElementKind::kAbsent);
  }
}

// A literal decays to a pointer, and the language prefers pointer to bool over the conversion to
// std::string. Without overloads for character pointers, "narrow" would be stored as the value
// true.
TEST(StlDTreeContainer, TextLiteralsAreStoredAsStrings) {
  auto c = tree::CreateContainer();
  c->Write(T1, "narrow");
  c->Write(T2, L"wide");
  auto a = c->CreateArray(T3, 2);
  a->Set(0, "n");
  a->Set(1, L"w");
  std::string n;
  std::wstring w;
  c->Read(T1, n);
  c->Read(T2, w);
  EXPECT_EQ(n, "narrow");
  EXPECT_EQ(w, L"wide");
  a->Get(0, n);
  a->Get(1, w);
  EXPECT_EQ(n, "n");
  EXPECT_EQ(w, L"w");
}

TEST(StlDTreeContainer, HandlesShareNodesAndReplacedNodesDetach) {
  auto c = tree::CreateContainer();
  auto child = c->CreateContainer(T1);
  child->Write(T2, std::int32_t{5});
  std::int32_t v = 0;
  c->GetContainer(T1)->Read(T2, v);
  EXPECT_EQ(v, 5);
  // A second handle to the same node, not a copy: what it writes is read through `child`.
  auto again = c->GetContainer(T1);
  again->Write(T3, std::int32_t{6});
  child->Read(T3, v);
  EXPECT_EQ(v, 6);

  c->CreateContainer(T1);  // replaces the node
  child->Write(T7, std::int32_t{7});
  // The id now leads to the new, empty node. The old handle still works on the node it holds,
  // which is no longer reachable from `c`.
  EXPECT_FALSE(c->GetContainer(T1)->Contains(T7));
  EXPECT_TRUE(child->Contains(T7));
}

TEST(StlDTreeArray, SlotErrors) {
  auto c = tree::CreateContainer();
  auto a = c->CreateArray(T1, 2);
  a->Set(0, std::uint16_t{3});
  const qs::IArray& ca = *a;
  struct Case {
    const char* name;
    std::function<void()> op;
    int reason;
    std::uint32_t index;
  };
  // Reason 1 stands for an index past the end and also for a slot never set; reason 2 needs a set
  // slot of another type. With size 2, index 2 is the first one outside and index 1 is the unset
  // slot.
  const Case cases[] = {
      {"get at size", [&] { std::uint16_t v; ca.Get(2, v); }, 1, 2},
      {"get far beyond", [&] { std::uint16_t v; ca.Get(0xFFFFFFFFu, v); }, 1, 0xFFFFFFFFu},
      {"set at size", [&] { a->Set(2, std::uint16_t{1}); }, 1, 2},
      {"create array at size", [&] { a->CreateArray(2, 1); }, 1, 2},
      {"create container at size", [&] { a->CreateContainer(5); }, 1, 5},
      {"get array at size", [&] { ca.GetArray(2); }, 1, 2},
      {"get container at size", [&] { a->GetContainer(2); }, 1, 2},
      {"empty slot", [&] { std::uint16_t v; ca.Get(1, v); }, 1, 1},
      {"empty slot as array", [&] { ca.GetArray(1); }, 1, 1},
      {"empty slot as container", [&] { ca.GetContainer(1); }, 1, 1},
      {"other type", [&] { std::int16_t v; ca.Get(0, v); }, 2, 0},
      {"scalar as array", [&] { a->GetArray(0); }, 2, 0},
      {"scalar as container", [&] { ca.GetContainer(0); }, 2, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A value that no case expects, so an operation that throws nothing fails on the index as well
    // as on the reason.
    std::uint32_t index = 12345;
    EXPECT_EQ(ArrayReason(tc.op, &index), tc.reason);
    EXPECT_EQ(index, tc.index);
  }
  // Neither Set nor the create calls enlarge an array; its size is fixed when it is made.
  EXPECT_EQ(a->Size(), 2u);
}

TEST(StlDTreeContainer, TagNameThatCannotBeConvertedRaisesTheConversionError) {
  auto c = tree::CreateContainer();
  // A high surrogate with nothing after it has no valid conversion to narrow text.
  const wchar_t badName[] = {0xD800, 0};
  std::int32_t v = 0;
  try {
    // Id 9 is absent, so an element error is due, but its text needs the name. Converting the name
    // fails first, and that error comes out in place of the other.
    c->Read(qs::Tag{9, badName}, v);
    FAIL() << "no error";
  } catch (const qs::ContainerElementAccessError&) {
    FAIL() << "element error despite the name";
  } catch (const Quenta::Error& e) {
    EXPECT_EQ(e.record()->description(), "conv_to_char called WideCharToMultiByte() and failed.");
    EXPECT_EQ(e.code(), 0u);
  }
}

TEST(StlDTreeArray, ErrorTexts) {
  try {
    throw qs::ArrayElementAccessError(3, 1, "f", 1);
  } catch (const qs::ArrayElementAccessError& e) {
    EXPECT_EQ(e.record()->description(), "array element not found, index=3");
    EXPECT_STREQ(e.what(), "ArrayElementAccessError occured at f(1). Subsystem: 0x0. Code: 0x0. Description: "
                           "array element not found, index=3.");
  }
  // Reason 9 has no wording, so its place in the text stays empty and the space before the comma
  // remains.
  const struct {
    int reason;
    const char* text;
  } reasons[] = {{1, "array element not found, index=0"},
                 {2, "array element has invalid type, index=0"},
                 {3, "array element contains invalid data, index=0"},
                 {9, "array element , index=0"}};
  for (const auto& r : reasons) {
    EXPECT_EQ(qs::ArrayElementAccessError(0, r.reason, "f", 1).record()->description(), r.text);
  }
  // An error without a description ends after the code; the label is left out together with the
  // text.
  EXPECT_STREQ(qs::InvalidDataError("f", 2).what(), "Error occured at f(2). Subsystem: 0x0. Code: 0x0.");
}

// 63 arrays nested in one another below the root, each declaring as many
// slots as the input could hold; only the innermost has its slots: `slots`
// booleans. The outer arrays end after their first slot.
Bytes DeepArraysDeclaringEverything(std::uint32_t slots) {
  // A boolean slot takes 5 bytes, 4 of type and 1 of value, and 8 more hold the innermost count.
  // For 2,000,000 slots that is 10,000,008 bytes, so each outer array declares 2,000,001 slots, a
  // count that cannot be refused by comparing it with the bytes left.
  const std::uint64_t payload = 5ull * slots + 8;
  Bytes out = Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 0D");
  auto put64 = [&out](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  // 62 outer arrays and the innermost one make 63, which with the root reaches the limit of 64
  // levels, so the depth is not what ends the load.
  for (int level = 0; level < 62; ++level) {
    put64(payload / 5);
    out.insert(out.end(), {0, 0, 0, 0x0D});
  }
  put64(slots);
  for (std::uint32_t i = 0; i < slots; ++i) out.insert(out.end(), {0, 0, 0, 0x0B, 1});
  return out;
}

// Loads `bytes` in a child process whose address space is limited to what it
// uses now plus `headroom`. 0: InvalidDataError; 1: another exception; 2:
// loaded.
int LoadUnderAddressLimit(const Bytes& bytes, std::size_t headroom) {
  // The limit would hold for the rest of the process, so it is set in a child. The child leaves
  // through _exit, which skips exit handlers and the flushing of buffers inherited from the test
  // run.
  const pid_t pid = fork();
  if (pid == 0) {
    std::size_t pages = 0;
    // The first number in statm is the total size of the address space in pages, hence the
    // multiplication by the page size.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit r{limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
    try {
      tree::CreateContainer(bytes);
      _exit(2);
    } catch (const qs::InvalidDataError&) {
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus its number, so a crash during the load cannot be
  // mistaken for one of the results 0 to 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Memory follows what was read, never a declared count (declared counts at
// every level at once would reach gigabytes), and running out of memory
// during a load is bad input like any other.
TEST(StlDTreeLoad, MemoryFollowsTheInputAndExhaustionIsInvalidData) {
  if (platform::testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit this test sets";
  const Bytes bytes = DeepArraysDeclaringEverything(2'000'000);  // 10 MB
  struct Case {
    const char* name;
    std::size_t headroom;
  };
  // A slot takes 24 bytes in memory, so the innermost array needs about 48 MB: well within 512 MB,
  // but more than 24 MB. Reserving the declared counts of the 62 outer arrays would take almost 3
  // GB and fail in both cases.
  const Case cases[] = {
      {"room for what the input holds: it ends too early", std::size_t{512} << 20},
      {"less room than what the input holds", std::size_t{24} << 20},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(LoadUnderAddressLimit(bytes, tc.headroom), 0);
  }
}

// Large blocks that malloc maps directly are counted in hblkhd and not in uordblks, so the sum is
// needed to see big slot arrays.
std::uint64_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Takes up to `limit` bytes, counting what it granted; notes when it is asked
// while the heap holds more than it granted since it was made (something
// allocated without being taken first).
class CountingAllowance : public platform::DecodeAllowance {
 public:
  explicit CountingAllowance(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max())
      : limit_(limit), base_(HeapInUse()) {}
  bool Take(std::uint64_t bytes) override {
    // Looks before granting: what the heap holds at this moment must be covered by earlier grants,
    // and counting the new one first would hide an allocation made too early.
    Look();
    // taken_ never exceeds limit_, so the subtraction cannot wrap, whereas taken_ + bytes could
    // with the default limit. A refused request is not counted.
    if (bytes > limit_ - taken_) return false;
    taken_ += bytes;
    return true;
  }
  // Once set, the flag stays set, even if the heap shrinks again before the next look.
  void Look() { overdrawn_ = overdrawn_ || HeapInUse() > base_ + taken_; }
  std::uint64_t taken() const { return taken_; }
  bool overdrawn() const { return overdrawn_; }

 private:
  std::uint64_t limit_;
  std::uint64_t base_;
  std::uint64_t taken_ = 0;
  bool overdrawn_ = false;
};

// A root container of `count` booleans with ids from `count` down to 1: the
// loader sorts them with a borrowed buffer.
Bytes DescendingBooleans(std::uint32_t count) {
  Bytes out;
  auto put = [&out](std::uint64_t v, int bytes) {
    // The shift is signed so that it can fall below 0 and end the loop. For 4 bytes it runs 24,
    // 16, 8, 0, most significant byte first.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put(count, 8);
  // An element takes 9 bytes, so 300,000 of them with the count make 2,700,008. The unsigned id
  // stops at 0 before it could wrap.
  for (std::uint32_t id = count; id >= 1; --id) {
    put(id, 4);
    put(0x0B, 4);
    put(1, 1);
  }
  return out;
}

// What a load builds (the tree, the loader's scratch, the sort's buffer) is
// taken from its allowance before it is allocated: at no point of the load
// nor after it does the heap hold more than was charged, an allowance of
// exactly the charge suffices, and one below it ends the load as too large
// (a kind of invalid data) with nothing left held.
TEST(StlDTreeLoad, AnAllowanceIsChargedWhatTheLoadBuildsBeforeItIsBuilt) {
  if (platform::testing::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's heap is not the one mallinfo2 counts";
  const auto form = [](const std::function<void(qs::IContainer&)>& fill) {
    const auto c = tree::CreateContainer();
    fill(*c);
    return tree::ToBinary(*c);
  };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a long array of booleans", form([](qs::IContainer& c) {
         // A boolean grows from 5 bytes in the form to a slot of 24 in memory, so this array alone
         // needs 12 MB for 2.5 MB of input.
         const auto a = c.CreateArray(T1, 500'000);
         for (std::uint32_t i = 0; i < 500'000; ++i) a->Set(i, i % 2 == 0);
       })},
      {"many texts and blocks", form([](qs::IContainer& c) {
         const auto a = c.CreateArray(T1, 20'000);
         for (std::uint32_t i = 0; i < 20'000; ++i) {
           // With 32-bit wide characters this text takes 8 + 40 * 4 = 168 bytes in the tree,
           // against 80 bytes of UTF-16 in the form.
           if (i % 2 == 0) a->Set(i, std::wstring(40, L'w'));
           else a->Set(i, std::string(300, 'b'));
         }
       })},
      {"nested containers", form([](qs::IContainer& c) {
         const auto a = c.CreateArray(T1, 30'000);
         for (std::uint32_t i = 0; i < 30'000; ++i) a->CreateContainer(i)->Write(T2, std::uint8_t{1});
       })},
      {"elements out of order", DescendingBooleans(300'000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Made before the load, since its baseline is the heap at this point, and outside the block,
    // since its total is used after the tree is gone.
    CountingAllowance counted;
    {
      const auto loaded = tree::CreateContainer(tc.bytes, &counted);
      // Take looks only when more is requested; this look covers what was allocated after the last
      // request.
      counted.Look();
      EXPECT_FALSE(counted.overdrawn()) << "the heap held more than was charged";
      EXPECT_GT(counted.taken(), tc.bytes.size()) << "what the tree takes beyond its bytes is charged";
    }
    // Works because the same bytes lead to the same requests; a charge that varied between loads
    // would make this limit fail at random.
    CountingAllowance exact(counted.taken());
    EXPECT_NO_THROW(tree::CreateContainer(tc.bytes, &exact));
    // One byte less fails at the latest possible request, half of it somewhere in the middle and
    // 1000 near the start, so the release of a partly built tree is tried at different stages.
    for (const std::uint64_t limit : {counted.taken() - 1, counted.taken() / 2, std::uint64_t{1000}}) {
      CountingAllowance small(limit);
      const std::uint64_t at = HeapInUse();
      EXPECT_THROW(tree::CreateContainer(tc.bytes, &small), qs::DataTooLargeError) << limit;
      // The margin of 4096 bytes leaves room for small allocations that are not the load's, so a
      // leak below that size would not show here.
      EXPECT_LE(HeapInUse(), at + 4096) << "a refused load leaves nothing held";
    }
  }
}

TEST(StlDTreeLoad, LoadedContainerIsReadOnlyAndFailedReadsChangeNothing) {
  auto loaded = tree::CreateContainer(Hex("00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 04 00 05"));
  // Checked by the compiler: dereferencing a loaded container gives a const object, so the calls
  // that change a container cannot be made through it.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*loaded)>>);
  std::uint16_t v = 9;
  EXPECT_EQ(ContainerReason([&] { loaded->Read(T2, v); }), 1);
  EXPECT_EQ(v, 9);
  loaded->Read(T1, v);
  EXPECT_EQ(v, 5);
  // The size 8 would be enough for an empty container, so it is the null pointer that has to be
  // caught before the count is read.
  EXPECT_THROW(tree::CreateContainer(nullptr, 8), qs::InvalidDataError);
  EXPECT_THROW(tree::ContainerImpl::LoadBinary(nullptr, nullptr), qs::InvalidDataError);
}

}  // namespace
