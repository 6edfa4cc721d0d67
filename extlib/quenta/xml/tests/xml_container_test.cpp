/*
 * Tests containers and arrays stored as XML elements: the exact text they write, reading it back
 * after a parse, and the errors they raise. Most tests start from a Fixture holding a new document
 * with one root and a container over it. Failures are checked through CauseOf(), which looks at
 * the outer error's reason and at the record beneath it.
 */
#include <gtest/gtest.h>

#include <string>

#include "quenta/serialization/errors.h"
#include "quenta/xml/xml_container.h"

using namespace Quenta::Serialization;
using namespace Quenta::Serialization::Xml;

namespace {

// The member order matters: root is made from doc and c from root, and members are initialised in
// the order they are declared.
struct Fixture {
  XmlDocumentPtr doc = XmlDocument::Create();
  XmlElementPtr root = doc->CreateDocumentElement(L"Root");
  IContainerPtr c = CreateContainer(root);
  std::string Xml() const {
    std::string s = doc->Save(false);
    // Cuts off the XML declaration that Save() puts in front, so the expected strings can start at
    // the root element.
    return s.substr(s.find("?>") + 2);
  }
};

// The innermost record's description of the error `f` raises, after checking
// that the outer error is `E` with reason 1.
template <typename E, typename F>
std::string CauseOf(F f) {
  try {
    f();
  } catch (const E& e) {
    EXPECT_EQ(e.reason(), reason::kNotFound);
    const Quenta::ErrorRecord* r = e.record();
    if (!r || !r->next()) return "<no cause>";
    return std::string(r->next()->category()) + ": " + r->next()->description();
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
  return "<none>";
}

}  // namespace

// Fixes the stored form byte for byte: numbers in decimal, binary data as lower-case hex, array
// items as "element" children, and the version as an array of major and minor. The tag numbers 7
// to 10 appear nowhere in the text.
TEST(XmlContainer, WorkedExampleGivesExactlyThisXml) {
  Fixture f;
  f.c->Write(Tag{7, L"Count"}, std::uint32_t{5});
  f.c->Write(Tag{8, L"Title"}, std::wstring(L"abc"));
  f.c->Write(Tag{9, L"Blob"}, Bytes{0x0A, 0xFF});
  // The size is given up front and creates two empty items; the Set() calls then fill them by
  // index.
  IArrayPtr sizes = f.c->CreateArray(Tag{10, L"Sizes"}, 2);
  sizes->Set(0, std::uint16_t{7});
  sizes->Set(1, std::uint16_t{9});
  WriteVersion(*f.c, kVersionTag, 1, 0);
  EXPECT_EQ(f.Xml(),
            "<Root><Count>5</Count><Title>abc</Title><Blob>0aff</Blob>"
            "<Sizes><element>7</element><element>9</element></Sizes>"
            "<__VersionInfo><element>1</element><element>0</element></__VersionInfo></Root>");
}

// Several values would not survive a wrong type. 200 exceeds a signed char, 60000 a signed 16-bit
// number, 4000000000 a signed 32-bit one and 18000000000000000000 a signed 64-bit one.
TEST(XmlContainer, RecordsReadBackThroughADocumentText) {
  Fixture f;
  f.c->Write(Tag{1, L"b"}, true);
  f.c->Write(Tag{2, L"c"}, static_cast<char>(-5));
  f.c->Write(Tag{3, L"uc"}, std::uint8_t{200});
  f.c->Write(Tag{4, L"s"}, std::int16_t{-300});
  f.c->Write(Tag{5, L"us"}, std::uint16_t{60000});
  f.c->Write(Tag{6, L"l"}, std::int32_t{-70000});
  f.c->Write(Tag{7, L"ul"}, std::uint32_t{4000000000u});
  f.c->Write(Tag{8, L"i64"}, std::int64_t{-9000000000});
  f.c->Write(Tag{9, L"u64"}, std::uint64_t{18000000000000000000u});
  f.c->Write(Tag{10, L"str"}, std::string("narrow"));
  f.c->Write(Tag{11, L"wstr"}, std::wstring(L"wide \u00e4"));
  f.c->Write(Tag{12, L"bin"}, Bytes{1, 2, 3});
  auto nested = f.c->CreateContainer(Tag{13, L"nested"});
  nested->Write(Tag{1, L"x"}, std::int32_t{1});
  auto arr = f.c->CreateArray(Tag{14, L"arr"}, 3);
  // Array slots can hold containers and nested arrays as well as plain values, and one array may
  // mix them.
  arr->CreateContainer(0)->Write(Tag{1, L"y"}, std::wstring(L"in array"));
  arr->CreateArray(1, 1)->Set(0, std::int64_t{77});
  arr->Set(2, std::string("last"));
  WriteVersion(*f.c, kVersionTag, 2, 3);

  // Reading goes through saved text and a new parse, so nothing can be carried over from the
  // objects that did the writing.
  auto doc = XmlDocument::Parse(f.doc->Save());
  IConstContainerPtr r = CreateConstContainer(doc->DocumentElement());
  bool b = false;
  char c = 0;
  std::uint8_t uc = 0;
  std::int16_t s = 0;
  std::uint16_t us = 0;
  std::int32_t l = 0;
  std::uint32_t ul = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::string str;
  std::wstring wstr;
  Bytes bin;
  r->Read(Tag{1, L"b"}, b);
  r->Read(Tag{2, L"c"}, c);
  r->Read(Tag{3, L"uc"}, uc);
  r->Read(Tag{4, L"s"}, s);
  r->Read(Tag{5, L"us"}, us);
  r->Read(Tag{6, L"l"}, l);
  r->Read(Tag{7, L"ul"}, ul);
  r->Read(Tag{8, L"i64"}, i64);
  r->Read(Tag{9, L"u64"}, u64);
  r->Read(Tag{10, L"str"}, str);
  r->Read(Tag{11, L"wstr"}, wstr);
  r->Read(Tag{12, L"bin"}, bin);
  EXPECT_TRUE(b);
  EXPECT_EQ(c, -5);
  EXPECT_EQ(uc, 200);
  EXPECT_EQ(s, -300);
  EXPECT_EQ(us, 60000);
  EXPECT_EQ(l, -70000);
  EXPECT_EQ(ul, 4000000000u);
  EXPECT_EQ(i64, -9000000000);
  EXPECT_EQ(u64, 18000000000000000000u);
  EXPECT_EQ(str, "narrow");
  EXPECT_EQ(wstr, L"wide \u00e4");
  EXPECT_EQ(bin, (Bytes{1, 2, 3}));
  std::int32_t x = 0;
  r->GetContainer(Tag{13, L"nested"})->Read(Tag{1, L"x"}, x);
  EXPECT_EQ(x, 1);
  auto ra = r->GetArray(Tag{14, L"arr"});
  ASSERT_EQ(ra->Size(), 3u);
  std::wstring y;
  ra->GetContainer(0)->Read(Tag{1, L"y"}, y);
  EXPECT_EQ(y, L"in array");
  std::int64_t inner = 0;
  ra->GetArray(1)->Get(0, inner);
  EXPECT_EQ(inner, 77);
  std::string last;
  ra->Get(2, last);
  EXPECT_EQ(last, "last");
  std::uint16_t major = 0, minor = 0;
  ReadVersion(*r, kVersionTag, major, minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 3);
  // The stored version is 2.3. Asking for major 2 returns the minor number 3, while asking for
  // major 1 is refused.
  EXPECT_EQ(CheckVersion(*r, 2, __FILE__, __LINE__), 3);
  EXPECT_THROW(CheckVersion(*r, 1, __FILE__, __LINE__), IncompatibleVersionError);
}

// Each bad read has to surface as the container's own error type, with the lower-level error kept
// as the next record. CauseOf() checks the first part and returns the second as text.
TEST(XmlContainer, EveryFailureIsReasonOneWithItsCause) {
  Fixture f;
  f.c->Write(Tag{1, L"text"}, std::wstring(L"abc"));
  f.c->Write(Tag{2, L"big"}, std::uint8_t{200});
  f.c->Write(Tag{3, L"flag"}, std::wstring(L"maybe"));
  // The entries are written as plain strings, which always succeeds; the fault only appears when
  // they are read as another type. "abc" serves both as a non-number and as hex of odd length.
  f.c->Write(Tag{4, L"odd"}, std::wstring(L"abc"));
  f.c->Write(Tag{5, L"badhex"}, std::wstring(L"zz"));
  f.c->CreateArray(Tag{6, L"arr"}, 2);
  const IContainer& c = *f.c;
  std::int32_t l = 0;
  char ch = 0;
  bool b = false;
  Bytes bytes;
  std::wstring w;
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string cause;
  } cases[] = {
      {"missing child", [&] { c.Read(Tag{99, L"nothing"}, w); }, "XmlElementError: Child not found"},
      {"text as long", [&] { c.Read(Tag{1, L"text"}, l); }, "XmlElementError: "},
      {"200 as char", [&] { c.Read(Tag{2, L"big"}, ch); }, "XmlElementError: "},
      {"bool spelling", [&] { c.Read(Tag{3, L"flag"}, b); }, "XmlElementError: Failed to extract value"},
      {"odd hex", [&] { c.Read(Tag{4, L"odd"}, bytes); }, "Error: hex2byte(): invalid length"},
      {"bad hex", [&] { c.Read(Tag{5, L"badhex"}, bytes); }, "Error: ston_h(): conversion failed"},
      {"missing container", [&] { c.GetContainer(Tag{98, L"none"}); }, "XmlElementError: Child not found"},
      {"missing array", [&] { c.GetArray(Tag{97, L"none"}); }, "XmlElementError: Child not found"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(CauseOf<ContainerElementAccessError>(k.run), k.cause) << k.what;
  }
  // A failed read leaves the variable alone.
  EXPECT_EQ(l, 0);
  EXPECT_TRUE(w.empty());

  // The name starts with a digit, so the write is refused on the name before any value is stored.
  // Only part of the message is compared.
  std::string invalid = CauseOf<ContainerElementAccessError>([&] { f.c->Write(Tag{1, L"1abc"}, true); });
  EXPECT_NE(invalid.find("not a valid element name"), std::string::npos) << invalid;

  auto arr = f.c->GetArray(Tag{6, L"arr"});
  // Valid indexes are 0 and 1. Writing at 2 fails just as reading does, so an array cannot be
  // extended through Set().
  EXPECT_EQ(CauseOf<ArrayElementAccessError>([&] { arr->Set(2, true); }), "XmlElementError: Array index out of range");
  EXPECT_EQ(CauseOf<ArrayElementAccessError>([&] { arr->Get(2, w); }), "XmlElementError: Array index out of range");
  EXPECT_EQ(CauseOf<ArrayElementAccessError>([&] { arr->Get(0, l); }), "XmlElementError: ");  // empty text
  EXPECT_EQ(arr->Size(), 2u);  // never grows
}

// Values are kept as text without a type, so a 32-bit 5 can be read as a 64-bit number or as a
// string, and a bool read as a string shows its stored spelling, "yes".
TEST(XmlContainer, TextReadsAsAnyTypeThatAcceptsIt) {
  Fixture f;
  f.c->Write(Tag{1, L"n"}, std::int32_t{5});
  f.c->Write(Tag{2, L"flag"}, true);
  std::int64_t n64 = 0;
  std::wstring text;
  std::string flag;
  f.c->Read(Tag{1, L"n"}, n64);
  f.c->Read(Tag{1, L"n"}, text);
  f.c->Read(Tag{2, L"flag"}, flag);
  EXPECT_EQ(n64, 5);
  EXPECT_EQ(text, L"5");
  EXPECT_EQ(flag, "yes");
  // Same name, other identifier: the same element.
  std::int32_t same = 0;
  f.c->Read(Tag{1234, L"n"}, same);
  EXPECT_EQ(same, 5);
}

TEST(XmlContainer, RewritesKeepPositionsAndForeignElements) {
  Fixture f;
  // Added through the element directly, standing for content the container did not write and has
  // to preserve.
  f.root->AddChild(L"Foreign")->SetValue(XmlValue(std::wstring(L"keep")));
  f.c->Write(Tag{1, L"a"}, std::int32_t{1});
  f.c->Write(Tag{2, L"b"}, std::int32_t{2});
  // The second write of "a" replaces the element where it stands; appending it would give the
  // order b, a in the expected text.
  f.c->Write(Tag{1, L"a"}, std::int32_t{3});
  EXPECT_EQ(f.Xml(), "<Root><Foreign>keep</Foreign><a>3</a><b>2</b></Root>");
  EXPECT_FALSE(f.c->Contains(Tag{3, L"c"}));
  EXPECT_TRUE(f.c->Contains(Tag{1, L"a"}));

  // CreateArray on an existing name replaces the whole element.
  auto old = f.c->CreateContainer(Tag{4, L"x"});
  // Content that must be gone once CreateArray() reuses the name, since a leftover "deep" would
  // show in the exact comparison.
  old->Write(Tag{1, L"deep"}, true);
  auto arr = f.c->CreateArray(Tag{4, L"x"}, 2);
  EXPECT_EQ(f.Xml(), "<Root><Foreign>keep</Foreign><a>3</a><b>2</b><x><element/><element/></x></Root>");
  // GetArray on a scalar entry: an array without items.
  EXPECT_EQ(f.c->GetArray(Tag{1, L"a"})->Size(), 0u);
}

// The header holds the major number only. Item 0 reads well and the minor number at index 1 is
// missing, so the array error comes through with that index.
TEST(XmlContainer, ShortVersionHeaderFailsAtIndexOne) {
  auto doc = XmlDocument::Parse("<r><__VersionInfo><element>1</element></__VersionInfo></r>");
  auto c = CreateConstContainer(doc->DocumentElement());
  Version v;
  try {
    c->ReadVersion(kVersionTag, v);
    FAIL() << "short header accepted";
  } catch (const ArrayElementAccessError& e) {
    EXPECT_EQ(e.index(), 1u);
    EXPECT_EQ(e.reason(), reason::kNotFound);
  }
}

TEST(XmlContainer, ContainerOverNoElementFailsOnFirstUse) {
  // Creating the container over null succeeds; the missing element is noticed only when an
  // operation needs the node.
  auto c = CreateContainer(nullptr);
  EXPECT_EQ(CauseOf<ContainerElementAccessError>([&] { c->Write(Tag{1, L"a"}, true); }), "XmlElementError: ");
  EXPECT_THROW(c->Contains(Tag{1, L"a"}), XmlElementError);  // not wrapped
}

// No type is recorded: an element's kind comes from its children, and after
// a save and parse it is the same.
TEST(XmlContainer, ElementKindComesFromTheChildren) {
  Fixture f;
  f.c->Write(Tag{1, L"Text"}, std::wstring(L"abc"));
  // An empty string writes no text node and an array of size 0 writes no items. Both leave a
  // childless element, so both are expected as kUnknown.
  f.c->Write(Tag{2, L"Empty"}, std::wstring());
  f.c->CreateArray(Tag{3, L"List"}, 2);
  f.c->CreateContainer(Tag{4, L"Node"})->Write(Tag{1, L"Inner"}, std::uint32_t{1});
  f.c->CreateArray(Tag{5, L"None"}, 0);
  // The parsed document is a temporary. It stays alive because the element handle held by the
  // container shares ownership of it.
  auto parsed = CreateConstContainer(XmlDocument::Parse(f.doc->Save())->DocumentElement());
  const struct {
    Tag tag;
    ElementKind kind;
  } cases[] = {
      {Tag{1, L"Text"}, ElementKind::kValue},     {Tag{2, L"Empty"}, ElementKind::kUnknown},
      {Tag{3, L"List"}, ElementKind::kArray},     {Tag{4, L"Node"}, ElementKind::kContainer},
      {Tag{5, L"None"}, ElementKind::kUnknown},   {Tag{6, L"Missing"}, ElementKind::kAbsent},
  };
  for (const auto& tc : cases) {
    // Each tag is checked on the container that was written and on the parsed one, so the kind
    // cannot depend on anything remembered from writing.
    EXPECT_EQ(GetElementKind(*f.c, tc.tag), tc.kind) << tc.tag.id;
    EXPECT_EQ(GetElementKind(*parsed, tc.tag), tc.kind) << tc.tag.id;
  }
}
