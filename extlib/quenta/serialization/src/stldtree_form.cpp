// The binary form of a tree: its size, its writer and its loader. Integers
// are big-endian. A node is its count of elements (8 bytes), then per
// element its tag id (4 bytes, containers only), its type code (4 bytes) and
// its value: a scalar in its width, a text or block as its length (8 bytes)
// and its bytes, a wide text as its count of UTF-16 units (8 bytes) and the
// units, an array or container as a node. The whole form is the node of
// the root container.
#include <algorithm>
#include <cstring>
#include <vector>

#include "stldtree_internal.h"

namespace Quenta::Serialization::StlDTree::detail {
namespace {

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
  Loader(Tree& tree, const std::uint8_t* data, std::size_t size, platform::DecodeAllowance* allowance)
      : tree_(tree), p_(data), end_(data + size), allowance_(allowance) {}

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
      if (scratch_.size() == scratch_.capacity()) Grow();
      scratch_.push_back(s);
    }
    auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!sorted) {
      // A later element of an id already loaded replaces the first. The
      // sort borrows a buffer as long as the elements.
      Charge(static_cast<std::uint64_t>(scratch_.end() - first) * sizeof(Slot));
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

  // Scratch grows by doubling; each new block is taken before it is made
  // (what the old ones held is not given back: the sum bounds the peak).
  void Grow() {
    const std::size_t capacity = std::max<std::size_t>(16, 2 * scratch_.capacity());
    Charge(capacity * sizeof(Slot));
    scratch_.reserve(capacity);
  }
  void Charge(std::uint64_t bytes) {
    if (allowance_ && !allowance_->Take(platform::HeapBytes(bytes))) throw DataTooLargeError(__FILE__, __LINE__);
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
  platform::DecodeAllowance* allowance_;
  std::uint32_t depth_ = 0;
  std::vector<Slot> scratch_;
};

}  // namespace

bool MeasureForm(const Node& node, std::uint64_t& size) {
  size = 0;
  return NodeSize(node, 0, size);
}

void WriteForm(const Node& node, std::uint8_t* out) {
  Writer writer(out);
  SaveNode(node, writer);
}

bool ReadForm(Tree& tree, const std::uint8_t* data, std::size_t size, platform::DecodeAllowance* allowance) {
  Loader loader(tree, data, size, allowance);
  return loader.LoadRoot();
}

}  // namespace Quenta::Serialization::StlDTree::detail
