/*
 * Wraps a pugixml tree in shared documents and light element handles, checking names and text
 * before they enter the tree. An XmlDocument owns the tree, while an XmlElement holds a shared
 * pointer to the document plus a raw node pointer, so a handle keeps the tree alive but not its
 * own node. Element methods reach the node through Node(), which throws when either pointer is
 * unset. Array entries are children named by kItemName and are addressed by their position among
 * those children. Parsing can be charged to a caller's allowance through thread-local state read
 * by pugixml's allocation hook.
 */
#include "quenta/xml/xml_element.h"

#include <pugixml.hpp>
#include <cstdlib>
#include <sstream>

#include "platform/text.h"
#include "quenta/serialization/errors.h"
#include "quenta/xml/xml_variant.h"

namespace Quenta::Serialization::Xml {

namespace {

// The shared name of array items. ChildElements() tells arrays from containers by this name alone,
// so changing it makes saved arrays unreadable as arrays.
constexpr char kItemName[] = "element";

// The allowance of the parse running on this thread, and whether it refused.
thread_local platform::DecodeAllowance* tls_allowance = nullptr;
thread_local bool tls_refused = false;

// Installed for the whole process, so it also runs for allocations made outside a parse; those
// find no allowance and go straight to malloc.
void* ChargedAllocate(std::size_t size) {
  if (tls_allowance && !tls_allowance->Take(platform::HeapBytes(size))) {
    // pugixml sees a refusal as an ordinary failed allocation. The flag is what lets Parse() tell
    // a used-up allowance from malloc itself returning null.
    tls_refused = true;
    return nullptr;
  }
  return std::malloc(size);
}

// Every document's blocks come from malloc as before; a parse given an
// allowance takes them from it first.
[[maybe_unused]] const bool kChargedAllocation =
    (pugi::set_memory_management_functions(ChargedAllocate, std::free), true);

// Binds an allowance to the current thread for the length of one scope. The hook takes no context
// argument, so thread-local variables carry the allowance to it.
class ChargedParse {
 public:
  explicit ChargedParse(platform::DecodeAllowance* allowance) {
    tls_allowance = allowance;
    // The destructor leaves this flag as it was, so it is cleared here or a refusal in an earlier
    // parse would be reported again.
    tls_refused = false;
  }
  // Runs on exceptions too, so no later allocation on this thread is charged to an allowance whose
  // owner may be gone.
  ~ChargedParse() { tls_allowance = nullptr; }
  ChargedParse(const ChargedParse&) = delete;
  ChargedParse& operator=(const ChargedParse&) = delete;
  bool refused() const { return tls_refused; }
};

// The gaps between the ranges matter: 0xD7 and 0xF7, the multiplication and division signs, sit
// among the accented letters but are left out.
bool IsNameStartChar(wchar_t c) {
  std::uint32_t u = static_cast<std::uint32_t>(c);
  return c == L':' || c == L'_' || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
         (u >= 0xC0 && u <= 0xD6) || (u >= 0xD8 && u <= 0xF6) || (u >= 0xF8 && u <= 0x2FF) ||
         (u >= 0x370 && u <= 0x37D) || (u >= 0x37F && u <= 0x1FFF) || (u >= 0x200C && u <= 0x200D) ||
         (u >= 0x2070 && u <= 0x218F) || (u >= 0x2C00 && u <= 0x2FEF) || (u >= 0x3001 && u <= 0xD7FF) ||
         (u >= 0xF900 && u <= 0xFDCF) || (u >= 0xFDF0 && u <= 0xFFFD) || (u >= 0x10000 && u <= 0xEFFFF);
}

// Digits, hyphen and dot are accepted here but not as a first character, so "a1" passes as a name
// and "1a" does not.
bool IsNameChar(wchar_t c) {
  std::uint32_t u = static_cast<std::uint32_t>(c);
  return IsNameStartChar(c) || c == L'-' || c == L'.' || (c >= L'0' && c <= L'9') || u == 0xB7 ||
         (u >= 0x300 && u <= 0x36F) || (u >= 0x203F && u <= 0x2040);
}

// Characters an XML 1.0 document can carry in its text.
bool IsXmlChar(wchar_t c) {
  std::uint32_t u = static_cast<std::uint32_t>(c);
  // Tab, line feed and carriage return are the only characters below 0x20 that pass. Surrogate
  // values 0xD800 to 0xDFFF, 0xFFFE and 0xFFFF fall between the ranges.
  return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
         (u >= 0x10000 && u <= 0x10FFFF);
}

// Turns a caller's name into the UTF-8 form pugixml stores, and throws before the caller has
// touched the tree if the name is not valid.
std::string ElementName(const std::wstring& name) {
  if (!IsValidElementName(name)) {
    std::string shown;
    // A refused name may also be impossible to convert. The inner catch keeps the error about the
    // name from being replaced by a conversion error.
    try {
      shown = platform::text::ToUtf8(name);
    } catch (const platform::text::ConversionError&) {
      shown = "?";
    }
    throw XmlElementError("'" + shown + "' is not a valid element name", __LINE__);
  }
  return platform::text::ToUtf8(name);
}

// Returns the first match in document order, or an empty node that tests false. Text and comment
// nodes are passed over, as are later elements of the same name.
pugi::xml_node FirstChild(pugi::xml_node node, const std::string& name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && name == c.name()) return c;
  }
  return pugi::xml_node();
}

