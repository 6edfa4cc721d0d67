// Any file content either parses or gives an error; what parses writes back
// to a text that parses to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::registry::Document doc;
  if (!platform::registry::Document::Parse(std::string_view(reinterpret_cast<const char*>(data), size), doc)) return 0;
  const std::string text = doc.Serialize();
  platform::registry::Document again;
  if (!platform::registry::Document::Parse(text, again) || again.Serialize() != text) std::abort();
  return 0;
}
