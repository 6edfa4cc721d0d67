/*
 * Reads and writes single values in a text file of "[section]" headers and "key=value" lines. Both
 * directions use the same helpers to recognize headers and to match names without regard to ASCII
 * case. Writing loads the lines, replaces or inserts one, and hands the whole text to the durable
 * file writer; reading stops at the first match.
 */
#include "tarsk/datastruct/profile_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/durable_file.h"
#include "platform/text.h"

namespace Tarsk::detail {
namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  // The carriage return is dropped at the end only, where getline leaves it on lines that end in
  // CRLF.
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Folds only A to Z. Other UTF-8 bytes must match exactly, so accented letters that differ in case
// are different names.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasLineBreak(std::wstring_view s) { return s.find_first_of(L"\r\n") != std::wstring_view::npos; }

// The section name of a "[name]" line, or false.
bool SectionOf(const std::string& line, std::string& name) {
  const std::string t = Trim(line);
  // "[ Info ]" gives "Info", while "[Info] x" is no header because the bracket must come last.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  name = Trim(t.substr(1, t.size() - 2));
  return true;
}

}  // namespace

bool WriteProfileString(const std::string& path, std::wstring_view section, std::wstring_view key,
                        std::wstring_view value) {
  // A line break in one of the texts would split the entry and add lines of its own to the file.
  if (path.empty() || section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) ||
      HasLineBreak(value))
    return false;
  std::string sectionText;
  std::string keyText;
  std::string valueText;
  try {
    sectionText = platform::text::ToUtf8(section);
    keyText = platform::text::ToUtf8(key);
    valueText = platform::text::ToUtf8(value);
  } catch (const platform::text::ConversionError&) {
    return false;
  }

  std::vector<std::string> lines;
  {
    // A file that cannot be opened gives no lines, so the section and key are then written as a
    // new file.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }

  const std::string entry = keyText + "=" + valueText;
  bool inSection = false;
  std::size_t sectionEnd = lines.size();  // index after the section's last key line
  bool sectionFound = false;
  bool done = false;
  for (std::size_t i = 0; i < lines.size() && !done; ++i) {
    std::string name;
    if (SectionOf(lines[i], name)) {
      // A second header ends the search, so only the first section of that name is considered.
      if (inSection) break;
      inSection = EqualNoCase(name, sectionText);
      if (inSection) {
        sectionFound = true;
        sectionEnd = i + 1;
      }
      continue;
    }
    if (!inSection) continue;
    const auto eq = lines[i].find('=');
    if (eq != std::string::npos && EqualNoCase(Trim(lines[i].substr(0, eq)), keyText)) {
      lines[i] = entry;
      done = true;
    } else if (!Trim(lines[i]).empty()) {
      // Blank lines do not move the insertion point. With "[Info]", "A=1", an empty line and
      // "[Next]", it becomes 1, then 2, so a new key lands right after "A=1".
      sectionEnd = i + 1;
    }
  }
  if (!done) {
    if (sectionFound) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
    } else {
      lines.push_back("[" + sectionText + "]");
      lines.push_back(entry);
    }
  }

  std::string text;
  // Lines lost their endings when read, so the file comes out with CRLF throughout, even if it had
  // bare line feeds.
  for (const auto& line : lines) text += line + "\r\n";
  platform::io::DurableOptions options;
  options.mode = 0666;  // as a new file is made, the umask taking its part
  options.umask_applies = true;
  const auto slash = path.find_last_of('/');
  // Only the file name is used, without its directory: "conf/info.ini" gives "info.ini.tmp".
  options.temporary = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
  return static_cast<bool>(platform::io::WriteFileDurably(path, text, options));
}

// Returns false and leaves value alone when the file, section or key is not found. Sections that
// repeat the name are searched too.
bool ReadProfileString(const std::string& path, std::wstring_view section, std::wstring_view key,
                       std::wstring& value) {
  std::string sectionText;
  std::string keyText;
  try {
    sectionText = platform::text::ToUtf8(section);
    keyText = platform::text::ToUtf8(key);
  } catch (const platform::text::ConversionError&) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string name;
    if (SectionOf(line, name)) {
      inSection = EqualNoCase(name, sectionText);
      continue;
    }
    if (!inSection) continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos && EqualNoCase(Trim(line.substr(0, eq)), keyText)) {
      // Only the first "=" separates, so "K=a=b" gives "a=b"; blanks around the value are not
      // returned.
      value = platform::text::FromUtf8(Trim(line.substr(eq + 1)));
      return true;
    }
  }
  return false;
}

}  // namespace Tarsk::detail
