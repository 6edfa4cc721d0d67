// Feeds arbitrary text to the SDDL reader, as an administrator's access list
// or a damaged store would. What it takes must come back the same through
// its text form, and an access check over it must not fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/security/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::security;
  const std::string text(reinterpret_cast<const char*>(data), size);
  SecurityDescriptor d;
  std::string error;
  if (!ParseSddl(text, d, &error)) return 0;
  SecurityDescriptor again;
  if (!ParseSddl(FormatSddl(d), again) || !(again == d)) std::abort();
  const GenericMapping mapping{0x20288, 0x203FE, 0x20000, 0xF03FE};
  std::uint32_t granted = 0;
  AccessCheck(d, Credentials{1000, 1000, {1000, 27}}, rights::kMaximumAllowed, mapping, granted);
  AccessCheck(d, Credentials{0, 0, {}}, 0x3FE, mapping, granted);
  return 0;
}
