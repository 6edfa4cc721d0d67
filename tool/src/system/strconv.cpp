#include "tool/system/strconv.h"

#include <cwchar>
#include <ostream>
#include <stdexcept>

#include "platform/text.h"

namespace {
constexpr char kFailed[] = "conv_to_char called wcstombs() and failed.";
}

std::string conv_to_char(const wchar_t* text) {
  if (!text) throw std::runtime_error(kFailed);
  try {
    return platform::text::ToUtf8(std::wstring_view(text, std::wcslen(text)));
  } catch (const platform::text::ConversionError&) {
    throw std::runtime_error(kFailed);
  }
}

std::string conv_to_char(const std::wstring& text) { return conv_to_char(text.c_str()); }

std::ostream& operator<<(std::ostream& os, const wchar_t* text) {
  if (!text) return os;
  return os << platform::text::ToUtf8(std::wstring_view(text, std::wcslen(text)),
                                      platform::text::Unconvertible::kReplaceEach);
}
