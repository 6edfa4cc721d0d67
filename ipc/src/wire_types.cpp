#include "ipc/wire_types.h"

#include "platform/text.h"

namespace Tarsk::Rpc::detail {

std::u16string TextUnits(const std::wstring& text, std::size_t max) {
  std::u16string units = platform::text::ToUtf16(text);
  if (units.size() > max) throw std::length_error("text too long for its count");
  return units;
}

std::wstring TextFromUnits(const std::uint8_t* data, std::size_t count) {
  std::u16string units(count, u'\0');
  for (std::size_t i = 0; i < count; ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return platform::text::FromUtf16(units);
}

}  // namespace Tarsk::Rpc::detail
