// The typed-value carrier between an XmlValue and an element's text: a VARIANT.
#pragma once

#include "platform/oleaut.h"
#include "quenta/xml/xml_element.h"

namespace Quenta::Serialization::Xml {

// The VARIANT that stands for `value`: "yes"/"no" for a bool, VT_I1..VT_UI4
// for the 8- to 32-bit numbers, decimal text for the 64-bit numbers, the
// text for strings, two lower-case hexadecimal digits per byte for binary.
platform::oleaut::Variant ValueToVariant(const XmlValue& value);

// Converts `typed` (an element's text) into the alternative `value` holds.
// True and `value` replaced on success; false when the text does not convert.
// The 8- to 32-bit numbers go through the VARIANT conversion, which raises
// platform::oleaut::ComError for text that is no number or out of range;
// binary raises the errors of Quenta::text::hex2byte.
bool VariantToValue(const platform::oleaut::Variant& typed, XmlValue& value);

// The text a VARIANT made by ValueToVariant stands for.
std::wstring VariantText(const platform::oleaut::Variant& typed);

}  // namespace Quenta::Serialization::Xml
