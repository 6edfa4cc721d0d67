/*
 * Checks the text conversions against fixed inputs and expected outputs, including malformed ones.
 * Round trips show that nothing is lost between the encoders and decoders, and the UUID and date
 * tests also check that a refused text leaves the output variable unchanged. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

using namespace platform;
using namespace platform::text;

TEST(Utf16, PairsJoinAndLoneSurrogatesKeepTheirValue) {
  // Seven units give six characters, since only 0xD83D 0xDE00 is a pair. 0xD800 is followed by
  // 'b', 0xDC00 has no high surrogate before it, and 0xDBFF ends the input, where there is no next
  // unit to look at.
  const std::u16string units = {u'a', 0xD83D, 0xDE00, 0xD800, u'b', 0xDC00, 0xDBFF};
  std::wstring w = FromUtf16(units);
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[1], static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(w[2], static_cast<wchar_t>(0xD800));
  EXPECT_EQ(w[4], static_cast<wchar_t>(0xDC00));
  EXPECT_EQ(ToUtf16(w), units);  // any UTF-16 input re-encodes to the same units
  EXPECT_THROW(ToUtf16(std::wstring(1, static_cast<wchar_t>(0x110000))), ConversionError);
}

TEST(Utf8, RoundTripsAndKeepsInvalidBytes) {
  const std::wstring w = L"Kl\u00e4ger \u20ac \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(w)), w);
  EXPECT_EQ(ToUtf8(w), "Kl\xc3\xa4ger \xe2\x82\xac \xf0\x9f\x98\x80");

  // Invalid sequences: stray continuation, truncated, overlong, encoded surrogate.
  for (std::string bad : {std::string("a\x80z"), std::string("\xe2\x82"), std::string("\xc0\xaf"),
                          std::string("\xed\xa0\x80"), std::string("\xff\xfe")}) {
    std::wstring decoded = FromUtf8(bad);
    // The truncated 0xE2 0x82, for example, decodes to U+DCE2 U+DC82 and is written back as the
    // same two bytes.
    EXPECT_EQ(ToUtf8(decoded), bad);
    EXPECT_THROW(FromUtf8Strict(bad), ConversionError);
  }
  EXPECT_THROW(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), ConversionError);
}

TEST(Utf8, UnconvertibleCharactersFollowTheChosenPolicy) {
  const std::wstring lone(1, static_cast<wchar_t>(0xD800));
  const std::wstring above(1, static_cast<wchar_t>(0x110000));
  // The two characters without a UTF-8 form stand among convertible ones, so the result shows
  // whether the text before, between and after them is kept.
  const std::wstring mixed = L"a\u00e4" + lone + L"b" + above + L"\xDC80";
  const struct {
    Unconvertible policy;
    std::string out;
  } cases[] = {
      {Unconvertible::kEmptyText, ""},
      {Unconvertible::kQuestionMark, "?"},
      {Unconvertible::kReplaceEach, "a\xc3\xa4?b?\x80"},  // a kept raw byte is still written back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUtf8(mixed, c.policy), c.out) << static_cast<int>(c.policy);
    // A text that converts comes out as the throwing form gives it.
    EXPECT_EQ(ToUtf8(L"Kl\u00e4ger \U0001F600\xDCFF", c.policy), ToUtf8(L"Kl\u00e4ger \U0001F600\xDCFF"));
  }
}

TEST(LineText, NamesCannotBreakLinesAndStayValidText) {
  // The name with an embedded NUL is built with an explicit length of 5, or it would end after
  // "nul".
  const struct {
    std::wstring name;
    std::wstring line;
  } cases[] = {
      {L"plain name.txt", L"plain name.txt"},
      {L"caf\u00e9 \u4e2d", L"caf\u00e9 \u4e2d"},
      {L"a\nb\rc\td", L"a\\x0ab\\x0dc\\x09d"},
      {std::wstring(L"nul\0x", 5), L"nul\\x00x"},
      {L"back\\slash\\x0a", L"back\\\\slash\\\\x0a"},  // never read as an escape
      {FromUtf8("bad\xff\xfe"), L"bad\\xff\\xfe"},             // the bytes that are no UTF-8
      {L"del\x7f c1\x85 sep\u2028", L"del\\x7f c1\\u0085 sep\\u2028"},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), L"\\ud800"},
  };
  for (const auto& c : cases) {
    const std::wstring line = EscapeForLine(c.name);
    EXPECT_EQ(line, c.line) << ToUtf8(line);
    EXPECT_NO_THROW(ToUtf16(line));
    // An escape such as U+DCFF left in the line would be written as a raw byte and make the strict
    // decoder throw, so this also shows that none remains.
    EXPECT_EQ(FromUtf8Strict(ToUtf8(line)), line);  // valid UTF-8 too
  }
}

TEST(UuidText, FormatsAndParses) {
  Uuid u{0x65e81704, 0x0526, 0x4e1a, {0x83, 0x17, 0x69, 0xee, 0x1d, 0x1b, 0xa1, 0x08}};
  EXPECT_EQ(UuidToWString(u), L"65e81704-0526-4e1a-8317-69ee1d1ba108");
  Uuid back;
  ASSERT_TRUE(UuidFromString(L"65E81704-0526-4E1A-8317-69EE1D1BA108", back));
  EXPECT_EQ(back, u);
  ASSERT_TRUE(UuidFromString(std::string("{65e81704-0526-4e1a-8317-69ee1d1ba108}"), back));
  EXPECT_EQ(back, u);
  // In turn: empty, one digit short, a wrong separator, a digit that is not hexadecimal, and an
  // opening brace without its partner.
  for (const wchar_t* bad : {L"", L"65e81704-0526-4e1a-8317-69ee1d1ba10", L"65e81704x0526-4e1a-8317-69ee1d1ba108",
                             L"65e81704-0526-4e1a-8317-69ee1d1ba10g", L"{65e81704-0526-4e1a-8317-69ee1d1ba108"}) {
    Uuid untouched = u;
    EXPECT_FALSE(UuidFromString(std::wstring_view(bad), untouched)) << bad;
    EXPECT_EQ(untouched, u);
  }
}

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648, section 10, and bytes above 0x7F.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00?", 4), "//4APw=="},
  };
  // In the last vector 0xFF 0xFE 0x00 gives the values 63, 63, 56 and 0, and the leftover 0x3F
  // gives 15 and 48, hence "//4APw==". Sign-extended bytes would spoil it.
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(Base64Encode(plain), encoded) << plain;
}

// Release dates are UTC: to the minute in twelve digits, to the second in
// fourteen; what is written reads back as the same second.
TEST(ReleaseDate, ReadsMinutesOrSecondsAndWritesSeconds) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"197001010001", 60},           {"19700101000001", 1},          {"202612150930", 1797327000},
      {"20261215093059", 1797327059}, {"202402291200", 1709208000},   {"20240229235959", 1709251199},
  };
  for (const auto& [text, seconds] : good) {
    std::int64_t read = -1;
    EXPECT_TRUE(ParseReleaseDate(text, read)) << text;
    EXPECT_EQ(read, seconds) << text;
    std::int64_t again = -1;
    // A twelve-digit input comes back as fourteen digits, so the seconds are compared and not the
    // text.
    EXPECT_TRUE(ParseReleaseDate(FormatReleaseDate(seconds), again)) << text;
    EXPECT_EQ(again, seconds) << FormatReleaseDate(seconds);
  }
  EXPECT_EQ(FormatReleaseDate(1797327059), "20261215093059");
  // Texts of 10, 13 and 15 digits fail on length, second 60 and 29 February 2023 on range. The
  // space, the plus sign and the letter stand in texts of an accepted length, so the digit check
  // must catch them.
  for (const char* bad : {"2026121509", "2026121509300", "202612150930590", "20261215093060", "202302291200",
                          "20261215 93059", "+20261215093", "", "2026121509305a"}) {
    std::int64_t untouched = 7;
    EXPECT_FALSE(ParseReleaseDate(bad, untouched)) << bad;
    EXPECT_EQ(untouched, 7) << bad;
  }
}