// Collects the array items afresh on each call, so positions always match the current tree, at the
// cost of a walk over all children per access.
std::vector<pugi::xml_node> Items(pugi::xml_node node) {
  std::vector<pugi::xml_node> items;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && std::string_view(c.name()) == kItemName) items.push_back(c);
  }
  return items;
}

}  // namespace

}  // namespace Quenta::Serialization::Xml

namespace Quenta::Serialization {

// The description may be empty, as it is when Node() fails; the line number is then what tells the
// throwing places apart.
XmlElementError::XmlElementError(const std::string& description, std::uint32_t line)
    : Quenta::Error(std::make_shared<Quenta::ErrorRecord>("XmlElementError", 0, 0, description, "xml_element", line)) {}

}  // namespace Quenta::Serialization

namespace Quenta::Serialization::Xml {

bool IsValidElementName(std::wstring_view name) {
  if (name.empty() || !IsNameStartChar(name[0])) return false;
  for (wchar_t c : name.substr(1)) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

struct XmlDocument::Impl {
  pugi::xml_document doc;
};

XmlDocument::XmlDocument() : impl_(std::make_unique<Impl>()) {}
XmlDocument::~XmlDocument() = default;

// Documents have to be owned by a shared pointer from the start, because DocumentElement() and
// CreateDocumentElement() call shared_from_this().
XmlDocumentPtr XmlDocument::Create() { return XmlDocumentPtr(new XmlDocument()); }

XmlDocumentPtr XmlDocument::Parse(std::string_view text, std::size_t max_size, platform::DecodeAllowance* allowance) {
  // The size is checked before pugixml copies the text. A document of exactly max_size bytes is
  // still accepted.
  if (text.size() > max_size) {
    throw InvalidDataError("XmlParseError", "XML document larger than " + std::to_string(max_size) + " bytes",
                           __FILE__, __LINE__);
  }
  XmlDocumentPtr d = Create();
  // Document type declarations are kept as nodes so that they can be refused;
  // pugixml never loads external entities or expands declared ones.
  pugi::xml_parse_result r;
  {
    const ChargedParse charged(allowance);
    // load_buffer works on its own copy, so the caller's text need not outlive this call. That
    // copy comes from the allocation hook and counts against the allowance as well.
    r = d->impl_->doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
    // This has to come before the check of r: a refused allocation also makes the parse fail, and
    // would otherwise be reported as malformed XML.
    if (charged.refused()) throw DataTooLargeError(__FILE__, __LINE__);
  }
  if (!r) {
    throw InvalidDataError("XmlParseError",
                           std::string(r.description()) + " at offset " + std::to_string(r.offset), __FILE__,
                           __LINE__);
  }
  for (pugi::xml_node n = d->impl_->doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      throw InvalidDataError("XmlParseError", "document type declarations are not accepted", __FILE__, __LINE__);
    }
  }
  if (!d->impl_->doc.document_element()) {
    throw InvalidDataError("XmlParseError", "no root element", __FILE__, __LINE__);
  }
  return d;
}

// Returns null for a document without a root, such as one fresh from Create().
XmlElementPtr XmlDocument::DocumentElement() {
  pugi::xml_node root = impl_->doc.document_element();
  if (!root) return nullptr;
  return std::make_shared<XmlElement>(shared_from_this(), root.internal_object());
}

XmlElementPtr XmlDocument::CreateDocumentElement(const std::wstring& name) {
  std::string n = ElementName(name);
  pugi::xml_node old = impl_->doc.document_element();
  // Inserting ahead of the old root keeps the position among top-level comments and other nodes;
  // append_child would put the new root after them.
  pugi::xml_node fresh = old ? impl_->doc.insert_child_before(n.c_str(), old) : impl_->doc.append_child(n.c_str());
  if (old) impl_->doc.remove_child(old);
  if (!fresh) throw XmlElementError("out of memory", __LINE__);
  return std::make_shared<XmlElement>(shared_from_this(), fresh.internal_object());
}

std::string XmlDocument::SaveEncoded(bool utf16) const {
  // The declaration names the encoding; a copy keeps this document as it is.
  pugi::xml_document copy;
  pugi::xml_node decl = copy.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = utf16 ? "UTF-16" : "UTF-8";
  for (pugi::xml_node n = impl_->doc.first_child(); n; n = n.next_sibling()) {
    // The stored declaration is left out because the copy already has its own, which names the
    // encoding written below.
    if (n.type() != pugi::node_declaration) copy.append_copy(n);
  }
  std::ostringstream out;
  // The byte order mark is written for UTF-16 only, so a reader can tell that the bytes are
  // little-endian.
  copy.save(out, "  ", pugi::format_indent | (utf16 ? pugi::format_write_bom : 0u),
            utf16 ? pugi::encoding_utf16_le : pugi::encoding_utf8);
  return out.str();
}

std::string XmlDocument::Save(bool indent) const {
  std::ostringstream out;
  // Neither format flag suppresses the declaration, so pugixml writes a default one when the
  // document has none.
  impl_->doc.save(out, "  ", indent ? pugi::format_default : pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// ---------------------------------------------------------------------------

pugi::xml_node_struct* XmlElement::Node(std::uint32_t line) const {
  // An element made over nothing fails like a DOM call without a description.
  if (!node_ || !document_) throw XmlElementError(std::string(), line);
  return node_;
}

// Replaces the first child of this name with an empty one in the same place, or appends if there
// is none. With children a, b, c, adding b again gives a, new b, c. The old element's content is
// dropped, and handles to it or to anything below it must not be used afterwards.
XmlElementPtr XmlElement::AddChild(const std::wstring& name) {
  pugi::xml_node node(Node(__LINE__));
  std::string n = ElementName(name);
  pugi::xml_node old = FirstChild(node, n);
  pugi::xml_node fresh = old ? node.insert_child_before(n.c_str(), old) : node.append_child(n.c_str());
  // Checked before the old child is removed, so a failed insertion leaves the existing element in
  // place.
  if (!fresh) throw XmlElementError("unable to add element", __LINE__);
  if (old) node.remove_child(old);
  return std::make_shared<XmlElement>(document_, fresh.internal_object());
}

// An absent child is an error here; HasChild() is the way to ask without an exception.
XmlElementPtr XmlElement::GetChild(const std::wstring& name) const {
  pugi::xml_node node(Node(__LINE__));
  pugi::xml_node child = FirstChild(node, ElementName(name));
  if (!child) throw XmlElementError("Child not found", __LINE__);
  return std::make_shared<XmlElement>(document_, child.internal_object());
}

bool XmlElement::HasChild(const std::wstring& name) const {
  pugi::xml_node node(Node(__LINE__));
  return static_cast<bool>(FirstChild(node, ElementName(name)));
}

// Adds empty items after whatever is already there. A count of 0 changes nothing, which leaves a
// new array looking the same as an empty element.
void XmlElement::AppendItems(std::uint32_t count) {
  pugi::xml_node node(Node(__LINE__));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!node.append_child(kItemName)) throw XmlElementError("unable to add element", __LINE__);
  }
}

// Swaps one item for an empty element at the same position, so the item count and the other
// indexes stay as they were. Only children named by kItemName are counted: with item, comment,
// item, index 1 is the second item.
XmlElementPtr XmlElement::ReplaceItem(std::uint32_t index) {
  pugi::xml_node node(Node(__LINE__));
  std::vector<pugi::xml_node> items = Items(node);
  if (index >= items.size()) throw XmlElementError("Array index out of range", __LINE__);
  pugi::xml_node fresh = node.insert_child_before(kItemName, items[index]);
  if (!fresh) throw XmlElementError("unable to add element", __LINE__);
  node.remove_child(items[index]);
  return std::make_shared<XmlElement>(document_, fresh.internal_object());
}

XmlElementPtr XmlElement::GetItem(std::uint32_t index) const {
  pugi::xml_node node(Node(__LINE__));
  std::vector<pugi::xml_node> items = Items(node);
  if (index >= items.size()) throw XmlElementError("Array index out of range", __LINE__);
  return std::make_shared<XmlElement>(document_, items[index].internal_object());
}

XmlElement::Children XmlElement::ChildElements() const {
  pugi::xml_node node(Node(__LINE__));
  Children found = Children::kNone;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    // One child with another name settles the answer, so a mix of items and named elements counts
    // as named. kItems is returned only when each child element is an item.
    if (std::string_view(c.name()) != kItemName) return Children::kNamed;
    found = Children::kItems;
  }
  return found;
}

