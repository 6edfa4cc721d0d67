/*
 * Compares names without case, wipes passwords and turns filter texts into lists. The four Parse
 * functions share ParseList, which splits, trims and collects, and differ only in the check they
 * hand it for a single item. One bad item fails the whole text.
 */
#include "platform/updater/configuration.h"

#include <openssl/crypto.h>

#include <cwctype>
#include <functional>

namespace VRUPD {

bool NoCaseEqual(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

Credentials::~Credentials() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size() * sizeof(wchar_t));
}

namespace {

bool IsAsciiAlnum(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9'); }

std::wstring Trim(const std::wstring& s) {
  const auto first = s.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return {};
  const auto last = s.find_last_not_of(L" \t");
  return s.substr(first, last - first + 1);
}

bool ParseList(const std::wstring& text, std::vector<NoCaseString>& out,
               const std::function<bool(const std::wstring&)>& valid) {
  // Collected apart from out, which is replaced only once the last item has passed.
  std::vector<NoCaseString> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(L';', start);
    // Without a further semicolon end is text.size(), so start becomes size + 1 and the loop
    // stops. "KDB; ;RT" gives KDB and RT.
    if (end == std::wstring::npos) end = text.size();
    const std::wstring item = Trim(text.substr(start, end - start));
    if (!item.empty()) {
      if (!valid(item)) return false;
      items.push_back(item);
    }
    start = end + 1;
  }
  if (items.empty()) return false;
  out = std::move(items);
  return true;
}

bool OnlyOf(const std::wstring& item, const wchar_t* extra) {
  for (wchar_t c : item) {
    if (!IsAsciiAlnum(c) && std::wstring_view(extra).find(c) == std::wstring_view::npos) return false;
  }
  return true;
}

}  // namespace

bool ComponentFilterParser::Parse(const std::wstring& text, std::vector<NoCaseString>& out) {
  return ParseList(text, out, [](const std::wstring& item) { return OnlyOf(item, L"_-."); });
}

bool InstrSetFilterParser::Parse(const std::wstring& text, std::vector<NoCaseString>& out) {
  return ParseList(text, out, [](const std::wstring& item) {
    const auto colon = item.find(L':');
    if (colon == 0 || colon == std::wstring::npos || colon + 1 == item.size()) return false;
    // A second colon is in neither set, so "a:b:c" fails here.
    return OnlyOf(item.substr(0, colon), L"_") && OnlyOf(item.substr(colon + 1), L"_-");
  });
}

bool ApplicationFilterOldParser::Parse(const std::wstring& text, std::vector<NoCaseString>& out) {
  return ParseList(text, out, [](const std::wstring& item) {
    // True while the last character read was a digit: "8.0" ends true, "8..0" fails at the second
    // dot and "8." ends false.
    bool digit = false;
    for (wchar_t c : item) {
      if (c >= L'0' && c <= L'9') {
        digit = true;
      } else if (c != L'.' || !digit) {
        return false;
      } else {
        digit = false;
      }
    }
    return digit;
  });
}

bool OSFilterParser::Parse(const std::wstring& text, std::vector<NoCaseString>& out) {
  return ParseList(text, out, [](const std::wstring& item) { return OnlyOf(item, L"-_."); });
}

}  // namespace VRUPD
