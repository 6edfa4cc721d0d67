/*
 * Converts text to UTF-16 and throws when it has more units than its count allows.
 */
#include "ipc/wire_types.h"

#include "platform/text.h"

namespace Tarsk::Rpc::detail {

std::u16string TextUnits(const std::wstring& text, std::size_t max) {
  std::u16string units = platform::text::ToUtf16(text);
  if (units.size() > max) throw std::length_error("text too long for its count");
  return units;
}

}  // namespace Tarsk::Rpc::detail
