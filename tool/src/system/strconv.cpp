/*
 * Writes wide text to a narrow stream as UTF-8; a null pointer writes nothing.
 */
#include "tool/system/strconv.h"

#include <cwchar>
#include <ostream>
#include <stdexcept>

#include "platform/text.h"

std::ostream& operator<<(std::ostream& os, const wchar_t* text) {
  if (!text) return os;
  return os << platform::text::ToUtf8(std::wstring_view(text, std::wcslen(text)),
                                      platform::text::Unconvertible::kReplaceEach);
}
