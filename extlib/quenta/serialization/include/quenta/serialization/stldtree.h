// The in-memory tree back-end and its big-endian binary form.
//
// The binary form has no header: a container is an 8-byte count of elements,
// then per element in ascending unsigned id order the 4-byte id, the 4-byte
// type code and the value. All integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/decode_allowance.h"
#include "quenta/serialization/container.h"

namespace Quenta::Serialization::StlDTree {

namespace detail {
class Tree;
struct Node;
}

// Loader limits. Containers and arrays nested deeper than this are refused
// (on load, and on save so that nothing is written that cannot be loaded).
inline constexpr std::uint32_t kMaxNestingDepth = 64;

using BinaryContainer = IExtendedContainer<IGetBinarySupport, IContainer>;

// A handle onto a container node of the tree. It keeps the whole tree alive.
class ContainerImpl final : public BinaryContainer, public IGetElementKindSupport {
 public:
  ContainerImpl(std::shared_ptr<detail::Tree> tree, detail::Node* node);
  ~ContainerImpl() override;

  // Loads the binary form in [first, last). InvalidDataError when the bytes
  // are not a valid form; bytes after the root container are ignored. With
  // an `allowance`, see CreateContainer.
  static std::shared_ptr<const IContainer> LoadBinary(const std::uint8_t* first, const std::uint8_t* last,
                                                      platform::DecodeAllowance* allowance = nullptr);

  bool Contains(const Tag& tag) const override;

  using IContainer::Write;
  void Write(const Tag& tag, const Bytes& value) override;
  void Write(const Tag& tag, bool value) override;
  void Write(const Tag& tag, const std::wstring& value) override;
  void Write(const Tag& tag, const std::string& value) override;
  void Write(const Tag& tag, std::uint64_t value) override;
  void Write(const Tag& tag, std::int64_t value) override;
  void Write(const Tag& tag, std::uint32_t value) override;
  void Write(const Tag& tag, std::int32_t value) override;
  void Write(const Tag& tag, std::uint16_t value) override;
  void Write(const Tag& tag, std::int16_t value) override;
  void Write(const Tag& tag, char value) override;
  void Write(const Tag& tag, std::uint8_t value) override;
  void WriteVersion(const Tag& tag, const Version& version) override;

  void Read(const Tag& tag, Bytes& value) const override;
  void Read(const Tag& tag, bool& value) const override;
  void Read(const Tag& tag, std::wstring& value) const override;
  void Read(const Tag& tag, std::string& value) const override;
  void Read(const Tag& tag, std::uint64_t& value) const override;
  void Read(const Tag& tag, std::int64_t& value) const override;
  void Read(const Tag& tag, std::uint32_t& value) const override;
  void Read(const Tag& tag, std::int32_t& value) const override;
  void Read(const Tag& tag, std::uint16_t& value) const override;
  void Read(const Tag& tag, std::int16_t& value) const override;
  void Read(const Tag& tag, char& value) const override;
  void Read(const Tag& tag, std::uint8_t& value) const override;
  void ReadVersion(const Tag& tag, Version& version) const override;

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(const Tag& tag) override;
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override;
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override;
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override;
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override;

  bool GetBinary(std::vector<std::uint8_t>& bytes, bool append) override;
  ElementKind GetElementKind(const Tag& tag) const override;

  // Exact length of the binary form, or 0 when the tree has none (see GetBinary).
  std::uint64_t GetSize() const;

 private:
  template <typename T>
  void WriteValue(const Tag& tag, const T& value);
  std::shared_ptr<detail::Tree> tree_;
  detail::Node* node_;
};

// A new empty tree container.
std::shared_ptr<BinaryContainer> CreateContainer();
// A read-only container loaded from `size` bytes of binary form at `data`;
// InvalidDataError when they are not a valid form. With an `allowance`,
// every block the load allocates (the tree's storage, the loader's scratch,
// each with the heap's share) is taken from it first; DataTooLargeError
// when it refuses one.
std::shared_ptr<const IContainer> CreateContainer(const void* data, std::size_t size,
                                                  platform::DecodeAllowance* allowance = nullptr);
inline std::shared_ptr<const IContainer> CreateContainer(const std::vector<std::uint8_t>& bytes,
                                                         platform::DecodeAllowance* allowance = nullptr) {
  return CreateContainer(bytes.data(), bytes.size(), allowance);
}

// The binary form of a container of this back-end. InvalidDataError when
// `container` is not a tree container or has no binary form.
std::vector<std::uint8_t> ToBinary(const IContainer& container);

}  // namespace Quenta::Serialization::StlDTree
