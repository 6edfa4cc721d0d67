// Wide text on narrow streams. On this system the narrow code page is UTF-8.
#pragma once

#include <iosfwd>
#include <string>

// Writes wide text to a narrow stream as UTF-8 (platform::text::ToUtf8); null is
// written as "" and a character that cannot be converted as '?'. Never throws for
// the text.
std::ostream& operator<<(std::ostream& os, const wchar_t* text);
