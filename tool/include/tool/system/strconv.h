// Wide text to the narrow ("ANSI") form. On this system the narrow code page is
// UTF-8.
#pragma once

#include <iosfwd>
#include <string>

// The text up to its first null character, as UTF-8. Characters that UTF-8
// cannot carry (a lone surrogate, a value above U+10FFFF) and a null pointer
// raise std::runtime_error "conv_to_char called wcstombs() and failed.".
// Characters U+DC80..U+DCFF stand for the raw bytes 0x80..0xFF (as
// platform/text reads bytes that are not UTF-8) and are written back as those bytes.
std::string conv_to_char(const wchar_t* text);
std::string conv_to_char(const std::wstring& text);

// Writes wide text to a narrow stream through conv_to_char; null is written as
// "" and a character that cannot be converted as '?'. Never throws for the text.
std::ostream& operator<<(std::ostream& os, const wchar_t* text);
