/*
 * Turns numbers and bytes into text and back for the XML value forms. Numbers go through string
 * streams, whose fail state becomes a Quenta::Error. hex2byte cuts its input into pairs, parses
 * each with ston_h and checks the result by formatting it back with byte2hex, so the two
 * directions must keep agreeing on lower-case digits.
 */
#include "quenta/xml/strconv.h"

#include <cctype>
#include <iomanip>
#include <sstream>

#include "quenta/error.h"

namespace Quenta::text {

namespace {
template <typename T>
std::wstring NumberText(T value) {
  std::wostringstream out;
  out << value;
  if (!out) Quenta::ThrowError(0, 0, "ntos(): conversion failed", "text/strconv", __LINE__);
  return out.str();
}
}  // namespace

std::wstring ntos(std::int64_t value) { return NumberText(value); }
std::wstring ntos(std::uint64_t value) { return NumberText(value); }

std::int32_t ston_h(std::string_view text, bool strict) {
  std::istringstream in{std::string(text)};
  in.unsetf(std::ios::dec | std::ios::oct);
  in.setf(std::ios::hex, std::ios::basefield);
  std::int32_t value = 0;
  in >> value;
  // Also reached when the number does not fit: "80000000" is one above the int32_t maximum.
  if (in.fail()) Quenta::ThrowError(0, 0, "ston_h(): conversion failed", "text/strconv", __LINE__);
  if (strict) {
    // get() does not skip blanks, so even a trailing space counts as something left over.
    char extra;
    if (in.get(extra)) Quenta::ThrowError(0, 0, "ston_h(): conversion failed", "text/strconv", __LINE__);
  }
  return value;
}

std::string byte2hex(std::uint8_t byte) {
  static const char kDigits[] = "0123456789abcdef";
  // The high half comes first: 0x3C gives '3', then 'c'.
  return std::string{kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::string byte2hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += byte2hex(b);
  return out;
}

std::vector<std::uint8_t> hex2byte(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  if (text.size() % 2 != 0) Quenta::ThrowError(0, 0, "hex2byte(): invalid length", "msxml_variant", __LINE__);
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view pair = text.substr(i, 2);
    std::int32_t value = ston_h(pair, true);
    // Not every signed pair stops here: "-0" reads as 0 and "+5" as 5. The comparison below
    // refuses both, since they format back as "00" and "05".
    if (value < 0) Quenta::ThrowError(0, 0, "hex2byte(): negative", "msxml_variant", __LINE__);
    // Formatting the byte back and comparing leaves only two hexadecimal
    // digits as a valid pair (no blank, no sign).
    std::string lower{static_cast<char>(std::tolower(static_cast<unsigned char>(pair[0]))),
                      static_cast<char>(std::tolower(static_cast<unsigned char>(pair[1])))};
    if (value > 0xFF || byte2hex(static_cast<std::uint8_t>(value)) != lower) {
      Quenta::ThrowError(0, 0, "hex2byte(): invalid symbols", "msxml_variant", __LINE__);
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

}  // namespace Quenta::text
