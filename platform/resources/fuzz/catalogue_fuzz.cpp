// Any catalogue file is read without a crash, and any text of it can serve as
// a template for the formatter with any arguments.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/resources/format.h"
#include "platform/resources/string_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::resources::StringTable table({platform::resources::ShellTexts()});
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  table.LoadCatalogueText(bytes);
  std::wstring format;
  for (unsigned char c : bytes) format.push_back(static_cast<wchar_t>(c));
  platform::resources::FormatText(format, {std::int64_t{-7}, std::wstring(L"text"), 2.5});
  platform::resources::FormatText(format, {std::wstring(L"x")});
  for (std::uint32_t id = 0; id < 4; ++id) table.Text(id);
  return 0;
}
