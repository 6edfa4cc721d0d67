// The update index parser on arbitrary bytes: it must accept or raise
// IndexError, and whatever it accepts must name only safe places.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/updater/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const VRUPD::UpdateIndex index = VRUPD::ParseIndex(text, 1u << 20);
    for (const auto& f : index.files) {
      if (!VRUPD::IsPlainName(f.entry.fileName) || !VRUPD::IsRelativePath(f.entry.relativePath) ||
          f.entry.size > (1u << 20) || f.entry.sha256.size() != 64 || f.entry.localPath.find(L"..") != std::wstring::npos) {
        std::abort();
      }
    }
  } catch (const VRUPD::IndexError&) {
  }
  return 0;
}
