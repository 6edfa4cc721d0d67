/*
 * Converts text between wide strings, UTF-16 units and UTF-8, and handles UUIDs, release dates,
 * base64 and escaped lines. The UTF-8 side rests on shared helpers: Utf8Length decides whether a
 * character can be written and PutUtf8 writes it, while DecodeOne judges one sequence and
 * DecodeUtf8 turns a failure into an escape or an exception. Both encoding helpers recognise the
 * escapes U+DC80..U+DCFF, which lets invalid input survive a round trip. The UUID and date parsers
 * write their output argument only after the whole text has been accepted.
 */
#include "platform/text.h"

#include <cstdio>
#include <ctime>

namespace platform::text {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

// Both conversions size their result once and write through a pointer: a
// text of millions of characters (a report row on the wire) costs no call
// per character.
std::u16string ToUtf16(std::wstring_view s) {
  // The first pass counts units and rejects bad characters, so the second can write without bounds
  // checks. Both must split at the same 0x10000, or the pointer would run past the buffer.
  std::size_t units = 0;
  for (wchar_t wc : s) {
    const auto c = static_cast<char32_t>(wc);
    if (c > kMaxCodePoint) throw ConversionError("character above U+10FFFF cannot be written as UTF-16");
    units += c >= 0x10000 ? 2 : 1;
  }
  std::u16string out(units, u'\0');
  char16_t* p = out.data();
  for (wchar_t wc : s) {
    auto c = static_cast<char32_t>(wc);
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten,
      // 0x200, give 0xDE00.
      c -= 0x10000;
      *p++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *p++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *p++ = static_cast<char16_t>(c);
    }
  }
  return out;
}

