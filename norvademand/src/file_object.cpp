/*
 * Serves an open file to the engine through a reference-counted object. Both name calls go through
 * CopyName, while size and content come from the descriptor, so they still belong to the opened
 * file after its path is renamed or replaced.
 */
#include "file_object.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/io.h"

namespace norvademand::ods {

std::int32_t CopyName(const std::wstring& text, wchar_t* buffer, std::uint32_t* length) {
  if (!length) return 2;
  // Counted in characters with the terminator: "/a" needs 3, so a `*length` of 2 is refused and
  // becomes 3.
  const auto need = static_cast<std::uint32_t>(text.size() + 1);
  if (!buffer || *length < need) {
    *length = need;
    return IEngineObject::kBufferTooSmall;
  }
  std::memcpy(buffer, text.c_str(), need * sizeof(wchar_t));
  *length = need;
  return 0;
}

std::int32_t FileObject::Release() {
  const std::int32_t left = --refs_;
  // After the delete only the local `left` may be read.
  if (left == 0) delete this;
  return left;
}

std::int32_t FileObject::GetNativeFileName(wchar_t* buffer, std::uint32_t* length) {
  return CopyName(path_, buffer, length);
}

std::int32_t FileObject::GetFileName(wchar_t* buffer, std::uint32_t* length) { return CopyName(path_, buffer, length); }

std::int64_t FileObject::GetSize() {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::int64_t FileObject::Read(std::uint64_t offset, void* buffer, std::uint32_t size) {
  return platform::io::ReadAllAt(fd_.get(), buffer, size, static_cast<off_t>(offset));
}

}  // namespace norvademand::ods