std::uint32_t XmlElement::ItemCount() const {
  return static_cast<std::uint32_t>(Items(pugi::xml_node(Node(__LINE__))).size());
}

// Conversion and character checks all come before the old content is removed, so a value that
// cannot be written leaves the element unchanged.
void XmlElement::SetValue(const XmlValue& value) {
  pugi::xml_node node(Node(__LINE__));
  std::wstring text;
  try {
    text = VariantText(ValueToVariant(value));
  } catch (const platform::oleaut::ComError&) {
    throw XmlElementError(std::string(), __LINE__);
  } catch (const platform::text::ConversionError& e) {
    throw XmlElementError(e.what(), __LINE__);
  }
  // A document holding characters XML cannot carry could not be read back:
  // refuse the value instead of writing it.
  for (wchar_t c : text) {
    if (!IsXmlChar(c)) throw XmlElementError("the text holds a character XML cannot carry", __LINE__);
  }
  std::string utf8 = platform::text::ToUtf8(text);
  while (pugi::xml_node c = node.first_child()) node.remove_child(c);
  // Empty text adds no node, so the element ends up without children and ChildElements() reports
  // kNone for it.
  if (!utf8.empty()) {
    pugi::xml_node t = node.append_child(pugi::node_pcdata);
    if (!t || !t.set_value(utf8.c_str())) throw XmlElementError("unable to set the text", __LINE__);
  }
}

