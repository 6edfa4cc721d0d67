// What decoding a peer's bytes may allocate. A decoder takes every block from
// its allowance before it allocates it (with the heap's own share, HeapBytes),
// so that input which would build more than its call may hold is refused
// before the memory is taken. The decoder decides how a refusal ends it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace platform {

class DecodeAllowance {
 public:
  virtual ~DecodeAllowance() = default;
  virtual bool Take(std::uint64_t bytes) = 0;
};

// An allowance of `limit` bytes in all.
class FixedAllowance : public DecodeAllowance {
 public:
  explicit FixedAllowance(std::uint64_t limit) : left_(limit) {}
  bool Take(std::uint64_t bytes) override {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

 private:
  std::uint64_t left_;
};

// What the heap takes for a block of `bytes`: the allocator's chunk (an
// 8-byte header, 16-byte alignment, 32 bytes at least); nothing for no block.
constexpr std::uint64_t HeapBytes(std::uint64_t bytes) {
  return bytes == 0 ? 0 : std::max<std::uint64_t>(32, (bytes + 8 + 15) & ~std::uint64_t{15});
}

}  // namespace platform
