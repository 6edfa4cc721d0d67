// The settings export document as a file, and the check of an import's or
// export's results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarsk/datastruct/import_export.h"

namespace shell {

// The largest document IMPORT reads: the service takes a request of at most
// 16 MiB, and the call carries the options and its framing besides the
// document.
inline constexpr std::size_t kLargestSettingsFile = 16u * 1024u * 1024u - 64u * 1024u;

// What read_settings_file found.
enum class SettingsFileRead {
  kRead,
  kNotFound,  // it cannot be opened, or is not a regular file
  kUnusable,  // empty, larger than the limit, or not read in full: no document
};

// Writes the whole document, mode 0600, in place of an existing file; false
// (and no file left behind) when it could not be written in full.
bool write_settings_file(const std::wstring& file, const std::vector<std::uint8_t>& bytes);
// Reads the whole regular file; `bytes` is set only when it was read.
SettingsFileRead read_settings_file(const std::wstring& file, std::vector<std::uint8_t>& bytes,
                                    std::size_t limit = kLargestSettingsFile);

// Whether any item result (sections, tasks, templates, then the user
// permissions) is not 0.
bool HasItemWarnings(const Tarsk::Settings::ImportExportResults& results);

}  // namespace shell
