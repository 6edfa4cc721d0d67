#include "quenta/serialization/stldtree.h"

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/text.h"

namespace Quenta::Serialization::StlDTree {
namespace detail {

// Appends big-endian bytes into a vector reserved to the exact size.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  template <typename U>
  void PutUnsigned(U value) {
    static_assert(std::is_unsigned_v<U>);
    for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8)
      out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void PutBytes(const std::uint8_t* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads big-endian bytes; every read first checks that enough bytes remain.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t Remaining() const { return size_ - pos_; }
  template <typename U>
  bool GetUnsigned(U& value) {
    static_assert(std::is_unsigned_v<U>);
    if (Remaining() < sizeof(U)) return false;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(U);
    value = v;
    return true;
  }
  bool GetBytes(std::size_t size, const std::uint8_t*& where) {
    if (Remaining() < size) return false;
    where = data_ + pos_;
    pos_ += size;
    return true;
  }
  std::uint32_t depth = 0;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class Value {
 public:
  virtual ~Value() = default;
  virtual std::uint32_t GetType() const = 0;
  // Bytes that Save writes; nullopt when the node has no binary form.
  virtual std::optional<std::uint64_t> GetSize(std::uint32_t depth) const = 0;
  virtual void Save(Writer& writer) const = 0;
  virtual bool Load(Reader& reader) = 0;
};

using ValuePtr = std::shared_ptr<Value>;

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
class SimpleValueImpl final : public Value {
 public:
  using Unsigned = typename std::conditional_t<std::is_same_v<T, bool>, std::type_identity<std::uint8_t>,
                                               std::make_unsigned<T>>::type;
  SimpleValueImpl() = default;
  explicit SimpleValueImpl(T v) : value(v) {}
  std::uint32_t GetType() const override { return TypeCodeOf<T>::value; }
  std::optional<std::uint64_t> GetSize(std::uint32_t) const override { return sizeof(Unsigned); }
  void Save(Writer& writer) const override {
    if constexpr (std::is_same_v<T, bool>)
      writer.PutUnsigned(static_cast<std::uint8_t>(value ? 1 : 0));
    else
      writer.PutUnsigned(static_cast<Unsigned>(value));
  }
  bool Load(Reader& reader) override {
    Unsigned raw = 0;
    if (!reader.GetUnsigned(raw)) return false;
    if constexpr (std::is_same_v<T, bool>)
      value = raw != 0;
    else
      value = static_cast<T>(raw);
    return true;
  }
  T value{};
};

// String nodes: StringValueImpl<char> holds a narrow string (type code 9),
// StringValueImpl<wchar_t> a wide string (type code 10).
template <typename CharT>
class StringValueImpl;

template <>
class StringValueImpl<char> final : public Value {
 public:
  StringValueImpl() = default;
  explicit StringValueImpl(std::string v) : value(std::move(v)) {}
  std::uint32_t GetType() const override { return type_code::kString; }
  std::optional<std::uint64_t> GetSize(std::uint32_t) const override { return 8 + value.size(); }
  void Save(Writer& writer) const override {
    writer.PutUnsigned(static_cast<std::uint64_t>(value.size()));
    writer.PutBytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
  }
  bool Load(Reader& reader) override {
    std::uint64_t count = 0;
    const std::uint8_t* where = nullptr;
    if (!reader.GetUnsigned(count) || count > reader.Remaining() || !reader.GetBytes(count, where)) return false;
    value.assign(reinterpret_cast<const char*>(where), count);
    return true;
  }
  std::string value;
};

// Wide strings travel as 16-bit units: characters above U+FFFF as surrogate
// pairs, lone surrogates as themselves (the same mapping as platform/text).
template <>
class StringValueImpl<wchar_t> final : public Value {
 public:
  StringValueImpl() = default;
  explicit StringValueImpl(std::wstring v) : value(std::move(v)) {}
  std::uint32_t GetType() const override { return type_code::kWString; }
  std::optional<std::uint64_t> GetSize(std::uint32_t) const override {
    std::uint64_t units = 0;
    for (wchar_t c : value) {
      auto code = static_cast<std::uint32_t>(c);
      if (code > 0x10FFFF) return std::nullopt;
      units += code > 0xFFFF ? 2 : 1;
    }
    return 8 + 2 * units;
  }
  void Save(Writer& writer) const override {
    std::uint64_t units = 0;
    for (wchar_t c : value) units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
    writer.PutUnsigned(units);
    for (wchar_t c : value) {
      auto code = static_cast<std::uint32_t>(c);
      if (code > 0xFFFF) {
        code -= 0x10000;
        writer.PutUnsigned(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
        writer.PutUnsigned(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
      } else {
        writer.PutUnsigned(static_cast<std::uint16_t>(code));
      }
    }
  }
  bool Load(Reader& reader) override {
    std::uint64_t count = 0;
    const std::uint8_t* where = nullptr;
    if (!reader.GetUnsigned(count) || count > reader.Remaining() / 2 || !reader.GetBytes(count * 2, where))
      return false;
    std::u16string units(count, u'\0');
    for (std::uint64_t i = 0; i < count; ++i)
      units[i] = static_cast<char16_t>((where[2 * i] << 8) | where[2 * i + 1]);
    value = platform::text::FromUtf16(units);
    return true;
  }
  std::wstring value;
};

class BinaryValue final : public Value {
 public:
  BinaryValue() = default;
  explicit BinaryValue(Bytes v) : value(std::move(v)) {}
  std::uint32_t GetType() const override { return type_code::kBinary; }
  std::optional<std::uint64_t> GetSize(std::uint32_t) const override { return 8 + value.size(); }
  void Save(Writer& writer) const override {
    writer.PutUnsigned(static_cast<std::uint64_t>(value.size()));
    writer.PutBytes(value.data(), value.size());
  }
  // A length with any of its high 32 bits set is refused, never truncated.
  bool Load(Reader& reader) override {
    std::uint64_t count = 0;
    const std::uint8_t* where = nullptr;
    if (!reader.GetUnsigned(count) || count > 0xFFFFFFFFu || count > reader.Remaining() ||
        !reader.GetBytes(count, where))
      return false;
    value.assign(where, where + count);
    return true;
  }
  Bytes value;
};

ValuePtr CreateNode(std::uint32_t type);

// Loads one node of the type code read just before; fails on an unknown code
// or when the nesting would go beyond the limit.
bool LoadNode(Reader& reader, std::uint32_t type, ValuePtr& out) {
  if (type == type_code::kArray || type == type_code::kContainer) {
    if (reader.depth >= kMaxNestingDepth) return false;
  }
  ValuePtr node = CreateNode(type);
  if (!node) return false;
  ++reader.depth;
  bool ok = node->Load(reader);
  --reader.depth;
  if (!ok) return false;
  out = std::move(node);
  return true;
}

class ArrayValue final : public Value {
 public:
  explicit ArrayValue(std::uint32_t count = 0) : slots(count) {}
  std::uint32_t GetType() const override { return type_code::kArray; }
  std::optional<std::uint64_t> GetSize(std::uint32_t depth) const override {
    if (depth >= kMaxNestingDepth) return std::nullopt;
    std::uint64_t size = 8;
    for (const auto& slot : slots) {
      if (!slot) return std::nullopt;  // the form has no encoding for an empty slot
      auto child = slot->GetSize(depth + 1);
      if (!child) return std::nullopt;
      size += 4 + *child;
    }
    return size;
  }
  void Save(Writer& writer) const override {
    writer.PutUnsigned(static_cast<std::uint64_t>(slots.size()));
    for (const auto& slot : slots) {
      writer.PutUnsigned(slot->GetType());
      slot->Save(writer);
    }
  }
  bool Load(Reader& reader) override {
    std::uint64_t count = 0;
    if (!reader.GetUnsigned(count)) return false;
    // Each slot takes at least 5 bytes, and Size() is 32-bit.
    if (count > reader.Remaining() / 5 || count > 0xFFFFFFFFu) return false;
    std::vector<ValuePtr> loaded;
    loaded.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint32_t type = 0;
      ValuePtr node;
      if (!reader.GetUnsigned(type) || !LoadNode(reader, type, node)) return false;
      loaded.push_back(std::move(node));
    }
    slots = std::move(loaded);
    return true;
  }
  std::vector<ValuePtr> slots;
};

class ContainerValue final : public Value {
 public:
  std::uint32_t GetType() const override { return type_code::kContainer; }
  std::optional<std::uint64_t> GetSize(std::uint32_t depth) const override {
    if (depth >= kMaxNestingDepth) return std::nullopt;
    std::uint64_t size = 8;
    for (const auto& [id, node] : elements) {
      auto child = node->GetSize(depth + 1);
      if (!child) return std::nullopt;
      size += 8 + *child;
    }
    return size;
  }
  void Save(Writer& writer) const override {
    writer.PutUnsigned(static_cast<std::uint64_t>(elements.size()));
    for (const auto& [id, node] : elements) {
      writer.PutUnsigned(id);
      writer.PutUnsigned(node->GetType());
      node->Save(writer);
    }
  }
  bool Load(Reader& reader) override {
    std::uint64_t count = 0;
    if (!reader.GetUnsigned(count)) return false;
    // Each element takes at least 9 bytes.
    if (count > reader.Remaining() / 9) return false;
    std::map<std::uint32_t, ValuePtr> loaded;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint32_t id = 0;
      std::uint32_t type = 0;
      ValuePtr node;
      if (!reader.GetUnsigned(id) || !reader.GetUnsigned(type) || !LoadNode(reader, type, node)) return false;
      loaded[id] = std::move(node);  // a later duplicate id wins
    }
    elements = std::move(loaded);
    return true;
  }
  std::map<std::uint32_t, ValuePtr> elements;
};

ValuePtr CreateNode(std::uint32_t type) {
  switch (type) {
    case type_code::kChar: return std::make_shared<SimpleValueImpl<char>>();
    case type_code::kUChar: return std::make_shared<SimpleValueImpl<std::uint8_t>>();
    case type_code::kShort: return std::make_shared<SimpleValueImpl<std::int16_t>>();
    case type_code::kUShort: return std::make_shared<SimpleValueImpl<std::uint16_t>>();
    case type_code::kLong: return std::make_shared<SimpleValueImpl<std::int32_t>>();
    case type_code::kULong: return std::make_shared<SimpleValueImpl<std::uint32_t>>();
    case type_code::kInt64: return std::make_shared<SimpleValueImpl<std::int64_t>>();
    case type_code::kUInt64: return std::make_shared<SimpleValueImpl<std::uint64_t>>();
    case type_code::kString: return std::make_shared<StringValueImpl<char>>();
    case type_code::kWString: return std::make_shared<StringValueImpl<wchar_t>>();
    case type_code::kBool: return std::make_shared<SimpleValueImpl<bool>>();
    case type_code::kBinary: return std::make_shared<BinaryValue>();
    case type_code::kArray: return std::make_shared<ArrayValue>();
    case type_code::kContainer: return std::make_shared<ContainerValue>();
    default: return nullptr;
  }
}

template <typename T>
struct NodeOf {
  using type = SimpleValueImpl<T>;
};
template <> struct NodeOf<std::string> { using type = StringValueImpl<char>; };
template <> struct NodeOf<std::wstring> { using type = StringValueImpl<wchar_t>; };
template <> struct NodeOf<Bytes> { using type = BinaryValue; };

template <typename T>
ValuePtr MakeValue(const T& v) {
  return std::make_shared<typename NodeOf<T>::type>(v);
}

// The value of `node` when it holds exactly T; null when it is another type.
template <typename T>
const T* ValueOf(const Value& node) {
  if (node.GetType() != TypeCodeOf<T>::value) return nullptr;
  return &static_cast<const typename NodeOf<T>::type&>(node).value;
}

}  // namespace detail

namespace {

using detail::ArrayValue;
using detail::ContainerValue;
using detail::ValuePtr;

}  // namespace

// A handle onto an array node of the tree.
class ArrayImpl final : public IArray {
 public:
  explicit ArrayImpl(std::shared_ptr<ArrayValue> node) : node_(std::move(node)) {}

