// Narrow text and environment expansion.
#pragma once

#include <string>

namespace Quenta::text {

// Wide text to the system's narrow encoding (UTF-8). The C-string form raises
// std::runtime_error "conv_to_char called wcstombs() and failed."; the
// std::wstring form raises Quenta::Error (category "Error", subsystem 0, code
// 0, "conv_to_char called WideCharToMultiByte() and failed."). Null gives "".
std::string to_narrow(const wchar_t* text);
std::string to_narrow(const std::wstring& text);

// Replaces every "%NAME%" by the value of the environment variable NAME.
// Variables that are not defined, and a '%' without its closing one, stay as
// they are.
std::wstring expand_environment(const std::wstring& text);

}  // namespace Quenta::text
