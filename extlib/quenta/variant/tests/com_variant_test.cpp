/*
 * Tests the container that stores named values, arrays and nested containers and converts them to
 * and from a VARIANT. Most tests either write through a container, convert it and inspect the raw
 * cells, or build a client VARIANT by hand, load it and read typed values from it. The raw form is
 * an n x 2 array of names and values, which the helpers below address by flat position. Expected
 * failures are turned into small reason codes so that tables of cases can compare them, and
 * outputs are usually preset to a marker value to show that a refused read leaves them alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "quenta/serialization/com_variant.h"

namespace qs = Quenta::Serialization;
namespace cv = Quenta::Serialization::ComVariant;
namespace ole = platform::oleaut;
using ole::SafeArray;
using ole::SafeArrayBound;
using ole::Variant;

namespace {

// The VARIANT of a container handle.
Variant ToVariant(qs::IContainer& c) {
  Variant v;
  // The cast is to a reference, so a container without VARIANT support throws std::bad_cast here
  // instead of giving a null pointer.
  EXPECT_EQ(dynamic_cast<cv::IGetComVariantSupport&>(c).GetVariant(&v), platform::hresult::kOk);
  return v;
}

// A container VARIANT built by hand: n x 2 with the given lower bounds.
Variant MakeContainerVariant(const std::vector<std::pair<Variant, Variant>>& entries, std::int32_t lb1 = 0,
                             std::int32_t lb2 = 0, std::uint32_t columns = 2) {
  const auto n = static_cast<std::uint32_t>(entries.size());
  auto array = SafeArray::Create(ole::VT_VARIANT, {SafeArrayBound{n, lb1}, SafeArrayBound{columns, lb2}});
  for (std::uint32_t i = 0; i < n; ++i) {
    // The first dimension varies fastest in a SAFEARRAY's storage, so all names come first and all
    // values follow. With two entries, names are at 0 and 1 and values at 2 and 3. A third column,
    // if asked for, is left unfilled.
    array->variants()[i] = entries[i].first;
    array->variants()[n + i] = entries[i].second;
  }
  return Variant::FromArray(std::move(array));
}

// A one-dimensional array VARIANT of VARIANTs.
Variant MakeArrayVariant(std::vector<Variant> elements) {
  auto array = SafeArray::CreateVector(ole::VT_VARIANT, static_cast<std::uint32_t>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i) array->variants()[i] = std::move(elements[i]);
  return Variant::FromArray(std::move(array));
}

// Takes a flat storage position: in a container of n entries, name i is at i and its value at n +
// i. The reference points into the container's array, so a temporary container serves only within
// the same full expression.
const Variant& Cell(const Variant& container, std::size_t pos) { return container.array()->variants()[pos]; }

// Gives 0 when `f` returns normally, the error's own reason for a container access error, and -1
// for any other exception. In these tests reason 1 goes with a name that is not there, and 2 with
// an element of the wrong kind or a value that does not convert.
template <typename F>
int ContainerReason(F&& f) {
  try {
    f();
  } catch (const qs::ContainerElementAccessError& e) {
    return e.reason();
  } catch (...) {
    return -1;
  }
  return 0;
}

// The array counterpart also reports the index. Success is {0, 0}, so a failure at index 0 differs
// from it only by its reason, as in {2, 0}.
template <typename F>
std::pair<int, std::uint32_t> ArrayReason(F&& f) {
  try {
    f();
  } catch (const qs::ArrayElementAccessError& e) {
    return {e.reason(), e.index()};
  } catch (...) {
    return {-1, 0};
  }
  return {0, 0};
}

// The names, not the ids, appear in the VARIANT's first column; hand-built containers use the same
// texts so that these tags find their entries.
constexpr qs::Tag kA{1, L"A"};
constexpr qs::Tag kB{2, L"B"};

}  // namespace

// Every value type goes through the VARIANT form and back unchanged, and is
// written with its fixed VARTYPE.
TEST(ComVariantContainer, EveryValueTypeRoundTripsWithItsVarType) {
  struct Case {
    const char* what;
    std::function<void(qs::IContainer&, const qs::Tag&)> write;
    ole::VarType vt;
    // Each check starts from a value other than the expected one, such as L"old" before reading
    // empty text, so a Read that does nothing fails.
    std::function<void(const qs::IContainer&, const qs::Tag&)> check;
  };
  // Holds a zero byte and bytes above 0x7F, which would expose cutting at a terminator or sign
  // trouble.
  const qs::Bytes block{0x00, 0xFF, 0x10, 0x80, 0x7F};
  // This is -9007199254740995. Doubles of this size are two apart, so an odd number cannot pass
  // through one without changing.
  const std::int64_t below_double = -(std::int64_t{1} << 53) - 3;
  const Case cases[] = {
      {"char", [](auto& c, auto& t) { c.Write(t, static_cast<char>(-7)); }, ole::VT_I1,
       [](auto& c, auto& t) { char v = 0; c.Read(t, v); EXPECT_EQ(v, -7); }},
      {"unsigned char", [](auto& c, auto& t) { c.Write(t, std::uint8_t{200}); }, ole::VT_UI1,
       [](auto& c, auto& t) { std::uint8_t v = 0; c.Read(t, v); EXPECT_EQ(v, 200); }},
      {"short", [](auto& c, auto& t) { c.Write(t, std::int16_t{-30000}); }, ole::VT_I2,
       [](auto& c, auto& t) { std::int16_t v = 0; c.Read(t, v); EXPECT_EQ(v, -30000); }},
      {"unsigned short", [](auto& c, auto& t) { c.Write(t, std::uint16_t{65535}); }, ole::VT_UI2,
       [](auto& c, auto& t) { std::uint16_t v = 0; c.Read(t, v); EXPECT_EQ(v, 65535); }},
      {"long", [](auto& c, auto& t) { c.Write(t, std::int32_t{INT32_MIN}); }, ole::VT_I4,
       [](auto& c, auto& t) { std::int32_t v = 0; c.Read(t, v); EXPECT_EQ(v, INT32_MIN); }},
      {"unsigned long", [](auto& c, auto& t) { c.Write(t, std::uint32_t{UINT32_MAX}); }, ole::VT_UI4,
       [](auto& c, auto& t) { std::uint32_t v = 0; c.Read(t, v); EXPECT_EQ(v, UINT32_MAX); }},
      {"signed 64-bit below -2^53", [=](auto& c, auto& t) { c.Write(t, below_double); }, ole::VT_BSTR,
       [=](auto& c, auto& t) { std::int64_t v = 0; c.Read(t, v); EXPECT_EQ(v, below_double); }},
      {"signed 64-bit minimum", [](auto& c, auto& t) { c.Write(t, std::numeric_limits<std::int64_t>::min()); },
       ole::VT_BSTR,
       [](auto& c, auto& t) { std::int64_t v = 0; c.Read(t, v); EXPECT_EQ(v, std::numeric_limits<std::int64_t>::min()); }},
      {"unsigned 64-bit maximum", [](auto& c, auto& t) { c.Write(t, UINT64_MAX); }, ole::VT_BSTR,
       [](auto& c, auto& t) { std::uint64_t v = 0; c.Read(t, v); EXPECT_EQ(v, UINT64_MAX); }},
      {"narrow string", [](auto& c, auto& t) { c.Write(t, std::string("Kl\xc3\xa4ger \xff")); }, ole::VT_BSTR,
       [](auto& c, auto& t) { std::string v; c.Read(t, v); EXPECT_EQ(v, "Kl\xc3\xa4ger \xff"); }},
      {"wide string", [](auto& c, auto& t) { c.Write(t, std::wstring(L"\u20ac x")); }, ole::VT_BSTR,
       [](auto& c, auto& t) { std::wstring v; c.Read(t, v); EXPECT_EQ(v, L"\u20ac x"); }},
      {"empty wide string", [](auto& c, auto& t) { c.Write(t, std::wstring()); }, ole::VT_BSTR,
       [](auto& c, auto& t) { std::wstring v = L"old"; c.Read(t, v); EXPECT_EQ(v, L""); }},
      {"bool true", [](auto& c, auto& t) { c.Write(t, true); }, ole::VT_BOOL,
       [](auto& c, auto& t) { bool v = false; c.Read(t, v); EXPECT_TRUE(v); }},
      {"bool false", [](auto& c, auto& t) { c.Write(t, false); }, ole::VT_BOOL,
       [](auto& c, auto& t) { bool v = true; c.Read(t, v); EXPECT_FALSE(v); }},
      {"byte block", [=](auto& c, auto& t) { c.Write(t, block); }, ole::VT_BSTR,
       [=](auto& c, auto& t) { qs::Bytes v; c.Read(t, v); EXPECT_EQ(v, block); }},
      {"empty byte block", [](auto& c, auto& t) { c.Write(t, qs::Bytes{}); }, ole::VT_BSTR,
       [](auto& c, auto& t) { qs::Bytes v{1}; c.Read(t, v); EXPECT_TRUE(v.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto container = cv::CreateContainer();
    c.write(*container, kA);
    c.check(*container, kA);  // read back from the tree itself
    Variant v = ToVariant(*container);
    ASSERT_EQ(v.vt(), ole::VT_ARRAY | ole::VT_VARIANT);
    EXPECT_EQ(Cell(v, 0), Variant::Bstr(L"A"));
    // With a single entry the array is 1 x 2, which puts the value right behind its name at
    // position 1.
    EXPECT_EQ(Cell(v, 1).vt(), c.vt);
    auto back = cv::CreateContainer(v);
    c.check(*back, kA);  // read back through the VARIANT form

  }
}

TEST(ComVariantContainer, SixtyFourBitValuesAreExactDecimalText) {
  auto c = cv::CreateContainer();
  c->Write(kA, std::int64_t{-9007199254740993});  // -(2^53 + 1): not representable as a double
  c->Write(kB, std::uint64_t{18446744073709551615u});
  Variant v = ToVariant(*c);
  // Two entries put the names at positions 0 and 1, so the values start at 2.
  EXPECT_EQ(Cell(v, 2), Variant::Bstr(L"-9007199254740993"));
  EXPECT_EQ(Cell(v, 3), Variant::Bstr(L"18446744073709551615"));

  // What a client may send for a 64-bit field.
  struct Case {
    Variant value;
    // Signed and unsigned expectations are separate because the ranges differ: 9223372036854775808
    // is 2^63, one above the signed maximum but fine as unsigned, while 18446744073709551616 is
    // 2^64 and fits neither.
    bool ok_signed;
    std::int64_t as_signed;
    bool ok_unsigned;
    std::uint64_t as_unsigned;
  } cases[] = {
      {Variant::Bstr(L"  12"), true, 12, true, 12},
      {Variant::Bstr(L"+7"), true, 7, true, 7},
      {Variant::Bstr(L"12 "), false, 0, false, 0},
      {Variant::Bstr(L"1x"), false, 0, false, 0},
      {Variant::Bstr(L""), false, 0, false, 0},
      {Variant::NullBstr(), false, 0, false, 0},
      {Variant::Bstr(L"-5"), true, -5, false, 0},  // no wrap-around into a huge unsigned value
      {Variant::Bstr(L"-9223372036854775808"), true, INT64_MIN, false, 0},
      {Variant::Bstr(L"9223372036854775808"), false, 0, true, 9223372036854775808u},
      {Variant::Bstr(L"18446744073709551616"), false, 0, false, 0},
      {Variant::I4(-3), true, -3, false, 0},
      {Variant::UI4(4000000000u), true, 4000000000, true, 4000000000u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.value.BstrText()) + " vt " + std::to_string(k.value.vt()));
    auto in = cv::CreateContainer(MakeContainerVariant({{Variant::Bstr(L"A"), k.value}}));
    // No case expects 99, so finding it afterwards means the refused read did not touch the
    // output.
    std::int64_t s = 99;
    std::uint64_t u = 99;
    EXPECT_EQ(ContainerReason([&] { in->Read(kA, s); }), k.ok_signed ? 0 : 2);
    EXPECT_EQ(ContainerReason([&] { in->Read(kA, u); }), k.ok_unsigned ? 0 : 2);
    EXPECT_EQ(s, k.ok_signed ? k.as_signed : 99);
    EXPECT_EQ(u, k.ok_unsigned ? k.as_unsigned : 99u);
  }
}

TEST(ComVariantContainer, ByteBlocksAreStrictBase64) {
  auto c = cv::CreateContainer();
  c->Write(kA, qs::Bytes{1, 2, 3, 4});
  // Bytes 1, 2, 3 fill the four characters AQID exactly. The single byte 4 left over gives 000001
  // and 000000, that is BA, and two padding characters complete the group.
  EXPECT_EQ(Cell(ToVariant(*c), 1), Variant::Bstr(L"AQIDBA=="));

  struct Case {
    const wchar_t* text;
    bool ok;
    // Bytes expected when `ok` is true; refused texts leave the list empty because the output is
    // compared with its preset value instead.
    qs::Bytes bytes;
  } cases[] = {
      {L"AQIDBA==", true, {1, 2, 3, 4}},
      {L"AQIDBQY=", true, {1, 2, 3, 5, 6}},
      {L"AQID", true, {1, 2, 3}},
      {L"", true, {}},
      {L"AQID=", true, {1, 2, 3}},  // nothing pending: trailing padding accepted
      {L"AQIDBA=", false, {}},      // two pending need exactly two "="
      {L"AQIDBQ==", true, {1, 2, 3, 5}},
      {L"AQIDBQY==", false, {}},    // three pending need exactly one "="
      {L"AQIDB", false, {}},        // one pending character
      {L"AQ===", false, {}},        // more than two "="
      {L"AQ=D", false, {}},         // a character after padding
      {L"AQ ID", false, {}},        // white space
      {L"AQID\n", false, {}},       // line break
      {L"AQ-D", false, {}},         // URL alphabet is not the standard one
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(k.text)));
    auto in = cv::CreateContainer(MakeContainerVariant({{Variant::Bstr(L"A"), Variant::Bstr(k.text)}}));
    // The marker block is longer than nothing and unlike every expected result, so it shows both
    // that an accepted empty text clears the output and that a refused text keeps it.
    qs::Bytes out{9, 9};
    EXPECT_EQ(ContainerReason([&] { in->Read(kA, out); }), k.ok ? 0 : 2);
    EXPECT_EQ(out, k.ok ? k.bytes : qs::Bytes({9, 9}));
  }
  // Every length and every byte value survive the encoding.
  for (std::size_t n = 0; n < 260; n += 1) {
    qs::Bytes b(n);
    // 37 is odd, so i * 37 + n runs through all 256 byte values once n reaches 256. The lengths
    // from 0 to 259 also cover each remainder modulo 3, and with it each form of padding.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + n);
    qs::Bytes back;
    ASSERT_TRUE(cv::DecodeBase64(cv::EncodeBase64(b), back));
    ASSERT_EQ(back, b);
  }
}

TEST(ComVariantContainer, VersionTextIsDigitsDotDigitsWithinSixteenBits) {
  auto c = cv::CreateContainer();
  // The member function stores a version as a single text cell, unlike the free function of the
  // same name used further down.
  c->WriteVersion(kA, qs::Version{1, 3});
  EXPECT_EQ(Cell(ToVariant(*c), 1), Variant::Bstr(L"1.3"));

  struct Case {
    const wchar_t* text;
    bool ok;
    // Leading zeros are accepted and dropped, so 007.01 reads as 7 and 1, but each part needs at
    // least one digit and must not exceed 65535.
    std::uint16_t major, minor;
  } cases[] = {
      {L"1.0", true, 1, 0},
      {L"65535.65535", true, 65535, 65535},
      {L"007.01", true, 7, 1},
      {L"1", false, 0, 0},
      {L"1.x", false, 0, 0},
      {L".1", false, 0, 0},
      {L"1.", false, 0, 0},
      {L"1.0.0", false, 0, 0},
      {L" 1.0", false, 0, 0},
      {L"-1.0", false, 0, 0},
      {L"65536.0", false, 0, 0},  // not cut to 16 bits
      {L"65537.0", false, 0, 0},  // would otherwise read as 1.0
      {L"1.65536", false, 0, 0},
      {L"99999999999999999999.0", false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(k.text)));
    auto in = cv::CreateContainer(MakeContainerVariant({{Variant::Bstr(L"A"), Variant::Bstr(k.text)}}));
    // 9.9 is not among the expected versions; both halves have to survive a refusal, including one
    // caused by the minor part alone, as in 1.65536.
    qs::Version v{9, 9};
    EXPECT_EQ(ContainerReason([&] { in->ReadVersion(kA, v); }), k.ok ? 0 : 2);
    EXPECT_EQ(v.major, k.ok ? k.major : 9);
    EXPECT_EQ(v.minor, k.ok ? k.minor : 9);
  }
  // kB was never written to this container, so the reason is 1 for a missing name and not 2 for
  // text that is not a version.
  EXPECT_EQ(ContainerReason([&] { qs::Version v; c->ReadVersion(kB, v); }), 1);

  // The serializers' version header (an array of two unsigned shorts) works here too.
  auto h = cv::CreateContainer();
  qs::WriteVersion(*h, qs::kVersionTag, 1, 2);
  // Reading from a container rebuilt from the VARIANT shows that the header survives the
  // conversion, not just the tree it was written to.
  auto back = cv::CreateContainer(ToVariant(*h));
  std::uint16_t major = 0, minor = 0;
  qs::ReadVersion(*back, qs::kVersionTag, major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
}

TEST(ComVariantContainer, ClientValuesAreConvertedOnRead) {
  // Each value is read both as a long and as a bool, since the outcomes can differ. 3000000000 is
  // above 2147483647 and is refused as a long, yet it is a non-zero number and reads as true. Null
  // is refused for both, while an empty VARIANT gives 0 and false.
  struct Case {
    const char* what;
    Variant value;
    int reason_long;
    std::int32_t as_long;
    int reason_bool;
    bool as_bool;
  } cases[] = {
      {"text 42", Variant::Bstr(L"42"), 0, 42, 0, true},
      {"text letter", Variant::Bstr(L"x"), 2, 0, 2, false},
      {"text 0", Variant::Bstr(L"0"), 0, 0, 0, false},
      {"short", Variant::I2(-2), 0, -2, 0, true},
      {"double", Variant::R8(2.5), 0, 2, 0, true},
      {"too large for long", Variant::Bstr(L"3000000000"), 2, 0, 0, true},
      {"null", Variant::Null(), 2, 0, 2, false},
      {"empty", Variant(), 0, 0, 0, false},
      {"byte array", Variant::FromArray(SafeArray::CreateVector(ole::VT_UI1, 2)), 2, 0, 2, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto in = cv::CreateContainer(MakeContainerVariant({{Variant::Bstr(L"A"), k.value}}));
    std::int32_t l = 77;
    bool b = false;
    EXPECT_EQ(ContainerReason([&] { in->Read(kA, l); }), k.reason_long);
    if (k.reason_long == 0) {
      EXPECT_EQ(l, k.as_long);
    } else {
      // After a refusal the long must still hold the 77 it started with.
      EXPECT_EQ(l, 77);
    }
    EXPECT_EQ(ContainerReason([&] { in->Read(kA, b); }), k.reason_bool);
    if (k.reason_bool == 0) {
      EXPECT_EQ(b, k.as_bool);
    }
  }

  // A null BSTR reads as empty text and an empty block; it never crashes.
  auto in = cv::CreateContainer(MakeContainerVariant({{Variant::Bstr(L"A"), Variant::NullBstr()}}));
  // All three outputs start non-empty, so the reads have to clear them. The same null BSTR is
  // refused for a 64-bit field, where empty text is not a number.
  std::wstring w = L"x";
  std::string s = "x";
  qs::Bytes bytes{1};
  in->Read(kA, w);
  in->Read(kA, s);
  in->Read(kA, bytes);
  EXPECT_EQ(w, L"");
  EXPECT_EQ(s, "");
  EXPECT_TRUE(bytes.empty());
}

TEST(ComVariantContainer, NamesKeepFirstWriteOrderAndAreMatchedExactly) {
  auto c = cv::CreateContainer();
  c->Write(qs::Tag{1, L"b"}, std::int32_t{1});
  c->Write(qs::Tag{2, L"a"}, std::int32_t{2});
  c->Write(qs::Tag{1, L"b"}, std::wstring(L"three"));  // replaces in place, any type
  Variant v = ToVariant(*c);
  std::int32_t ub = 0;
  ASSERT_EQ(v.array()->GetUBound(1, ub), platform::hresult::kOk);
  // Upper bound 1 means two rows: three writes under two names made two entries.
  EXPECT_EQ(ub, 1);
  EXPECT_EQ(Cell(v, 0), Variant::Bstr(L"b"));
  EXPECT_EQ(Cell(v, 1), Variant::Bstr(L"a"));
  // The last write went to "b", so its text replaces the long in the first row, and "b" keeps its
  // place ahead of "a".
  EXPECT_EQ(Cell(v, 2), Variant::Bstr(L"three"));
  EXPECT_EQ(Cell(v, 3), Variant::I4(2));

  EXPECT_TRUE(c->Contains(qs::Tag{99, L"a"}));  // the id plays no part
  EXPECT_FALSE(c->Contains(qs::Tag{2, L"A"}));
  EXPECT_FALSE(c->Contains(qs::Tag{2, L"a "}));
  std::int32_t l = 0;
  // A name differing only in case is simply missing, hence reason 1.
  EXPECT_EQ(ContainerReason([&] { c->Read(qs::Tag{2, L"A"}, l); }), 1);

  // A repeated name in a client VARIANT: a lookup finds the first.
  auto in = cv::CreateContainer(MakeContainerVariant(
      {{Variant::Bstr(L"A"), Variant::I4(1)}, {Variant::Bstr(L"A"), Variant::I4(2)}}));
  in->Read(kA, l);
  EXPECT_EQ(l, 1);
}

TEST(ComVariantContainer, EmptyContainerIsZeroByTwo) {
  auto c = cv::CreateContainer();
  Variant v = ToVariant(*c);
  ASSERT_EQ(v.vt(), ole::VT_ARRAY | ole::VT_VARIANT);
  EXPECT_EQ(v.array()->dims(), 2u);
  // Both start at 9 so that a bound that was never filled in cannot pass for a correct one.
  std::int32_t lb = 9, ub = 9;
  v.array()->GetLBound(1, lb);
  v.array()->GetUBound(1, ub);
  EXPECT_EQ(lb, 0);
  // The upper bound is the lower bound plus the count minus 1, so zero rows give 0 + 0 - 1 = -1.
  EXPECT_EQ(ub, -1);
  v.array()->GetUBound(2, ub);
  // The second dimension still has its two columns, 0 and 1, which keeps an empty container
  // distinguishable from an empty array.
  EXPECT_EQ(ub, 1);
  auto back = cv::CreateContainer(v);
  EXPECT_FALSE(back->Contains(kA));
}

TEST(ComVariantContainer, NestedArraysAndContainersRoundTrip) {
  auto c = cv::CreateContainer();
  // The three slots take one element of each kind: a plain value, a container and another array.
  auto items = c->CreateArray(kA, 3);
  items->Set(0, std::int32_t{5});
  auto inner = items->CreateContainer(1);
  // The write happens after the container was placed in its slot, so the handle must refer to the
  // tree itself and not to a copy.
  inner->Write(kB, std::wstring(L"deep"));
  auto sub = items->CreateArray(2, 2);
  sub->Set(0, true);
  sub->Set(1, std::uint64_t{1} << 60);
  auto child = c->CreateContainer(kB);
  child->Write(kA, std::uint8_t{9});

  // From here on the reads go through a second container built from the VARIANT, so nesting has to
  // survive both directions of the conversion.
  auto back = cv::CreateContainer(ToVariant(*c));
  auto arr = back->GetArray(kA);
  ASSERT_EQ(arr->Size(), 3u);
  std::int32_t l = 0;
  arr->Get(0, l);
  EXPECT_EQ(l, 5);
  std::wstring w;
  arr->GetContainer(1)->Read(kB, w);
  EXPECT_EQ(w, L"deep");
  auto sub_back = arr->GetArray(2);
  bool flag = false;
  std::uint64_t big = 0;
  sub_back->Get(0, flag);
  sub_back->Get(1, big);
  EXPECT_TRUE(flag);
  EXPECT_EQ(big, std::uint64_t{1} << 60);
  std::uint8_t u = 0;
  back->GetContainer(kB)->Read(kA, u);
  EXPECT_EQ(u, 9);

  // Writing through a handle reaches the tree; a UUID goes through the helpers.
  const platform::Uuid id{0x65e81704, 0x0526, 0x4e1a, {0x83, 0x17, 0x69, 0xee, 0x1d, 0x1b, 0xa1, 0x08}};
  auto g = cv::CreateContainer();
  qs::WriteGuid(*g, kA, id);
  platform::Uuid read_id;
  // The id is read from a container rebuilt from the VARIANT, so the helpers' representation must
  // pass the conversion as well.
  qs::ReadGuid(*cv::CreateContainer(ToVariant(*g)), kA, read_id);
  EXPECT_EQ(read_id, id);
}

TEST(ComVariantContainer, ConstLookupsAreLenientOthersStrict) {
  auto c = cv::CreateContainer();
  c->Write(kA, std::int32_t{4});
  c->CreateContainer(kB);
  // Same object, seen through a const reference: this alone selects the const overloads, which are
  // lenient where the non-const ones throw.
  const qs::IContainer& cc = *c;

  // Missing array reads as empty; a single value as a one-slot array.
  EXPECT_EQ(cc.GetArray(qs::Tag{3, L"none"})->Size(), 0u);
  auto single = cc.GetArray(kA);
  ASSERT_EQ(single->Size(), 1u);
  std::int32_t l = 0;
  single->Get(0, l);
  EXPECT_EQ(l, 4);
  auto wrapped = cc.GetArray(kB);
  // The container is wrapped as the only slot of an array, and slot 0 must still give it back as a
  // container.
  ASSERT_EQ(wrapped->Size(), 1u);
  EXPECT_NO_THROW(wrapped->GetContainer(0));
  EXPECT_FALSE(c->Contains(qs::Tag{3, L"none"})) << "the lenient results are not stored";

  // Missing container reads as empty; a value is still refused.
  EXPECT_FALSE(cc.GetContainer(qs::Tag{3, L"none"})->Contains(kA));
  // Leniency ends at a wrong kind: a plain value cannot stand in for a container, even through the
  // const overload.
  EXPECT_EQ(ContainerReason([&] { cc.GetContainer(kA); }), 2);

  // Non-const forms are strict.
  EXPECT_EQ(ContainerReason([&] { c->GetArray(qs::Tag{3, L"none"}); }), 1);
  // The call that wrapped the value in a one-slot array through `cc` is refused here with reason
  // 2.
  EXPECT_EQ(ContainerReason([&] { c->GetArray(kA); }), 2);
  EXPECT_EQ(ContainerReason([&] { c->GetContainer(qs::Tag{3, L"none"}); }), 1);
  EXPECT_EQ(ContainerReason([&] { c->GetContainer(kA); }), 2);
  EXPECT_EQ(ContainerReason([&] { c->Read(kB, l); }), 2);  // a container is not a leaf

  // Arrays: range, empty slots, kinds.
  auto a = c->CreateArray(qs::Tag{4, L"arr"}, 2);
  // Slot 1 is left unset on purpose; the checks below use it as the empty slot.
  a->Set(0, std::int32_t{1});
  const qs::IArray& ca = *a;
  // Valid indexes are 0 and 1. Reason 1 covers an index out of range as well as an empty slot, and
  // the second number is the index that was asked for.
  EXPECT_EQ(ArrayReason([&] { a->Set(2, std::int32_t{1}); }), std::make_pair(1, 2u));
  EXPECT_EQ(ArrayReason([&] { ca.Get(5, l); }), std::make_pair(1, 5u));
  EXPECT_EQ(ArrayReason([&] { ca.Get(1, l); }), std::make_pair(1, 1u));
  EXPECT_EQ(ArrayReason([&] { ca.GetArray(1); }), std::make_pair(1, 1u));
  // The non-const call refuses the plain value in slot 0 that the const call on the next line
  // wraps.
  EXPECT_EQ(ArrayReason([&] { a->GetArray(0); }), std::make_pair(2, 0u));
  EXPECT_EQ(ca.GetArray(0)->Size(), 1u);  // const: a leaf is wrapped
  EXPECT_EQ(ArrayReason([&] { ca.GetContainer(0); }), std::make_pair(2, 0u));
  EXPECT_EQ(ArrayReason([&] { a->CreateContainer(2); }), std::make_pair(1, 2u));
  std::wstring w;
  // Success gives {0, 0}; the stored long 1 is converted to text on the way out.
  EXPECT_EQ(ArrayReason([&] { ca.Get(0, w); }), std::make_pair(0, 0u));
  EXPECT_EQ(w, L"1");
}

TEST(ComVariantContainer, UnsetSlotAndPlatformFailuresAreRefused) {
  auto c = cv::CreateContainer();
  // Only slot 0 of two is set, so the conversion must stop at slot 1, which is the index expected
  // in the error.
  c->CreateArray(kA, 2)->Set(0, std::int32_t{1});
  // A recognisable value that has to survive each failed call below.
  Variant out = Variant::I4(5);
  EXPECT_EQ(ArrayReason([&] { c->GetVariant(&out); }), std::make_pair(1, 1u));
  EXPECT_EQ(out, Variant::I4(5));

  auto ok = cv::CreateContainer();
  // This container converts without trouble, so the errors that follow come from the injected
  // faults alone.
  ok->Write(kA, std::int32_t{1});
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayCreate, 0, 1);
  EXPECT_THROW(ok->GetVariant(&out), qs::InternalError);
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayAccess, 0, 1);
  EXPECT_THROW(ok->GetVariant(&out), qs::InternalError);
  // The remaining calls need the platform to work again; the last one on `out` must succeed.
  ole::faults::ClearFaults();
  EXPECT_EQ(out, Variant::I4(5));
  // A null output is reported through the return value and not by an exception.
  EXPECT_EQ(ok->GetVariant(nullptr), platform::hresult::kPointer);
  EXPECT_EQ(ok->GetVariant(&out), platform::hresult::kOk);

  // An output that cannot be cleared (its array is locked) raises the COM
  // error with the clearing's HRESULT and keeps what it held.
  Variant locked = Variant::FromArray(SafeArray::CreateVector(ole::VT_UI1, 2));
  const Variant before = locked;
  // The lock is taken on the array inside `locked`, not on the copy in `before`, and stays held to
  // the end of the test. Being declared later, it is released before the Variant that owns the
  // array is destroyed.
  ole::SafeArrayDataLock lock(locked.array());
  ASSERT_TRUE(lock.ok());
  try {
    ok->GetVariant(&locked);
    // Without this line the test would pass silently if GetVariant returned normally.
    ADD_FAILURE() << "no error raised";
  } catch (const ole::ComError& e) {
    EXPECT_EQ(e.hresult(), ole::hr::kArrayIsLocked);
  }
  EXPECT_EQ(locked, before);
}

TEST(ComVariantContainer, MalformedVariantsAreInvalidData) {
  // Depth 0 is an empty container and each pass wraps the previous result as the value of one
  // entry, so nested(2) is three containers deep.
  auto nested = [](int depth) {
    Variant v = MakeContainerVariant({});
    for (int i = 0; i < depth; ++i) v = MakeContainerVariant({{Variant::Bstr(L"n"), v}});
    return v;
  };
  auto three_dims = SafeArray::Create(ole::VT_VARIANT, {SafeArrayBound{1, 0}, SafeArrayBound{1, 0}, SafeArrayBound{1, 0}});
  // The three arrays are referred to by address from the cases below, so they are declared first
  // and outlive them.
  std::unique_ptr<SafeArray> null_array;
  // A reference that claims VARIANT elements but refers to a byte array.
  std::unique_ptr<SafeArray> byte_matrix = SafeArray::Create(ole::VT_I1, {SafeArrayBound{2, 0}, SafeArrayBound{2, 0}});
  std::unique_ptr<SafeArray> byte_vector = SafeArray::CreateVector(ole::VT_I1, 3);
  struct Case {
    const char* what;
    Variant v;
  } cases[] = {
      {"scalar", Variant::I4(1)},
      {"one dimension", MakeArrayVariant({})},
      {"three columns", MakeContainerVariant({{Variant::Bstr(L"A"), Variant::I4(1)}}, 0, 0, 3)},
      {"name is a number", MakeContainerVariant({{Variant::I4(1), Variant::I4(1)}})},
      {"name is a null BSTR", MakeContainerVariant({{Variant::NullBstr(), Variant::I4(1)}})},
      {"byte array", Variant::FromArray(SafeArray::Create(ole::VT_UI1, {SafeArrayBound{2, 0}, SafeArrayBound{2, 0}}))},
      {"value with three dimensions",
       MakeContainerVariant({{Variant::Bstr(L"A"), Variant::FromArray(std::move(three_dims))}})},
      {"value referring to no array",
       MakeContainerVariant({{Variant::Bstr(L"A"), Variant::RefToArray(ole::VT_VARIANT, &null_array)}})},
      {"reference to a byte matrix",
       MakeContainerVariant({{Variant::Bstr(L"A"), Variant::RefToArray(ole::VT_VARIANT, &byte_matrix)}})},
      {"reference to a byte vector",
       MakeContainerVariant({{Variant::Bstr(L"A"), Variant::RefToArray(ole::VT_VARIANT, &byte_vector)}})},
      {"value referring to no variant", MakeContainerVariant({{Variant::Bstr(L"A"), Variant::RefToVariant(nullptr)}})},
      {"nested too deep", nested(static_cast<int>(cv::kMaxNestingDepth) + 2)},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_THROW(cv::CreateContainer(k.v), qs::InvalidDataError);
  }
  // `top` on its own is a valid empty container; only the reference around it is refused.
  // References are followed for the values inside a container, as the next test shows.
  Variant top = MakeContainerVariant({});
  EXPECT_THROW(cv::CreateContainer(Variant::RefToVariant(&top)), qs::InvalidDataError);
  // Nesting as such is accepted, so the deep case above fails because of its depth.
  EXPECT_NO_THROW(cv::CreateContainer(nested(10)));
}

TEST(ComVariantContainer, ClientBoundsAndReferencesAreFollowed) {
  // Lower bounds other than 0 in both dimensions.
  auto in = cv::CreateContainer(MakeContainerVariant(
      {{Variant::Bstr(L"A"), Variant::I4(1)}, {Variant::Bstr(L"B"), Variant::Bstr(L"two")}}, 5, -1));
  std::int32_t l = 0;
  std::wstring w;
  // The bounds passed were 5 and -1, so the rows are numbered 5 and 6 and the columns -1 and 0.
  // The names and values must be found by their place from the lower bound, not by fixed indexes.
  in->Read(kA, l);
  in->Read(kB, w);
  EXPECT_EQ(l, 1);
  EXPECT_EQ(w, L"two");

  // A value passed by reference is copied, not kept as a pointer.
  auto target = std::make_unique<Variant>(Variant::I4(8));
  auto by_ref = cv::CreateContainer(MakeContainerVariant({{Variant::Bstr(L"A"), Variant::RefToVariant(target.get())}}));
  // The source is destroyed before the read, so a container that had kept the pointer could not
  // deliver the 8.
  target.reset();
  by_ref->Read(kA, l);
  EXPECT_EQ(l, 8);

  // DetachArray hands the array over to `elements`, whose address the reference holds, so the test
  // decides when the array dies.
  std::unique_ptr<SafeArray> elements = MakeArrayVariant({Variant::I4(3)}).DetachArray();
  auto array_ref = cv::CreateContainer(
      MakeContainerVariant({{Variant::Bstr(L"A"), Variant::RefToArray(ole::VT_VARIANT, &elements)}}));
  // Frees the array before its element is read; the 3 must come from the container's own copy.
  elements.reset();
  auto arr = array_ref->GetArray(kA);
  ASSERT_EQ(arr->Size(), 1u);
  arr->Get(0, l);
  EXPECT_EQ(l, 3);
}

TEST(ComVariantContainer, ElementKindIsTheNodeKind) {
  auto c = cv::CreateContainer();
  c->Write(qs::Tag{1, L"a"}, std::int32_t{1});
  // An array without slots and a container without entries both hold nothing, yet each must still
  // report its own kind after the conversion.
  c->CreateArray(qs::Tag{2, L"b"}, 0);
  c->CreateContainer(qs::Tag{3, L"c"});
  auto built = cv::CreateContainer(ToVariant(*c));
  // The same expectations apply to the tree as written and to the one rebuilt from its VARIANT.
  // The cast gives both list entries one pointer type, which the loop needs to deduce the list's
  // element type.
  for (const qs::IContainer* view : {static_cast<const qs::IContainer*>(c.get()), built.get()}) {
    EXPECT_EQ(qs::GetElementKind(*view, qs::Tag{1, L"a"}), qs::ElementKind::kValue);
    EXPECT_EQ(qs::GetElementKind(*view, qs::Tag{2, L"b"}), qs::ElementKind::kArray);
    EXPECT_EQ(qs::GetElementKind(*view, qs::Tag{3, L"c"}), qs::ElementKind::kContainer);
    // A missing name is an ordinary answer here, not an exception.
    EXPECT_EQ(qs::GetElementKind(*view, qs::Tag{4, L"d"}), qs::ElementKind::kAbsent);
  }
}
