// The VARIANT back-end of the keyed containers.
//
// Elements are keyed by the tag's name (compared exactly); scalars are kept as
// VARIANTs of fixed VARTYPEs:
//   char VT_I1, unsigned char VT_UI1, short VT_I2, unsigned short VT_UI2,
//   long VT_I4, unsigned long VT_UI4, bool VT_BOOL,
//   64-bit integers VT_BSTR with their exact decimal text,
//   narrow and wide strings VT_BSTR, byte blocks VT_BSTR in Base64,
//   versions VT_BSTR "major.minor".
// The whole tree converts to one VARIANT: an array is a one-dimensional
// SAFEARRAY of VARIANT (lower bound 0); a container a two-dimensional n x 2
// SAFEARRAY of VARIANT whose [i, 0] is the name and [i, 1] the value of
// entry i, in the order in which the names were first written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/oleaut.h"
#include "quenta/serialization/container.h"

namespace Quenta::Serialization::ComVariant {

using platform::oleaut::Variant;

// Offered by every container handle of this back-end.
class IGetComVariantSupport {
 public:
  // Converts the container behind the handle and everything below it, clears
  // `out` and moves the result into it. S_OK; E_POINTER for a null `out`.
  // Raises InternalError when an array cannot be created or accessed,
  // ArrayElementAccessError (reason 1) for an array slot that was never set,
  // and platform::oleaut::ComError with the HRESULT when `out` cannot be
  // cleared (it holds a locked array); `out` is unchanged then.
  virtual platform::HResult GetVariant(Variant* out) = 0;

 protected:
  ~IGetComVariantSupport() = default;
};

using VariantContainer = IExtendedContainer<IGetComVariantSupport, IContainer>;

class Value;
class ArrayValue;
class ContainerValue;

// Containers and arrays nested deeper than this are refused when a tree is
// built from a VARIANT.
inline constexpr std::uint32_t kMaxNestingDepth = 64;

// A handle onto a container node.
class ContainerImpl final : public VariantContainer, public IGetElementKindSupport {
 public:
  explicit ContainerImpl(std::shared_ptr<ContainerValue> node);
  ~ContainerImpl() override;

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
  // Refuses (reason 2) anything but digits "." digits with both numbers
  // within 0..65535.
  void ReadVersion(const Tag& tag, Version& version) const override;

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(const Tag& tag) override;
  // Lenient: an absent key gives a new empty array, a single value or a
  // container a new one-slot array holding it; neither is stored.
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override;
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override;
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override;
  // Lenient: an absent key gives a new empty container, not stored.
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override;

  platform::HResult GetVariant(Variant* out) override;
  ElementKind GetElementKind(const Tag& tag) const override;

 private:
  template <typename T>
  void ReadValue(const Tag& tag, T& value) const;
  std::shared_ptr<ContainerValue> node_;
};

// A handle onto an array node.
class ArrayImpl final : public IArray {
 public:
  explicit ArrayImpl(std::shared_ptr<ArrayValue> node);
  ~ArrayImpl() override;

  std::uint32_t Size() const override;

  using IArray::Set;
  void Set(std::uint32_t index, const Bytes& value) override;
  void Set(std::uint32_t index, bool value) override;
  void Set(std::uint32_t index, const std::wstring& value) override;
  void Set(std::uint32_t index, const std::string& value) override;
  void Set(std::uint32_t index, std::uint64_t value) override;
  void Set(std::uint32_t index, std::int64_t value) override;
  void Set(std::uint32_t index, std::uint32_t value) override;
  void Set(std::uint32_t index, std::int32_t value) override;
  void Set(std::uint32_t index, std::uint16_t value) override;
  void Set(std::uint32_t index, std::int16_t value) override;
  void Set(std::uint32_t index, char value) override;
  void Set(std::uint32_t index, std::uint8_t value) override;

  void Get(std::uint32_t index, Bytes& value) const override;
  void Get(std::uint32_t index, bool& value) const override;
  void Get(std::uint32_t index, std::wstring& value) const override;
  void Get(std::uint32_t index, std::string& value) const override;
  void Get(std::uint32_t index, std::uint64_t& value) const override;
  void Get(std::uint32_t index, std::int64_t& value) const override;
  void Get(std::uint32_t index, std::uint32_t& value) const override;
  void Get(std::uint32_t index, std::int32_t& value) const override;
  void Get(std::uint32_t index, std::uint16_t& value) const override;
  void Get(std::uint32_t index, std::int16_t& value) const override;
  void Get(std::uint32_t index, char& value) const override;
  void Get(std::uint32_t index, std::uint8_t& value) const override;

  std::shared_ptr<IArray> CreateArray(std::uint32_t index, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(std::uint32_t index) override;
  std::shared_ptr<const IArray> GetArray(std::uint32_t index) const override;
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t index) override;
  std::shared_ptr<IContainer> GetContainer(std::uint32_t index) override;
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t index) const override;

 private:
  template <typename T>
  void SetValue(std::uint32_t index, const T& value);
  template <typename T>
  void GetValue(std::uint32_t index, T& value) const;
  std::shared_ptr<ArrayValue> node_;
};

// A new empty VARIANT container.
std::shared_ptr<VariantContainer> CreateContainer();
// A read-only container built from a VARIANT in the form above;
// InvalidDataError when it is not in that form.
std::shared_ptr<const IContainer> CreateContainer(const Variant& source);

// Base64 (standard alphabet, "=" padding, no line breaks), as byte blocks are
// kept in this back-end. Decode returns false for text that is not strict
// Base64 and leaves `out` unchanged.
std::wstring EncodeBase64(const Bytes& bytes);
bool DecodeBase64(std::wstring_view text, Bytes& out);

}  // namespace Quenta::Serialization::ComVariant
