// Whole reads and writes on a descriptor.
//
// read(2) and write(2) may move fewer bytes than asked, or none when a signal
// interrupts them; these loop until the request is done. Failures return
// false (or -1) with errno set, as the system calls do, so that each caller
// keeps its own error form.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::io {

// Writes all of [data, data + size). False with errno set on a failure (EIO
// when the descriptor took nothing); some of the data may have been written.
bool WriteAll(int fd, const void* data, std::size_t size);
inline bool WriteAll(int fd, std::string_view data) { return WriteAll(fd, data.data(), data.size()); }
// The same at `offset` of the file, without moving its position.
bool WriteAllAt(int fd, const void* data, std::size_t size, off_t offset);

// Reads until `size` bytes came or the end of the file: the count read
// (below `size` only at the end), or -1 with errno set.
ssize_t ReadAll(int fd, void* data, std::size_t size);
// The same from `offset` of the file, without moving its position.
ssize_t ReadAllAt(int fd, void* data, std::size_t size, off_t offset);

// Reads the rest of the file into `out` (replacing what it held). False with
// errno set and `out` empty on a failure, EFBIG when the file holds more
// than `limit` bytes.
bool ReadToEnd(int fd, std::string& out, std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace platform::io
