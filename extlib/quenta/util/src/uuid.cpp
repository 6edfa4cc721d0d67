/*
 * Forwards the UUID helpers to the platform's UUID and text functions; both parsers end in the
 * wide uuid_from_string, so narrow and wide text are accepted or refused by the same rules.
 */
#include "platform/text.h"
#include "quenta/util/uuid_helpers.h"

namespace Quenta {

UUID new_uuid() { return platform::Uuid::Create(); }

std::string uuid_to_string(const UUID& u) { return platform::text::UuidToString(u); }

UUID uuid_from_string(const char* text) {
  if (!text || !*text) return uuid_from_string(std::wstring());  // raises with code 0
  return uuid_from_string(platform::text::FromUtf8(text));
}

UUID uuid_from_wstring(const std::wstring& text) { return uuid_from_string(text); }

bool uuid_is_nil(const UUID& u) { return uuid_compare(u, UUID{}) == 0; }

bool uuid_less(const UUID& a, const UUID& b) { return uuid_compare(a, b) < 0; }

}  // namespace Quenta
