// File handling shared by the worker's store operations and its object
// system: writing and copying object files' content, and the scramble at
// any offset of an object's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace Tarsk::QB::wpqb {

// Content moves in pieces of this size.
inline constexpr std::size_t kPiece = 4096;

// Writes all of [data, data + size); a failure logs `text` with the code and
// raises Tarsk::Win32Error.
void WriteOrRaise(int fd, const void* data, std::size_t size, const char* text);

// Copies the bytes of the file `from` onto `to`. Raises Tarsk::Win32Error.
void CopyContent(const std::wstring& from, int to);

// Scrambles (or unscrambles) [data, data + size), which sits at `offset` of
// an object's content.
void ScrambleAt(unsigned char* data, std::size_t size, std::uint64_t offset);

}  // namespace Tarsk::QB::wpqb
