// UUIDs as text and back.
//
// The text form is the 36 lower-case hexadecimal characters in groups
// 8-4-4-4-12, without braces; new_uuid gives a fresh identifier in braces.
#pragma once

#include <string>

#include "platform/types.h"

namespace Quenta {

using UUID = platform::Uuid;

// The 36-character text of `u`.
std::wstring uuid_to_wstring(const UUID& u);

// Parses the 36-character form (either case, no braces). A null pointer or an
// empty string raises Quenta::Error with code 0, text that is not a UUID
// raises it with code 1705 (invalid string UUID).
UUID uuid_from_string(const wchar_t* text);
UUID uuid_from_string(const std::wstring& text);

// -1, 0 or 1: orders Data1, Data2, Data3, then the bytes of Data4.
int uuid_compare(const UUID& a, const UUID& b);

}  // namespace Quenta

// A newly created UUID as "{" + its 36-character text + "}".
std::wstring new_uuid();
