#include "quenta/serialization/stldtree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace Quenta::Serialization::StlDTree {
namespace detail {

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
  Tree() : root{type_code::kContainer, 0, 0, nullptr} {}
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

  Node root;

 private:
  struct Chunk {
    Chunk* next;
  };
  static constexpr std::size_t kChunkHeader = 16;
  static constexpr std::size_t kMaxChunk = std::size_t{64} << 10;  // below the C library's mmap threshold

  std::uint8_t* NewChunk(std::size_t payload) {
    if (payload > SIZE_MAX - kChunkHeader) throw std::bad_alloc();
    auto* raw = static_cast<std::uint8_t*>(std::malloc(kChunkHeader + payload));
    if (raw == nullptr) throw std::bad_alloc();
    auto* chunk = reinterpret_cast<Chunk*>(raw);
    chunk->next = chunks_;
    chunks_ = chunk;
    return raw;
  }

  Chunk* chunks_ = nullptr;
  std::uint8_t* cursor_ = inline_;
  std::uint8_t* end_ = inline_ + sizeof inline_;
  std::size_t next_chunk_ = 1024;
  alignas(8) std::uint8_t inline_[256];
};

// ---- containers and arrays ------------------------------------------------------

// The element with this id, or null.
Slot* Find(const Node& node, std::uint32_t id) {
  Slot* first = node.items;
  Slot* last = node.items + node.count;
  Slot* it = std::lower_bound(first, last, id, [](const Slot& s, std::uint32_t v) { return s.id < v; });
  return it != last && it->id == id ? it : nullptr;
}

// Stores `value` under its id, replacing the element there (of any type).
void Put(Tree& tree, Node& node, const Slot& value) {
  Slot* first = node.items;
  Slot* last = node.items + node.count;
  Slot* it = std::lower_bound(first, last, value.id, [](const Slot& s, std::uint32_t v) { return s.id < v; });
  if (it != last && it->id == value.id) {
    *it = value;
    return;
  }
  const auto pos = static_cast<std::size_t>(it - first);
  if (node.count == node.capacity) {
    // The old array stays in the arena; growth doubles, so that is bounded.
    const std::uint32_t capacity = node.capacity < 4 ? 4 : node.capacity * 2;
    Slot* grown = tree.AllocateSlots(capacity);
    if (node.count != 0) std::memcpy(static_cast<void*>(grown), node.items, node.count * sizeof(Slot));
    node.items = grown;
    node.capacity = capacity;
  }
  std::memmove(static_cast<void*>(node.items + pos + 1), node.items + pos, (node.count - pos) * sizeof(Slot));
  node.items[pos] = value;
  ++node.count;
}

// ---- values -----------------------------------------------------------------------

template <typename T>
struct TypeCodeOf;
template <> struct TypeCodeOf<char> { static constexpr std::uint32_t value = type_code::kChar; };
template <> struct TypeCodeOf<std::uint8_t> { static constexpr std::uint32_t value = type_code::kUChar; };
template <> struct TypeCodeOf<std::int16_t> { static constexpr std::uint32_t value = type_code::kShort; };
template <> struct TypeCodeOf<std::uint16_t> { static constexpr std::uint32_t value = type_code::kUShort; };
template <> struct TypeCodeOf<std::int32_t> { static constexpr std::uint32_t value = type_code::kLong; };
template <> struct TypeCodeOf<std::uint32_t> { static constexpr std::uint32_t value = type_code::kULong; };
template <> struct TypeCodeOf<std::int64_t> { static constexpr std::uint32_t value = type_code::kInt64; };
template <> struct TypeCodeOf<std::uint64_t> { static constexpr std::uint32_t value = type_code::kUInt64; };
template <> struct TypeCodeOf<std::string> { static constexpr std::uint32_t value = type_code::kString; };
template <> struct TypeCodeOf<std::wstring> { static constexpr std::uint32_t value = type_code::kWString; };
template <> struct TypeCodeOf<bool> { static constexpr std::uint32_t value = type_code::kBool; };
template <> struct TypeCodeOf<Bytes> { static constexpr std::uint32_t value = type_code::kBinary; };

template <typename T>
using UnsignedOf = typename std::conditional_t<std::is_same_v<T, bool>, std::type_identity<std::uint8_t>,
                                               std::make_unsigned<T>>::type;

