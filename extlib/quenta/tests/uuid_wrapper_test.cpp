/*
 * Checks conversion between UUID values and text, the errors for bad text, fresh identifiers and
 * ordering. The two parsing overloads are told apart by the line number in the error record, 75
 * for the pointer form and 86 for the string form.
 */
#include "quenta/util/uuid_wrapper.h"

#include <gtest/gtest.h>

#include <set>

#include "quenta/error.h"

namespace {

const Quenta::UUID kSample = {0x65e81704, 0x0526, 0x4e1a, {0x83, 0x17, 0x69, 0xee, 0x1d, 0x1b, 0xa1, 0x08}};

TEST(UuidWrapper, TextRoundTrip) {
  EXPECT_EQ(Quenta::uuid_to_wstring(kSample), L"65e81704-0526-4e1a-8317-69ee1d1ba108");
  EXPECT_EQ(Quenta::uuid_from_string(L"65e81704-0526-4e1a-8317-69ee1d1ba108"), kSample);
  // Upper case digits are accepted on input but output is lower case, so such a text does not come
  // back letter for letter.
  EXPECT_EQ(Quenta::uuid_from_string(std::wstring(L"65E81704-0526-4E1A-8317-69EE1D1BA108")), kSample);
  EXPECT_EQ(Quenta::uuid_to_wstring(Quenta::UUID{}), L"00000000-0000-0000-0000-000000000000");
  for (int i = 0; i < 20; ++i) {
    const Quenta::UUID u = platform::Uuid::Create();
    EXPECT_EQ(Quenta::uuid_from_string(Quenta::uuid_to_wstring(u)), u);
  }
}

TEST(UuidWrapper, BadTextRaisesTheNamedError) {
  struct Case {
    // Picks the overload; a null text can only go through the pointer one.
    bool pointer_form;
    const wchar_t* text;
    std::uint32_t code;
    const char* what;
  };
  // Missing text gives code 0, malformed text 1705, which prints as 0x6a9. The braced text has 38
  // characters and fails on length. The last text has exactly 36, so it passes that check and its
  // final character has to be turned down by the parser.
  const Case cases[] = {
      {true, nullptr, 0, "Error occured at quenta/util/uuid_wrapper(75). Subsystem: 0x0. Code: 0x0."},
      {true, L"not a uuid", 1705, "Error occured at quenta/util/uuid_wrapper(75). Subsystem: 0x0. Code: 0x6a9."},
      {true, L"{65e81704-0526-4e1a-8317-69ee1d1ba108}", 1705, nullptr},
      {true, L"65e81704-0526-4e1a-8317-69ee1d1ba10", 1705, nullptr},
      {true, L"65e81704-0526-4e1a-8317-69ee1d1ba1088", 1705, nullptr},
      {true, L"65e81704x0526-4e1a-8317-69ee1d1ba108", 1705, nullptr},
      {true, L"g5e81704-0526-4e1a-8317-69ee1d1ba108", 1705, nullptr},
      {false, L"", 0, "Error occured at quenta/util/uuid_wrapper(86). Subsystem: 0x0. Code: 0x0."},
      {false, L"65e81704-0526-4e1a-8317-69ee1d1ba10\xD800", 1705,
       "Error occured at quenta/util/uuid_wrapper(86). Subsystem: 0x0. Code: 0x6a9."},
  };
  for (const Case& c : cases) {
    try {
      if (c.pointer_form) {
        Quenta::uuid_from_string(c.text);
      } else {
        Quenta::uuid_from_string(std::wstring(c.text));
      }
      ADD_FAILURE() << "no error for case " << (c.text ? "text" : "null");
    } catch (const Quenta::Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.subsystem(), 0);
      ASSERT_NE(e.record(), nullptr);
      EXPECT_EQ(e.record()->category(), nullptr);
      EXPECT_EQ(e.record()->line(), c.pointer_form ? 75u : 86u);
      if (c.what) {
        EXPECT_STREQ(e.what(), c.what);
      }
    }
  }
}

TEST(UuidWrapper, NewUuidIsBracedLowerCaseAndFresh) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 100; ++i) {
    const std::wstring s = new_uuid();
    // 36 characters of UUID plus two braces.
    ASSERT_EQ(s.size(), 38u);
    EXPECT_EQ(s.front(), L'{');
    EXPECT_EQ(s.back(), L'}');
    // The braces are cut off because uuid_from_string takes the bare form only.
    const std::wstring inner = s.substr(1, 36);
    for (wchar_t c : inner) EXPECT_TRUE(c == L'-' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')) << s;
    EXPECT_EQ(Quenta::uuid_to_wstring(Quenta::uuid_from_string(inner)), inner);
    EXPECT_TRUE(seen.insert(s).second);
  }
}

TEST(UuidWrapper, CompareOrdersFieldByField) {
  Quenta::UUID a = kSample, b = kSample;
  EXPECT_EQ(Quenta::uuid_compare(a, b), 0);
  // Only the last byte differs, 0x09 against 0x08, so the comparison has to reach the end.
  b.Data4[7] = 0x09;
  EXPECT_EQ(Quenta::uuid_compare(a, b), -1);
  EXPECT_EQ(Quenta::uuid_compare(b, a), 1);
  b = kSample;
  // The smaller Data1 makes b the lesser, although its Data2 of 0xffff exceeds 0x0526.
  b.Data1 = 0x00000001;
  b.Data2 = 0xffff;
  EXPECT_EQ(Quenta::uuid_compare(a, b), 1);  // Data1 decides first
  b = kSample;
  b.Data3 = 0x4e1b;
  EXPECT_EQ(Quenta::uuid_compare(a, b), -1);
}

}  // namespace
