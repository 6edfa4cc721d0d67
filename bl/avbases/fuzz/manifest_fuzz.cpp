// The information of a bases folder as an update brings it: the index
// "norvabase.mft" and the information file it names. Any content is read or
// refused, never crashes the reader; what is read is a calendar date.
//
// The input: the index, a zero byte, then the content of the folder's one
// information file "a.inf" (without a zero byte: no information file).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "tarsk/bl/avbases_manager.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0);
  Check(write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = [] {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/basesfuzz-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr);
    return pattern + "/";
  }();
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = std::find(data, end, 0);
  Write(folder + "norvabase.mft", data, static_cast<std::size_t>(split - data));
  if (split != end) {
    Write(folder + "a.inf", split + 1, static_cast<std::size_t>(end - split - 1));
  } else {
    unlink((folder + "a.inf").c_str());
  }
  Tarsk::BL::BasesInfo info;
  if (!Tarsk::BL::ReadBasesInfo(platform::text::FromUtf8(folder), info)) return 0;
  // From 1601-01-01 up to the end of year 32767.
  Check(info.date >= -11644473600LL && info.date < 971890963200LL);
  return 0;
}
