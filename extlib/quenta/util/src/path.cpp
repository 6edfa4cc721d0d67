#include "quenta/util/path.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace Quenta::path {
namespace {
bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }
}  // namespace

void split_ex(const std::wstring& path, std::wstring* drive, std::wstring* folder, std::wstring* name,
              std::wstring* extension) {
  std::size_t start = 0;
  std::wstring d;
  std::size_t colon = path.find(L':');
  if (colon != std::wstring::npos) {
    bool plain = true;
    for (std::size_t i = 0; i < colon; ++i) plain = plain && !IsSeparator(path[i]);
    if (plain) {
      d = path.substr(0, colon);
      start = colon + 1;
    }
  }
  std::wstring rest = path.substr(start);
  std::wstring f;
  std::size_t last_sep = rest.find_last_of(L"/\\");
  if (last_sep != std::wstring::npos) {
    f = rest.substr(0, last_sep + 1);
    rest = rest.substr(last_sep + 1);
  }
  std::wstring n = rest, e;
  std::size_t dot = rest.rfind(L'.');
  if (dot != std::wstring::npos) {
    n = rest.substr(0, dot);
    e = rest.substr(dot + 1);
  }
  if (drive) *drive = d;
  if (folder) *folder = f;
  if (name) *name = n;
  if (extension) *extension = e;
}

std::wstring join(const std::wstring& drive, const std::wstring& folder, const std::wstring& name,
                  const std::wstring& extension) {
  std::wstring out;
  if (!drive.empty()) {
    out += drive;
    if (drive.back() != L':') out += L':';
  }
  if (!folder.empty()) {
    out += folder;
    if (!IsSeparator(folder.back())) {
      bool backslashes_only = folder.find(L'\\') != std::wstring::npos && folder.find(L'/') == std::wstring::npos;
      out += backslashes_only ? L'\\' : L'/';
    }
  }
  out += name;
  if (!extension.empty()) {
    if (extension.front() != L'.') out += L'.';
    out += extension;
  }
  return out;
}

std::wstring module_folder() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::wstring();
  std::wstring p = platform::text::FromUtf8(std::string(buf.data(), static_cast<std::size_t>(n)));
  std::size_t last = p.rfind(L'/');
  return last == std::wstring::npos ? p : p.substr(0, last + 1);
}

platform::Status delete_path(const std::wstring& path) {
  if (path.empty()) return platform::status::kInvalidData;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(platform::text::ToUtf8(path)), ec);
  return ec ? platform::StatusFromErrno(ec.value()) : platform::status::kSuccess;
}

}  // namespace Quenta::path
