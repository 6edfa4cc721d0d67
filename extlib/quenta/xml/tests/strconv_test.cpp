/*
 * Checks the hex and number conversions: round values, limits and the exact message of each
 * refusal. ErrorText() turns an expected exception into a string, so failures can be compared like
 * ordinary results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenta/error.h"
#include "quenta/xml/strconv.h"

using namespace Quenta::text;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Gives an empty string when f throws nothing, so a missing error shows up as a mismatch with the
// expected message.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Quenta::Error& e) {
    return e.record() ? e.record()->description() : std::string("<no record>");
  }
  return std::string();
}
}  // namespace

TEST(Hex, Byte2HexIsTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(byte2hex(Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(byte2hex(Bytes{}), "");
  EXPECT_EQ(byte2hex(Bytes{0x00, 0x10, 0x9c}), "00109c");
}

// The expected message shows which check refuses the input: odd length, a minus sign, other
// leading symbols, or the digit conversion. "0a0x" has a good first pair and fails on the second.
TEST(Hex, Hex2ByteAcceptsOnlyPairsOfHexDigits) {
  struct Case {
    const char* text;
    Bytes bytes;
    const char* error;  // nullptr: decodes to `bytes`
  } cases[] = {
      {"", {}, nullptr},
      {"0AFF", {0x0A, 0xFF}, nullptr},
      {"0aff", {0x0A, 0xFF}, nullptr},
      {"00", {0x00}, nullptr},
      {"abc", {}, "hex2byte(): invalid length"},
      {"zz", {}, "ston_h(): conversion failed"},
      {"az", {}, "ston_h(): conversion failed"},
      {"-1", {}, "hex2byte(): negative"},
      {" f", {}, "hex2byte(): invalid symbols"},
      {"+f", {}, "hex2byte(): invalid symbols"},
      {"0a0x", {}, "ston_h(): conversion failed"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(ErrorText([&] { hex2byte(c.text); }), c.error) << c.text;
    } else {
      EXPECT_EQ(hex2byte(c.text), c.bytes) << c.text;
    }
  }
}

TEST(Hex, ErrorsArePlainErrorsWithoutCause) {
  try {
    hex2byte("abc");
    FAIL();
  } catch (const Quenta::Error& e) {
    ASSERT_NE(e.record(), nullptr);
    EXPECT_STREQ(e.record()->category(), "Error");
    EXPECT_EQ(e.code(), 0u);
    EXPECT_EQ(e.subsystem(), 0);
    EXPECT_EQ(e.record()->next(), nullptr);
  }
}

TEST(Numbers, StonHAndNtos) {
  EXPECT_EQ(ston_h("ff", true), 255);
  EXPECT_EQ(ston_h("  1A", true), 26);
  EXPECT_EQ(ston_h("-10", true), -16);
  // With false as second argument, parsing stops at the first character that is not a hex digit;
  // with true the same text is refused.
  EXPECT_EQ(ston_h("1z", false), 1);
  EXPECT_EQ(ErrorText([] { ston_h("1z", true); }), "ston_h(): conversion failed");
  EXPECT_EQ(ErrorText([] { ston_h("", true); }), "ston_h(): conversion failed");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  EXPECT_EQ(ntos(std::int64_t{-9223372036854775807 - 1}), L"-9223372036854775808");
  EXPECT_EQ(ntos(std::uint64_t{18446744073709551615u}), L"18446744073709551615");
}
