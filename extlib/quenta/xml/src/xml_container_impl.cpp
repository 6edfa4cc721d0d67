/*
 * Implements the keyed container and array interfaces directly on XML elements. A write replaces
 * the child or item with a fresh element and sets its text; a read looks the element up and
 * converts its text into the requested type. Nested containers and arrays are new wrappers around
 * a child element of the same document, so a change made through one wrapper is seen by others
 * over the same element. Lookups and conversions run inside ForTag or ForIndex, which add the tag
 * or index to whatever error comes up from below.
 */
#include "quenta/xml/xml_container.h"

#include <utility>

namespace Quenta::Serialization::Xml {

namespace {

// A std::wstring must not be built from a null pointer, so a tag without a name maps to the empty
// name.
std::wstring NameOf(const Tag& tag) { return tag.name ? std::wstring(tag.name) : std::wstring(); }

// Inside ForTag or ForIndex this error becomes the cause of the access error. Contains,
// GetElementKind and Size call it outside those wrappers, so there XmlElementError itself reaches
// the caller.
XmlElement& Checked(const XmlElementPtr& e) {
  if (!e) throw XmlElementError(std::string(), __LINE__);
  return *e;
}

// Runs `op`; any Quenta::Error inside becomes the container's element error
// for the tag, reason 1, with the error as its cause.
template <typename Op>
auto ForTag(const Tag& tag, Op op) -> decltype(op()) {
  // Returning op() directly also works when op returns void, which lets one wrapper serve both the
  // writes and the calls that return a pointer. Exceptions not derived from Quenta::Error pass
  // through unchanged.
  try {
    return op();
  } catch (const Quenta::Error& e) {
    throw ContainerElementAccessError(tag, reason::kNotFound, "xml_container_impl", __LINE__, &e);
  }
}

// The counterpart of ForTag for array items, reporting the index instead of a tag.
template <typename Op>
auto ForIndex(std::uint32_t index, Op op) -> decltype(op()) {
  try {
    return op();
  } catch (const Quenta::Error& e) {
    throw ArrayElementAccessError(index, reason::kNotFound, "xml_container_impl", __LINE__, &e);
  }
}

// T must be exactly one of the alternatives of XmlValue, because the alternative held by `v` tells
// GetValue what to convert to. `out` is assigned only after GetValue returns, so a failed read
// leaves the caller's variable unchanged.
template <typename T>
void ReadInto(const XmlElement& element, T& out) {
  XmlValue v{std::in_place_type<T>, out};
  element.GetValue(v);
  out = std::get<T>(std::move(v));
}

class ArrayImpl;

// Holds no entries itself, only the element whose children are the entries. Put and Get carry all
// scalar overloads; the other methods return wrappers around child elements.
class ContainerImpl : public IContainer, public IGetElementKindSupport {
 public:
  explicit ContainerImpl(XmlElementPtr element) : element_(std::move(element)) {}

  bool Contains(const Tag& tag) const override { return Checked(element_).HasChild(NameOf(tag)); }

  // No type is recorded: arrays hold items, containers named entries, values
  // text; an empty element may be any of them.
  ElementKind GetElementKind(const Tag& tag) const override {
    const XmlElement& element = Checked(element_);
    const std::wstring name = NameOf(tag);
    // Tested first because GetChild raises for a missing child, while here absence is an ordinary
    // answer.
    if (!element.HasChild(name)) return ElementKind::kAbsent;
    const XmlElementPtr child = element.GetChild(name);
    switch (child->ChildElements()) {
      case XmlElement::Children::kItems: return ElementKind::kArray;
      case XmlElement::Children::kNamed: return ElementKind::kContainer;
      // No child elements: a text such as "5" makes it a value. An entry written as an empty
      // string, an array of count 0 and a new nested container all look alike and give kUnknown.
      default: return child->Text().empty() ? ElementKind::kUnknown : ElementKind::kValue;
    }
  }

  // Each overload fixes the alternative through the static type of `v`, and with it the text form:
  // the bool true is stored as "yes", the number 1 as "1".
  void Write(const Tag& tag, const Bytes& v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, bool v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, const std::wstring& v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, const std::string& v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, std::uint64_t v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, std::int64_t v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, std::uint32_t v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, std::int32_t v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, std::uint16_t v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, std::int16_t v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, char v) override { Put(tag, XmlValue(v)); }
  void Write(const Tag& tag, std::uint8_t v) override { Put(tag, XmlValue(v)); }
  using IContainer::Write;