// The slot of a value; texts and blocks are copied into the tree.
template <typename T>
Slot MakeSlot(Tree& tree, const T& v) {
  Slot s{};
  s.type = TypeCodeOf<T>::value;
  if constexpr (std::is_same_v<T, std::string>) {
    s.length = v.size();
    s.text = tree.CopyText(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    s.length = v.size();
    s.bytes = reinterpret_cast<const std::uint8_t*>(tree.CopyText(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    std::uint64_t units = 0;
    for (wchar_t c : v) {
      const auto code = static_cast<std::uint32_t>(c);
      if (code > 0x10FFFF) {
        units = kNoForm;
        break;
      }
      units += code > 0xFFFF ? 2 : 1;
    }
    wchar_t* chars = tree.NewWide(v.size(), units);
    if (!v.empty()) std::memcpy(chars, v.data(), v.size() * sizeof(wchar_t));
    s.length = v.size();
    s.wide = chars;
  } else if constexpr (std::is_same_v<T, bool>) {
    s.scalar = v ? 1 : 0;
  } else {
    s.scalar = static_cast<UnsignedOf<T>>(v);
  }
  return s;
}

// The value of a slot that holds exactly T; false when it holds another type.
template <typename T>
bool TakeSlot(const Slot& s, T& out) {
  if (s.type != TypeCodeOf<T>::value) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    out.assign(s.text, s.length);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out.assign(s.bytes, s.bytes + s.length);
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    out.assign(s.wide, s.length);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = s.scalar != 0;
  } else {
    out = static_cast<T>(static_cast<UnsignedOf<T>>(s.scalar));
  }
  return true;
}

// Bytes of a scalar in the form, by type code (0 for the other types).
constexpr std::uint8_t kScalarWidth[15] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 0, 0, 1, 0, 0, 0};

// ---- binary form: size and save ---------------------------------------------------

bool NodeSize(const Node& node, std::uint32_t depth, std::uint64_t& size);

bool ValueSize(const Slot& s, std::uint32_t depth, std::uint64_t& size) {
  switch (s.type) {
    case type_code::kString:
    case type_code::kBinary:
      size += 8 + s.length;
      return true;
    case type_code::kWString: {
      const std::uint64_t units = WideUnits(s);
      if (units == kNoForm) return false;
      size += 8 + 2 * units;
      return true;
    }
    case type_code::kArray:
    case type_code::kContainer:
      return NodeSize(*s.node, depth + 1, size);
    default:
      if (s.type == 0 || s.type >= sizeof kScalarWidth || kScalarWidth[s.type] == 0) return false;
      size += kScalarWidth[s.type];
      return true;
  }
}

// Nesting deeper than the loader accepts, an array slot never set or a wide
// character beyond U+10FFFF: no form.
bool NodeSize(const Node& node, std::uint32_t depth, std::uint64_t& size) {
  if (depth >= kMaxNestingDepth) return false;
  const std::uint64_t header = node.type == type_code::kContainer ? 8 : 4;
  size += 8;
  for (std::uint32_t i = 0; i < node.count; ++i) {
    size += header;
    if (!ValueSize(node.items[i], depth, size)) return false;
  }
  return true;
}

// Writes big-endian integers into room that NodeSize measured.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}
  void Put8(std::uint8_t v) { *out_++ = v; }
  void Put16(std::uint16_t v) {
    v = __builtin_bswap16(v);
    std::memcpy(out_, &v, 2);
    out_ += 2;
  }
  void Put32(std::uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(out_, &v, 4);
    out_ += 4;
  }
  void Put64(std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(out_, &v, 8);
    out_ += 8;
  }
  void PutBytes(const void* data, std::size_t size) {
    if (size != 0) std::memcpy(out_, data, size);
    out_ += size;
  }
  void PutWide(const wchar_t* chars, std::uint64_t length) {
    for (std::uint64_t i = 0; i < length; ++i) {
      auto code = static_cast<std::uint32_t>(chars[i]);
      if (code > 0xFFFF) {
        code -= 0x10000;
        Put16(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
        Put16(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
      } else {
        Put16(static_cast<std::uint16_t>(code));
      }
    }
  }

 private:
  std::uint8_t* out_;
};

void SaveNode(const Node& node, Writer& w);

void SaveValue(const Slot& s, Writer& w) {
  switch (s.type) {
    case type_code::kChar:
    case type_code::kUChar:
    case type_code::kBool: w.Put8(static_cast<std::uint8_t>(s.scalar)); break;
    case type_code::kShort:
    case type_code::kUShort: w.Put16(static_cast<std::uint16_t>(s.scalar)); break;
    case type_code::kLong:
    case type_code::kULong: w.Put32(static_cast<std::uint32_t>(s.scalar)); break;
    case type_code::kInt64:
    case type_code::kUInt64: w.Put64(s.scalar); break;
    case type_code::kString:
      w.Put64(s.length);
      w.PutBytes(s.text, s.length);
      break;
    case type_code::kBinary:
      w.Put64(s.length);
      w.PutBytes(s.bytes, s.length);
      break;
    case type_code::kWString:
      w.Put64(WideUnits(s));
      w.PutWide(s.wide, s.length);
      break;
    default: SaveNode(*s.node, w); break;
  }
}

void SaveNode(const Node& node, Writer& w) {
  w.Put64(node.count);
  const bool container = node.type == type_code::kContainer;
  for (std::uint32_t i = 0; i < node.count; ++i) {
    const Slot& s = node.items[i];
    if (container) w.Put32(s.id);
    w.Put32(s.type);
    SaveValue(s, w);
  }
}

// ---- binary form: load --------------------------------------------------------------

// Reads the form into a tree. Children are gathered on one scratch stack and
// copied into the tree when their parent is complete, so memory follows what
// was read, never a declared count.
class Loader {
 public:
  Loader(Tree& tree, const std::uint8_t* data, std::size_t size) : tree_(tree), p_(data), end_(data + size) {}

  bool LoadRoot() {
    depth_ = 1;  // the root container is the first level
    return LoadChildren(tree_.root);
  }

 private:
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }
  template <typename U>
  bool Get(U& value) {
    if (Remaining() < sizeof(U)) return false;
    U v;
    std::memcpy(&v, p_, sizeof(U));
    p_ += sizeof(U);
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
    value = v;
    return true;
  }

  // A scalar of width U into the slot, zero-extended.
  template <typename U>
  bool GetScalar(Slot& s) {
    U v;
    if (!Get(v)) return false;
    s.scalar = v;
    return true;
  }

  bool LoadChildren(Node& node) {
    const bool container = node.type == type_code::kContainer;
    std::uint64_t count = 0;
    if (!Get(count)) return false;
    // Each element takes at least 9 bytes, each slot at least 5.
    if (count > Remaining() / (container ? 9 : 5) || count > 0xFFFFFFFFu) return false;
    const std::size_t base = scratch_.size();
    bool sorted = true;
    for (std::uint64_t i = 0; i < count; ++i) {
      Slot s{};
      if (container) {
        if (!Get(s.id)) return false;
        if (i != 0 && s.id <= scratch_.back().id) sorted = false;
      }
      if (!Get(s.type) || !LoadValue(s)) return false;
      scratch_.push_back(s);
    }
    auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!sorted) {
      // A later element of an id already loaded replaces the first.
      std::stable_sort(first, scratch_.end(), [](const Slot& a, const Slot& b) { return a.id < b.id; });
      auto out = first;
      for (auto it = first; it != scratch_.end(); ++it) {
        if (out != first && (out - 1)->id == it->id) {
          *(out - 1) = *it;
        } else {
          *out++ = *it;
        }
      }
      scratch_.erase(out, scratch_.end());
    }
    const std::size_t n = scratch_.size() - base;
    node.items = tree_.AllocateSlots(n);
    if (n != 0) std::memcpy(static_cast<void*>(node.items), scratch_.data() + base, n * sizeof(Slot));
    node.count = node.capacity = static_cast<std::uint32_t>(n);
    scratch_.resize(base);
    return true;
  }

  bool LoadValue(Slot& s) {
    switch (s.type) {
      case type_code::kChar:
      case type_code::kUChar: return GetScalar<std::uint8_t>(s);
      case type_code::kBool:
        if (!GetScalar<std::uint8_t>(s)) return false;
        s.scalar = s.scalar != 0 ? 1 : 0;
        return true;
      case type_code::kShort:
      case type_code::kUShort: return GetScalar<std::uint16_t>(s);
      case type_code::kLong:
      case type_code::kULong: return GetScalar<std::uint32_t>(s);
      case type_code::kInt64:
      case type_code::kUInt64: return Get(s.scalar);
      case type_code::kString:
      case type_code::kBinary: {
        std::uint64_t count = 0;
        if (!Get(count) || count > Remaining()) return false;
        // A block length with any of its high 32 bits set is refused, never truncated.
        if (s.type == type_code::kBinary && count > 0xFFFFFFFFu) return false;
        s.length = count;
        s.text = tree_.CopyText(reinterpret_cast<const char*>(p_), count);
        p_ += count;
        return true;
      }
      case type_code::kWString: return LoadWide(s);
      case type_code::kArray:
      case type_code::kContainer: {
        if (depth_ >= kMaxNestingDepth) return false;
        s.node = tree_.NewNode(s.type);
        ++depth_;
        const bool ok = LoadChildren(*s.node);
        --depth_;
        return ok;
      }
      default: return false;
    }
  }

  // UTF-16 units; a surrogate pair is one character, a lone surrogate stays
  // itself (the mapping of platform/text).
  bool LoadWide(Slot& s) {
    std::uint64_t units = 0;
    if (!Get(units) || units > Remaining() / 2) return false;
    wchar_t* chars = tree_.NewWide(units, units);
    const std::uint8_t* in = p_;
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < units; ++i) {
      const std::uint32_t u = (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
        const std::uint32_t next = (std::uint32_t{in[2 * i + 2]} << 8) | in[2 * i + 3];
        if (next >= 0xDC00 && next <= 0xDFFF) {
          chars[n++] = static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      chars[n++] = static_cast<wchar_t>(u);
    }
    p_ += 2 * units;
    s.length = n;
    s.wide = chars;
    return true;
  }

  Tree& tree_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint32_t depth_ = 0;
  std::vector<Slot> scratch_;
};

}  // namespace detail

