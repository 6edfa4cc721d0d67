// Feeds arbitrary bytes to the reading of a bases folder's information: the
// index "norvabase.mft" (the bytes up to the first zero byte) and one
// information file "info" it may name (the bytes after it), as an update
// source outside the product provides them. Reading may refuse, never
// crash; a date it accepts is a calendar date from 1601 on.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "tarsk/bl/avbases_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = [] {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/basesfuzz-XXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  const auto* zero = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t index_size = zero ? static_cast<std::size_t>(zero - data) : size;
  {
    std::ofstream index(folder + "/norvabase.mft", std::ios::binary | std::ios::trunc);
    index.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(index_size));
    std::ofstream info(folder + "/info", std::ios::binary | std::ios::trunc);
    if (zero) info.write(reinterpret_cast<const char*>(zero + 1), static_cast<std::streamsize>(size - index_size - 1));
  }
  Tarsk::BL::BasesInfo out;
  if (Tarsk::BL::ReadBasesInfo(platform::text::FromUtf8(folder), out)) {
    // 1601-01-01 is 11644473600 seconds before 1970.
    if (out.date < -11644473600LL) abort();
  }
  return 0;
}
