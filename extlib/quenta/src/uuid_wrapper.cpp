#include "quenta/util/uuid_wrapper.h"

#include "platform/text.h"
#include "quenta/error.h"

namespace Quenta {

namespace {
// The source the errors of this unit name.
constexpr char kSource[] = "quenta/util/uuid_wrapper";
constexpr std::uint32_t kLinePointer = 75;
constexpr std::uint32_t kLineString = 86;

// The plain 36-character form only: braces and other decorations are not a UUID text here.
bool Parse(std::wstring_view text, UUID& out) {
  if (text.size() != 36) return false;
  return platform::text::UuidFromString(text, out);
}
}  // namespace

std::wstring uuid_to_wstring(const UUID& u) { return platform::text::UuidToWString(u); }

UUID uuid_from_string(const wchar_t* text) {
  if (!text) RaiseError(0, kSource, kLinePointer);
  UUID u;
  if (!Parse(text, u)) RaiseError(static_cast<std::uint32_t>(platform::status::kRpcInvalidStringUuid), kSource, kLinePointer);
  return u;
}

UUID uuid_from_string(const std::wstring& text) {
  if (text.empty()) RaiseError(0, kSource, kLineString);
  UUID u;
  if (!Parse(text, u)) RaiseError(static_cast<std::uint32_t>(platform::status::kRpcInvalidStringUuid), kSource, kLineString);
  return u;
}

int uuid_compare(const UUID& a, const UUID& b) {
  const auto c = a <=> b;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace Quenta

std::wstring new_uuid() { return L"{" + Quenta::uuid_to_wstring(platform::Uuid::Create()) + L"}"; }
