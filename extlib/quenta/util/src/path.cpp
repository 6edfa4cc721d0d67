/*
 * Splits and joins path text, finds the folder of the running program or of a loaded library, and
 * deletes trees. Splitting and joining work on the text alone and accept both separators. The
 * folder lookups get a file name from the system, convert it from UTF-8 and cut it after its last
 * '/'.
 */
#include "quenta/util/path.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/text.h"
#include "quenta/util/errors.h"

namespace Quenta::path {
namespace {
bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }
}  // namespace

// "C:\dir\sub\file.tar.gz" has its colon at 1, which gives drive "C"; the last separator, at 8 in
// the rest, ends the folder "\dir\sub\", and the last dot parts "file.tar" from "gz". The outputs
// are written only at the end, so one of them may be the same string as path.
void split_ex(const std::wstring& path, std::wstring* drive, std::wstring* folder, std::wstring* name,
              std::wstring* extension) {
  std::size_t start = 0;
  std::wstring d;
  std::size_t colon = path.find(L':');
  if (colon != std::wstring::npos) {
    bool plain = true;
    // A separator before the colon means that the colon belongs to a folder name, as in
    // "/tmp/a:b/file.x".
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
  // The dot is sought only behind the folder, so "\a.b\name" has no extension, while ".hidden" is
  // all extension with an empty name.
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
      // A folder with no separator at all, such as "Data", fails this test and gets '/'.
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

namespace {

// The file name of the running program; false with errno set on failure.
bool ProgramFile(std::string& out) {
  std::vector<char> buf(4096);
  // readlink adds no terminating zero, so its count n gives the length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return false;
  out.assign(buf.data(), static_cast<std::size_t>(n));
  return true;
}

std::wstring FolderOf(const std::wstring& file) {
  std::size_t last = file.rfind(L'/');
  return last == std::wstring::npos ? file : file.substr(0, last + 1);
}

}  // namespace

std::wstring module_folder() {
  std::string file;
  // A failed lookup gives an empty folder here, where get_module_folder raises.
  if (!ProgramFile(file)) return std::wstring();
  return FolderOf(platform::text::FromUtf8(file));
}

}  // namespace Quenta::path

namespace winapi {

std::wstring get_module_folder(void* module) {
  std::string file;
  if (module) {
    link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) {
      error::throw_win32exception(platform::status::kInvalidHandle, __FILE__, __LINE__);
    }
    file = map->l_name;  // empty for the program itself (dlopen of null)
  }
  if (file.empty() && !Quenta::path::ProgramFile(file)) error::throw_errno(errno, __LINE__, __FILE__);
  return Quenta::path::FolderOf(platform::text::FromUtf8(file));
}

}  // namespace winapi

namespace Quenta::path {

platform::Status delete_path(const std::wstring& path) {
  if (path.empty()) return platform::status::kInvalidData;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(platform::text::ToUtf8(path)), ec);
  return ec ? platform::StatusFromErrno(ec.value()) : platform::status::kSuccess;
}

}  // namespace Quenta::path
