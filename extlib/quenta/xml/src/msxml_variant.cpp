/*
 * Converts between the alternatives of XmlValue and the VARIANT that stands for an element's text.
 * On the way out a visitor picks the VARIANT form and VariantText turns that into a string. On the
 * way in the alternative already held by the target steers the work: the small numbers go through
 * ChangeType, the 64-bit ones through a stream, and bool, strings and binary are taken from the
 * text itself. The target is assigned only after its conversion has succeeded, so a failure leaves
 * it as it was.
 */
#include <cwctype>
#include <sstream>

#include "platform/text.h"
#include "quenta/xml/strconv.h"
#include "quenta/xml/xml_variant.h"

namespace Quenta::Serialization::Xml {

using platform::oleaut::Variant;
namespace oa = platform::oleaut;

namespace {

// Narrow strings are UTF-8 on this system; bytes that are not are kept as
// U+DC80+byte and come back unchanged.
std::wstring Widen(const std::string& s) { return platform::text::FromUtf8(s); }
using platform::text::ToUtf8;

// T is deduced from the getter's return type and decides which alternative gets stored, so getter
// and `vt` have to name the same type.
template <typename T>
bool Convert(const Variant& typed, oa::VarType vt, T (Variant::*get)() const, XmlValue& value) {
  Variant out;
  const Variant* src = &typed;
  if (typed.vt() != vt) {
    oa::CheckHResult(oa::ChangeType(out, typed, 0, vt));
    src = &out;
  }
  value = (src->*get)();
  return true;
}

template <typename T>
bool ReadNumber(const std::wstring* text, XmlValue& value) {
  if (!text) return false;
  if constexpr (std::is_unsigned_v<T>) {
    // A stream would wrap a negative text round into a huge unsigned number.
    std::size_t first = text->find_first_not_of(L" \t\r\n\v\f");
    if (first != std::wstring::npos && (*text)[first] == L'-') return false;
  }
  std::wistringstream in(*text);
  T number{};
  in >> number;
  // Reached for empty text, for text that does not start with a number, and for overflow, which
  // the stream also reports through failbit: 9223372036854775808 does not fit an int64_t.
  if (in.fail()) return false;
  value = number;
  return true;
}

}  // namespace

Variant ValueToVariant(const XmlValue& value) {
  struct Visitor {
    Variant operator()(bool v) const { return Variant::Bstr(v ? L"yes" : L"no"); }
    // The signedness of char depends on the platform; the cast fixes it as signed for VT_I1.
    Variant operator()(char v) const { return Variant::I1(static_cast<std::int8_t>(v)); }
    Variant operator()(std::uint8_t v) const { return Variant::UI1(v); }
    Variant operator()(std::int16_t v) const { return Variant::I2(v); }
    Variant operator()(std::uint16_t v) const { return Variant::UI2(v); }
    Variant operator()(std::int32_t v) const { return Variant::I4(v); }
    Variant operator()(std::uint32_t v) const { return Variant::UI4(v); }
    Variant operator()(std::int64_t v) const { return Variant::Bstr(Quenta::text::ntos(v)); }
    Variant operator()(std::uint64_t v) const { return Variant::Bstr(Quenta::text::ntos(v)); }
    Variant operator()(const std::string& v) const { return Variant::Bstr(Widen(v)); }
    Variant operator()(const std::wstring& v) const { return Variant::Bstr(v); }
    Variant operator()(const std::vector<std::uint8_t>& v) const {
      // The bytes 0x0A 0xFF become "0aff".
      return Variant::Bstr(Widen(Quenta::text::byte2hex(v)));
    }
  };
  return std::visit(Visitor{}, value);
}

std::wstring VariantText(const Variant& typed) {
  if (typed.vt() == oa::VT_BSTR) return typed.BstrText();
  Variant text;
  oa::CheckHResult(oa::ChangeType(text, typed, 0, oa::VT_BSTR));
  return text.BstrText();
}

bool VariantToValue(const Variant& typed, XmlValue& value) {
  // The text of the typed value, converting it first when it is no string.
  Variant converted;
  // `converted` is declared at function level because `text` may point into it during the whole
  // switch. A null `text` is refused by each case that reads it.
  const std::wstring* text = typed.bstr();
  if (typed.vt() != oa::VT_BSTR) {
    oa::CheckHResult(oa::ChangeType(converted, typed, 0, oa::VT_BSTR));
    text = converted.bstr();
  }
  // The case numbers are positions in XmlValue, so a change in the order of its alternatives must
  // be matched here.
  switch (value.index()) {
    case 0: {  // bool
      if (!text) return false;
      std::wstring lower = *text;
      // Case is ignored but blanks are not: "YES" is true, " yes" is refused.
      for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
      if (lower == L"yes" || lower == L"true" || lower == L"1") {
        value = true;
        return true;
      }
      if (lower == L"no" || lower == L"false" || lower == L"0") {
        value = false;
        return true;
      }
      return false;
    }
    case 1: {
      Variant out;
      oa::CheckHResult(oa::ChangeType(out, typed, 0, oa::VT_I1));
      // XmlValue has no int8_t alternative; the cast makes the assignment select char.
      value = static_cast<char>(out.i1());
      return true;
    }
    case 2:
      return Convert(typed, oa::VT_UI1, &Variant::ui1, value);
    case 3:
      return Convert(typed, oa::VT_I2, &Variant::i2, value);
    case 4:
      return Convert(typed, oa::VT_UI2, &Variant::ui2, value);
    case 5:
      return Convert(typed, oa::VT_I4, &Variant::i4, value);
    case 6:
      return Convert(typed, oa::VT_UI4, &Variant::ui4, value);
    case 7:
      return ReadNumber<std::int64_t>(text, value);
    case 8:
      return ReadNumber<std::uint64_t>(text, value);
    case 9:
      if (!text) return false;
      value = ToUtf8(*text);
      return true;
    case 10:
      if (!text) return false;
      value = *text;
      return true;
    case 11:
      if (!text) return false;
      value = Quenta::text::hex2byte(ToUtf8(*text));
      return true;
    default:
      return false;
  }
}

}  // namespace Quenta::Serialization::Xml