std::wstring FromUtf16(std::u16string_view s) {
  std::wstring out(s.size(), L'\0');  // at most one character per unit
  wchar_t* p = out.data();
  const char16_t* u = s.data();
  const char16_t* const end = u + s.size();
  for (; u < end; ++u) {
    // The bound is tested before u[1] is read, so a high surrogate in last place falls to the else
    // branch and is kept as it is.
    if (*u >= 0xD800 && *u <= 0xDBFF && u + 1 < end && u[1] >= 0xDC00 && u[1] <= 0xDFFF) {
      *p++ = static_cast<wchar_t>(0x10000 + ((char32_t(*u) - 0xD800) << 10) + (char32_t(u[1]) - 0xDC00));
      ++u;
    } else {
      *p++ = static_cast<wchar_t>(*u);
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

namespace {

// The length of the UTF-8 form of `c`; 0 when it has none.
std::size_t Utf8Length(char32_t c) {
  if (c < 0x80) return 1;
  // This must precede the surrogate test, which covers the same range and would return 0.
  if (c >= 0xDC80 && c <= 0xDCFF) return 1;  // an escaped raw byte
  if (IsSurrogate(c) || c > kMaxCodePoint) return 0;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

// Writes the UTF-8 form of `c` (Utf8Length(c) bytes, not 0) at `p`; returns
// where it ended.
char* PutUtf8(char32_t c, char* p) {
  // A surrogate outside the escape range or a value above U+10FFFF would be encoded here as if it
  // were valid, hence the need to check Utf8Length first.
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c >= 0xDC80 && c <= 0xDCFF) {
    *p++ = static_cast<char>(c - 0xDC00);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

}  // namespace

std::string ToUtf8(std::wstring_view s) {
  std::size_t bytes = 0;
  for (wchar_t wc : s) {
    const auto c = static_cast<char32_t>(wc);
    const std::size_t n = Utf8Length(c);
    if (n == 0) {
      throw ConversionError(IsSurrogate(c) ? "lone surrogate cannot be written as UTF-8"
                                           : "character above U+10FFFF cannot be written as UTF-8");
    }
    bytes += n;
  }
  std::string out(bytes, '\0');
  char* p = out.data();
  for (wchar_t wc : s) p = PutUtf8(static_cast<char32_t>(wc), p);
  return out;
}

std::string ToUtf8(std::wstring_view s, Unconvertible policy) {
  std::string out;
  // A starting size only: a character can take up to four bytes, and append grows the string as
  // needed.
  out.reserve(s.size());
  for (wchar_t wc : s) {
    const auto c = static_cast<char32_t>(wc);
    if (Utf8Length(c) != 0) {
      char buf[4];
      out.append(buf, static_cast<std::size_t>(PutUtf8(c, buf) - buf));
      continue;
    }
    // The first two policies drop what was already converted and stop at the first such character;
    // only kReplaceEach goes on.
    switch (policy) {
      case Unconvertible::kEmptyText:
        return {};
      case Unconvertible::kQuestionMark:
        return "?";
      case Unconvertible::kReplaceEach:
        out.push_back('?');
        break;
    }
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at `p` (before `end`); returns its length, or 0
// when the bytes there are not a valid, shortest-form sequence of a
// non-surrogate character.
std::size_t DecodeOne(const unsigned char* p, const unsigned char* end, char32_t& c) {
  const unsigned char b0 = *p;
  std::size_t len;
  // The smallest character that needs len bytes. 0xC0 0xAF decodes to 0x2F, below the two-byte
  // minimum 0x80, and is refused; otherwise one character would have several byte forms and would
  // not re-encode to the same bytes.
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2; c = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; c = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; c = b0 & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, which reads p[1] to p[len - 1].
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = p[k];
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > kMaxCodePoint || IsSurrogate(c)) return 0;
  return len;
}

// The characters of `s` (at most one per byte), written through a pointer
// into a text sized once; a byte that begins no valid sequence is escaped
// (lenient) or raises (strict).
std::wstring DecodeUtf8(std::string_view s, bool strict) {
  std::wstring out(s.size(), L'\0');
  wchar_t* o = out.data();
  const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = begin + s.size();
  for (const unsigned char* p = begin; p < end;) {
    // Meaningful only when DecodeOne returns a nonzero length; a refused sequence may leave a
    // partial value in it.
    char32_t c;
    const std::size_t n = DecodeOne(p, end, c);
    if (n == 0) {
      if (strict) throw ConversionError("invalid UTF-8 at byte " + std::to_string(p - begin));
      *o++ = static_cast<wchar_t>(0xDC00 + *p);
      // Only one byte is skipped, so the next is tried as a fresh start: 0xE2 0x82 'a' gives
      // U+DCE2, U+DC82 and 'a'. ASCII bytes always decode, so an escaped byte is at least 0x80.
      ++p;
    } else {
      *o++ = static_cast<wchar_t>(c);
      p += n;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

std::wstring FromUtf8(std::string_view s) { return DecodeUtf8(s, false); }

std::wstring FromUtf8Strict(std::string_view s) { return DecodeUtf8(s, true); }

std::string UuidToString(const Uuid& u) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.Data1, u.Data2, u.Data3,
                u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
  return buf;
}

std::wstring UuidToWString(const Uuid& u) {
  // The text is plain ASCII, so widening it char by char gives the right characters.
  std::string s = UuidToString(u);
  return std::wstring(s.begin(), s.end());
}

namespace {

template <typename Char>
bool ParseUuid(std::basic_string_view<Char> s, Uuid& out) {
  // Braces are accepted only as a pair: 36 characters with a single brace make 37 and fail the
  // length test below.
  if (s.size() == 38) {
    if (s.front() != Char('{') || s.back() != Char('}')) return false;
    s = s.substr(1, 36);
  }
  if (s.size() != 36) return false;
  std::uint8_t bytes[16];
  std::size_t bi = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != Char('-')) return false;
      ++i;
      continue;
    }
    auto hex = [](Char ch) -> int {
      if (ch >= Char('0') && ch <= Char('9')) return int(ch - Char('0'));
      if (ch >= Char('a') && ch <= Char('f')) return int(ch - Char('a')) + 10;
      if (ch >= Char('A') && ch <= Char('F')) return int(ch - Char('A')) + 10;
      return -1;
    };
    // The groups have even lengths, so a pair never reaches across a hyphen, and the last one
    // starts at 34, which keeps s[i + 1] inside the text.
    int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[bi++] = static_cast<std::uint8_t>((hi << 4) | lo);
    i += 2;
  }
  Uuid u;
  u.Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
  u.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  u.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) u.Data4[i] = bytes[8 + i];
  out = u;
  return true;
}

}  // namespace

bool UuidFromString(std::wstring_view s, Uuid& out) { return ParseUuid<wchar_t>(s, out); }
bool UuidFromString(std::string_view s, Uuid& out) { return ParseUuid<char>(s, out); }

std::wstring EscapeForLine(std::wstring_view s) {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out;
  out.reserve(s.size());
  for (const wchar_t c : s) {
    const auto v = static_cast<std::uint32_t>(c);
    // Doubling keeps the output unambiguous: a backslash typed in the name cannot be taken for the
    // start of an escape.
    if (c == L'\\') {
      out += L"\\\\";
    } else if (v < 0x20 || v == 0x7F || (v >= 0xDC80 && v <= 0xDCFF)) {
      // The low eight bits are the byte in both cases: U+000A gives 0a, U+DCFF gives ff. This
      // branch must come before the next, whose surrogate range includes these escapes.
      const std::uint32_t byte = v & 0xFF;
      out += L"\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if ((v >= 0x80 && v <= 0x9F) || v == 0x2028 || v == 0x2029 || (v >= 0xD800 && v <= 0xDFFF)) {
      out += L"\\u";
      // Four digits are enough, since no character that reaches this branch is above 0xFFFF.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The size is unsigned, so comparing i with size() - 2 would wrap for inputs shorter than two
  // bytes; adding to i does not.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    // One or two bytes are left and the missing bits stay zero. "fo" gives 0x666F00, whose six-bit
    // values 25, 38 and 60 are Z, m and 8, so the result is "Zm8=".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

bool LeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; this keeps
  // yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080
  // - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

bool ParseReleaseDate(std::string_view text, std::int64_t& seconds) {
  if (text.size() != 12 && text.size() != 14) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto piece = [&](std::size_t at, std::size_t n) {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::int64_t year = piece(0, 4), month = piece(4, 2), day = piece(6, 2), hour = piece(8, 2),
                     minute = piece(10, 2), second = text.size() == 14 ? piece(12, 2) : 0;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested first, so && stops before kDays could be read out of bounds. Second
  // 60 is refused, so a leap second cannot be expressed.
  const bool valid = year >= 1601 && month >= 1 && month <= 12 && day >= 1 &&
                     day <= kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0) && hour <= 23 && minute <= 59 &&
                     second <= 59;
  if (!valid) return false;
  seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
            minute * 60 + second;
  return true;
}

std::string FormatReleaseDate(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[32] = {};
  if (::gmtime_r(&time, &utc) == nullptr || std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc) == 0) return {};
  return text;
}

}  // namespace platform::text
