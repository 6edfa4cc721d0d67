/*
 * Keeps typed elements in an in-memory tree and exposes it through the container and array
 * interfaces. Every handle shares ownership of the whole tree and points at one node in it, so
 * handles to the same node see each other's writes. A write turns its value into a slot, copying
 * texts and blocks into the tree, and then stores the slot by tag id in a container or by index in
 * an array. A read finds the slot and succeeds only if the stored type is exactly the requested
 * one. Saving measures a node's binary form before writing it, and loading builds a fresh tree
 * from such a form.
 */
#include "quenta/serialization/stldtree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "stldtree_internal.h"

namespace Quenta::Serialization::StlDTree {
namespace detail {

// ---- containers and arrays ------------------------------------------------------

// The element with this id, or null.
Slot* Find(const Node& node, std::uint32_t id) {
  Slot* first = node.items;
  Slot* last = node.items + node.count;
  // The binary search needs the slots in strictly ascending id order, which Put and the loader
  // both keep. It makes sense for container nodes only, as array slots are addressed by position.
  Slot* it = std::lower_bound(first, last, id, [](const Slot& s, std::uint32_t v) { return s.id < v; });
  return it != last && it->id == id ? it : nullptr;
}

// Stores `value` under its id, replacing the element there (of any type).
void Put(Tree& tree, Node& node, const Slot& value) {
  Slot* first = node.items;
  Slot* last = node.items + node.count;
  Slot* it = std::lower_bound(first, last, value.id, [](const Slot& s, std::uint32_t v) { return s.id < v; });
  // An id already present is overwritten in place, so ids stay unique and neither count nor order
  // changes.
  if (it != last && it->id == value.id) {
    *it = value;
    return;
  }
  // Taken as an index before any growth, because growing switches node.items to another array and
  // leaves `it` pointing into the old one.
  const auto pos = static_cast<std::size_t>(it - first);
  if (node.count == node.capacity) {
    // The old array stays in the arena; growth doubles, so that is bounded.
    const std::uint32_t capacity = node.capacity < 4 ? 4 : node.capacity * 2;
    Slot* grown = tree.AllocateSlots(capacity);
    // The guard keeps a null items pointer of an empty node away from memcpy, which does not
    // accept one even for zero bytes.
    if (node.count != 0) std::memcpy(static_cast<void*>(grown), node.items, node.count * sizeof(Slot));
    node.items = grown;
    node.capacity = capacity;
  }
  // The ranges overlap, hence memmove. With ids 2, 5, 9 and a new 7, pos is 2, one slot moves up
  // and 7 lands at index 2. Slots are moved as raw bytes, so Slot has to stay trivially copyable.
  std::memmove(static_cast<void*>(node.items + pos + 1), node.items + pos, (node.count - pos) * sizeof(Slot));
  node.items[pos] = value;
  ++node.count;
}

// ---- values -----------------------------------------------------------------------

template <typename T>
struct TypeCodeOf;
// The primary template has no definition, so a type not listed here fails to compile. These codes
// are also written into the binary form; changing a mapping changes what saved data means.
template <> struct TypeCodeOf<char> { static constexpr std::uint32_t value = type_code::kChar; };
template <> struct TypeCodeOf<std::uint8_t> { static constexpr std::uint32_t value = type_code::kUChar; };
template <> struct TypeCodeOf<std::int16_t> { static constexpr std::uint32_t value = type_code::kShort; };
template <> struct TypeCodeOf<std::uint16_t> { static constexpr std::uint32_t value = type_code::kUShort; };
// kLong and kULong stand for exactly 32 bits here, whatever width the platform gives long.
template <> struct TypeCodeOf<std::int32_t> { static constexpr std::uint32_t value = type_code::kLong; };
template <> struct TypeCodeOf<std::uint32_t> { static constexpr std::uint32_t value = type_code::kULong; };
template <> struct TypeCodeOf<std::int64_t> { static constexpr std::uint32_t value = type_code::kInt64; };
template <> struct TypeCodeOf<std::uint64_t> { static constexpr std::uint32_t value = type_code::kUInt64; };
template <> struct TypeCodeOf<std::string> { static constexpr std::uint32_t value = type_code::kString; };
template <> struct TypeCodeOf<std::wstring> { static constexpr std::uint32_t value = type_code::kWString; };
template <> struct TypeCodeOf<bool> { static constexpr std::uint32_t value = type_code::kBool; };
template <> struct TypeCodeOf<Bytes> { static constexpr std::uint32_t value = type_code::kBinary; };

// The conditional picks a wrapper first and only then takes its ::type, so make_unsigned is never
// instantiated for bool, for which it is ill-formed.
template <typename T>
using UnsignedOf = typename std::conditional_t<std::is_same_v<T, bool>, std::type_identity<std::uint8_t>,
                                               std::make_unsigned<T>>::type;

// The slot of a value; texts and blocks are copied into the tree.
template <typename T>
Slot MakeSlot(Tree& tree, const T& v) {
  // The id is left for the caller: a container write fills it in before Put, while an array does
  // not need one.
  Slot s{};
  s.type = TypeCodeOf<T>::value;
  if constexpr (std::is_same_v<T, std::string>) {
    s.length = v.size();
    s.text = tree.CopyText(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    s.length = v.size();
    s.bytes = reinterpret_cast<const std::uint8_t*>(tree.CopyText(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    // Counts UTF-16 units, which the binary form uses, and not characters: "A" followed by U+1F600
    // is two characters but 1 + 2 = 3 units.
    std::uint64_t units = 0;
    for (wchar_t c : v) {
      const auto code = static_cast<std::uint32_t>(c);
      // A character out of Unicode range does not fail the write. The text stays readable in
      // memory, but a count of kNoForm makes the size pass refuse the tree. A negative wchar_t
      // also ends up here, as the cast makes it large.
      if (code > 0x10FFFF) {
        units = kNoForm;
        break;
      }
      units += code > 0xFFFF ? 2 : 1;
    }
    wchar_t* chars = tree.NewWide(v.size(), units);
    if (!v.empty()) std::memcpy(chars, v.data(), v.size() * sizeof(wchar_t));
    // The length is in characters, matching what TakeSlot passes to assign; the unit count is
    // handed to NewWide separately.
    s.length = v.size();
    s.wide = chars;
  } else if constexpr (std::is_same_v<T, bool>) {
    s.scalar = v ? 1 : 0;
  } else {
    // Going through the unsigned type of the same width avoids sign extension: an int16 of -1 is
    // held as 65535, just as the loader would hold it after reading two bytes.
    s.scalar = static_cast<UnsignedOf<T>>(v);
  }
  return s;
}

// The value of a slot that holds exactly T; false when it holds another type.
template <typename T>
bool TakeSlot(const Slot& s, T& out) {
  // No conversion is tried, not even a widening one: a stored uint16 cannot be read as uint32. On
  // a mismatch `out` keeps its old value.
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
    // Undoes the step in MakeSlot: 65535 narrows to uint16 and converts to an int16 of -1.
    out = static_cast<T>(static_cast<UnsignedOf<T>>(s.scalar));
  }
  return true;
}

}  // namespace detail

namespace {

using detail::Node;
using detail::Slot;
using detail::Tree;

// When ok comes back false the result is only the partial sum reached so far and must not be used.
std::uint64_t FormSize(const Node& node, bool& ok) {
  std::uint64_t size = 0;
  ok = detail::MeasureForm(node, size);
  return size;
}

// The writer does no bounds checks, so `bytes` must already reach at least `at` plus the measured
// size.
void SaveInto(const Node& node, std::vector<std::uint8_t>& bytes, std::size_t at) {
  detail::WriteForm(node, bytes.data() + at);
}

}  // namespace

// A handle onto an array node of the tree.
class ArrayImpl final : public IArray {
 public:
  ArrayImpl(std::shared_ptr<Tree> tree, Node* node) : tree_(std::move(tree)), node_(node) {}

  // The count is fixed when the array is made or loaded and includes slots not yet set; Set never
  // extends it.
  std::uint32_t Size() const override { return node_->count; }

  using IArray::Set;
  // The overload chosen fixes the stored type code, so the static type of the argument matters: 5
  // as int32 and 5 as uint32 are different elements to a later Get.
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
    // The index is checked first, so a bad one throws before anything is allocated. The reference
    // stays good across NewArray because an array's slots never move.
    Slot& slot = At(i);
    Node* node = NewArray(*tree_, count);
    // Replaced only after the allocation succeeded, so a throw there leaves the old element. The
    // reset clears whatever the previous value left in the slot.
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
    // Count equals capacity from the start: every slot exists at once, and one is told apart as
    // unset by its type of 0.
    node->count = node->capacity = count;
    return node;
  }

 private:
  // Used for writing, so an unset slot is acceptable here; readers go through Filled. An index
  // equal to the count already throws.
  Slot& At(std::uint32_t i) const {
    if (i >= node_->count) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    return node_->items[i];
  }
  const Slot& Filled(std::uint32_t i) const {
    const Slot& slot = At(i);
    // Reading a slot that was never set reports the same reason as an index past the end.
    if (slot.type == 0) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    return slot;
  }
  template <typename T>
  void Put(std::uint32_t i, const T& v) {
    // Checks the index before MakeSlot copies a text or block into the tree.
    Slot& slot = At(i);
    slot = detail::MakeSlot(*tree_, v);
  }
  template <typename T>
  void Take(std::uint32_t i, T& v) const {
    if (!detail::TakeSlot(Filled(i), v)) throw ArrayElementAccessError(i, reason::kInvalidType, __FILE__, __LINE__);
  }
  Node* FindNode(std::uint32_t i, std::uint32_t type) const {
    const Slot& slot = Filled(i);
    // The node pointer means something only for arrays and containers, so the type has to be
    // checked before it is handed out.
    if (slot.type != type) throw ArrayElementAccessError(i, reason::kInvalidType, __FILE__, __LINE__);
    return slot.node;
  }
  std::shared_ptr<ArrayImpl> FindArray(std::uint32_t i) const {
    return std::make_shared<ArrayImpl>(tree_, FindNode(i, type_code::kArray));
  }
  std::shared_ptr<ContainerImpl> FindContainer(std::uint32_t i) const {
    return std::make_shared<ContainerImpl>(tree_, FindNode(i, type_code::kContainer));
  }

  // Keeps the whole tree alive, and with it node_, even after the container this array came from
  // has been released.
  std::shared_ptr<Tree> tree_;
  Node* node_;
};

std::shared_ptr<IContainer> ArrayImpl::CreateContainer(std::uint32_t i) {
  // Same order as CreateArray: check the index, allocate, then replace the slot.
  Slot& slot = At(i);
  Node* node = tree_->NewNode(type_code::kContainer);
  slot = Slot{};
  slot.type = type_code::kContainer;
  slot.node = node;
  return std::make_shared<ContainerImpl>(tree_, node);
}

namespace {

// The reference holds only until the next Put on this node, which may shift the slots or move them
// to a larger array.
const Slot& Find(const Node& node, const Tag& tag) {
  const Slot* slot = detail::Find(node, tag.id);
  if (slot == nullptr) throw ContainerElementAccessError(tag, reason::kNotFound, __FILE__, __LINE__);
  return *slot;
}

template <typename T>
void TakeValue(const Node& node, const Tag& tag, T& v) {
  // An absent tag has already thrown kNotFound inside Find, so failure here means the element
  // exists with another type.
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
  // Absence is reported as a kind and not as an exception, so callers can probe a tag before
  // choosing how to read it.
  if (slot == nullptr) return ElementKind::kAbsent;
  if (slot->type == type_code::kArray) return ElementKind::kArray;
  if (slot->type == type_code::kContainer) return ElementKind::kContainer;
  // No further check is needed: container slots always carry a type, since writes set one and the
  // loader refuses type 0.
  return ElementKind::kValue;
}

template <typename T>
void ContainerImpl::WriteValue(const Tag& tag, const T& v) {
  // The value is copied into the tree before the node is touched, so if that copy throws, the old
  // element remains. The id must be set before Put, which searches by it.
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
  // The qualifier is needed because the member of the same name hides the free function. Version
  // 3.7 becomes a two-slot uint16 array holding 3 and 7.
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
  // A tag already in use gets its element replaced, whatever its type. Handles taken earlier still
  // point at the old node, so what they write no longer reaches this container.
  detail::Put(*tree_, *node_, NodeSlot(tag, type_code::kArray, node));
  return std::make_shared<ArrayImpl>(tree_, node);
}

std::shared_ptr<IArray> ContainerImpl::GetArray(const Tag& tag) {
  // Each call makes a new handle on the same node; nothing is copied, so changes made through one
  // handle show through the others.
  return std::make_shared<ArrayImpl>(tree_, FindNode(*node_, tag, type_code::kArray));
}

std::shared_ptr<const IArray> ContainerImpl::GetArray(const Tag& tag) const {
  return std::make_shared<ArrayImpl>(tree_, FindNode(*node_, tag, type_code::kArray));
}

std::shared_ptr<IContainer> ContainerImpl::CreateContainer(const Tag& tag) {
  Node* node = tree_->NewNode(type_code::kContainer);
  // The child is linked before it is returned, so filling it needs no second store into the
  // parent.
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
  // 0 can only mean that there is no form, since even an empty container takes 8 bytes for its
  // count.
  return ok ? size : 0;
}

bool ContainerImpl::GetBinary(std::vector<std::uint8_t>& bytes, bool append) {
  bool ok = false;
  const std::uint64_t size = FormSize(*node_, ok);
  // Leaves before `bytes` is touched, so a tree without a form does not disturb the caller's data.
  if (!ok) return false;
  if (append) {
    // The old size is read before the resize and marks where the form starts: 5 bytes already
    // there plus an empty container give 13, written from offset 5.
    const std::size_t at = bytes.size();
    bytes.resize(at + size);
    SaveInto(*node_, bytes, at);
    return true;
  }
  // Built aside and swapped in, so a failed allocation leaves the caller's vector unchanged.
  std::vector<std::uint8_t> built(size);
  SaveInto(*node_, built, 0);
  bytes.swap(built);
  return true;
}

std::shared_ptr<const IContainer> ContainerImpl::LoadBinary(const std::uint8_t* first, const std::uint8_t* last,
                                                            platform::DecodeAllowance* allowance) {
  // An empty range passes this check but fails in ReadForm, which needs 8 bytes for the root's
  // count.
  if (!first || !last || last < first) throw InvalidDataError(__FILE__, __LINE__);
  try {
    // The tree and its handle, with make_shared's control blocks.
    if (allowance && !allowance->Take(platform::HeapBytes(sizeof(Tree) + 16) +
                                      platform::HeapBytes(sizeof(ContainerImpl) + 16))) {
      throw DataTooLargeError(__FILE__, __LINE__);
    }
    // The tree holds the allowance while loading, and the loader gets the same one for its scratch
    // memory, so both draw on one budget.
    auto tree = std::make_shared<Tree>(allowance);
    if (!detail::ReadForm(*tree, first, static_cast<std::size_t>(last - first), allowance))
      throw InvalidDataError(__FILE__, __LINE__);
    // Read-only from here on: nothing more is allocated for it.
    tree->ForgetAllowance();
    // The root is a member of the tree object, so this pointer stays good when ownership moves
    // into the handle.
    Node* root = &tree->root;
    return std::make_shared<ContainerImpl>(std::move(tree), root);
  } catch (const std::bad_alloc&) {
    // Input too large for the memory at hand: refused like any other bad input.
    throw InvalidDataError(__FILE__, __LINE__);
  } catch (const std::length_error&) {
    // Thrown by a vector asked to grow beyond its max_size; treated like running out of memory.
    throw InvalidDataError(__FILE__, __LINE__);
  }
}

std::shared_ptr<BinaryContainer> CreateContainer() {
  // No allowance is given, so a tree built by writing is not charged against one.
  auto tree = std::make_shared<Tree>();
  Node* root = &tree->root;
  return std::make_shared<ContainerImpl>(std::move(tree), root);
}

std::shared_ptr<const IContainer> CreateContainer(const void* data, std::size_t size,
                                                  platform::DecodeAllowance* allowance) {
  if (!data && size != 0) throw InvalidDataError(__FILE__, __LINE__);
  static const std::uint8_t kEmpty = 0;
  // Null with size 0 is swapped for a real address, as LoadBinary rejects null pointers. The byte
  // itself is never read because the range is empty.
  const auto* first = data ? static_cast<const std::uint8_t*>(data) : &kEmpty;
  return ContainerImpl::LoadBinary(first, first + size, allowance);
}

std::vector<std::uint8_t> ToBinary(const IContainer& container) {
  auto* support = dynamic_cast<const IGetBinarySupport*>(&container);
  std::vector<std::uint8_t> bytes;
  // GetBinary is not const, hence the cast; the implementation here only reads the tree. A
  // container without binary support and one without a form end in the same error.
  if (!support || !const_cast<IGetBinarySupport*>(support)->GetBinary(bytes, false))
    throw InvalidDataError(__FILE__, __LINE__);
  return bytes;
}

}  // namespace Quenta::Serialization::StlDTree
