// Object files can be prepared by clients: restoring any content must fail
// cleanly or write a file, never crash.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/error.h"
#include "tarsk/qb/qbapi.h"

// Writes the input to a scratch file, walks its stream headers, then restores it onto a second
// file whatever the walk returned. Only Win32Error counts as a clean refusal; another exception
// type escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process; later inputs reuse both files, which O_TRUNC empties at open.
  static const std::string folder = [] {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/qbfuzz-XXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  const std::string in = folder + "/object", out = folder + "/restored";
  int fd = open(in.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  int dst = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dst < 0) abort();
  if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  // The write left the offset at the end; the header walk ignores it, so this rewind is for
  // RestoreFile.
  lseek(fd, 0, SEEK_SET);
  try {
    Tarsk::QB::ObjectFileInfo info;
    (void)Tarsk::QB::ReadObjectFileInfo(fd, info);
    // 0x80 lacks the read-only bit 0x1, so empty rights leave write permissions alone.
    Tarsk::QB::RestoreFile(fd, dst, {}, 0x80, false, {});
  } catch (const Tarsk::Win32Error&) {
  }
  close(fd);
  close(dst);
  return 0;
}