void XmlElement::GetValue(XmlValue& value) const {
  // Text() makes the same check, but calling it here first gives the error this method's line.
  Node(__LINE__);
  platform::oleaut::Variant typed = platform::oleaut::Variant::Bstr(Text());
  // The conversion works on a copy that is moved back only at the end, so a failed read leaves the
  // caller's value untouched.
  XmlValue converted = value;
  bool ok = false;
  try {
    ok = VariantToValue(typed, converted);
  } catch (const platform::oleaut::ComError&) {
    throw XmlElementError(std::string(), __LINE__);
  } catch (const platform::text::ConversionError& e) {
    throw XmlElementError(e.what(), __LINE__);
  }
  // Text the converter turns down by returning false gets this message; a ComError gives an empty
  // one.
  if (!ok) throw XmlElementError("Failed to extract value", __LINE__);
  value = std::move(converted);
}

std::wstring XmlElement::Name() const {
  return platform::text::FromUtf8(pugi::xml_node(Node(__LINE__)).name());
}

// Joins the character data of the whole subtree in document order. For a node holding x, then b
// with y inside, then z, the result is "xyz". Comments add nothing.
std::wstring XmlElement::Text() const {
  pugi::xml_node node(Node(__LINE__));
  std::string text;
  // Depth-first, without recursion.
  pugi::xml_node cur = node.first_child();
  while (cur) {
    if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) text += cur.value();
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && !cur.next_sibling() && cur != node) cur = cur.parent();
    // Climbing has come back to the starting node, so the subtree is done. Going on would read the
    // siblings of this element.
    if (!cur || cur == node) break;
    cur = cur.next_sibling();
  }
  return platform::text::FromUtf8(text);
}

