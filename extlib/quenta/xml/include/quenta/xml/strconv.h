// Number and hexadecimal texts used by the XML value forms. Failures raise a
// plain Quenta::Error (category "Error", subsystem 0, code 0) with the message
// named below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quenta::text {

// Decimal text of a 64-bit number ("ntos(): conversion failed").
std::wstring ntos(std::int64_t value);
std::wstring ntos(std::uint64_t value);

// A signed 32-bit number read as hexadecimal (leading blanks skipped, a sign
// allowed). In strict mode nothing may follow the number. Raises
// "ston_h(): conversion failed".
std::int32_t ston_h(std::string_view text, bool strict);

// Two lower-case hexadecimal digits per byte, no separators.
std::string byte2hex(const std::vector<std::uint8_t>& bytes);
std::string byte2hex(std::uint8_t byte);

// The reverse of byte2hex; upper-case digits are accepted. Raises
// "hex2byte(): invalid length" (odd length), "ston_h(): conversion failed"
// (a pair that is no number), "hex2byte(): negative" (a signed pair) and
// "hex2byte(): invalid symbols" (anything but two hexadecimal digits).
std::vector<std::uint8_t> hex2byte(std::string_view text);

}  // namespace Quenta::text
