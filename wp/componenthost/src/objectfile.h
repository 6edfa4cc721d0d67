// File handling shared by the worker's store operations and its object
// system: object files being written, and the scramble at any
// offset of an object's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace Tarsk::QB::wpqb {

// Content moves in pieces of this size.
inline constexpr std::size_t kPiece = 4096;


// A new object file in a store folder: created exclusively (0600) and held
// under an exclusive flock until the object goes, so that the store's sweep
// of row-less files leaves it alone while its rows are not committed yet.
// Removed again unless kept.
class LockedObjectFile {
 public:
  // Raises Tarsk::Win32Error ("could not create Q&B file" is logged).
  explicit LockedObjectFile(const std::wstring& path);
  ~LockedObjectFile();
  LockedObjectFile(const LockedObjectFile&) = delete;
  LockedObjectFile& operator=(const LockedObjectFile&) = delete;

  int fd() const { return fd_.get(); }
  // Flushes the content to disk before the rows name the file.
  void Sync();
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  platform::UniqueFd fd_;
  bool kept_ = false;
};

// Writes all of [data, data + size); a failure logs `text` with the code and
// raises Tarsk::Win32Error.
void WriteOrRaise(int fd, const void* data, std::size_t size, const char* text);

// Copies the bytes of the file `from` onto `to`. Raises Tarsk::Win32Error.
void CopyContent(const std::wstring& from, int to);

// Scrambles (or unscrambles) [data, data + size), which sits at `offset` of
// an object's content.
void ScrambleAt(unsigned char* data, std::size_t size, std::uint64_t offset);

}  // namespace Tarsk::QB::wpqb
