// Bytes from the kernel's random source.
#pragma once

#include <cstddef>

namespace platform {

// Fills `size` bytes from the kernel's random source (getrandom(2), waiting
// only while the kernel has not yet gathered enough at boot); false when the
// kernel gives none.
bool KernelRandomBytes(unsigned char* out, std::size_t size);

}  // namespace platform
