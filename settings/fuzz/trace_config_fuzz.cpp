// Parses arbitrary text as a trace configuration read back from the registry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "tarsk/settings/trace_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text =
      platform::text::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string properties, error;
  if (Tarsk::Settings::TraceConfigurationToProperties(text, properties, &error)) {
    // An accepted text yields one directive per line and nothing else.
    if (properties.empty() || properties.back() != '\n') __builtin_trap();
  }
  return 0;
}
