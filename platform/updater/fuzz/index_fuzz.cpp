// The update index parser on arbitrary bytes: it must accept or raise
// IndexError, and whatever it accepts must name only safe places.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/updater/index.h"

namespace {

// True when a step of `path` ("/" or "\" between steps) leads up or stays
// in place: "..", ".". A name that only holds dots among other characters
// ("a..b") is a name, not a step.
bool HasDotStep(const std::wstring& path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find_first_of(L"/\\", start);
    const std::wstring step = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (step == L"." || step == L"..") return true;
    if (end == std::wstring::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const VRUPD::UpdateIndex index = VRUPD::ParseIndex(text, 1u << 20);
    for (const auto& f : index.files) {
      if (!VRUPD::IsPlainName(f.entry.fileName) || !VRUPD::IsRelativePath(f.entry.relativePath) ||
          f.entry.size > (1u << 20) || f.entry.sha256.size() != 64 || HasDotStep(f.entry.localPath) ||
          HasDotStep(f.entry.relativePath)) {
        std::abort();
      }
    }
  } catch (const VRUPD::IndexError&) {
  }
  return 0;
}
