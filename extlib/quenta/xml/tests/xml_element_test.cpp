/*
 * Exercises the XML layer through its public calls: text is parsed or a document is created,
 * elements are reached by name or item index, and typed values go in and out through an XmlValue.
 * The alternative a variant holds before GetValue picks the conversion, so the tests prime it
 * first. Failures are checked by exception type and by the description in the error's record,
 * where an empty description is a legitimate result. Most cases sit in tables walked by one loop,
 * with a label streamed into the assertions to identify the failing row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quenta/serialization/errors.h"
#include "quenta/xml/xml_element.h"
#include "quenta/xml/xml_variant.h"

using namespace Quenta::Serialization;
using namespace Quenta::Serialization::Xml;

namespace {

// The document handle is a temporary that is gone once this returns, so callers rely on the
// element alone to keep the parsed tree usable.
XmlElementPtr Root(const char* xml) { return XmlDocument::Parse(xml)->DocumentElement(); }

// The description of the XmlElementError `f` raises ("<none>" when nothing).
template <typename F>
std::string ElementError(F f) {
  try {
    f();
  } catch (const XmlElementError& e) {
    return e.record()->description();
  }
  return "<none>";
}

}  // namespace

TEST(XmlElement, AddChildReplacesTheFirstOfItsNameInPlace) {
  auto doc = XmlDocument::Parse("<r><a>1</a><b/><a>2</a></r>");
  auto root = doc->DocumentElement();
  // A child named "a" exists, so the first one is swapped where it stands: "1" becomes "new" ahead
  // of <b/>, and the later <a>2</a> stays untouched.
  root->AddChild(L"a")->SetValue(XmlValue(std::wstring(L"new")));
  // No child has this name yet, so the new one goes after the last child.
  root->AddChild(L"c");
  EXPECT_EQ(doc->Save(false), "<?xml version=\"1.0\"?><r><a>new</a><b/><a>2</a><c/></r>");
}

TEST(XmlElement, ItemsAreTheElementChildrenOnly) {
  auto root = Root("<r><element>0</element><other>x</other><!-- c --><element>1</element></r>");
  EXPECT_EQ(root->ItemCount(), 2u);
  XmlValue v{std::wstring()};
  // Item indexes count only children named "element": <other> and the comment are skipped, so
  // index 1 is the one holding "1".
  root->GetItem(1)->GetValue(v);
  EXPECT_EQ(std::get<std::wstring>(v), L"1");
  root->ReplaceItem(0)->SetValue(XmlValue(std::wstring(L"z")));
  EXPECT_TRUE(root->HasChild(L"other"));
  EXPECT_EQ(root->GetItem(0)->Text(), L"z");
  // At the count: out of range, and nothing grows.
  EXPECT_EQ(ElementError([&] { root->GetItem(2); }), "Array index out of range");
  EXPECT_EQ(ElementError([&] { root->ReplaceItem(2); }), "Array index out of range");
  EXPECT_EQ(root->ItemCount(), 2u);
  // The argument is how many items to add, not the final size: 2 existing plus 3 gives 5.
  root->AppendItems(3);
  EXPECT_EQ(root->ItemCount(), 5u);
}

TEST(XmlElement, MissingChildAndInvalidNames) {
  auto root = Root("<r><a/></r>");
  EXPECT_EQ(ElementError([&] { root->GetChild(L"b"); }), "Child not found");
  EXPECT_FALSE(root->HasChild(L"b"));
  for (const wchar_t* bad : {L"1abc", L"", L"a b", L"a<b", L"-x", L"a&b"}) {
    std::string d = ElementError([&] { root->AddChild(bad); });
    EXPECT_NE(d, "<none>") << "accepted an invalid name";
    // Only part of the message is compared, which leaves its remaining wording free to change.
    EXPECT_NE(d.find("not a valid element name"), std::string::npos) << d;
  }
  for (const wchar_t* good : {L"abc", L"_a", L"a-b.c1", L"ns:x", L"\u00e9t\u00e9", L"__VersionInfo"}) {
    EXPECT_NO_THROW(root->AddChild(good));
  }
}

TEST(XmlValueText, WrittenTexts) {
  struct Case {
    XmlValue value;
    std::wstring text;
  } cases[] = {
      {XmlValue(true), L"yes"},
      {XmlValue(false), L"no"},
      {XmlValue(static_cast<char>(-5)), L"-5"},
      {XmlValue(std::uint8_t{200}), L"200"},
      {XmlValue(std::int16_t{-32768}), L"-32768"},
      {XmlValue(std::uint16_t{65535}), L"65535"},
      {XmlValue(std::int32_t{-2147483647 - 1}), L"-2147483648"},
      {XmlValue(std::uint32_t{4294967295u}), L"4294967295"},
      {XmlValue(std::int64_t{-5}), L"-5"},
      {XmlValue(std::uint64_t{18446744073709551615u}), L"18446744073709551615"},
      {XmlValue(std::string("n\xc3\xa4rrow")), L"n\u00e4rrow"},
      {XmlValue(std::wstring(L"wide \u20ac")), L"wide \u20ac"},
      {XmlValue(std::vector<std::uint8_t>{0x0A, 0xFF}), L"0aff"},
      {XmlValue(std::vector<std::uint8_t>{}), L""},
  };
  auto root = XmlDocument::Create()->CreateDocumentElement(L"r");
  for (const auto& c : cases) {
    // Adding "v" again replaces the one from the previous case, so the root holds a single "v"
    // throughout the loop.
    auto e = root->AddChild(L"v");
    e->SetValue(c.value);
    EXPECT_EQ(e->Text(), c.text) << "alternative " << c.value.index();
    // Copying the case value gives the variant the right alternative; its content is then reset so
    // that a leftover copy cannot pass for a successful read.
    XmlValue back = c.value;
    // Read into a different current value of the same alternative.
    std::visit([](auto& x) { x = {}; }, back);
    e->GetValue(back);
    EXPECT_EQ(back, c.value) << "alternative " << c.value.index();
  }
}

TEST(XmlValueText, ReadsFromText) {
  struct Case {
    const char* text;
    XmlValue wanted;      // selects the type
    bool ok;
    XmlValue expected;    // when ok
  } cases[] = {
      {"TRUE", XmlValue(false), true, XmlValue(true)},
      {"Yes", XmlValue(false), true, XmlValue(true)},
      {"1", XmlValue(false), true, XmlValue(true)},
      {"No", XmlValue(true), true, XmlValue(false)},
      {"0", XmlValue(true), true, XmlValue(false)},
      {" yes", XmlValue(false), false, {}},
      {"on", XmlValue(false), false, {}},
      {"", XmlValue(false), false, {}},
      {"12abc", XmlValue(std::int64_t{0}), true, XmlValue(std::int64_t{12})},
      {"  -7", XmlValue(std::int64_t{0}), true, XmlValue(std::int64_t{-7})},
      {"abc", XmlValue(std::int64_t{0}), false, {}},
      {"", XmlValue(std::int64_t{0}), false, {}},
      {"-5", XmlValue(std::uint64_t{0}), false, {}},  // no wrap-round into a huge number
      {"42", XmlValue(std::uint64_t{0}), true, XmlValue(std::uint64_t{42})},
      {"200", XmlValue(char{0}), false, {}},  // out of range
      {"-5", XmlValue(char{0}), true, XmlValue(static_cast<char>(-5))},
      {"abc", XmlValue(std::int32_t{0}), false, {}},
      {"70000", XmlValue(std::int16_t{0}), false, {}},
      {"-1", XmlValue(std::uint32_t{0}), false, {}},
      {"123", XmlValue(std::int32_t{0}), true, XmlValue(std::int32_t{123})},
      {"0AFF", XmlValue(std::vector<std::uint8_t>{}), true, XmlValue(std::vector<std::uint8_t>{0x0A, 0xFF})},
      {"", XmlValue(std::vector<std::uint8_t>{9}), true, XmlValue(std::vector<std::uint8_t>{})},
  };
  for (const auto& c : cases) {
    // The case text is pasted in unescaped, so a row must not contain markup characters such as <
    // or &.
    std::string xml = std::string("<r>") + c.text + "</r>";
    auto e = Root(xml.c_str());
    // The starting value does two jobs: its alternative selects the conversion, and its content
    // exposes a read that does nothing. Each succeeding row therefore starts from something other
    // than its expected result, such as {9} before reading "" into an empty byte vector.
    XmlValue v = c.wanted;
    if (c.ok) {
      ASSERT_NO_THROW(e->GetValue(v)) << c.text;
      EXPECT_EQ(v, c.expected) << c.text;
    } else {
      EXPECT_THROW(e->GetValue(v), XmlElementError) << c.text;
      // A failed read must leave the caller's variant as it was, so a default placed there
      // beforehand survives.
      EXPECT_EQ(v, c.wanted) << c.text << ": value changed by a failed read";
    }
  }
  // The message of a text that does not convert, and the empty one of a
  // refused number conversion.
  XmlValue b{false};
  EXPECT_EQ(ElementError([&] { Root("<r>on</r>")->GetValue(b); }), "Failed to extract value");
  XmlValue n{std::int32_t{0}};
  EXPECT_EQ(ElementError([&] { Root("<r>abc</r>")->GetValue(n); }), "");
}

TEST(XmlValueText, BinaryErrorsPassThroughUnchanged) {
  XmlValue v{std::vector<std::uint8_t>{}};
  try {
    // Three hex digits cannot form whole bytes, so the hex decoder raises its own error, which
    // must arrive without being converted to XmlElementError.
    Root("<r>abc</r>")->GetValue(v);
    FAIL();
  } catch (const XmlElementError&) {
    FAIL() << "wrapped";
  } catch (const Quenta::Error& e) {
    EXPECT_EQ(e.record()->description(), "hex2byte(): invalid length");
  }
}

TEST(XmlValueText, TextsXmlCannotCarryAreRefused) {
  auto doc = XmlDocument::Create();
  auto e = doc->CreateDocumentElement(L"r")->AddChild(L"v");
  // The literal is split because a hex escape takes every hex digit that follows; joined, "\x01b"
  // would be one character and the "b" would be lost.
  EXPECT_THROW(e->SetValue(XmlValue(std::wstring(L"a\x01" L"b"))), XmlElementError);
  EXPECT_THROW(e->SetValue(XmlValue(std::string("bad \xff byte"))), XmlElementError);
  EXPECT_NO_THROW(e->SetValue(XmlValue(std::wstring(L"tab\there & <less>"))));
  // Saving and parsing again shows that the tab, & and < survive escaping, not merely that
  // SetValue accepted them.
  auto again = XmlDocument::Parse(doc->Save());
  EXPECT_EQ(again->DocumentElement()->GetChild(L"v")->Text(), L"tab\there & <less>");
}

TEST(XmlDocument, UntrustedInputIsRefusedClearly) {
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"<a><b></a>", "not well-formed"},
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>", "document type declaration"},
      {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>", "external DTD"},
      {"just text", "no element"},
      {std::string(100, '<'), "garbage"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(XmlDocument::Parse(c.text), InvalidDataError) << c.why;
  }
  // The text is 2007 bytes long (3 + 2000 + 4), which puts it above the limit of 1000 and below
  // that of 5000 passed to Parse.
  std::string big = "<a>" + std::string(2000, 'x') + "</a>";
  EXPECT_THROW(XmlDocument::Parse(big, 1000), InvalidDataError);
  EXPECT_NO_THROW(XmlDocument::Parse(big, 5000));
  // Entity references that are not declared stay text; nothing is loaded.
  auto e = Root("<a>&amp;&lt;</a>");
  // XML predefines amp and lt, so both resolve without any declaration.
  EXPECT_EQ(e->Text(), L"&<");
}

TEST(XmlDocument, SaveAndParseRoundTrip) {
  auto doc = XmlDocument::Create();
  auto root = doc->CreateDocumentElement(L"Export");
  root->AddChild(L"Name")->SetValue(XmlValue(std::wstring(L"K\u00e4se & <Brot>")));
  auto again = XmlDocument::Parse(doc->Save());
  EXPECT_EQ(again->DocumentElement()->GetChild(L"Name")->Text(), L"K\u00e4se & <Brot>");
  EXPECT_EQ(again->DocumentElement()->Name(), L"Export");
}

TEST(XmlElement, ErrorsCarryTheirRecord) {
  // The single <element/> makes the item count 1, so index 1 is the first one out of range.
  auto root = Root("<r><a>abc</a><element/></r>");
  // An element wrapping nothing must still raise XmlElementError when used.
  XmlElement none(nullptr, nullptr);
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* description;
  } cases[] = {
      {"missing child", [&] { root->GetChild(L"b"); }, "Child not found"},
      {"item out of range", [&] { root->GetItem(1); }, "Array index out of range"},
      {"replace out of range", [&] { root->ReplaceItem(1); }, "Array index out of range"},
      {"bad bool", [&] { XmlValue v(false); root->GetChild(L"a")->GetValue(v); }, "Failed to extract value"},
      {"no number", [&] { XmlValue v(std::int32_t{0}); root->GetChild(L"a")->GetValue(v); }, ""},
      {"no element", [&] { none.HasChild(L"a"); }, ""},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      // This records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const Quenta::Serialization::XmlElementError& e) {
      // A fatal assertion, since the checks below dereference the record.
      ASSERT_NE(e.record(), nullptr) << c.what;
      EXPECT_STREQ(e.record()->category(), "XmlElementError") << c.what;
      EXPECT_EQ(e.record()->subsystem(), 0) << c.what;
      EXPECT_EQ(e.record()->code(), 0u) << c.what;
      EXPECT_EQ(e.record()->description(), c.description) << c.what;
      EXPECT_STREQ(e.record()->file(), "xml_element") << c.what;
      EXPECT_EQ(e.record()->next(), nullptr) << c.what;
    }
  }
}
