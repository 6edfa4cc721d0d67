// Keyed containers kept in the elements of an XML document.
//
// Each entry is a child element named by the tag's wide name (the tag's
// identifier is not written); a scalar is the element's text; an array's
// items are its "element" children; a nested container's entries are its
// children. No type is recorded: a read converts the text into the type the
// reader asks for. Every failure of an entry raises ContainerElementAccessError
// (or ArrayElementAccessError) with reason 1 and the failure as its cause.
#pragma once

#include "quenta/serialization/container.h"
#include "quenta/xml/xml_element.h"

namespace Quenta::Serialization::Xml {

// A container over `element`; the element is not checked (a null one makes
// every operation fail).
IContainerPtr CreateContainer(const XmlElementPtr& element);
IConstContainerPtr CreateConstContainer(const XmlElementPtr& element);

}  // namespace Quenta::Serialization::Xml