namespace {

using detail::Node;
using detail::Slot;
using detail::Tree;

std::uint64_t FormSize(const Node& node, bool& ok) {
  std::uint64_t size = 0;
  ok = detail::NodeSize(node, 0, size);
  return size;
}

void SaveInto(const Node& node, std::vector<std::uint8_t>& bytes, std::size_t at) {
  detail::Writer writer(bytes.data() + at);
  detail::SaveNode(node, writer);
}

}  // namespace

// A handle onto an array node of the tree.
class ArrayImpl final : public IArray {
 public:
  ArrayImpl(std::shared_ptr<Tree> tree, Node* node) : tree_(std::move(tree)), node_(node) {}

  std::uint32_t Size() const override { return node_->count; }

  using IArray::Set;
  void Set(std::uint32_t i, const Bytes& v) override { Put(i, v); }
  void Set(std::uint32_t i, bool v) override { Put(i, v); }
  void Set(std::uint32_t i, const std::wstring& v) override { Put(i, v); }
  void Set(std::uint32_t i, const std::string& v) override { Put(i, v); }
  void Set(std::uint32_t i, std::uint64_t v) override { Put(i, v); }
  void Set(std::uint32_t i, std::int64_t v) override { Put(i, v); }
  void Set(std::uint32_t i, std::uint32_t v) override { Put(i, v); }
  void Set(std::uint32_t i, std::int32_t v) override { Put(i, v); }
  void Set(std::uint32_t i, std::uint16_t v) override { Put(i, v); }
  void Set(std::uint32_t i, std::int16_t v) override { Put(i, v); }
  void Set(std::uint32_t i, char v) override { Put(i, v); }
  void Set(std::uint32_t i, std::uint8_t v) override { Put(i, v); }