  std::uint32_t Size() const override { return static_cast<std::uint32_t>(node_->slots.size()); }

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
    auto node = std::make_shared<ArrayValue>(count);
    Slot(i) = node;
    return std::make_shared<ArrayImpl>(std::move(node));
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override { return FindArray(i); }
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override { return FindArray(i); }
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override;
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override { return FindContainer(i); }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override { return FindContainer(i); }

 private:
  ValuePtr& Slot(std::uint32_t i) const {
    if (i >= node_->slots.size()) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    return node_->slots[i];
  }
  const detail::Value& Filled(std::uint32_t i) const {
    const ValuePtr& slot = Slot(i);
    if (!slot) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    return *slot;
  }
  template <typename T>
  void Put(std::uint32_t i, const T& v) {
    ValuePtr& slot = Slot(i);
    slot = detail::MakeValue(v);
  }
  template <typename T>
  void Take(std::uint32_t i, T& v) const {
    const T* value = detail::ValueOf<T>(Filled(i));
    if (!value) throw ArrayElementAccessError(i, reason::kInvalidType, __FILE__, __LINE__);
    v = *value;
  }
  std::shared_ptr<ArrayImpl> FindArray(std::uint32_t i) const {
    const ValuePtr& slot = Slot(i);
    if (!slot) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    if (slot->GetType() != type_code::kArray)
      throw ArrayElementAccessError(i, reason::kInvalidType, __FILE__, __LINE__);
    return std::make_shared<ArrayImpl>(std::static_pointer_cast<ArrayValue>(slot));
  }
  std::shared_ptr<ContainerImpl> FindContainer(std::uint32_t i) const {
    const ValuePtr& slot = Slot(i);
    if (!slot) throw ArrayElementAccessError(i, reason::kNotFound, __FILE__, __LINE__);
    if (slot->GetType() != type_code::kContainer)
      throw ArrayElementAccessError(i, reason::kInvalidType, __FILE__, __LINE__);
    return std::make_shared<ContainerImpl>(std::static_pointer_cast<ContainerValue>(slot));
  }

