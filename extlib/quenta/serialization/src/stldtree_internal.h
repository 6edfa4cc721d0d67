// The storage of the in-memory tree behind the containers, shared by the
// containers and arrays (stldtree.cpp) and by the binary form
// (stldtree_form.cpp). Nothing outside this library sees it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"

namespace Quenta::Serialization::StlDTree::detail {

// ---- storage -------------------------------------------------------------------
//
// A tree keeps every node, every text and every block in one arena that is
// released as a whole with the tree: loading a form takes a few allocations,
// not one or more per element. A container is a sorted array of its
// elements, an array a fixed array of its slots; scalars sit in the slot.
// Handles hold the tree and a node, so a node replaced in its parent stays
// valid (and detached) while a handle still points to it. What a replacement
// leaves behind is released with the tree.

struct Node;

// One element of a container (with its tag id) or one slot of an array.
struct Slot {
  std::uint32_t type;    // type code; 0 for an array slot that was never set
  std::uint32_t id;      // tag id of a container element
  std::uint64_t length;  // characters of a text, bytes of a block
  union {
    std::uint64_t scalar;  // the value's bits, zero-extended from its width
    const char* text;
    const wchar_t* wide;  // preceded by its count of UTF-16 units (see WideUnits)
    const std::uint8_t* bytes;
    Node* node;
  };
};
static_assert(std::is_trivially_copyable_v<Slot>);

struct Node {
  std::uint32_t type;      // type_code::kArray or type_code::kContainer
  std::uint32_t count;     // slots of an array, elements of a container
  std::uint32_t capacity;  // room in `items`
  Slot* items;             // containers: ascending by id, ids unique
};

// UTF-16 units of a wide text in the binary form; kNoForm for a text with a
// character beyond U+10FFFF, which has none.
constexpr std::uint64_t kNoForm = ~std::uint64_t{0};
inline std::uint64_t WideUnits(const Slot& s) {
  std::uint64_t units;
  std::memcpy(&units, reinterpret_cast<const std::uint8_t*>(s.wide) - sizeof units, sizeof units);
  return units;
}

class Tree {
 public:
  // With an `allowance`, each chunk is taken from it before it is allocated
  // (DataTooLargeError when it refuses one).
  explicit Tree(platform::DecodeAllowance* allowance = nullptr)
      : root{type_code::kContainer, 0, 0, nullptr}, allowance_(allowance) {}
  ~Tree() {
    while (chunks_ != nullptr) {
      Chunk* next = chunks_->next;
      std::free(chunks_);
      chunks_ = next;
    }
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // `size` bytes aligned to 8; bad_alloc when there is no memory.
  void* Allocate(std::size_t size) {
    size = (size + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - cursor_) >= size) {
      void* p = cursor_;
      cursor_ += size;
      return p;
    }
    // A large request gets a chunk of its own; the current one goes on.
    if (size > next_chunk_ / 4) return NewChunk(size) + kChunkHeader;
    std::uint8_t* chunk = NewChunk(next_chunk_);
    cursor_ = chunk + kChunkHeader + size;
    end_ = chunk + kChunkHeader + next_chunk_;
    if (next_chunk_ < kMaxChunk) next_chunk_ *= 2;
    return chunk + kChunkHeader;
  }

  Slot* AllocateSlots(std::size_t count) {
    if (count > SIZE_MAX / sizeof(Slot)) throw std::bad_alloc();
    auto* slots = static_cast<Slot*>(Allocate(count * sizeof(Slot)));
    std::memset(static_cast<void*>(slots), 0, count * sizeof(Slot));
    return slots;
  }
  Node* NewNode(std::uint32_t type) {
    return new (Allocate(sizeof(Node))) Node{type, 0, 0, nullptr};
  }
  const char* CopyText(const char* data, std::size_t size) {
    auto* p = static_cast<char*>(Allocate(size));
    if (size != 0) std::memcpy(p, data, size);
    return p;
  }
  // Room for `chars` wide characters, preceded by the count of units.
  wchar_t* NewWide(std::size_t chars, std::uint64_t units) {
    if (chars > (SIZE_MAX - sizeof units) / sizeof(wchar_t)) throw std::bad_alloc();
    auto* p = static_cast<std::uint8_t*>(Allocate(sizeof units + chars * sizeof(wchar_t)));
    std::memcpy(p, &units, sizeof units);
    return reinterpret_cast<wchar_t*>(p + sizeof units);
  }

  // Ends the charging of new chunks (the allowance may end before the tree).
  void ForgetAllowance() { allowance_ = nullptr; }

  Node root;

 private:
  struct Chunk {
    Chunk* next;
  };
  static constexpr std::size_t kChunkHeader = 16;
  static constexpr std::size_t kMaxChunk = std::size_t{64} << 10;  // below the C library's mmap threshold

  std::uint8_t* NewChunk(std::size_t payload) {
    if (payload > SIZE_MAX - kChunkHeader) throw std::bad_alloc();
    if (allowance_ && !allowance_->Take(platform::HeapBytes(kChunkHeader + payload)))
      throw DataTooLargeError(__FILE__, __LINE__);
    auto* raw = static_cast<std::uint8_t*>(std::malloc(kChunkHeader + payload));
    if (raw == nullptr) throw std::bad_alloc();
    auto* chunk = reinterpret_cast<Chunk*>(raw);
    chunk->next = chunks_;
    chunks_ = chunk;
    return raw;
  }

  platform::DecodeAllowance* allowance_;
  Chunk* chunks_ = nullptr;
  std::uint8_t* cursor_ = inline_;
  std::uint8_t* end_ = inline_ + sizeof inline_;
  std::size_t next_chunk_ = 1024;
  alignas(8) std::uint8_t inline_[256];
};

// ---- binary form ----------------------------------------------------------------

// The bytes of the form of `node`; false when it has none: nesting deeper
// than the loader accepts, an array slot never set or a wide character
// beyond U+10FFFF.
bool MeasureForm(const Node& node, std::uint64_t& size);
// Writes the form of `node` into room that MeasureForm measured.
void WriteForm(const Node& node, std::uint8_t* out);
// Reads a whole form into the tree's root; false for input that is not one.
// Running out of memory throws bad_alloc or length_error; the loader's
// scratch is taken from `allowance` (when given) first, DataTooLargeError
// when it refuses.
bool ReadForm(Tree& tree, const std::uint8_t* data, std::size_t size, platform::DecodeAllowance* allowance = nullptr);

}  // namespace Quenta::Serialization::StlDTree::detail
