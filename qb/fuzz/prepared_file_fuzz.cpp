// The check of an object file a requester without privileges prepared (the
// store's copy of its file, and the rights it gives it): any content and any
// rights are accepted or refused with the store's error, never crash it.
//
// The input: u16 size of the rights (little-endian), the rights, then the
// file's content.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../src/store_internal.h"
#include "tarsk/qb/qbapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = [] {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/qbprepfuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern + "/object";
  }();
  if (size < 2) return 0;
  const std::size_t rights_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  const std::vector<char> rights(data + 2, data + 2 + rights_size);
  const std::uint8_t* content = data + 2 + rights_size;
  const std::size_t content_size = size - 2 - rights_size;

  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, content, content_size) != static_cast<ssize_t>(content_size)) abort();
  platform::security::Credentials who;
  who.uid = 1000;
  who.gid = 1000;
  who.groups = {1000, 100};
  try {
    Tarsk::QB::detail::CheckPreparedFile(fd, rights, who);
    // What is accepted is an object file the store can read.
    Tarsk::QB::ObjectFileInfo info;
    if (!Tarsk::QB::ReadObjectFileInfo(fd, info) || info.securityStream) abort();
  } catch (const Tarsk::Win32Error&) {
  }
  close(fd);
  return 0;
}
