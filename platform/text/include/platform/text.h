// Text conversions at the boundaries of the system.
//
// APIs carry std::wstring (32-bit wchar_t). Formats that hold 16-bit units
// (the binary container form, SQLite's *16 calls, the RPC wire) convert here,
// losslessly: a surrogate pair becomes one character, a lone surrogate keeps
// its own value, so any UTF-16 input re-encodes to the same units.
// File names and system calls use UTF-8; bytes that are not valid UTF-8 are
// kept as the characters U+DC80..U+DCFF and written back as the same bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform::text {

class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// wstring -> UTF-16 units. Characters above U+10FFFF raise ConversionError.
std::u16string ToUtf16(std::wstring_view s);
// UTF-16 units -> wstring. Never fails.
std::wstring FromUtf16(std::u16string_view s);

// wstring -> UTF-8. U+DC80..U+DCFF become the raw bytes 0x80..0xFF; any other
// surrogate or a character above U+10FFFF raises ConversionError.
std::string ToUtf8(std::wstring_view s);
// What ToUtf8 gives for a text holding a character without a UTF-8 form.
// Each caller chooses: a name for a system call usually wants kEmptyText (no
// file has that name), a text for a log or a message kReplaceEach.
enum class Unconvertible {
  kEmptyText,     // the whole text becomes ""
  kQuestionMark,  // the whole text becomes "?"
  kReplaceEach,   // each such character becomes '?', the rest stays
};
// wstring -> UTF-8 that never fails: as ToUtf8 above, except for what
// `policy` says.
std::string ToUtf8(std::wstring_view s, Unconvertible policy);

// UTF-8 -> wstring. Never fails: invalid bytes become U+DC80 + byte.
std::wstring FromUtf8(std::string_view s);
// UTF-8 -> wstring that refuses invalid input with ConversionError.
std::wstring FromUtf8Strict(std::string_view s);

// A name (of a file, a task) for one line of a text output: every character
// comes out as it is except control characters (U+0000..U+001F, U+007F) and
// the bytes kept from invalid UTF-8 (U+DC80..U+DCFF), which become "\xHH"
// (the byte), C1 controls, line and paragraph separators and other lone
// surrogates, which become "\uHHHH", and the backslash, which becomes "\\".
// A name cannot break or forge a line, and the output stays valid text.
std::wstring EscapeForLine(std::wstring_view s);

// A release date written as twelve digits "YYYYMMDDhhmm", or fourteen
// "YYYYMMDDhhmmss" (UTC, a calendar date from year 1601): its seconds since
// 1970. False for any other text.
bool ParseReleaseDate(std::string_view text, std::int64_t& seconds);
// The fourteen digits "YYYYMMDDhhmmss" of a time (seconds since 1970, UTC);
// empty when the time has no calendar date.
std::string FormatReleaseDate(std::int64_t seconds);

// The standard base64 form of `data` (RFC 4648 alphabet, "=" padding, no
// line breaks).
std::string Base64Encode(std::string_view data);

// UUID text: 36 lower-case hexadecimal characters in groups 8-4-4-4-12.
std::wstring UuidToWString(const Uuid& u);
std::string UuidToString(const Uuid& u);
// Accepts upper or lower case, with or without surrounding braces.
// Returns false (and leaves `out` alone) when the text is not a UUID.
bool UuidFromString(std::wstring_view s, Uuid& out);
bool UuidFromString(std::string_view s, Uuid& out);

}  // namespace platform::text
