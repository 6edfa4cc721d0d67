// printf-style formatting of text templates that come from string tables.
//
// A template may come from a catalogue file that someone else wrote, so every
// directive is checked against the argument it takes: "%s", "%ls", "%S" take
// a text; "%d", "%i", "%u", "%x", "%X", "%o", "%c" an integer; "%f", "%e",
// "%g" (and upper case) a number (an integer is taken as well). Flags
// ("-+ #0"), a width and a precision (each at most 1024) and the length
// modifiers h, l, ll, L, w, I64 are accepted. "%%" gives '%'. A directive
// that is malformed, whose argument has another kind, or that has no argument
// left is copied into the result as it stands; nothing is read out of bounds.
// Integers written with u, x, X or o are taken as 32-bit unsigned when they
// lie in the 32-bit range, as the C library does with an int.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::resources {

using FormatArg = std::variant<std::int64_t, std::wstring, double>;

std::wstring FormatText(std::wstring_view format, std::span<const FormatArg> args);

inline std::wstring FormatText(std::wstring_view format, std::initializer_list<FormatArg> args) {
  return FormatText(format, std::span<const FormatArg>(args.begin(), args.size()));
}

}  // namespace platform::resources
