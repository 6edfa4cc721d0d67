// Elements of an XML document as the container back-end sees them: named
// children, array items (the children named "element", in document order)
// and one typed value held as the element's text.
//
// Every operation goes to the document; nothing is cached. A document and the
// elements over it are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/decode_allowance.h"
#include "quenta/error.h"

namespace pugi {
struct xml_node_struct;
}

namespace Quenta::Serialization {

// "XmlElementError", subsystem 0, code 0, with the description of the failure
// (empty when the document gave none) and the source unit "xml_element"; it
// never carries a cause.
class XmlElementError : public Quenta::Error {
 public:
  XmlElementError(const std::string& description, std::uint32_t line);
};

}  // namespace Quenta::Serialization

namespace Quenta::Serialization::Xml {

using Quenta::Serialization::XmlElementError;

// One value of any of the twelve scalar container types. The order of the
// alternatives is the union's own. For a read, the alternative held selects
// the type wanted.
using XmlValue = std::variant<bool, char, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                              std::int64_t, std::uint64_t, std::string, std::wstring, std::vector<std::uint8_t>>;

class XmlDocument;
class XmlElement;
using XmlElementPtr = std::shared_ptr<XmlElement>;
using XmlDocumentPtr = std::shared_ptr<XmlDocument>;

// Largest document Parse accepts by default.
inline constexpr std::size_t kDefaultMaxDocumentSize = 16u * 1024u * 1024u;

// A document. Elements keep their document alive.
class XmlDocument : public std::enable_shared_from_this<XmlDocument> {
 public:
  struct Impl;

  static XmlDocumentPtr Create();
  // Parses untrusted text (UTF-8, or UTF-16 with a byte-order mark). A text
  // larger than `max_size`, one that is not well-formed, or one with a
  // document type declaration (DTDs and entities are never processed) raises
  // Quenta::Serialization::InvalidDataError. With an `allowance`, every
  // block the parse allocates (the text's copy and the document's nodes,
  // with the heap's share) is taken from it first; DataTooLargeError when it
  // refuses one.
  static XmlDocumentPtr Parse(std::string_view text, std::size_t max_size = kDefaultMaxDocumentSize,
                              platform::DecodeAllowance* allowance = nullptr);

  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // The root element, or null when there is none.
  XmlElementPtr DocumentElement();
  // Makes a new root element named `name` in place of any existing one.
  // Raises XmlElementError for a name that is no valid element name.
  XmlElementPtr CreateDocumentElement(const std::wstring& name);
  // UTF-8 text with an XML declaration.
  std::string Save(bool indent = true) const;
  // The text with a declaration that names its encoding, indented one
  // element per line: UTF-8, or UTF-16 (little-endian, with a byte-order
  // mark).
  std::string SaveEncoded(bool utf16) const;

  Impl& impl() { return *impl_; }

 private:
  XmlDocument();
  std::unique_ptr<Impl> impl_;
};

class XmlElement {
 public:
  XmlElement(XmlDocumentPtr document, pugi::xml_node_struct* node) : document_(std::move(document)), node_(node) {}

  // A new empty element `name` in place of the first child of that name
  // (same position), or appended as the last child.
  XmlElementPtr AddChild(const std::wstring& name);
  // The first child element named `name`; "Child not found" when none.
  XmlElementPtr GetChild(const std::wstring& name) const;
  bool HasChild(const std::wstring& name) const;

  // Appends `count` empty "element" children.
  void AppendItems(std::uint32_t count);
  // A new empty item in place of the item at `index`; "Array index out of
  // range" when index >= ItemCount().
  XmlElementPtr ReplaceItem(std::uint32_t index);
  XmlElementPtr GetItem(std::uint32_t index) const;
  std::uint32_t ItemCount() const;

  // What the element's child elements are: none, only array items, or
  // named entries (perhaps among items).
  enum class Children { kNone, kItems, kNamed };
  Children ChildElements() const;

  // Replaces the element's content by the value's text.
  void SetValue(const XmlValue& value);
  // Converts the element's text into the alternative `value` holds;
  // "Failed to extract value" when the text does not convert. `value` is
  // changed only on success.
  void GetValue(XmlValue& value) const;

  std::wstring Name() const;
  // The element's text: all text below it, in document order.
  std::wstring Text() const;

  // The child elements, all or those named `name`, in document order.
  std::vector<XmlElementPtr> Elements() const;
  std::vector<XmlElementPtr> Elements(const std::wstring& name) const;
  // A new empty element `name` appended as the last child.
  XmlElementPtr AppendChild(const std::wstring& name);
  // The first child `name`, or a new one appended.
  XmlElementPtr GetOrAddChild(const std::wstring& name);
  // The first child `name` whose attribute `attribute` equals `value`
  // (compared as text, never as a pattern); null when there is none.
  XmlElementPtr FindChildByAttribute(const std::wstring& name, const std::wstring& attribute,
                                     const std::wstring& value) const;
  // A new element `name` carrying attribute = value, in place of the child
  // FindChildByAttribute selects, or appended.
  XmlElementPtr AddChildWithAttribute(const std::wstring& name, const std::wstring& attribute,
                                      const std::wstring& value);
  // False when the element has no such attribute.
  bool GetAttribute(const std::wstring& name, std::wstring& value) const;
  void SetAttribute(const std::wstring& name, const std::wstring& value);
  // The name of the parent element; empty for the root.
  std::wstring ParentName() const;
  // Hands the text of every text node below the element (not CDATA, not
  // attributes) to `change` and stores what it returns; walks without
  // recursion, so any depth is safe.
  void TransformTexts(const std::function<std::wstring(const std::wstring&)>& change);

 private:
  pugi::xml_node_struct* Node(std::uint32_t line) const;

  XmlDocumentPtr document_;
  pugi::xml_node_struct* node_;
};

// True when `name` is a valid XML element name.
bool IsValidElementName(std::wstring_view name);

}  // namespace Quenta::Serialization::Xml
