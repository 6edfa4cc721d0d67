/*
 * Converts wide text to UTF-8, with a different exception from each overload on failure, and
 * expands "%NAME%" in one pass from left to right; inserted values are not scanned again.
 */
#include "quenta/util/text.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/text.h"
#include "quenta/error.h"

namespace Quenta::text {

std::string to_narrow(const wchar_t* text) {
  if (!text) return std::string();
  try {
    return platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError&) {
    throw std::runtime_error("conv_to_char called wcstombs() and failed.");
  }
}

std::string to_narrow(const std::wstring& text) {
  try {
    return platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError&) {
    Quenta::ThrowError(0, 0, "conv_to_char called WideCharToMultiByte() and failed.", __FILE__, __LINE__);
  }
}

std::wstring expand_environment(const std::wstring& text) {
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'%') {
      out += text[i++];
      continue;
    }
    std::size_t close = text.find(L'%', i + 1);
    if (close == std::wstring::npos) {
      out.append(text, i, std::wstring::npos);
      break;
    }
    std::wstring name = text.substr(i + 1, close - i - 1);
    const char* value = nullptr;
    if (!name.empty()) {
      try {
        value = std::getenv(platform::text::ToUtf8(name).c_str());
      } catch (const platform::text::ConversionError&) {
        value = nullptr;
      }
    }
    // A variable that is set but empty gives a non-null pointer, so "a%X%b" becomes "ab".
    if (value) {
      out += platform::text::FromUtf8(value);
      i = close + 1;
    } else {
      // Not a variable: keep "%name" and look again from the closing '%'.
      out.append(text, i, close - i);
      // The closing '%' may open the next name: with A undefined and B set to "v", "%A%B%" becomes
      // "%Av". close is greater than i, so the loop still advances.
      i = close;
    }
  }
  return out;
}

}  // namespace Quenta::text