  // A version is an array of two items, major first; 3.7 is stored as the items 3 and 7. An
  // earlier entry of that name is replaced by CreateArray. A failing Set reports the item's index,
  // not the tag.
  void WriteVersion(const Tag& tag, const Version& version) override {
    IArrayPtr a = CreateArray(tag, 2);
    a->Set(0, version.major);
    a->Set(1, version.minor);
  }

  void Read(const Tag& tag, Bytes& v) const override { Get(tag, v); }
  void Read(const Tag& tag, bool& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::wstring& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::string& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::uint64_t& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::int64_t& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::uint32_t& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::int32_t& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::uint16_t& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::int16_t& v) const override { Get(tag, v); }
  void Read(const Tag& tag, char& v) const override { Get(tag, v); }
  void Read(const Tag& tag, std::uint8_t& v) const override { Get(tag, v); }

  void ReadVersion(const Tag& tag, Version& version) const override {
    IConstArrayPtr a = GetArray(tag);
    // Filled in a local first, so `version` keeps its old contents if the second item is missing
    // or does not convert.
    Version v;
    a->Get(0, v.major);
    a->Get(1, v.minor);
    version = v;
  }

  // Defined after ArrayImpl, since their bodies need the complete class, while ArrayImpl in turn
  // creates ContainerImpl objects.
  IArrayPtr CreateArray(const Tag& tag, std::uint32_t count) override;
  IArrayPtr GetArray(const Tag& tag) override;
  IConstArrayPtr GetArray(const Tag& tag) const override;

  // AddChild puts an empty element in place of the first child of that name, so the contents of an
  // earlier entry are dropped; use GetContainer to keep them.
  IContainerPtr CreateContainer(const Tag& tag) override {
    return ForTag(tag, [&] { return std::make_shared<ContainerImpl>(Checked(element_).AddChild(NameOf(tag))); });
  }
  IContainerPtr GetContainer(const Tag& tag) override {
    // as_const selects the const overload; without it this method would call itself endlessly.
    // Casting const away is valid because the object was created as a non-const ContainerImpl.
    return std::const_pointer_cast<IContainer>(std::as_const(*this).GetContainer(tag));
  }
  // The child's content is not examined: a scalar entry opens too, as a container without entries,
  // and a failure shows only when an entry is read from it.
  IConstContainerPtr GetContainer(const Tag& tag) const override {
    return ForTag(tag, [&] { return std::make_shared<ContainerImpl>(Checked(element_).GetChild(NameOf(tag))); });
  }

 private:
  // Starting from a fresh element means no attributes or nested children of an earlier entry
  // survive. The old child is already gone when SetValue runs.
  void Put(const Tag& tag, const XmlValue& v) {
    ForTag(tag, [&] { Checked(element_).AddChild(NameOf(tag))->SetValue(v); });
  }
  template <typename T>
  void Get(const Tag& tag, T& out) const {
    // A missing child and a text that does not convert raise the same error with the same reason;
    // only the cause tells them apart.
    ForTag(tag, [&] { ReadInto(*Checked(element_).GetChild(NameOf(tag)), out); });
  }

  // May be null, hence the use of Checked at each access. It also keeps the document alive for as
  // long as the wrapper exists.
  XmlElementPtr element_;
};

// The same scheme as ContainerImpl with an index in place of a name. The length is fixed by the
// items present: no method adds one after construction.
class ArrayImpl : public IArray {
 public:
  // Over an existing element, unchanged.
  explicit ArrayImpl(XmlElementPtr element) : element_(std::move(element)) {}
  // Over a new element: appends `count` empty items first.
  ArrayImpl(XmlElementPtr element, std::uint32_t count) : element_(std::move(element)) {
    // Items are appended after those already there, so the element has to be empty for Size() to
    // equal `count`. The callers ensure this by passing the result of AddChild or ReplaceItem.
    Checked(element_).AppendItems(count);
  }

