// Profile files: "[section]" lines followed by "key=value" lines, UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace Tarsk::detail {

// Sets `key` in `section` of the profile file at `path` (UTF-8 path),
// creating the file, the section or the key as needed and keeping every
// other line. Section and key names compare without regard to ASCII case.
// The file is replaced as a whole (written beside it, then renamed). False
// when it cannot be read or written, or when a name or the value holds a
// line break (it would add lines of its own).
bool WriteProfileString(const std::string& path, std::wstring_view section, std::wstring_view key,
                        std::wstring_view value);

// The value of `key` in `section` of the profile file at `path`, with the
// blanks around it removed; names compare as above. False, and `value`
// unchanged, when the file cannot be read or holds no such key.
bool ReadProfileString(const std::string& path, std::wstring_view section, std::wstring_view key,
                       std::wstring& value);

}  // namespace Tarsk::detail
