// How the interceptor's log lines write numbers and identifiers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/types.h"

namespace norvascr {

// A 32-bit value in lower-case hexadecimal; `digits` 8 pads with zeros.
struct Hex {
  explicit Hex(std::int32_t v, int digits = 0) : value(static_cast<std::uint32_t>(v)), width(digits) {}
  std::uint32_t value;
  int width;
};
inline std::ostream& operator<<(std::ostream& os, const Hex& h) {
  char text[16];
  std::snprintf(text, sizeof text, h.width == 8 ? "%08x" : "%x", h.value);
  return os << text;
}
inline Hex Hex8(std::int32_t v) { return Hex(v, 8); }

// "{xxxxxxxx-xxxx-...}" in lower case.
inline std::string GuidText(const platform::Uuid& id) { return "{" + platform::text::UuidToString(id) + "}"; }

// A script text as the log shows it: never the text (it may be large, hold
// line breaks or what a user would not have written to a log), only its
// length in characters and the SHA-256 of its UTF-8 form.
inline std::string TextTraits(const std::wstring& text) {
  const std::string utf8 = platform::text::ToUtf8(text, platform::text::Unconvertible::kReplaceEach);
  const auto digest = platform::crypto::Sha256(utf8.data(), utf8.size());
  std::string out = std::to_string(text.size()) + " characters, sha256 ";
  char byte[3];
  for (const std::uint8_t b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    out += byte;
  }
  return out;
}

}  // namespace norvascr