  void Get(std::uint32_t i, Bytes& v) const override { Take(i, v); }
  void Get(std::uint32_t i, bool& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::wstring& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::string& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::uint64_t& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::int64_t& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::uint32_t& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::int32_t& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::uint16_t& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::int16_t& v) const override { Take(i, v); }
  void Get(std::uint32_t i, char& v) const override { Take(i, v); }
  void Get(std::uint32_t i, std::uint8_t& v) const override { Take(i, v); }

  std::shared_ptr<IArray> CreateArray(std::uint32_t i, std::uint32_t count) override {
    Slot& slot = At(i);
    Node* node = NewArray(*tree_, count);
    slot = Slot{};
    slot.type = type_code::kArray;
    slot.node = node;
    return std::make_shared<ArrayImpl>(tree_, node);
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override { return FindArray(i); }
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override { return FindArray(i); }
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override;
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override { return FindContainer(i); }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override { return FindContainer(i); }

  // A new array node of `count` empty slots.
  static Node* NewArray(Tree& tree, std::uint32_t count) {
    Slot* items = tree.AllocateSlots(count);
    Node* node = tree.NewNode(type_code::kArray);
    node->items = items;
    node->count = node->capacity = count;
    return node;
  }

 private:
  Slot& At(std::uint32_t i) const {
    if (i >= node_->count) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    return node_->items[i];
  }
  const Slot& Filled(std::uint32_t i) const {
    const Slot& slot = At(i);
    if (slot.type == 0) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    return slot;
  }
  template <typename T>
  void Put(std::uint32_t i, const T& v) {
    Slot& slot = At(i);
    slot = detail::MakeSlot(*tree_, v);
  }
  template <typename T>
  void Take(std::uint32_t i, T& v) const {
    if (!detail::TakeSlot(Filled(i), v)) throw ArrayElementAccessError(i, reason::kInvalidType, __FILE__, __LINE__);
  }
  Node* FindNode(std::uint32_t i, std::uint32_t type) const {
    const Slot& slot = Filled(i);
    if (slot.type != type) throw ArrayElementAccessError(i, reason::kInvalidType, __FILE__, __LINE__);
    return slot.node;
  }
  std::shared_ptr<ArrayImpl> FindArray(std::uint32_t i) const {
    return std::make_shared<ArrayImpl>(tree_, FindNode(i, type_code::kArray));
  }
  std::shared_ptr<ContainerImpl> FindContainer(std::uint32_t i) const {
    return std::make_shared<ContainerImpl>(tree_, FindNode(i, type_code::kContainer));
  }

  std::shared_ptr<Tree> tree_;
  Node* node_;
};

std::shared_ptr<IContainer> ArrayImpl::CreateContainer(std::uint32_t i) {
  Slot& slot = At(i);
  Node* node = tree_->NewNode(type_code::kContainer);
  slot = Slot{};
  slot.type = type_code::kContainer;
  slot.node = node;
  return std::make_shared<ContainerImpl>(tree_, node);
}

namespace {

const Slot& Find(const Node& node, const Tag& tag) {
  const Slot* slot = detail::Find(node, tag.id);
  if (slot == nullptr) throw ContainerElementAccessError(tag, reason::kNotFound, __FILE__, __LINE__);
  return *slot;
}

template <typename T>
void TakeValue(const Node& node, const Tag& tag, T& v) {
  if (!detail::TakeSlot(Find(node, tag), v))
    throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
}

Node* FindNode(const Node& node, const Tag& tag, std::uint32_t type) {
  const Slot& slot = Find(node, tag);
  if (slot.type != type) throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  return slot.node;
}

Slot NodeSlot(const Tag& tag, std::uint32_t type, Node* node) {
  Slot s{};
  s.type = type;
  s.id = tag.id;
  s.node = node;
  return s;
}

}  // namespace

ContainerImpl::ContainerImpl(std::shared_ptr<detail::Tree> tree, detail::Node* node)
    : tree_(std::move(tree)), node_(node) {}
ContainerImpl::~ContainerImpl() = default;

bool ContainerImpl::Contains(const Tag& tag) const { return detail::Find(*node_, tag.id) != nullptr; }

ElementKind ContainerImpl::GetElementKind(const Tag& tag) const {
  const Slot* slot = detail::Find(*node_, tag.id);
  if (slot == nullptr) return ElementKind::kAbsent;
  if (slot->type == type_code::kArray) return ElementKind::kArray;
  if (slot->type == type_code::kContainer) return ElementKind::kContainer;
  return ElementKind::kValue;
}

template <typename T>
void ContainerImpl::WriteValue(const Tag& tag, const T& v) {
  Slot s = detail::MakeSlot(*tree_, v);
  s.id = tag.id;
  detail::Put(*tree_, *node_, s);
}

void ContainerImpl::Write(const Tag& t, const Bytes& v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, bool v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, const std::wstring& v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, const std::string& v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, std::uint64_t v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, std::int64_t v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, std::uint32_t v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, std::int32_t v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, std::uint16_t v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, std::int16_t v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, char v) { WriteValue(t, v); }
void ContainerImpl::Write(const Tag& t, std::uint8_t v) { WriteValue(t, v); }

void ContainerImpl::WriteVersion(const Tag& tag, const Version& version) {
  Serialization::WriteVersion(*this, tag, version.major, version.minor);
}

void ContainerImpl::Read(const Tag& t, Bytes& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, bool& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::wstring& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::string& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::uint64_t& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::int64_t& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::uint32_t& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::int32_t& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::uint16_t& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::int16_t& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, char& v) const { TakeValue(*node_, t, v); }
void ContainerImpl::Read(const Tag& t, std::uint8_t& v) const { TakeValue(*node_, t, v); }

void ContainerImpl::ReadVersion(const Tag& tag, Version& version) const {
  Serialization::ReadVersion(*this, tag, version.major, version.minor);
}

std::shared_ptr<IArray> ContainerImpl::CreateArray(const Tag& tag, std::uint32_t count) {
  Node* node = ArrayImpl::NewArray(*tree_, count);
  detail::Put(*tree_, *node_, NodeSlot(tag, type_code::kArray, node));
  return std::make_shared<ArrayImpl>(tree_, node);
}

std::shared_ptr<IArray> ContainerImpl::GetArray(const Tag& tag) {
  return std::make_shared<ArrayImpl>(tree_, FindNode(*node_, tag, type_code::kArray));
}

std::shared_ptr<const IArray> ContainerImpl::GetArray(const Tag& tag) const {
  return std::make_shared<ArrayImpl>(tree_, FindNode(*node_, tag, type_code::kArray));
}

std::shared_ptr<IContainer> ContainerImpl::CreateContainer(const Tag& tag) {
  Node* node = tree_->NewNode(type_code::kContainer);
  detail::Put(*tree_, *node_, NodeSlot(tag, type_code::kContainer, node));
  return std::make_shared<ContainerImpl>(tree_, node);
}

std::shared_ptr<IContainer> ContainerImpl::GetContainer(const Tag& tag) {
  return std::make_shared<ContainerImpl>(tree_, FindNode(*node_, tag, type_code::kContainer));
}

std::shared_ptr<const IContainer> ContainerImpl::GetContainer(const Tag& tag) const {
  return std::make_shared<ContainerImpl>(tree_, FindNode(*node_, tag, type_code::kContainer));
}

std::uint64_t ContainerImpl::GetSize() const {
  bool ok = false;
  const std::uint64_t size = FormSize(*node_, ok);
  return ok ? size : 0;
}

bool ContainerImpl::GetBinary(std::vector<std::uint8_t>& bytes, bool append) {
  bool ok = false;
  const std::uint64_t size = FormSize(*node_, ok);
  if (!ok) return false;
  if (append) {
    const std::size_t at = bytes.size();
    bytes.resize(at + size);
    SaveInto(*node_, bytes, at);
    return true;
  }
  std::vector<std::uint8_t> built(size);
  SaveInto(*node_, built, 0);
  bytes.swap(built);
  return true;
}

std::shared_ptr<const IContainer> ContainerImpl::LoadBinary(const std::uint8_t* first, const std::uint8_t* last) {
  if (!first || !last || last < first) throw InvalidDataError(__FILE__, __LINE__);
  try {
    auto tree = std::make_shared<Tree>();
    detail::Loader loader(*tree, first, static_cast<std::size_t>(last - first));
    if (!loader.LoadRoot()) throw InvalidDataError(__FILE__, __LINE__);
    Node* root = &tree->root;
    return std::make_shared<ContainerImpl>(std::move(tree), root);
  } catch (const std::bad_alloc&) {
    // Input too large for the memory at hand: refused like any other bad input.
    throw InvalidDataError(__FILE__, __LINE__);
  } catch (const std::length_error&) {
    throw InvalidDataError(__FILE__, __LINE__);
  }
}

std::shared_ptr<BinaryContainer> CreateContainer() {
  auto tree = std::make_shared<Tree>();
  Node* root = &tree->root;
  return std::make_shared<ContainerImpl>(std::move(tree), root);
}

std::shared_ptr<const IContainer> CreateContainer(const void* data, std::size_t size) {
  if (!data && size != 0) throw InvalidDataError(__FILE__, __LINE__);
  static const std::uint8_t kEmpty = 0;
  const auto* first = data ? static_cast<const std::uint8_t*>(data) : &kEmpty;
  return ContainerImpl::LoadBinary(first, first + size);
}

std::vector<std::uint8_t> ToBinary(const IContainer& container) {
  auto* support = dynamic_cast<const IGetBinarySupport*>(&container);
  std::vector<std::uint8_t> bytes;
  if (!support || !const_cast<IGetBinarySupport*>(support)->GetBinary(bytes, false))
    throw InvalidDataError(__FILE__, __LINE__);
  return bytes;
}

}  // namespace Quenta::Serialization::StlDTree