std::vector<XmlElementPtr> XmlElement::Elements() const {
  pugi::xml_node node(Node(__LINE__));
  std::vector<XmlElementPtr> out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) out.push_back(std::make_shared<XmlElement>(document_, c.internal_object()));
  }
  return out;
}

// The name is converted but not checked, so unlike GetChild() this does not throw XmlElementError
// for an invalid name. No match gives an empty list.
std::vector<XmlElementPtr> XmlElement::Elements(const std::wstring& name) const {
  pugi::xml_node node(Node(__LINE__));
  const std::string n = platform::text::ToUtf8(name);
  std::vector<XmlElementPtr> out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && n == c.name()) {
      out.push_back(std::make_shared<XmlElement>(document_, c.internal_object()));
    }
  }
  return out;
}

// Unlike AddChild(), this never replaces anything, so repeated calls build up several children of
// one name.
XmlElementPtr XmlElement::AppendChild(const std::wstring& name) {
  pugi::xml_node node(Node(__LINE__));
  pugi::xml_node fresh = node.append_child(ElementName(name).c_str());
  if (!fresh) throw XmlElementError("unable to add element", __LINE__);
  return std::make_shared<XmlElement>(document_, fresh.internal_object());
}

// Keeps an existing child with its content, where AddChild() would hand back an empty replacement.
XmlElementPtr XmlElement::GetOrAddChild(const std::wstring& name) {
  pugi::xml_node node(Node(__LINE__));
  if (pugi::xml_node child = FirstChild(node, ElementName(name))) {
    return std::make_shared<XmlElement>(document_, child.internal_object());
  }
  return AppendChild(name);
}

XmlElementPtr XmlElement::FindChildByAttribute(const std::wstring& name, const std::wstring& attribute,
                                               const std::wstring& value) const {
  pugi::xml_node node(Node(__LINE__));
  const std::string n = ElementName(name);
  const std::string a = platform::text::ToUtf8(attribute);
  const std::string v = platform::text::ToUtf8(value);
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || n != c.name()) continue;
    pugi::xml_attribute attr = c.attribute(a.c_str());
    // The attribute has to exist: searching for an empty value does not match an element that
    // lacks the attribute.
    if (attr && v == attr.value()) return std::make_shared<XmlElement>(document_, c.internal_object());
  }
  return nullptr;
}

