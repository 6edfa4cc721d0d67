// Path variables of settings export documents. So that a document can be
// taken to another server, an export puts variables in place of the folders
// that differ from server to server at the beginning of every text, and the
// import of a current-version document puts this server's folders back.
//
// On this system the variables fold to:
//   %SYSTEMROOT%         $SYSTEMROOT when set, else /usr (the operating
//                        system's programs and libraries)
//   %NorvaHaldeAppData%  the product's data folder ($NORVAHALDEAPPDATA, else
//                        /var/lib/norva)
// A folder is replaced only where it ends at a path-component boundary (the
// end of the text, '/' or '\'), compared case-sensitively; a variable is
// expanded only where the text begins with it exactly.
#pragma once

#include <string>
#include <vector>

#include "quenta/xml/xml_element.h"

namespace Tarsk {

struct PathVariable {
  std::wstring variable;
  std::wstring expansion;
};

// The variables in their order with this server's folders, built afresh on
// each call (a variable whose folder is empty is left out).
std::vector<PathVariable> BuildPathVariableTable();

// One text: each pair in table order, on the text as the earlier pairs left it.
std::wstring ExpandPathText(const std::wstring& text, const std::vector<PathVariable>& table);
std::wstring UnexpandPathText(const std::wstring& text, const std::vector<PathVariable>& table);

// Every text node below `element` (attributes are never changed).
void ExpandPaths(Quenta::Serialization::Xml::XmlElement& element);
void UnexpandPaths(Quenta::Serialization::Xml::XmlElement& element);

}  // namespace Tarsk
