/*
 * Swaps the system root and the data folder at the start of an XML tree's texts for variables, and
 * back again. ExpandPaths and UnexpandPaths each build the variable table anew, then run the
 * matching text function over the element through TransformTexts. A table therefore reflects the
 * environment at the time of that call.
 */
#include "tarsk/settings/export/path_variables.h"

#include <cstdlib>

#include "platform/text.h"
#include "tool/system/data_folder.h"

namespace Tarsk {

namespace {

constexpr wchar_t kSystemRootVariable[] = L"%SYSTEMROOT%";
constexpr wchar_t kDataFolderVariable[] = L"%NorvaHaldeAppData%";
constexpr char kDefaultSystemRoot[] = "/usr";

// A folder without trailing separators ("/" stays "/").
std::wstring Folder(std::wstring folder) {
  while (folder.size() > 1 && (folder.back() == L'/' || folder.back() == L'\\')) folder.pop_back();
  return folder;
}

// An unset variable, an empty one and one that isn't valid UTF-8 all end in the default root.
std::wstring SystemRoot() {
  const char* value = std::getenv("SYSTEMROOT");
  try {
    return Folder(platform::text::FromUtf8(value && *value ? value : kDefaultSystemRoot));
  } catch (const platform::text::ConversionError&) {
    return Folder(platform::text::FromUtf8(kDefaultSystemRoot));
  }
}

// Callers must pass an `at` no greater than the length; the end is tested first so that the index
// stays in range.
bool IsBoundary(const std::wstring& text, std::size_t at) {
  return at == text.size() || text[at] == L'/' || text[at] == L'\\';
}

}  // namespace

std::vector<PathVariable> BuildPathVariableTable() {
  std::vector<PathVariable> table;
  for (auto [variable, expansion] :
       {std::pair{kSystemRootVariable, SystemRoot()}, std::pair{kDataFolderVariable, Folder(GetDataFolder())}}) {
    // An empty folder must stay out: UnexpandPathText would match it at position 0 of a text such
    // as "/etc/x" and put the variable in front.
    if (!expansion.empty()) table.push_back({variable, expansion});
  }
  return table;
}

std::wstring ExpandPathText(const std::wstring& text, const std::vector<PathVariable>& table) {
  std::wstring out = text;
  for (const PathVariable& pair : table) {
    if (out.starts_with(pair.variable)) out = pair.expansion + out.substr(pair.variable.size());
  }
  return out;
}

std::wstring UnexpandPathText(const std::wstring& text, const std::vector<PathVariable>& table) {
  std::wstring out = text;
  for (const PathVariable& pair : table) {
    // "/" as a folder would swallow every absolute path: it is never folded.
    if (pair.expansion == L"/") continue;
    // The boundary test keeps sibling folders apart: with "/usr" as the root, "/usr/lib" becomes
    // "%SYSTEMROOT%/lib" but "/usrlocal" stays. The system root comes first in the table, so a
    // data folder beneath it is written with %SYSTEMROOT%.
    if (out.starts_with(pair.expansion) && IsBoundary(out, pair.expansion.size())) {
      out = pair.variable + out.substr(pair.expansion.size());
    }
  }
  return out;
}

void ExpandPaths(Quenta::Serialization::Xml::XmlElement& element) {
  const std::vector<PathVariable> table = BuildPathVariableTable();
  element.TransformTexts([&](const std::wstring& text) { return ExpandPathText(text, table); });
}

void UnexpandPaths(Quenta::Serialization::Xml::XmlElement& element) {
  const std::vector<PathVariable> table = BuildPathVariableTable();
  element.TransformTexts([&](const std::wstring& text) { return UnexpandPathText(text, table); });
}

}  // namespace Tarsk