// Treats name plus attribute value as the key: a child that already has both is replaced in place
// by an empty one, and siblings with the same name but another value stay.
XmlElementPtr XmlElement::AddChildWithAttribute(const std::wstring& name, const std::wstring& attribute,
                                                const std::wstring& value) {
  pugi::xml_node node(Node(__LINE__));
  const std::string n = ElementName(name);
  const XmlElementPtr old = FindChildByAttribute(name, attribute, value);
  pugi::xml_node fresh =
      old ? node.insert_child_before(n.c_str(), pugi::xml_node(old->node_)) : node.append_child(n.c_str());
  if (!fresh) throw XmlElementError("unable to add element", __LINE__);
  if (old) node.remove_child(pugi::xml_node(old->node_));
  auto element = std::make_shared<XmlElement>(document_, fresh.internal_object());
  element->SetAttribute(attribute, value);
  return element;
}

// Returns false and leaves value as it was when the attribute is absent, so callers can preset a
// default.
bool XmlElement::GetAttribute(const std::wstring& name, std::wstring& value) const {
  pugi::xml_node node(Node(__LINE__));
  pugi::xml_attribute attr = node.attribute(platform::text::ToUtf8(name).c_str());
  if (!attr) return false;
  value = platform::text::FromUtf8(attr.value());
  return true;
}

void XmlElement::SetAttribute(const std::wstring& name, const std::wstring& value) {
  pugi::xml_node node(Node(__LINE__));
  // Attribute names follow the same rule as element names. Name and value are both checked before
  // the node is changed.
  if (!IsValidElementName(name)) throw XmlElementError("invalid attribute name", __LINE__);
  for (wchar_t c : value) {
    if (!IsXmlChar(c)) throw XmlElementError("the text holds a character XML cannot carry", __LINE__);
  }
  const std::string n = platform::text::ToUtf8(name);
  pugi::xml_attribute attr = node.attribute(n.c_str());
  // An attribute that exists is overwritten where it stands, so the order of attributes does not
  // change.
  if (!attr) attr = node.append_attribute(n.c_str());
  if (!attr || !attr.set_value(platform::text::ToUtf8(value).c_str())) {
    throw XmlElementError("unable to set the attribute", __LINE__);
  }
}

std::wstring XmlElement::ParentName() const {
  pugi::xml_node parent = pugi::xml_node(Node(__LINE__)).parent();
  // The root's parent is the document node, which is not an element, so the root gives an empty
  // name.
  if (!parent || parent.type() != pugi::node_element) return {};
  return platform::text::FromUtf8(parent.name());
}

// Passes each non-empty text node below this element to change separately, so text split by a
// child element arrives in pieces. CDATA sections are left alone. Results are written as the walk
// goes on, so an exception leaves earlier texts already changed.
void XmlElement::TransformTexts(const std::function<std::wstring(const std::wstring&)>& change) {
  pugi::xml_node node(Node(__LINE__));
  pugi::xml_node cur = node.first_child();
  while (cur) {
    if (cur.type() == pugi::node_pcdata && *cur.value() != '\0') {
      const std::wstring before = platform::text::FromUtf8(cur.value());
      const std::wstring after = change(before);
      if (after != before) {
        for (wchar_t c : after) {
          if (!IsXmlChar(c)) throw XmlElementError("the text holds a character XML cannot carry", __LINE__);
        }
        if (!cur.set_value(platform::text::ToUtf8(after).c_str())) {
          throw XmlElementError("unable to set the text", __LINE__);
        }
      }
    }
    // Goes down before going sideways, with the same non-recursive walk as Text(), so nesting
    // depth does not use up the stack.
    if (cur.type() == pugi::node_element && cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && !cur.next_sibling() && cur != node) cur = cur.parent();
    if (!cur || cur == node) break;
    cur = cur.next_sibling();
  }
}

}  // namespace Quenta::Serialization::Xml
