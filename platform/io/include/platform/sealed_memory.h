// Memory files whose contents nobody can change any more: how one process
// hands another a large text over a socket, so that what the receiver checks
// is what the sender runs.
//
// The sender writes the text into an anonymous memory file and seals it
// against writing, shrinking and growing, and the seals themselves; the
// receiver takes a descriptor only when it is such a file, of the size the
// sender announced, with every page written (a file with holes would have
// the receiver's reads allocate its pages), and reads it through a
// read-only mapping (never through the file position, which the sender
// shares; looking for holes moves it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform::io {

// A sealed memory file holding `data`; an invalid descriptor with errno set
// when one cannot be made.
UniqueFd CreateSealedMemory(const char* name, std::string_view data);

// A received sealed memory file, mapped read-only.
class SealedMemoryView {
 public:
  // Maps `fd` when it is a memory file of ordinary pages carrying every seal
  // above, of exactly `expected_size` bytes and at most `max_size`, all of
  // them written (no hole); nullopt otherwise, with the reason in `why`.
  // The descriptor is not kept.
  static std::optional<SealedMemoryView> Open(int fd, std::uint64_t expected_size, std::uint64_t max_size,
                                              std::string* why = nullptr);

  SealedMemoryView(SealedMemoryView&& other) noexcept;
  SealedMemoryView& operator=(SealedMemoryView&& other) noexcept;
  SealedMemoryView(const SealedMemoryView&) = delete;
  SealedMemoryView& operator=(const SealedMemoryView&) = delete;
  ~SealedMemoryView();

  std::string_view data() const { return {static_cast<const char*>(map_), size_}; }

 private:
  SealedMemoryView(const void* map, std::size_t size) : map_(map), size_(size) {}
  const void* map_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::io
