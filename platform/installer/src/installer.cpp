/*
 * Turns the manifest's text into a Product and answers questions about it. Read checks the file's
 * size, loads it whole and hands the text to Parse, which walks it line by line and fills a local
 * Product. That local replaces the caller's object only after the last line has been accepted, so
 * a failure at any point leaves the caller's data alone. Parse reports the line number, and Read
 * puts the file's path in front of it.
 */
#include "platform/installer.h"

#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform::installer {

namespace {

constexpr char kFileName[] = "install.manifest";
// Large enough for any manifest the install script writes.
constexpr std::uintmax_t kMaxManifestSize = 1 << 20;

// Keeps empty parts, so n separators give n + 1 parts: "{B2}|||" yields "{B2}" and three empty
// strings. The patch check relies on this to count fields that are present but blank.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin));
    if (end == std::wstring::npos) return parts;
    begin = end + 1;
  }
}

bool ParseState(const std::wstring& text, std::int32_t& out) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
  // Signs and spaces are refused as non-digits.
  if (text.empty() || text.size() > 9) return false;
  std::int32_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + (c - L'0');
  }
  out = value;
  return true;
}

}  // namespace

std::int32_t Product::FeatureState(std::wstring_view name) const {
  // The first entry of a name wins when the manifest repeats it, whereas a repeated ProductName,
  // VersionString or InstallDate keeps the last value.
  for (const auto& [feature, state] : features) {
    if (feature == name) return state;
  }
  return kUnknown;
}

bool Product::IsInstalled(std::wstring_view name) const {
  const std::int32_t state = FeatureState(name);
  return state == kAdvertised || state == kLocal || state == kSource;
}

std::filesystem::path DefaultManifest() { return registry::DefaultFolder() / kFileName; }

bool Parse(std::string_view text, Product& out, std::string& error) {
  Product product;
  std::size_t number = 0;
  std::size_t begin = 0;
  // With <=, text that ends in a newline gives one last empty line, which is skipped. Text without
  // a final newline sets begin to size + 1, which ends the loop.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(begin, end - begin);
    begin = end + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty() || raw.front() == '#') continue;
    std::wstring line;
    try {
      // Comment lines were skipped before this, so bytes that are not UTF-8 matter only in
      // entries.
      line = text::FromUtf8Strict(raw);
    } catch (const text::ConversionError&) {
      error = "line " + std::to_string(number) + ": not UTF-8";
      return false;
    }
    // The first '=' divides the line, so a value may contain more of them, as a patch's URL can.
    const std::size_t equals = line.find(L'=');
    if (equals == std::wstring::npos) {
      error = "line " + std::to_string(number) + ": no '='";
      return false;
    }
    const std::wstring key = line.substr(0, equals);
    const std::wstring value = line.substr(equals + 1);
    if (key == L"ProductName") {
      product.name = value;
    } else if (key == L"VersionString") {
      product.version = value;
    } else if (key == L"InstallDate") {
      product.installDate = value;
    } else if (key == L"Feature") {
      // The last colon divides name from state, so "a:b:3" is feature "a:b" in state 3.
      const std::size_t colon = value.rfind(L':');
      std::int32_t state = 0;
      if (colon == std::wstring::npos || colon == 0 || !ParseState(value.substr(colon + 1), state)) {
        error = "line " + std::to_string(number) + ": a feature is name:state";
        return false;
      }
      product.features.emplace_back(value.substr(0, colon), state);
    } else if (key == L"Patch") {
      std::vector<std::wstring> fields = Split(value, L'|');
      if (fields.size() != 4 || fields[0].empty()) {
        error = "line " + std::to_string(number) + ": a patch is code|date|name|url";
        return false;
      }
      product.patches.push_back(Patch{fields[0], fields[1], fields[2], fields[3]});
    } else {
      error = "line " + std::to_string(number) + ": unknown entry";
      return false;
    }
  }
  out = std::move(product);
  return true;
}

bool Read(const std::filesystem::path& file, Product& out, std::string& error) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) {
    error = file.string() + ": " + ec.message();
    return false;
  }
  if (size > kMaxManifestSize) {
    error = file.string() + ": too large";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file.string() + ": cannot be opened";
    return false;
  }
  std::ostringstream content;
  // An empty file inserts nothing, and Parse then accepts the empty text as a Product without
  // entries.
  content << in.rdbuf();
  if (!Parse(content.str(), out, error)) {
    error = file.string() + ": " + error;
    return false;
  }
  return true;
}

bool SplitDate(std::wstring_view date, int& year, int& month, int& day) {
  if (date.size() != 8) return false;
  int digits[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (date[i] < L'0' || date[i] > L'9') return false;
    digits[i] = date[i] - L'0';
  }
  const int y = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const int m = digits[4] * 10 + digits[5];
  const int d = digits[6] * 10 + digits[7];
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1970) return false;
  // The results are written only after all checks, so a refused date leaves the caller's variables
  // alone. "20261214" gives 2026, 12 and 14.
  year = y;
  month = m;
  day = d;
  return true;
}

}  // namespace platform::installer