  // Counted from the document on each call, so a loop over a long array does better to keep the
  // result.
  std::uint32_t Size() const override { return Checked(element_).ItemCount(); }

  // Set replaces an existing item and does not extend the array: with a count of 2, indexes 0 and
  // 1 are valid and Set(2, ...) raises ArrayElementAccessError.
  void Set(std::uint32_t i, const Bytes& v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, bool v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, const std::wstring& v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, const std::string& v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, std::uint64_t v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, std::int64_t v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, std::uint32_t v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, std::int32_t v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, std::uint16_t v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, std::int16_t v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, char v) override { Put(i, XmlValue(v)); }
  void Set(std::uint32_t i, std::uint8_t v) override { Put(i, XmlValue(v)); }
  using IArray::Set;

  void Get(std::uint32_t i, Bytes& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, bool& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::wstring& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::string& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::uint64_t& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::int64_t& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::uint32_t& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::int32_t& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::uint16_t& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::int16_t& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, char& v) const override { Fetch(i, v); }
  void Get(std::uint32_t i, std::uint8_t& v) const override { Fetch(i, v); }

  // Replaces item `i` by a new array, dropping what the item held; the neighbouring items keep
  // their indexes.
  IArrayPtr CreateArray(std::uint32_t i, std::uint32_t count) override {
    return ForIndex(i, [&] { return std::make_shared<ArrayImpl>(Checked(element_).ReplaceItem(i), count); });
  }
  IArrayPtr GetArray(std::uint32_t i) override {
    return std::const_pointer_cast<IArray>(std::as_const(*this).GetArray(i));
  }
  // Uses the constructor without a count, which leaves the item's children as they are.
  IConstArrayPtr GetArray(std::uint32_t i) const override {
    return ForIndex(i, [&] { return std::make_shared<ArrayImpl>(Checked(element_).GetItem(i)); });
  }
  IContainerPtr CreateContainer(std::uint32_t i) override {
    return ForIndex(i, [&] { return std::make_shared<ContainerImpl>(Checked(element_).ReplaceItem(i)); });
  }
  IContainerPtr GetContainer(std::uint32_t i) override {
    return std::const_pointer_cast<IContainer>(std::as_const(*this).GetContainer(i));
  }
  IConstContainerPtr GetContainer(std::uint32_t i) const override {
    return ForIndex(i, [&] { return std::make_shared<ContainerImpl>(Checked(element_).GetItem(i)); });
  }

 private:
  void Put(std::uint32_t i, const XmlValue& v) {
    // ReplaceItem checks the index before the value is stored, so an index out of range surfaces
    // here as the cause of the access error.
    ForIndex(i, [&] { Checked(element_).ReplaceItem(i)->SetValue(v); });
  }
  template <typename T>
  void Fetch(std::uint32_t i, T& out) const {
    ForIndex(i, [&] { ReadInto(*Checked(element_).GetItem(i), out); });
  }

  XmlElementPtr element_;
};

IArrayPtr ContainerImpl::CreateArray(const Tag& tag, std::uint32_t count) {
  // Both steps run inside ForTag, so a failure while appending the items is reported for the tag
  // as well.
  return ForTag(tag, [&] { return std::make_shared<ArrayImpl>(Checked(element_).AddChild(NameOf(tag)), count); });
}
IArrayPtr ContainerImpl::GetArray(const Tag& tag) {
  return std::const_pointer_cast<IArray>(std::as_const(*this).GetArray(tag));
}
// An entry that holds only text opens as an array of size 0 instead of failing.
IConstArrayPtr ContainerImpl::GetArray(const Tag& tag) const {
  return ForTag(tag, [&] { return std::make_shared<ArrayImpl>(Checked(element_).GetChild(NameOf(tag))); });
}

}  // namespace

// Succeeds even for a null element; the failure comes with the first operation on the container.
IContainerPtr CreateContainer(const XmlElementPtr& element) { return std::make_shared<ContainerImpl>(element); }
IConstContainerPtr CreateConstContainer(const XmlElementPtr& element) {
  // The same class serves both factories; read-only access rests on the const pointer type alone.
  return std::make_shared<ContainerImpl>(element);
}

}  // namespace Quenta::Serialization::Xml
