// UUID helpers beside the core's text form (quenta/util/uuid_wrapper.h).
#pragma once

#include <string>

#include "quenta/util/uuid_wrapper.h"

namespace Quenta {

// A fresh random UUID value.
UUID new_uuid();
// The 36-character narrow text.
std::string uuid_to_string(const UUID& u);
// Narrow and wide parsers; a null or empty text raises Quenta::Error with code
// 0, a text that is no UUID raises it with code 1705.
UUID uuid_from_string(const char* text);
UUID uuid_from_wstring(const std::wstring& text);
bool uuid_is_nil(const UUID& u);
// The ordering of every map keyed by a task or object UUID.
bool uuid_less(const UUID& a, const UUID& b);

struct uuid_less_t {
  bool operator()(const UUID& a, const UUID& b) const { return uuid_less(a, b); }
};

}  // namespace Quenta