  std::shared_ptr<ArrayValue> node_;
};

std::shared_ptr<IContainer> ArrayImpl::CreateContainer(std::uint32_t i) {
  auto node = std::make_shared<ContainerValue>();
  Slot(i) = node;
  return std::make_shared<ContainerImpl>(std::move(node));
}

namespace {

const detail::Value& Find(const ContainerValue& node, const Tag& tag) {
  auto it = node.elements.find(tag.id);
  if (it == node.elements.end() || !it->second)
    throw ContainerElementAccessError(tag, reason::kNotFound, __FILE__, __LINE__);
  return *it->second;
}

template <typename T>
void TakeValue(const ContainerValue& node, const Tag& tag, T& v) {
  const T* value = detail::ValueOf<T>(Find(node, tag));
  if (!value) throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  v = *value;
}

template <typename Node>
std::shared_ptr<Node> FindNode(const ContainerValue& node, const Tag& tag, std::uint32_t type) {
  auto it = node.elements.find(tag.id);
  if (it == node.elements.end() || !it->second)
    throw ContainerElementAccessError(tag, reason::kNotFound, __FILE__, __LINE__);
  if (it->second->GetType() != type)
    throw ContainerElementAccessError(tag, reason::kInvalidType, __FILE__, __LINE__);
  return std::static_pointer_cast<Node>(it->second);
}

}  // namespace

ContainerImpl::ContainerImpl(std::shared_ptr<detail::ContainerValue> node) : node_(std::move(node)) {}
ContainerImpl::~ContainerImpl() = default;

bool ContainerImpl::Contains(const Tag& tag) const {
  auto it = node_->elements.find(tag.id);
  return it != node_->elements.end() && it->second;
}

void ContainerImpl::Write(const Tag& t, const Bytes& v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, bool v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, const std::wstring& v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, const std::string& v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, std::uint64_t v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, std::int64_t v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, std::uint32_t v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, std::int32_t v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, std::uint16_t v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, std::int16_t v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, char v) { node_->elements[t.id] = detail::MakeValue(v); }
void ContainerImpl::Write(const Tag& t, std::uint8_t v) { node_->elements[t.id] = detail::MakeValue(v); }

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
  auto node = std::make_shared<ArrayValue>(count);
  node_->elements[tag.id] = node;
  return std::make_shared<ArrayImpl>(std::move(node));
}

std::shared_ptr<IArray> ContainerImpl::GetArray(const Tag& tag) {
  return std::make_shared<ArrayImpl>(FindNode<ArrayValue>(*node_, tag, type_code::kArray));
}

std::shared_ptr<const IArray> ContainerImpl::GetArray(const Tag& tag) const {
  return std::make_shared<ArrayImpl>(FindNode<ArrayValue>(*node_, tag, type_code::kArray));
}

std::shared_ptr<IContainer> ContainerImpl::CreateContainer(const Tag& tag) {
  auto node = std::make_shared<ContainerValue>();
  node_->elements[tag.id] = node;
  return std::make_shared<ContainerImpl>(std::move(node));
}

std::shared_ptr<IContainer> ContainerImpl::GetContainer(const Tag& tag) {
  return std::make_shared<ContainerImpl>(FindNode<ContainerValue>(*node_, tag, type_code::kContainer));
}

std::shared_ptr<const IContainer> ContainerImpl::GetContainer(const Tag& tag) const {
  return std::make_shared<ContainerImpl>(FindNode<ContainerValue>(*node_, tag, type_code::kContainer));
}

std::uint64_t ContainerImpl::GetSize() const { return node_->GetSize(0).value_or(0); }

bool ContainerImpl::GetBinary(std::vector<std::uint8_t>& bytes, bool append) {
  auto size = node_->GetSize(0);
  if (!size) return false;
  if (append) {
    bytes.reserve(bytes.size() + *size);
    detail::Writer writer(bytes);
    node_->Save(writer);
    return true;
  }
  std::vector<std::uint8_t> built;
  built.reserve(*size);
  detail::Writer writer(built);
  node_->Save(writer);
  bytes.swap(built);
  return true;
}

std::shared_ptr<const IContainer> ContainerImpl::LoadBinary(const std::uint8_t* first, const std::uint8_t* last) {
  if (!first || !last || last < first) throw InvalidDataError(__FILE__, __LINE__);
  detail::Reader reader(first, static_cast<std::size_t>(last - first));
  reader.depth = 1;  // the root container is the first level
  auto root = std::make_shared<ContainerValue>();
  if (!root->Load(reader)) throw InvalidDataError(__FILE__, __LINE__);
  return std::make_shared<ContainerImpl>(std::move(root));
}

std::shared_ptr<BinaryContainer> CreateContainer() {
  return std::make_shared<ContainerImpl>(std::make_shared<detail::ContainerValue>());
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
