/*
 * Expands a printf-like template without ever giving the template itself to the C library.
 * FormatText walks it once, copies plain characters and lets ReadDirective parse what follows a
 * '%' into a Directive. AppendArgument then compares the conversion with the kind the argument
 * really holds and writes it through AppendText or AppendNumber; for numbers NarrowSpec builds a
 * new specification from the checked fields alone. Arguments are used from left to right, and no
 * state is kept between calls.
 */
#include "platform/resources/format.h"

#include <cstdio>
#include <limits>
#include <string>

namespace platform::resources {
namespace {

// Bounds the width and the precision, and also sizes the stack buffer in AppendNumber, so a larger
// value here enlarges that buffer too.
constexpr int kMaxWidth = 1024;

// A parsed directive. Length modifiers are not kept, because the type of the argument decides the
// length.
struct Directive {
  // In the order written, repeats included; only characters of "-+ #0" get in.
  std::string flags;
  int width = -1;
  // -1 means not given, which differs from 0: "%f" prints 2.5 as 2.500000, while "%.0f" prints no
  // decimals.
  int precision = -1;
  wchar_t conversion = 0;
};

// Reads the directive that starts behind a '%' at `i`; on success `i` stands
// behind its conversion character.
bool ReadDirective(std::wstring_view format, std::size_t& i, Directive& d) {
  // Gives NUL past the end, so the code below can look ahead, even by two characters, without
  // testing the size each time.
  auto at = [&](std::size_t k) { return k < format.size() ? format[k] : L'\0'; };
  while (std::wstring_view(L"-+ #0").find(at(i)) != std::wstring_view::npos && at(i) != L'\0') {
    // The accepted flags are all ASCII, so narrowing keeps their value. A '0' at this place is a
    // flag, not a digit of the width: "%08d" gives the flag '0' and the width 8.
    d.flags.push_back(static_cast<char>(at(i)));
    ++i;
  }
  // Having no digits is no error: out then keeps what it held, -1 for a width and 0 for a
  // precision behind a bare point.
  auto number = [&](int& out) {
    if (at(i) < L'0' || at(i) > L'9') return true;
    long value = 0;
    while (at(i) >= L'0' && at(i) <= L'9') {
      value = value * 10 + (at(i) - L'0');
      // Tested after each digit, so value stays below 10250 and cannot overflow however long the
      // number is. "%1024d" is accepted, "%1025d" refused.
      if (value > kMaxWidth) return false;
      ++i;
    }
    out = static_cast<int>(value);
    return true;
  };
  // A '*' is not read as a width from the arguments; it fails the conversion test below and the
  // directive is refused.
  if (!number(d.width)) return false;
  if (at(i) == L'.') {
    ++i;
    // A point without digits means precision 0, as in C: "%.f" equals "%.0f".
    d.precision = 0;
    if (!number(d.precision)) return false;
  }
  // Length modifiers change nothing here: the argument's own kind decides.
  if (at(i) == L'I' && at(i + 1) == L'6' && at(i + 2) == L'4') {
    // Taken only as the complete "I64". In "%Id" the 'I' stays in place and is then refused as a
    // conversion.
    i += 3;
  } else {
    while (at(i) == L'h' || at(i) == L'l' || at(i) == L'L' || at(i) == L'w') ++i;
  }
  // NUL when the template ends inside the directive, as in "50%" or "%-5"; the next test refuses
  // it.
  const wchar_t c = at(i);
  // This list decides what can reach snprintf. Leaving out 'n' and 'p' matters: the first would
  // make the library write through an argument, the second expects a pointer, and FormatArg holds
  // none.
  if (std::wstring_view(L"diuxXocsSfFeEgG").find(c) == std::wstring_view::npos || c == L'\0') return false;
  d.conversion = c;
  ++i;
  return true;
}

// Builds the specification for snprintf from fields that ReadDirective has limited. "%-8.3hx" with
// the length "ll" becomes "%-8.3llx": the modifier of the template is gone and the one that fits
// the passed value stands in its place.
std::string NarrowSpec(const Directive& d, const char* length) {
  std::string flags = d.flags;
  // C leaves '#' undefined together with d, i and u, so it is dropped for these; for x, X, o and
  // the floating-point conversions it has a meaning and stays.
  if (d.conversion == L'd' || d.conversion == L'i' || d.conversion == L'u') std::erase(flags, '#');
  std::string spec = "%" + flags;
  if (d.width >= 0) spec += std::to_string(d.width);
  if (d.precision >= 0) spec += "." + std::to_string(d.precision);
  spec += length;
  spec.push_back(static_cast<char>(d.conversion));
  return spec;
}

// The length must name exactly the type T, "ll" for the 64-bit integers and "" for double. The
// specification is built at run time, so the compiler cannot check the pair, and a mismatch is
// undefined behaviour.
template <class T>
void AppendNumber(std::wstring& out, const Directive& d, const char* length, T value) {
  // 1424 bytes. The longest output is "%.1024f" of the largest double: a sign, 309 digits, the
  // point and 1024 decimals make 1335 characters, and the terminating NUL still fits.
  char buffer[kMaxWidth + 400];
  const int n = std::snprintf(buffer, sizeof buffer, NarrowSpec(d, length).c_str(), value);
  // Negative on an error, in which case buffer must not be used; 0 is a valid empty result, as for
  // "%.0d" with the value 0.
  if (n <= 0) return;
  // snprintf returns the length the full output would have, which can exceed the buffer; the limit
  // keeps the copy below within the bytes really written.
  const std::size_t len = std::min(static_cast<std::size_t>(n), sizeof buffer - 1);
  // Widens byte by byte; the cast to unsigned char keeps a byte above 127 from turning into a
  // negative value.
  for (std::size_t k = 0; k < len; ++k) out.push_back(static_cast<unsigned char>(buffer[k]));
}

// The precision cuts first and the width pads what is left: "%-6.3ls" with "abcdef" gives "abc"
// and three blanks. Both count wchar_t elements, not bytes. The view refers to the caller's text,
// which has to live until the call returns.
void AppendText(std::wstring& out, const Directive& d, std::wstring_view text) {
  if (d.precision >= 0 && text.size() > static_cast<std::size_t>(d.precision)) text = text.substr(0, d.precision);
  // The comparison comes before the subtraction, which is unsigned and would wrap to a huge number
  // for a text longer than the width.
  const std::size_t pad = d.width > 0 && static_cast<std::size_t>(d.width) > text.size() ? d.width - text.size() : 0;
  // The only flag that matters for a text; "%05s" therefore pads with blanks, not zeros.
  const bool left = d.flags.find('-') != std::string::npos;
  if (!left) out.append(pad, L' ');
  out.append(text);
  if (left) out.append(pad, L' ');
}

// False when the argument is not of the directive's kind.
bool AppendArgument(std::wstring& out, const Directive& d, const FormatArg& arg) {
  switch (d.conversion) {
    // Both letters do the same, because a text argument is always a std::wstring; the C
    // distinction between narrow and wide strings does not arise.
    case L's':
    case L'S':
      if (const auto* s = std::get_if<std::wstring>(&arg)) {
        AppendText(out, d, *s);
        return true;
      }
      return false;
    // The integer becomes a text of one character, so width and precision act as for a text: "%3c"
    // with 65 gives two blanks and 'A'.
    case L'c':
      if (const auto* v = std::get_if<std::int64_t>(&arg)) {
        AppendText(out, d, std::wstring(1, static_cast<wchar_t>(*v)));
        return true;
      }
      return false;
    case L'd':
    case L'i':
      if (const auto* v = std::get_if<std::int64_t>(&arg)) {
        // std::int64_t may be long on a 64-bit system, while "ll" asks for long long; the cast
        // makes the two agree.
        AppendNumber(out, d, "ll", static_cast<long long>(*v));
        return true;
      }
      return false;
    case L'u':
    case L'x':
    case L'X':
    case L'o':
      if (const auto* v = std::get_if<std::int64_t>(&arg)) {
        // Starts as the full 64-bit pattern, which is what a value outside the 32-bit range is
        // printed with.
        unsigned long long u = static_cast<unsigned long long>(*v);
        // Covers both readings of a 32-bit value, -2147483648 to 4294967295. So -7 with "%x"
        // prints fffffff9, not fffffffffffffff9, whereas 5000000000 with "%u" lies outside and is
        // printed in full.
        if (*v >= std::numeric_limits<std::int32_t>::min() && *v <= std::numeric_limits<std::uint32_t>::max())
          u = static_cast<std::uint32_t>(*v);
        AppendNumber(out, d, "ll", u);
        return true;
      }
      return false;
    // Relies on ReadDirective letting through no other letters. A conversion added to its list
    // needs a case here, or it would be treated as floating point.
    default:  // f F e E g G
      if (const auto* v = std::get_if<double>(&arg)) {
        AppendNumber(out, d, "", *v);
        return true;
      }
      // An integer is converted, so "%.1f" with 3 gives 3.0; beyond 2^53 the double may be
      // rounded. The reverse is not done: "%d" refuses a double.
      if (const auto* v = std::get_if<std::int64_t>(&arg)) {
        AppendNumber(out, d, "", static_cast<double>(*v));
        return true;
      }
      return false;
  }
}

}  // namespace

// i is the position in the template and next the argument whose turn it is. Arguments left over at
// the end are ignored, and directives without an argument appear in the result as written.
std::wstring FormatText(std::wstring_view format, std::span<const FormatArg> args) {
  std::wstring out;
  // Just a first guess that saves reallocations; the result may grow past it.
  out.reserve(format.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const wchar_t c = format[i];
    if (c != L'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Has to be tested before ReadDirective, which does not know '%' as a conversion. Only two
    // adjacent signs count: "%5%d" with 7 gives "%57", as the first '%' and the 5 are copied and
    // "%d" is then read as a directive.
    if (i + 1 < format.size() && format[i + 1] == L'%') {
      out.push_back(L'%');
      i += 2;
      continue;
    }
    const std::size_t start = i;
    // ReadDirective moves its index even when it fails, so it works on a copy and start still
    // marks the '%'.
    std::size_t k = i + 1;
    Directive d;
    if (!ReadDirective(format, k, d)) {
      out.push_back(L'%');  // the rest of a broken directive is copied as text
      // Going on right behind the '%' lets a valid directive further on be recognised. No argument
      // is used up, since a broken directive does not show which kind it would have taken.
      i = start + 1;
      continue;
    }
    if (next < args.size() && AppendArgument(out, d, args[next])) {
      ++next;
    } else {
      // An argument of the wrong kind is still used up, so that later directives keep their own:
      // "%d %s" with the texts "a" and "b" gives "%d b". The check avoids counting past the last
      // argument.
      if (next < args.size()) ++next;
      out.append(format.substr(start, k - start));
    }
    // k stands behind the conversion character and so is greater than i, which guarantees that the
    // loop ends.
    i = k;
  }
  return out;
}

}  // namespace platform::resources
