// SCAN and SCANCRITICAL: the on-demand scan settings a SCAN command line
// stands for, and its scan areas.
//
// Scan objects are POSIX paths: '/' separates folders and there are no drive
// letters. A relative name is made absolute against the current folder; "."
// and empty components are dropped, ".." is kept for the kernel to resolve
// (a lexical ".." would be wrong behind a symbolic link).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/commands.h"
#include "tarsk/settings/task_settings.h"

namespace shell {

// SCAN. Building it raises execution_error -4 when there is nothing to scan or
// the list file cannot be read, and -5 for a size or time limit that the
// settings cannot hold.
class scancmd : public base_command<scancmd> {
 public:
  explicit scancmd(const ParsedCommand& parsed);

  const Tarsk::Settings::OdsSettings& settings() const { return settings_; }
  const std::wstring& alias() const { return alias_; }
  // Full path of the report file; empty for none.
  const std::wstring& report_file() const { return report_file_; }
  // 1 Unicode, 2 ANSI (/ANSI).
  int report_encoding() const { return report_encoding_; }

 private:
  Tarsk::Settings::OdsSettings settings_;
  std::wstring alias_;
  std::wstring report_file_;
  int report_encoding_ = 1;
};

// SCANCRITICAL: only the report file and its encoding.
class fullscancmd : public base_command<fullscancmd> {
 public:
  explicit fullscancmd(const ParsedCommand& parsed);

  const std::wstring& report_file() const { return report_file_; }
  int report_encoding() const { return report_encoding_; }

 private:
  std::wstring report_file_;
  int report_encoding_ = 1;
};

// Adds, for a SCAN command, the defaults of the keys that are not given:
// "f" "c" (infectable files by content), "ai" "report", "as" "report".
void apply_scan_defaults(ParsedCommand& parsed);

// "AreaType" of a predefined area keyword (case-insensitive): "mycomp" 1,
// "fixdrives" 5, "remdrives" 6, "startup" 8, "memory" 9, "shared" 10; else 0.
std::int32_t area_type_of(const std::wstring& text);

// The scan area of one scan object (a predefined area keyword, a file, a
// folder or a name with wildcards), with a copy of `block`; none when the
// object names no path.
std::shared_ptr<Tarsk::Settings::OdsSettings::ScanArea> make_scan_area(const std::wstring& text,
                                                                       const Tarsk::Settings::ScanSettings& block);

// The files and folders that a full path with '*' or '?' in its last
// component matches, in name order. None when the path exists as typed,
// when wildcards stand in an earlier component, when the folder cannot be
// read or when nothing matches.
std::vector<std::wstring> expand_wildcards(const std::wstring& path);

// The scan areas of the command line, last argument first, then those of the
// list file (/L:) in file order; a name with wildcards is replaced by its
// matches (a file or folder area each), or kept when nothing matches. A list file that cannot be read raises
// execution_error -4.
Tarsk::Settings::RecordList<Tarsk::Settings::OdsSettings::ScanArea> collect_scan_areas(
    const ParsedCommand& parsed, const Tarsk::Settings::ScanSettings& block);

// The absolute form of a path (see the top of this file); the path unchanged
// when the current folder cannot be found. An empty path names the current
// folder.
std::wstring full_path(const std::wstring& path);

}  // namespace shell
